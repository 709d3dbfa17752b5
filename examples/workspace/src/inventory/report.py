import os, sys
from .core import Store


def summary(store: Store) -> str:
    lines = [f"{sku}: {count}" for sku, count in sorted(store.stock.items())]
    return "\n".join(lines)
