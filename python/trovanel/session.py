"""Session and Watcher: the two things a host holds, as context managers."""

from __future__ import annotations

import itertools
import json
import os
import subprocess
import time
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple, Union

from . import exports as _x
from .errors import (OutcomeError, PipeBrokenError, RequestTimeoutError, ResponseError,
                     SessionMissingError, SessionOpenError, WatcherStartError)

BRIDGE_ENV_VAR = "TROVANEL_BRIDGE"
# Session.hydrate's defaults: over a link with a 50 ms round trip, with the
# named files read ahead by Session.mirror, these hydrate thousands of files
# in about the time the mirror takes.
HYDRATE_BATCH = 64
HYDRATE_WORKERS = 8
DEFAULT_BRIDGE = "trovanel-bridge"

_ids = itertools.count(1)
_REQUEST_FAILURES = {"timeout": RequestTimeoutError, "broken_pipe": PipeBrokenError,
                     "session_missing": SessionMissingError}


def carried_revision(program: str) -> str:
    """The helper revision a bridge program carries, as ``PROGRAM --version``
    names it ("trovanel-bridge 1.0.0 helper-revision 1.0.0-p3")."""
    try:
        out = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30, check=False).stdout
    except OSError as e:
        raise SessionOpenError("spawn_failed", {"error": str(e), "kind": "spawn_failed"},
                               "carried_revision") from e
    words = out.split()
    if "helper-revision" not in words[:-1]:
        raise SessionOpenError("spawn_failed", {"error": f"{program} --version named no helper "
                                                "revision", "kind": "spawn_failed"},
                               "carried_revision")
    return words[words.index("helper-revision") + 1]


