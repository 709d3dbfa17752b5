"""The 50 exports as Python functions, named like the C functions without
the ``trovanel_`` prefix (``trovanel_bridge_result_object`` is
``bridge_result_object``).

Arguments: texts as ``str`` (``bytes`` also accepted; paths may be ``str``,
``bytes`` or ``os.PathLike``), JSON documents as ``str`` holding JSON text or
as Python values, 0x1F-joined lists as Python sequences of ``str``.

Results: ``str``, ``int``, ``bool``, parsed JSON or Python lists. Pure
exports are sized automatically: they are called with a per-thread buffer
and called again with a larger one only when the text did not fit.
Exports with side effects (``broker_open_session``, ``broker_request``,
``file_open_transaction``, ``eager_hydrate_apply``) are called exactly once
with ``out_cap`` bytes (large by default); a result that does not fit
raises :class:`BufferTooSmallError` and the work is not repeated.

Negative result codes raise :class:`TrovanelError` subclasses that carry
the code and its meaning."""

from __future__ import annotations

import ctypes
import json
import mmap
import os
import threading
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from . import _library
from .errors import (BufferTooSmallError, NullArgumentError, StatusError, UnknownHandleError,
                     from_code)

Text = Union[str, bytes]
PathText = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Json = Union[str, bytes, Mapping[str, Any], Sequence[Any], int, float, bool, None]



class _NotLoaded:
    """Stands for the library until the first call: importing the package
    never fails, and the first export called either loads the library (which
    then replaces this object, so later calls pay nothing) or raises
    LibraryNotFoundError naming every place tried. A failed load is tried
    again on the next call."""

    def __getattr__(self, name: str) -> Any:
        global _lib
        lib = _library.load()
        _lib = lib
        return getattr(lib, name)


_lib: Any = _NotLoaded()
_tls = threading.local()
_SEP = "\x1f"

# Pure exports start with this many bytes; most of their texts fit.
_FIRST_CAP = 4096
# Exports with side effects get one try: their default buffers are large.
# Buffers above _MMAP_FROM bytes are anonymous mappings, so the pages an
# answer does not reach are never touched.
REQUEST_OUT_CAP = 64 << 20
OPEN_OUT_CAP = 1 << 20
_MMAP_FROM = 1 << 20

_STATUS_MEANINGS = {1: "not JSON", 2: "not a JSON object", 3: "no `result` object"}
_HANDSHAKE_STATUS = {1: "not JSON", 2: "not {ok: true, result: {handshake: {...}}}"}
_MIRROR_STATUS = {1: "not JSON", 2: "not an object, or ok is not true",
                  3: "`result` missing or not an object"}


def _buffer(cap: int) -> "ctypes.Array[ctypes.c_char]":
    """This thread's output buffer, at least cap bytes; it only grows."""
    buf = getattr(_tls, "buf", None)
    if buf is None or len(buf) < cap:
        if cap >= _MMAP_FROM:
            # Kept alive by the array that exports it; never closed.
            buf = (ctypes.c_char * cap).from_buffer(mmap.mmap(-1, cap))
        else:
            buf = (ctypes.c_char * cap)()
        _tls.buf = buf
    return buf


def _t(value: Any) -> Any:
    """A text argument: str as UTF-8, bytes (or None, giving -1) as they are."""
    return value.encode() if type(value) is str else value


def _p(value: Any) -> Any:
    """A path argument: str (undecodable bytes kept), bytes or os.PathLike."""
    return None if value is None else os.fsencode(value)


def _j(value: Json) -> bytes:
    """A JSON document: JSON text as it is, any other value serialised."""
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, bytes):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def _list(items: Union[str, Iterable[str]]) -> bytes:
    """A 0x1F-joined list (a str is taken as already joined)."""
    if isinstance(items, str):
        return items.encode()
    if isinstance(items, bytes):
        return items
    return _SEP.join(items).encode()


# The pure calls below repeat the same four-line fast path (this thread's
# buffer, one call, decode) rather than share a helper: a Python call level
# costs about as much as the ctypes call it would wrap.

