import json
from pathlib import Path

from ..core import Store


def save(store: Store, path: Path) -> None:
    path.write_text(json.dumps(store.stock, sort_keys=True))


def load(path: Path) -> Store:
    return Store(stock=json.loads(path.read_text()))
