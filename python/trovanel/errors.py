"""One hierarchy for every failure the binding reports. Each exception
carries the export's result code (None when the failure is an outcome the
library reported in its JSON, such as a request timeout) and its meaning."""

from __future__ import annotations

from typing import Any, Dict, Optional


class TrovanelError(Exception):
    """Base of every error raised by the binding.

    code: the export's result code, or None for an outcome kind.
    meaning: what the code or kind means, in words.
    function: the export (or operation) that reported it.
    """

    def __init__(self, code: Optional[int], meaning: str, function: str = "") -> None:
        self.code = code
        self.meaning = meaning
        self.function = function
        where = f"{function}: " if function else ""
        shown = f" (code {code})" if code is not None else ""
        super().__init__(f"{where}{meaning}{shown}")


class LibraryNotFoundError(TrovanelError, OSError):
    """libtrovanel_native could not be loaded; the message lists each place tried."""

    def __init__(self, message: str) -> None:
        TrovanelError.__init__(self, None, message)


class NullArgumentError(TrovanelError):
    """-1: a required argument was missing (or, for the file guard, a kind out of range)."""


class InvalidUtf8Error(TrovanelError):
    """-2: a text argument is not valid UTF-8 (possible only with bytes arguments)."""


class UnmappablePathError(TrovanelError):
    """-3: the path cannot be mapped (outside the root, "..", too deep)."""


class TextTooLongError(TrovanelError):
    """-4: the result would need more than 2147483647 bytes."""


class EnvironmentJsonError(TrovanelError):
    """-20: the environment overrides of an open call are unusable."""


class NotSerialisableError(TrovanelError):
    """-21 / -22: the outcome or report could not be written as JSON."""


class WriteFailedError(TrovanelError):
    """-2147483648: the atomic write failed; the destination is unchanged."""


class UnknownHandleError(TrovanelError):
    """-1 from the watcher drain: the handle is not (or no longer) known."""


class StatusError(TrovanelError):
    """A positive status code of a pure export: the input line is not JSON (1),
    not an object (2), or lacks the member asked for (3)."""


class BufferTooSmallError(TrovanelError):
    """An export with side effects produced more text than the buffer given.

    The work was done (the request was sent, the file written); it is not
    repeated. needed holds the size to pass as out_cap next time."""

    def __init__(self, needed: int, function: str) -> None:
        self.needed = needed
        super().__init__(needed, f"result needs {needed} bytes; the work was done and "
                         "is not repeated: pass a larger out_cap", function)


class OutcomeError(TrovanelError):
    """The library did the call but its JSON outcome is a failure (for
    example "spawn_failed", "timeout", "broken_pipe"); outcome holds it."""

    def __init__(self, kind: str, outcome: Dict[str, Any], function: str) -> None:
        self.kind = kind
        self.outcome = outcome
        super().__init__(None, _describe(kind, outcome), function)


class SessionOpenError(OutcomeError):
    """The bridge did not open: "spawn_failed", "handshake_timeout",
    "process_died" or "handshake_invalid_json"."""


class RequestTimeoutError(OutcomeError):
    """No answer with the request's id came within the timeout."""


class PipeBrokenError(OutcomeError):
    """The bridge's input or output ended while the request was out."""


class SessionMissingError(OutcomeError):
    """No bridge is registered under the session key."""


class ResponseError(TrovanelError):
    """The bridge answered with ok false; error holds its error object."""

    def __init__(self, error: Dict[str, Any], function: str) -> None:
        self.error = error
        self.error_code = error.get("code") if isinstance(error, dict) else None
        message = error.get("message") if isinstance(error, dict) else None
        super().__init__(None, f"{self.error_code}: {message}", function)


_BY_CODE = {
    -1: NullArgumentError,
    -2: InvalidUtf8Error,
    -3: UnmappablePathError,
    -4: TextTooLongError,
    -20: EnvironmentJsonError,
    -21: NotSerialisableError,
    -22: NotSerialisableError,
    -2147483648: WriteFailedError,
}

MEANINGS = {
    -1: "a required argument is NULL",
    -2: "a text argument is not valid UTF-8",
    -3: "the path cannot be mapped",
    -4: "the result would need more than 2147483647 bytes",
    -20: "the environment JSON is unusable; nothing was started",
    -21: "the outcome could not be serialised",
    -22: "the result could not be serialised",
    -2147483648: "the file could not be written; the destination is unchanged",
}


def from_code(code: int, function: str, meaning: Optional[str] = None) -> TrovanelError:
    """The exception for a negative result code of an export."""
    cls = _BY_CODE.get(code, TrovanelError)
    if not meaning:
        meaning = MEANINGS.get(code, "unexpected result code")
    return cls(code, meaning, function)


def _describe(kind: str, outcome: Dict[str, Any]) -> str:
    parts = [kind]
    for member in ("error", "exit_code", "stderr_tail"):
        value = outcome.get(member)
        if value not in (None, ""):
            parts.append(f"{member}={value!r}")
    return ", ".join(parts)


class WatcherStartError(TrovanelError):
    """The watch could not start (handle 0): not a directory, permissions, or
    the inotify watch limit."""


# Spelled out for type checkers, like the exports' list.
__all__ = [
    "TrovanelError",
    "LibraryNotFoundError",
    "NullArgumentError",
    "InvalidUtf8Error",
    "UnmappablePathError",
    "TextTooLongError",
    "EnvironmentJsonError",
    "NotSerialisableError",
    "WriteFailedError",
    "UnknownHandleError",
    "StatusError",
    "BufferTooSmallError",
    "OutcomeError",
    "SessionOpenError",
    "RequestTimeoutError",
    "PipeBrokenError",
    "SessionMissingError",
    "ResponseError",
    "WatcherStartError",
    "from_code",
]