class Session:
    """One bridge process under a session key.

    ``with Session("local") as s:`` opens it (starting the bridge program, by
    default $TROVANEL_BRIDGE or ``trovanel-bridge`` from the PATH) and resets
    it on leaving, which kills and reaps the bridge. Opening a key that is
    already open reuses its bridge. helper_revision defaults to the one
    the program carries (``PROGRAM --version``)."""

    def __init__(self, key: str = "local", program: Optional[Union[str, "os.PathLike[str]"]] = None,
                 helper_revision: Optional[str] = None,
                 env: Union[None, Mapping[str, str], Iterable[Tuple[str, str]]] = None,
                 timeout_ms: int = 30000) -> None:
        self.key = key
        self.program = os.fspath(program) if program is not None else os.environ.get(
            BRIDGE_ENV_VAR, DEFAULT_BRIDGE)
        self.helper_revision = helper_revision
        self.env = env
        self.timeout_ms = timeout_ms
        self.outcome: Optional[Dict[str, Any]] = None

    def open(self) -> Dict[str, Any]:
        """Starts or reuses the bridge; returns the outcome ("opened" or
        "reused"), raises SessionOpenError for any other kind."""
        if self.helper_revision is None:
            self.helper_revision = carried_revision(self.program)
        outcome = _x.broker_open_session(self.key, self.program, self.helper_revision, self.env,
                                         self.timeout_ms)
        if outcome.get("kind") not in ("opened", "reused"):
            raise SessionOpenError(str(outcome.get("kind")), outcome, "broker_open_session")
        # A bridge that cannot serve says so in its first line, an envelope
        # with ok false (for example a helper revision it does not carry).
        first = json.loads(outcome["handshake_json"])
        if isinstance(first, dict) and first.get("ok") is False:
            _x.broker_reset(self.key)
            said = first.get("error")
            error: Dict[str, Any] = said if isinstance(said, dict) else {}
            raise SessionOpenError(str(error.get("code", "handshake_error")),
                                   dict(outcome, error=error.get("message", "")),
                                   "broker_open_session")
        self.outcome = outcome
        return outcome

    def handshake_line(self) -> str:
        """The bridge's first line as stored; "" when the key has no bridge."""
        return _x.broker_handshake(self.key)

    def handshake(self) -> Dict[str, Any]:
        """The bridge's ``handshake`` object."""
        return _x.bridge_extract_handshake(self.handshake_line())

    def request_line(self, request_id: str, line: str, timeout_ms: int = 30000,
                     out_cap: int = _x.REQUEST_OUT_CAP) -> Dict[str, Any]:
        """Sends a complete request line; returns the broker's outcome object."""
        return _x.broker_request(self.key, request_id, line, timeout_ms, out_cap)

    def request(self, method: str, params: Optional[Mapping[str, Any]] = None,
                timeout_ms: int = 30000, out_cap: int = _x.REQUEST_OUT_CAP) -> Any:
        """Sends {"id", "method", "params"} and returns the answer's ``result``.
        Raises ResponseError (ok false), RequestTimeoutError, PipeBrokenError or
        SessionMissingError. The request is sent once."""
        request_id = f"py_{os.getpid()}_{next(_ids)}"
        line = json.dumps({"id": request_id, "method": method, "params": dict(params or {})},
                          ensure_ascii=False, separators=(",", ":"))
        outcome = self.request_line(request_id, line, timeout_ms, out_cap)
        kind = str(outcome.get("kind"))
        if kind != "response":
            raise _REQUEST_FAILURES.get(kind, OutcomeError)(kind, outcome, method)
        envelope = json.loads(outcome["response"])
        if envelope.get("ok") is not True:
            raise ResponseError(envelope.get("error") or {}, method)
        return envelope.get("result")

    def open_file(self, remote_path: str, local_path: Union[str, "os.PathLike[str]"],
                  max_bytes: int = 8 << 20, binary_sniff_bytes: int = 8192,
                  allow_zero_byte: bool = True, timeout_ms: int = 30000) -> Dict[str, Any]:
        """The open transaction on this session; returns its outcome object."""
        return _x.file_open_transaction(self.key, remote_path, local_path, max_bytes,
                                        binary_sniff_bytes, allow_zero_byte, timeout_ms)

    def mirror(self, local_root: Union[str, "os.PathLike[str]"], remote_root: str,
               prefetch_names: Iterable[str] = (), timeout_ms: int = 600000,
               **params: Any) -> Dict[str, Any]:
        """Lays the remote tree down under local_root (``mirror``) and returns
        the whole report. With prefetch_names (the names hydrate() will be
        given), the bridge reads those files ahead while it walks, so their
        hydration needs no round trip of its own; other params (entry_limit,
        failure_budget, defer, or a whole ``prefetch`` object) pass through."""
        request: Dict[str, Any] = {"local_root": os.fspath(local_root), "remote_root": remote_root}
        names = [prefetch_names] if isinstance(prefetch_names, str) else list(prefetch_names)
        if names:
            request["prefetch"] = {"names": names}
        request.update(params)
        report: Dict[str, Any] = self.request("mirror", request, timeout_ms=timeout_ms)
        return report

    def prefetch(self, remote_root: str, names: Iterable[str] = (), paths: Iterable[str] = (),
                 timeout_ms: int = 600000, **params: Any) -> Dict[str, Any]:
        """Reads files ahead without mirroring (``prefetch``): those named
        names below remote_root, and the absolute paths. Returns
        {"files_prefetched", "bytes_prefetched"}."""
        request: Dict[str, Any] = {"remote_root": remote_root, "names": list(names), "paths": list(paths)}
        request.update(params)
        counts: Dict[str, Any] = self.request("prefetch", request, timeout_ms=timeout_ms)
        return counts

    def hydrate(self, mirror_root: Union[str, "os.PathLike[str]"], remote_root: str,
                names: Union[str, Iterable[str]], **options: Any) -> Dict[str, Any]:
        """Eager hydration on this session (options as eager_hydrate_apply).
        The defaults suit a network link (batches of 64, 8 workers): with the
        files read ahead by mirror(prefetch_names=...) most reads need no
        round trip, and the rest share 8 at a time."""
        options.setdefault("batch_size", HYDRATE_BATCH)
        options.setdefault("max_workers", HYDRATE_WORKERS)
        return _x.eager_hydrate_apply(mirror_root, self.key, remote_root, names, **options)

    def watch(self, remote_root: str, exclude: Iterable[str] = (), after: int = 0) -> "RemoteWatch":
        """Starts a watch of remote_root on the bridge (``watch/start``): the
        returned RemoteWatch polls its events (``watch/poll``), iterates over
        them, and stops it on leaving a ``with`` block."""
        result = self.request("watch/start", {"remote_root": remote_root,
                                              "exclude": list(exclude)})
        return RemoteWatch(self, result, after)

    def stderr_tail(self, byte_limit: int = 0) -> str:
        """The bridge's last stderr lines (0 means 800 bytes at most)."""
        return _x.broker_stderr_tail(self.key, byte_limit)

    def is_active(self) -> bool:
        """True while the bridge is registered, its output open and its process running."""
        return _x.broker_is_active(self.key)

    def reset(self) -> bool:
        """Kills and reaps the bridge; True if there was one."""
        return _x.broker_reset(self.key)

    def __enter__(self) -> "Session":
        self.open()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.reset()