def _grow(fn: Any, name: str, rc: int, args: Tuple[Any, ...]) -> Union[str, int]:
    """After a first call that did not write: the text from a larger buffer,
    or the export's positive status code."""
    buf = _tls.buf
    while True:
        if rc < 0:
            raise from_code(rc, name)
        if rc <= len(buf):
            return rc  # a text of that size would have fitted: a status
        buf = _buffer(rc)
        rc = fn(*args, buf, len(buf))
        if rc == 0:
            result: Union[str, int] = buf.value.decode()
            return result


def _call(fn: Any, name: str, args: Any) -> Any:
    """The export's text, or the status code it gave instead."""
    try:
        buf = _tls.buf
    except AttributeError:
        buf = _buffer(_FIRST_CAP)
    rc = fn(*args, buf, len(buf))
    if rc == 0:
        return buf.value.decode()
    return _grow(fn, name, rc, args)


def _text(fn: Any, name: str, *args: Any) -> str:
    """A pure export without status codes."""
    text = _call(fn, name, args)
    if type(text) is int:
        raise StatusError(text, "unexpected status", name)
    result: str = text
    return result


def _optional(fn: Any, name: str, *args: Any) -> Optional[str]:
    """A pure export whose status code means "none"."""
    text = _call(fn, name, args)
    return None if type(text) is int else text


def _text1(fn: Any, name: str, text: Any) -> str:
    """_text for the exports of one text argument, encoding it here: a call
    level fewer on the most common path."""
    if type(text) is str:
        text = text.encode()
    try:
        buf = _tls.buf
    except AttributeError:
        buf = _buffer(_FIRST_CAP)
    rc = fn(text, buf, len(buf))
    if rc == 0:
        result: str = buf.value.decode()
        return result
    out = _grow(fn, name, rc, (text,))
    if isinstance(out, int):
        raise StatusError(out, "unexpected status", name)
    return out


def _parsed1(fn: Any, name: str, statuses: Dict[int, str], text: Any) -> Any:
    """A pure export of one text argument giving JSON, whose status codes
    raise StatusError; the argument is encoded here."""
    if type(text) is str:
        text = text.encode()
    try:
        buf = _tls.buf
    except AttributeError:
        buf = _buffer(_FIRST_CAP)
    rc = fn(text, buf, len(buf))
    if rc == 0:
        return json.loads(buf.value.decode())
    out = _grow(fn, name, rc, (text,))
    if isinstance(out, int):
        raise StatusError(out, statuses.get(out, "unexpected status"), name)
    return json.loads(out)


def _once(fn: Any, name: str, out_cap: int, *args: Any) -> str:
    """One call, never repeated: the export has side effects."""
    if out_cap < 1:
        raise ValueError("out_cap must be at least 1")
    buf = _buffer(out_cap)
    rc = fn(*args, buf, out_cap)
    if rc == 0:
        return buf.value.decode()
    if rc > 0:
        raise BufferTooSmallError(rc, name)
    raise from_code(rc, name)


def _code(rc: int, name: str) -> int:
    if rc < 0:
        raise from_code(rc, name)
    return rc


def _yes(rc: int, name: str) -> bool:
    if rc < 0:
        raise from_code(rc, name)
    return rc == 1


def _bytes_arg(data: Any) -> Tuple[Optional[bytes], int]:
    if data is None:
        return None, 0
    data = bytes(data)
    return data, len(data)


# ---- bridge: pure functions on bridge lines ---------------------------------

def bridge_build_eof_error_envelope(request_id: Text, message: Text) -> str:
    """The envelope line that stands for an answer lost when the bridge's
    output ended: error code "bridge_stdout_eof", retryable, ok false."""
    return _text(_lib.trovanel_bridge_build_eof_error_envelope,
                 "bridge_build_eof_error_envelope", _t(request_id), _t(message))


def bridge_error_code(response: Text) -> Optional[str]:
    """The error's ``code``, trimmed; None when there is no non-blank string code
    (or the line is not a JSON object)."""
    return _optional(_lib.trovanel_bridge_error_code, "bridge_error_code", _t(response))


def bridge_error_message(response: Text, fallback: Text = "") -> str:
    """The error's non-blank ``message`` unchanged, else the fallback."""
    return _text(_lib.trovanel_bridge_error_message, "bridge_error_message",
                 _t(response), _t(fallback))


