'use strict';
// One hierarchy for every failure the binding reports. Each error carries
// the export's result code (null when the failure is an outcome the library
// reported in its JSON, such as a request timeout) and its meaning.

class TrovanelError extends Error {
  constructor(code, meaning, fn = '') {
    const where = fn ? `${fn}: ` : '';
    const shown = code !== null && code !== undefined ? ` (code ${code})` : '';
    super(`${where}${meaning}${shown}`);
    this.name = new.target.name;
    this.code = code === undefined ? null : code;
    this.meaning = meaning;
    this.function = fn;
  }
}

/** The library (or the addon) could not be loaded; the message lists each place tried. */
class LibraryNotFoundError extends TrovanelError {
  constructor(message, tried = []) {
    super(null, message);
    this.tried = tried;
  }
}
/** -1: a required argument was missing (or, for the file guard, a kind out of range). */
class NullArgumentError extends TrovanelError {}
/** -2: a text argument is not valid UTF-8 (possible only with Buffer arguments). */
class InvalidUtf8Error extends TrovanelError {}
/** -3: the path cannot be mapped (outside the root, "..", too deep). */
class UnmappablePathError extends TrovanelError {}
/** -4: the result would need more than 2147483647 bytes. */
class TextTooLongError extends TrovanelError {}
/** -20: the environment overrides of an open call are unusable. */
class EnvironmentJsonError extends TrovanelError {}
/** -21 / -22: the outcome or report could not be written as JSON. */
class NotSerialisableError extends TrovanelError {}
/** -2147483648: the atomic write failed; the destination is unchanged. */
class WriteFailedError extends TrovanelError {}
/** -1 from the watcher drain: the handle is not (or no longer) known. */
class UnknownHandleError extends TrovanelError {}
/** A positive status code of a pure export: not JSON (1), not an object (2), no such member (3). */
class StatusError extends TrovanelError {}

/** An export with side effects produced more text than its buffer: the work was done, not repeated. */
class BufferTooSmallError extends TrovanelError {
  constructor(needed, fn) {
    super(needed, `result needs ${needed} bytes; the work was done and is not repeated: pass a larger outCap`, fn);
    this.needed = needed;
  }
}

/** The library did the call but its outcome object is a failure; `outcome` holds it. */
class OutcomeError extends TrovanelError {
  constructor(kind, outcome, fn) {
    super(null, describe(kind, outcome), fn);
    this.kind = kind;
    this.outcome = outcome;
  }
}
/** The bridge did not open: spawn_failed, handshake_timeout, process_died, handshake_invalid_json, or the error code of a bridge that answered its first line with ok false. */
class SessionOpenError extends OutcomeError {}
/** No answer with the request's id came within the timeout. */
class RequestTimeoutError extends OutcomeError {}
/** The bridge's input or output ended while the request was out. */
class PipeBrokenError extends OutcomeError {}
/** No bridge is registered under the session key. */
class SessionMissingError extends OutcomeError {}

/** The bridge answered with ok false (Session.call); `error` holds its error object. */
class ResponseError extends TrovanelError {
  constructor(error, fn) {
    const e = error && typeof error === 'object' ? error : {};
    super(null, `${e.code}: ${e.message}`, fn);
    this.error = e;
    this.errorCode = typeof e.code === 'string' ? e.code : null;
  }
}

/** The watch could not start: not a directory, permissions, or the inotify watch limit. */
class WatcherStartError extends TrovanelError {}

const BY_CODE = new Map([
  [-1, NullArgumentError],
  [-2, InvalidUtf8Error],
  [-3, UnmappablePathError],
  [-4, TextTooLongError],
  [-20, EnvironmentJsonError],
  [-21, NotSerialisableError],
  [-22, NotSerialisableError],
  [-2147483648, WriteFailedError],
]);

const MEANINGS = new Map([
  [-1, 'a required argument is NULL'],
  [-2, 'a text argument is not valid UTF-8'],
  [-3, 'the path cannot be mapped'],
  [-4, 'the result would need more than 2147483647 bytes'],
  [-20, 'the environment JSON is unusable; nothing was started'],
  [-21, 'the outcome could not be serialised'],
  [-22, 'the result could not be serialised'],
  [-2147483648, 'the file could not be written; the destination is unchanged'],
]);

/** The error for a negative result code of an export. */
function fromCode(code, fn, meaning) {
  const Cls = BY_CODE.get(code) || TrovanelError;
  return new Cls(code, meaning || MEANINGS.get(code) || 'unexpected result code', fn);
}

function describe(kind, outcome) {
  const parts = [String(kind)];
  for (const member of ['error', 'exit_code', 'stderr_tail']) {
    const v = outcome ? outcome[member] : undefined;
    if (v !== null && v !== undefined && v !== '') parts.push(`${member}=${JSON.stringify(v)}`);
  }
  return parts.join(', ');
}

module.exports = {
  TrovanelError, LibraryNotFoundError, NullArgumentError, InvalidUtf8Error, UnmappablePathError,
  TextTooLongError, EnvironmentJsonError, NotSerialisableError, WriteFailedError, UnknownHandleError,
  StatusError, BufferTooSmallError, OutcomeError, SessionOpenError, RequestTimeoutError,
  PipeBrokenError, SessionMissingError, ResponseError, WatcherStartError, fromCode, MEANINGS,
};