class RemoteWatch:
    """A watch of a remote folder tree, held by its Session.

    ``poll()`` gives the next events (dicts with "seq", "path", "kind",
    "is_dir", "size_bytes", "mtime_ns", "self") and moves the cursor on;
    ``resync`` is True once an answer said the bridge rescanned or the
    cursor could not be continued; ``snapshot`` is True when the last
    answer's events are the whole present state rather than changes (see
    docs/protocol.md). Iterating yields events as they come, for
    as long as the watch runs."""

    def __init__(self, session: Session, start: Mapping[str, Any], after: int = 0) -> None:
        self.session = session
        self.watch_id = int(start["watch_id"])
        self.mode = str(start["mode"])
        self.watched_folders = int(start["watched_folders"])
        self.scanned_folders = int(start["scanned_folders"])
        self.cursor = after
        self.resync = False
        self.snapshot = False
        self.stopped = False

    def poll(self, wait_ms: int = 30000, max_events: Optional[int] = None) -> List[Dict[str, Any]]:
        """Events past the cursor, waiting up to wait_ms (at most 60000) for
        the first; [] when none came."""
        params: Dict[str, Any] = {"watch_id": self.watch_id, "after": self.cursor,
                                  "wait_ms": wait_ms}
        if max_events is not None:
            params["max_events"] = max_events
        result = self.session.request("watch/poll", params, timeout_ms=wait_ms + 30000)
        self.cursor = int(result["next"])
        if result.get("resync"):
            self.resync = True
        self.snapshot = bool(result.get("snapshot"))
        events: List[Dict[str, Any]] = result["events"]
        return events

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        while not self.stopped:
            yield from self.poll()

    def stop(self) -> None:
        """Ends the watch (``watch/stop``); idempotent."""
        if not self.stopped:
            self.stopped = True
            self.session.request("watch/stop", {"watch_id": self.watch_id})

    def __enter__(self) -> "RemoteWatch":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()


class Watcher:
    """A recursive watch of a local directory.

    ``with Watcher(path) as w:`` starts it and stops it on leaving. Iterating
    drains once and yields the changed paths; wait() polls until something
    changed."""

    def __init__(self, root: Union[str, bytes, "os.PathLike[str]"]) -> None:
        self.root = root
        self.handle = 0

    def start(self) -> int:
        """Starts the watch; returns its handle. Raises WatcherStartError."""
        handle = _x.local_watcher_start(self.root)
        if handle == 0:
            raise WatcherStartError(None, f"cannot watch {os.fsdecode(self.root)!r}",
                                    "local_watcher_start")
        self.handle = handle
        return handle

    def drain(self) -> List[str]:
        """The paths changed since the last drain."""
        return _x.local_watcher_drain(self.handle)

    def __iter__(self) -> Iterator[str]:
        return iter(self.drain())

    def wait(self, timeout_s: float = 5.0, poll_s: float = 0.02) -> List[str]:
        """Drains until some path comes or timeout_s passes; [] on timeout."""
        deadline = time.monotonic() + timeout_s
        while True:
            paths = self.drain()
            if paths or time.monotonic() >= deadline:
                return paths
            time.sleep(poll_s)

    def stop(self) -> bool:
        """Stops the watch; paths still queued are discarded."""
        handle, self.handle = self.handle, 0
        return _x.local_watcher_stop(handle) if handle else False

    def __enter__(self) -> "Watcher":
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()