def bridge_extract_handshake(line: Text) -> Dict[str, Any]:
    """The ``handshake`` object of a bridge's first line. Raises StatusError
    (1 not JSON, 2 not that shape)."""
    result: Dict[str, Any] = _parsed1(
        _lib.trovanel_bridge_extract_handshake, "bridge_extract_handshake", _HANDSHAKE_STATUS,
        line)
    return result


def bridge_parse_mirror_result(response: Text) -> Dict[str, Any]:
    """The eight-member mirror report of a mirror answer. Raises StatusError
    (1 not JSON, 2 not an object or ok not true, 3 no result object)."""
    result: Dict[str, Any] = _parsed1(
        _lib.trovanel_bridge_parse_mirror_result, "bridge_parse_mirror_result", _MIRROR_STATUS,
        response)
    return result


def bridge_parse_response_packet(line: Text) -> Dict[str, Any]:
    """{"id": the string id or None, "payload": the whole object}. Raises
    StatusError (1 not JSON, 2 not an object)."""
    result: Dict[str, Any] = _parsed1(
        _lib.trovanel_bridge_parse_response_packet, "bridge_parse_response_packet",
        _STATUS_MEANINGS, line)
    return result


def bridge_payload_method_label(payload: Text) -> str:
    """The request's ``method``, seen through one "channel/dispatch" wrapper;
    "unknown" when it has none."""
    return _text1(_lib.trovanel_bridge_payload_method_label, "bridge_payload_method_label",
                 payload)


def bridge_response_envelope_valid(line: Text) -> bool:
    """True when the line is a JSON object with a boolean ``ok``."""
    return _yes(_lib.trovanel_bridge_response_envelope_valid(_t(line)),
                "bridge_response_envelope_valid")


def bridge_response_status(response: Text) -> Dict[str, Any]:
    """{"error_code": str or None, "is_error": bool}. Raises StatusError (1 not
    JSON, 2 not an object)."""
    result: Dict[str, Any] = _parsed1(
        _lib.trovanel_bridge_response_status, "bridge_response_status", _STATUS_MEANINGS, response)
    return result


def bridge_result_object(response: Text) -> Dict[str, Any]:
    """The ``result`` object. Raises StatusError (1 not JSON, 2 not an
    object, 3 no result object)."""
    result: Dict[str, Any] = _parsed1(
        _lib.trovanel_bridge_result_object, "bridge_result_object", _STATUS_MEANINGS, response)
    return result


# ---- broker: bridge processes and requests ------------------------------------

def _env_json(env: Union[None, Text, Mapping[str, str], Iterable[Tuple[str, str]]]) -> Any:
    if env is None or isinstance(env, (str, bytes)):
        return _t(env)
    pairs = env.items() if isinstance(env, Mapping) else env
    return json.dumps([[k, v] for k, v in pairs], ensure_ascii=False).encode()


def broker_open_session(session_key: Text, program: PathText, helper_revision: Text,
                        env: Union[None, Text, Mapping[str, str], Iterable[Tuple[str, str]]] = None,
                        timeout_ms: int = 30000, out_cap: int = OPEN_OUT_CAP) -> Dict[str, Any]:
    """Starts (or reuses) the bridge of session_key and waits for its
    handshake. env: extra environment variables (a mapping, (name, value)
    pairs, or the JSON text [["NAME","VALUE"],...]). Returns the outcome
    object: ``kind`` "opened"/"reused" with ``handshake_json``, or a failure
    kind with ``error``, ``exit_code``, ``stderr_tail`` or ``raw``. Called once."""
    result: Dict[str, Any] = json.loads(
        _once(_lib.trovanel_broker_open_session, "broker_open_session", out_cap, _t(session_key),
        _p(program), _t(helper_revision), _env_json(env), timeout_ms))
    return result


def broker_handshake(session_key: Text) -> str:
    """The stored handshake line of the key's bridge; "" when none."""
    return _text1(_lib.trovanel_broker_handshake, "broker_handshake", session_key)


def broker_is_active(session_key: Text) -> bool:
    """True while the key's bridge is registered, its output open and its process running."""
    return _yes(_lib.trovanel_broker_is_active(_t(session_key)), "broker_is_active")


def broker_reset(session_key: Text) -> bool:
    """Kills and unregisters the key's bridge; True if there was one."""
    return _yes(_lib.trovanel_broker_reset(_t(session_key)), "broker_reset")


