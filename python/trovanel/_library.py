"""Finds and loads libtrovanel_native and declares the prototypes of its 50
exports. Nothing else in the package talks to ctypes.CDLL directly."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import List

from .errors import LibraryNotFoundError

ENV_VAR = "TROVANEL_LIBRARY"
SONAME = "libtrovanel_native.so.1"
_NAMES = (SONAME, "libtrovanel_native.so")

_c = ctypes
_TEXT = _c.c_char_p
_BYTES = _c.c_char_p  # byte buffers: bytes objects pass as their data pointer
_OUT = _c.POINTER(_c.c_char)
_CAP = _c.c_size_t
_I32 = _c.c_int32
_U32 = _c.c_uint32
_U64 = _c.c_uint64
_INT = _c.c_int

# name -> (result type, argument types); "out, out_cap" spelled out where
# the export has them.
PROTOTYPES = {
    # bridge
    "trovanel_bridge_build_eof_error_envelope": (_I32, [_TEXT, _TEXT, _OUT, _CAP]),
    "trovanel_bridge_error_code": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_bridge_error_message": (_I32, [_TEXT, _TEXT, _OUT, _CAP]),
    "trovanel_bridge_extract_handshake": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_bridge_parse_mirror_result": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_bridge_parse_response_packet": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_bridge_payload_method_label": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_bridge_response_envelope_valid": (_I32, [_TEXT]),
    "trovanel_bridge_response_status": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_bridge_result_object": (_I32, [_TEXT, _OUT, _CAP]),
    # broker
    "trovanel_broker_open_session": (_I32, [_TEXT, _TEXT, _TEXT, _TEXT, _U64, _OUT, _CAP]),
    "trovanel_broker_handshake": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_broker_is_active": (_I32, [_TEXT]),
    "trovanel_broker_reset": (_I32, [_TEXT]),
    "trovanel_broker_shutdown_all": (_I32, []),
    "trovanel_broker_request": (_I32, [_TEXT, _TEXT, _TEXT, _U64, _OUT, _CAP]),
    "trovanel_broker_stderr_tail": (_I32, [_TEXT, _U64, _OUT, _CAP]),
    # file
    "trovanel_file_open_transaction": (
        _I32, [_TEXT, _TEXT, _TEXT, _U64, _U64, _INT, _U64, _OUT, _CAP]),
    "trovanel_file_map_local_to_remote": (_I32, [_TEXT, _TEXT, _TEXT, _OUT, _CAP]),
    "trovanel_file_map_remote_to_local": (_I32, [_TEXT, _TEXT, _TEXT, _U64, _OUT, _CAP]),
    "trovanel_file_map_external_remote_to_local": (_I32, [_TEXT, _TEXT, _U64, _OUT, _CAP]),
    "trovanel_file_is_external_cache_path": (_I32, [_TEXT, _TEXT]),
    "trovanel_file_atomic_write": (_I32, [_TEXT, _BYTES, _CAP]),
    "trovanel_file_is_likely_binary": (_I32, [_BYTES, _CAP]),
    "trovanel_file_open_guard_reason": (_I32, [_U32, _U64, _U64, _INT]),
    "trovanel_file_reload_recommendation": (
        _I32, [_INT, _INT, _U64, _U64, _U32, _INT, _U64, _U64, _U32]),
    "trovanel_file_save_decision": (_I32, [_INT, _U64, _U64, _U32, _INT, _U64, _U64, _U32]),
    # eager_hydrate
    "trovanel_eager_hydrate_find_candidates": (_I32, [_TEXT, _TEXT, _OUT, _CAP]),
    "trovanel_eager_hydrate_apply": (
        _I32, [_TEXT, _TEXT, _TEXT, _TEXT, _U64, _U64, _U64, _U64, _INT, _U64, _U64, _OUT, _CAP]),
    # settings, tool
    "trovanel_settings_normalize_code_server": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_settings_normalize_extensions": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_settings_merge_extension_catalog": (_I32, [_TEXT, _TEXT, _OUT, _CAP]),
    "trovanel_settings_normalize_pipeline": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_tool_parse_ruff_diagnostics": (_I32, [_TEXT, _TEXT, _OUT, _CAP]),
    # orch, queue
    "trovanel_orch_bump_connect_generation": (_U64, []),
    "trovanel_orch_is_connect_token_stale": (_I32, [_U64]),
    "trovanel_orch_set_connect_inflight": (_I32, [_U64, _TEXT]),
    "trovanel_orch_clear_connect_inflight_if": (_I32, [_U64]),
    "trovanel_orch_inflight_host": (_I32, [_OUT, _CAP]),
    "trovanel_orch_enter_interactive_lane": (_I32, [_TEXT]),
    "trovanel_orch_exit_interactive_lane": (_I32, [_TEXT]),
    "trovanel_orch_lane_is_paused": (_I32, [_TEXT]),
    "trovanel_queue_pressure_label": (_I32, [_INT, _U64, _U64, _U64, _OUT, _CAP]),
    "trovanel_queue_tail_labels_json": (_I32, [_TEXT, _U64, _OUT, _CAP]),
    # workspace, interpreter, local_watcher
    "trovanel_workspace_normalize_remote_root": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_workspace_cache_key": (_I32, [_TEXT, _TEXT, _TEXT, _OUT, _CAP]),
    "trovanel_interpreter_derive_venv_name": (_I32, [_TEXT, _OUT, _CAP]),
    "trovanel_local_watcher_start": (_U64, [_TEXT]),
    "trovanel_local_watcher_drain": (_I32, [_U64, _OUT, _CAP]),
    "trovanel_local_watcher_stop": (_I32, [_U64]),
}


def candidates() -> List[str]:
    """The places tried, in order: $TROVANEL_LIBRARY alone when it is set;
    else the package's own folder, the library folder of the prefix it is
    installed in, then the bare names for the dynamic loader's search
    (LD_LIBRARY_PATH, the ld.so cache, the system folders)."""
    env = os.environ.get(ENV_VAR)
    if env:
        return [env]
    tried: List[str] = []
    here = Path(__file__).resolve().parent
    tried.extend(str(here / name) for name in _NAMES)
    if here.parent.name in ("dist-packages", "site-packages"):
        # Installed with the library (PREFIX/lib/python3/dist-packages/trovanel
        # beside PREFIX/lib/libtrovanel_native.so.1).
        tried.append(str(here.parent.parent.parent / SONAME))
    tried.extend(_NAMES)
    return tried


def load() -> ctypes.CDLL:
    """The first library of candidates() that loads, its prototypes declared.
    Raises LibraryNotFoundError naming each place tried and why it failed."""
    failures = []
    explicit = bool(os.environ.get(ENV_VAR))
    for place in candidates():
        if "/" in place and not os.path.exists(place):
            failures.append(f"{place}: no such file")
        else:
            try:
                lib = ctypes.CDLL(place)
            except OSError as e:
                failures.append(f"{place}: {e}")
            else:
                _declare(lib)
                return lib
        if explicit:
            # A library named explicitly that does not load is an error in
            # itself, not a reason to pick up some other copy.
            break
    raise LibraryNotFoundError(
        "libtrovanel_native could not be loaded; tried:\n  " + "\n  ".join(failures)
        + f"\nSet {ENV_VAR} to the library's path (for example "
        "build-release/libtrovanel_native.so)."
    )


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
