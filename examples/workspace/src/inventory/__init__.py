"""Stock keeping: items, a store, and reports."""

from .core import Item, Store

__all__ = ["Item", "Store"]
