"""Python binding of libtrovanel_native (standard library ctypes only).

The library is found through $TROVANEL_LIBRARY, then beside this package,
then the system's library path. Every export is a function of the same name
without the ``trovanel_`` prefix; Session and Watcher hold a bridge and a
watch as context managers."""

from . import errors, exports
from .errors import *  # noqa: F401,F403
from .exports import *  # noqa: F401,F403
from .session import Session, Watcher, carried_revision  # noqa: F401

__version__ = "1.0.0"