def broker_shutdown_all() -> int:
    """Resets every bridge; returns how many there were."""
    return _code(_lib.trovanel_broker_shutdown_all(), "broker_shutdown_all")


def broker_request(session_key: Text, request_id: Text, request_line: Text, timeout_ms: int,
                   out_cap: int = REQUEST_OUT_CAP) -> Dict[str, Any]:
    """Sends one request line and waits for the answer with request_id.
    Returns the outcome: {"kind": "response", "response": LINE},
    {"kind": "timeout"}, {"kind": "broken_pipe", "error": MSG} or
    {"kind": "session_missing"}. Called once: never sends twice."""
    result: Dict[str, Any] = json.loads(
        _once(_lib.trovanel_broker_request, "broker_request", out_cap, _t(session_key),
        _t(request_id), _t(request_line), timeout_ms))
    return result


def broker_stderr_tail(session_key: Text, byte_limit: int = 0) -> str:
    """The last 10 stderr lines of the key's bridge, at most byte_limit bytes
    (0 means 800); "" when no bridge is registered."""
    return _text(_lib.trovanel_broker_stderr_tail, "broker_stderr_tail",
                 _t(session_key), byte_limit)


# ---- file: remote files ---------------------------------------------------------

def file_open_transaction(session_key: Text, remote_absolute_path: Text,
                          local_cache_path: PathText, max_bytes: int, binary_sniff_bytes: int,
                          allow_zero_byte: bool, timeout_ms: int,
                          out_cap: int = OPEN_OUT_CAP) -> Dict[str, Any]:
    """Reads a remote file through the session's bridge under the kind, size,
    emptiness and binary guards and writes it atomically to
    local_cache_path. Returns the outcome object (``outcome`` "OK" with
    ``bytes_written`` and ``metadata``, or a blocked/failed outcome with
    ``detail``). Called once: never reads or writes twice."""
    result: Dict[str, Any] = json.loads(
        _once(_lib.trovanel_file_open_transaction, "file_open_transaction", out_cap,
        _t(session_key), _t(remote_absolute_path), _p(local_cache_path), max_bytes,
        binary_sniff_bytes, int(bool(allow_zero_byte)), timeout_ms))
    return result


def file_map_local_to_remote(remote_root: Text, local_root: PathText,
                             local_path: PathText) -> Optional[str]:
    """The remote path of a mirror path (or of one in local_root/__extern);
    None when it lies outside local_root."""
    return _optional(_lib.trovanel_file_map_local_to_remote, "file_map_local_to_remote",
                     _t(remote_root), _p(local_root), _p(local_path))


def file_map_remote_to_local(remote_root: Text, remote_path: Text, local_root: PathText,
                             max_depth: int) -> str:
    """The mirror path of a remote path below remote_root. Raises
    UnmappablePathError (-3) outside the root, for "..", or deeper than max_depth."""
    return _text(_lib.trovanel_file_map_remote_to_local, "file_map_remote_to_local",
                 _t(remote_root), _t(remote_path), _p(local_root), max_depth)


def file_map_external_remote_to_local(remote_path: Text, local_root: PathText,
                                      max_depth: int) -> str:
    """local_root/__extern/<remote_path>. Raises UnmappablePathError (-3) for an
    empty path, "..", or more than max_depth components."""
    return _text(_lib.trovanel_file_map_external_remote_to_local,
                 "file_map_external_remote_to_local", _t(remote_path), _p(local_root),
                 max_depth)


def file_is_external_cache_path(local_root: PathText, path: PathText) -> bool:
    """True when path lies within local_root/__extern."""
    return _yes(_lib.trovanel_file_is_external_cache_path(_p(local_root), _p(path)),
                "file_is_external_cache_path")


def file_atomic_write(path: PathText, data: Union[bytes, bytearray, memoryview, str]) -> None:
    """Replaces the file's content atomically (temporary file, then rename),
    creating missing parents. A str is written as UTF-8. Raises
    WriteFailedError, leaving the destination as it was."""
    raw, size = _bytes_arg(data.encode() if isinstance(data, str) else data)
    rc = _lib.trovanel_file_atomic_write(_p(path), raw, size)
    if rc != 0:
        raise from_code(rc, "file_atomic_write")


