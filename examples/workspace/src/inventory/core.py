from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict


@dataclass
class Item:
    sku: str
    name: str
    price_cents: int


@dataclass
class Store:
    stock: Dict[str, int] = field(default_factory=dict)

    def receive(self, item: Item, count: int) -> None:
        self.stock[item.sku] = self.stock.get(item.sku, 0) + count

    def ship(self, item: Item, count: int) -> None:
        have = self.stock.get(item.sku, 0)
        if count > have:
            raise ValueError(f"only {have} of {item.sku} in stock")
        self.stock[item.sku] = have - count
