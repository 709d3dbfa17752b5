import pytest

from inventory import Item, Store


def test_ship_more_than_stock_fails():
    store, item = Store(), Item("A1", "bolt", 12)
    store.receive(item, 3)
    with pytest.raises(ValueError):
        store.ship(item, 4)