def file_is_likely_binary(data: Union[bytes, bytearray, memoryview]) -> bool:
    """True when any of the bytes is zero."""
    raw, size = _bytes_arg(data)
    return _yes(_lib.trovanel_file_is_likely_binary(raw, size), "file_is_likely_binary")


KIND_REGULAR_FILE = 0
KIND_DIRECTORY = 1
KIND_SYMLINK = 2


def file_open_guard_reason(kind: int, size_bytes: int, max_bytes: int,
                           allow_zero_byte: bool) -> int:
    """0 may open; 1 too large; 2 a directory or symbolic link; 3 empty and not
    allowed. Raises NullArgumentError (-1) for a kind other than 0, 1, 2."""
    rc = _lib.trovanel_file_open_guard_reason(kind, size_bytes, max_bytes,
                          int(bool(allow_zero_byte)))
    if rc == -1:
        raise NullArgumentError(-1, "kind is not 0, 1 or 2", "file_open_guard_reason")
    return _code(rc, "file_open_guard_reason")


Stamp = Optional[Tuple[int, int, int]]


def _stamp(stamp: Stamp) -> Tuple[int, int, int, int]:
    if stamp is None:
        return 0, 0, 0, 0
    word_1, word_2, kind = stamp
    return 1, word_1, word_2, kind


def file_reload_recommendation(gate: bool, baseline: Stamp, current: Stamp) -> int:
    """Whether to reload an open file. Stamps are (word_1, word_2, kind) or
    None when absent. 0 no reload; 1 reload; 2 gate off or no baseline;
    3 no current stamp."""
    return _code(_lib.trovanel_file_reload_recommendation(int(bool(gate)), *_stamp(baseline),
                                      *_stamp(current)),
                 "file_reload_recommendation")


def file_save_decision(baseline: Stamp, current: Stamp) -> int:
    """Whether a save may go ahead. Stamps are (word_1, word_2, kind) or None.
    0 may save; 1 no baseline; 2 no current stamp; 3 now a directory; 4 now a
    symbolic link; 5 the remote changed."""
    return _code(_lib.trovanel_file_save_decision(*_stamp(baseline), *_stamp(current)),
                 "file_save_decision")


# ---- eager_hydrate -----------------------------------------------------------------

def eager_hydrate_find_candidates(mirror_root: PathText,
                                  names: Union[str, Iterable[str]]) -> List[str]:
    """The empty regular files below mirror_root whose name is one of names,
    in the order found (never entering "__extern", never following links)."""
    text = _text(_lib.trovanel_eager_hydrate_find_candidates, "eager_hydrate_find_candidates",
                 _p(mirror_root), _list(names))
    return text.split(_SEP) if text else []


def eager_hydrate_apply(mirror_root: PathText, session_key: Text, remote_root: Text,
                        names: Union[str, Iterable[str]], batch_size: int = 16,
                        batch_pause_ms: int = 0, max_bytes: int = 8 << 20,
                        binary_sniff_bytes: int = 8192, allow_zero_byte: bool = True,
                        timeout_ms: int = 30000, max_workers: int = 4,
                        out_cap: int = REQUEST_OUT_CAP) -> Dict[str, Any]:
    """Hydrates the candidates through the session in batches of batch_size
    with up to max_workers threads. Returns {"failed": N, "hydrated":
    [{"local_path", "metadata"}, ...], "skipped_existing": N}. Called once:
    never hydrates twice."""
    result: Dict[str, Any] = json.loads(
        _once(_lib.trovanel_eager_hydrate_apply, "eager_hydrate_apply", out_cap, _p(mirror_root),
        _t(session_key), _t(remote_root), _list(names), batch_size, batch_pause_ms, max_bytes,
        binary_sniff_bytes, int(bool(allow_zero_byte)), timeout_ms, max_workers))
    return result


# ---- settings and tool ---------------------------------------------------------------

def settings_normalize_code_server(settings: Json) -> List[Dict[str, Any]]:
    """The usable code-server entries, each {"argv", "id", "lifecycle",
    "match_globs", "server_type"}; [] for anything unusable."""
    result: List[Dict[str, Any]] = json.loads(
        _text(_lib.trovanel_settings_normalize_code_server, "settings_normalize_code_server",
        _j(settings)))
    return result


