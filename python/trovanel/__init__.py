"""Python binding of libtrovanel_native (standard library ctypes only).

The library is found through $TROVANEL_LIBRARY, then beside this package,
then the system's library path, when the first export is called: importing
never fails, and a library that cannot be found raises LibraryNotFoundError
at that first call, naming every place tried. Every export is a function of the same name
without the ``trovanel_`` prefix; Session and Watcher hold a bridge and a
watch as context managers."""

from . import errors, exports
from .errors import *  # noqa: F401,F403
from .exports import *  # noqa: F401,F403
# "X as X": re-exported by name, which is how type checkers tell a public
# name from an imported one.
from .session import RemoteWatch as RemoteWatch, Session as Session, Watcher as Watcher, carried_revision as carried_revision

__version__ = "1.0.0"