def settings_normalize_extensions(settings: Json) -> List[Dict[str, Any]]:
    """The usable extension entries, each {"cwd", "id", "install_argv", "label",
    "probe_argv", "remove_argv"}; [] for anything unusable."""
    result: List[Dict[str, Any]] = json.loads(
        _text(_lib.trovanel_settings_normalize_extensions, "settings_normalize_extensions",
        _j(settings)))
    return result


def settings_merge_extension_catalog(catalog: Json, extensions: Json) -> List[Dict[str, Any]]:
    """The catalog with normalised extension entries merged in by id."""
    result: List[Dict[str, Any]] = json.loads(
        _text(_lib.trovanel_settings_merge_extension_catalog, "settings_merge_extension_catalog",
        _j(catalog), _j(extensions)))
    return result


def settings_normalize_pipeline(settings: Json) -> List[str]:
    """The checking steps, "ruff_lint" and "pyright_check" in order of first
    appearance; both when none is given."""
    result: List[str] = json.loads(
        _text(_lib.trovanel_settings_normalize_pipeline, "settings_normalize_pipeline",
        _j(settings)))
    return result


def tool_parse_ruff_diagnostics(ruff_json: Json, fallback_path: Text = "") -> List[Dict[str, Any]]:
    """ruff's JSON findings as diagnostics {"code"?, "message", "path",
    "range"?, "severity", "source"}; [] for anything unusable."""
    result: List[Dict[str, Any]] = json.loads(
        _text(_lib.trovanel_tool_parse_ruff_diagnostics, "tool_parse_ruff_diagnostics",
        _j(ruff_json), _t(fallback_path)))
    return result


# ---- orch and queue --------------------------------------------------------------------

def orch_bump_connect_generation() -> int:
    """Advances the connect generation and returns it (the first call gives 1)."""
    result: int = _lib.trovanel_orch_bump_connect_generation()
    return result


def orch_is_connect_token_stale(token: int) -> bool:
    """True when token is not the current connect generation."""
    return _yes(_lib.trovanel_orch_is_connect_token_stale(token), "orch_is_connect_token_stale")


def orch_set_connect_inflight(token: int, host: Text) -> None:
    """Records (token, host) as the in-flight connect."""
    _code(_lib.trovanel_orch_set_connect_inflight(token, _t(host)), "orch_set_connect_inflight")


def orch_clear_connect_inflight_if(token: int) -> bool:
    """Clears the in-flight connect when it carries token; True if cleared."""
    return _yes(_lib.trovanel_orch_clear_connect_inflight_if(token),
                "orch_clear_connect_inflight_if")


def orch_inflight_host() -> str:
    """The in-flight connect's host; "" when there is none."""
    return _text(_lib.trovanel_orch_inflight_host, "orch_inflight_host")


def orch_enter_interactive_lane(lane: Text) -> int:
    """Enters a lane (paused while entered); returns its count."""
    return _code(_lib.trovanel_orch_enter_interactive_lane(_t(lane)),
                 "orch_enter_interactive_lane")


def orch_exit_interactive_lane(lane: Text) -> int:
    """Leaves a lane; returns the remaining count (0 when released or never entered)."""
    return _code(_lib.trovanel_orch_exit_interactive_lane(_t(lane)),
                 "orch_exit_interactive_lane")


def orch_lane_is_paused(lane: Text) -> bool:
    """True while the lane is entered."""
    return _yes(_lib.trovanel_orch_lane_is_paused(_t(lane)), "orch_lane_is_paused")


def queue_pressure_label(ratio_mode: bool, depth: int, dropped_count: int, capacity: int) -> str:
    """"dropped", "at_cap", "high", "elevated" or "normal"."""
    buf = _buffer(16)
    rc = _lib.trovanel_queue_pressure_label(int(bool(ratio_mode)), depth, dropped_count,
                        capacity, buf, 16)
    if rc != 0:
        raise from_code(rc, "queue_pressure_label")
    return buf.value.decode()


def queue_tail_labels_json(labels: Union[str, Iterable[str]], count: int) -> List[str]:
    """The last count labels (every separator splits, so empty labels count)."""
    result: List[str] = json.loads(
        _text(_lib.trovanel_queue_tail_labels_json, "queue_tail_labels_json", _list(labels),
        count))
    return result


# ---- workspace, interpreter, local_watcher ----------------------------------------------

def workspace_normalize_remote_root(root: Text) -> str:
    """The normalised remote root ("/" for empty; empty and "." components dropped)."""
    return _text1(_lib.trovanel_workspace_normalize_remote_root,
                 "workspace_normalize_remote_root", root)


def workspace_cache_key(target: Text, remote_root: Text, qualifier: Optional[Text] = None) -> str:
    """The 16-hex-digit workspace cache key; qualifier None differs from ""."""
    return _text(_lib.trovanel_workspace_cache_key, "workspace_cache_key", _t(target),
                 _t(remote_root), _t(qualifier))


def interpreter_derive_venv_name(path: Text) -> str:
    """The environment name derived from an interpreter path (not resolved)."""
    return _text(_lib.trovanel_interpreter_derive_venv_name, "interpreter_derive_venv_name",
                 _p(path))


def local_watcher_start(root: PathText) -> int:
    """Starts a recursive watch; returns its handle, 0 on any failure."""
    result: int = _lib.trovanel_local_watcher_start(_p(root))
    return result


def local_watcher_drain(handle: int) -> List[str]:
    """Moves the changed paths out (absolute, sorted, de-duplicated). A path
    equal to the watched root means changes may have been missed. Raises
    UnknownHandleError for a handle not (or no longer) known."""
    buf = getattr(_tls, "buf", None)
    if buf is None:
        buf = _buffer(_FIRST_CAP)
    while True:
        cap = len(buf)
        rc = _lib.trovanel_local_watcher_drain(handle, buf, cap)
        if rc == 0:
            text = buf.value.decode()
            result: List[str] = text.split(_SEP) if text else []
            return result
        if rc == -1:
            raise UnknownHandleError(-1, "unknown watcher handle", "local_watcher_drain")
        if rc < 0:
            raise from_code(rc, "local_watcher_drain")
        # Too small: the paths stay queued for the next drain.
        buf = _buffer(rc)


def local_watcher_stop(handle: int) -> bool:
    """Stops a watcher; True if the handle was known."""
    return _yes(_lib.trovanel_local_watcher_stop(handle), "local_watcher_stop")


# Spelled out, not computed: type checkers read this list to learn what
# `from .exports import *` brings in. A test keeps it equal to the exports.
__all__ = [
    "bridge_build_eof_error_envelope",
    "bridge_error_code",
    "bridge_error_message",
    "bridge_extract_handshake",
    "bridge_parse_mirror_result",
    "bridge_parse_response_packet",
    "bridge_payload_method_label",
    "bridge_response_envelope_valid",
    "bridge_response_status",
    "bridge_result_object",
    "broker_open_session",
    "broker_handshake",
    "broker_is_active",
    "broker_reset",
    "broker_shutdown_all",
    "broker_request",
    "broker_stderr_tail",
    "file_open_transaction",
    "file_map_local_to_remote",
    "file_map_remote_to_local",
    "file_map_external_remote_to_local",
    "file_is_external_cache_path",
    "file_atomic_write",
    "file_is_likely_binary",
    "file_open_guard_reason",
    "file_reload_recommendation",
    "file_save_decision",
    "eager_hydrate_find_candidates",
    "eager_hydrate_apply",
    "settings_normalize_code_server",
    "settings_normalize_extensions",
    "settings_merge_extension_catalog",
    "settings_normalize_pipeline",
    "tool_parse_ruff_diagnostics",
    "orch_bump_connect_generation",
    "orch_is_connect_token_stale",
    "orch_set_connect_inflight",
    "orch_clear_connect_inflight_if",
    "orch_inflight_host",
    "orch_enter_interactive_lane",
    "orch_exit_interactive_lane",
    "orch_lane_is_paused",
    "queue_pressure_label",
    "queue_tail_labels_json",
    "workspace_normalize_remote_root",
    "workspace_cache_key",
    "interpreter_derive_venv_name",
    "local_watcher_start",
    "local_watcher_drain",
    "local_watcher_stop",
    "KIND_REGULAR_FILE", "KIND_DIRECTORY", "KIND_SYMLINK", "OPEN_OUT_CAP", "REQUEST_OUT_CAP",
]
