'use strict';
// trovanel for Node: the 50 exports of libtrovanel_native, with Session and
// Watcher on top. Pure exports are synchronous; the blocking ones return
// Promises and run on the addon's own threads (never libuv's pool).
const { execFile } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const errors = require('./lib/errors');
const { stringify } = require('./lib/json');
const native = require('./lib/native');

const {
  fromCode, StatusError, BufferTooSmallError, OutcomeError, SessionOpenError, RequestTimeoutError,
  PipeBrokenError, SessionMissingError, ResponseError, UnknownHandleError, NullArgumentError,
  WatcherStartError,
} = errors;

let n = null;
function lib() {
  if (n === null) n = native.loadLibrary();
  return n;
}

const SEP = '\x1f';
const KIND_REGULAR_FILE = 0;
const KIND_DIRECTORY = 1;
const KIND_SYMLINK = 2;

const STATUS = { 1: 'not JSON', 2: 'not a JSON object', 3: 'no `result` object' };
const HANDSHAKE_STATUS = { 1: 'not JSON', 2: 'not {ok: true, result: {handshake: {...}}}' };
const MIRROR_STATUS = { 1: 'not JSON', 2: 'not an object, or ok is not true', 3: '`result` missing or not an object' };

// ---- shaping results ----------------------------------------------------------

function text(r, fn) {
  if (typeof r === 'string') return r;
  if (r < 0) throw fromCode(r, fn);
  throw new StatusError(r, 'unexpected status', fn);
}

function optional(r, fn) {
  if (typeof r !== 'number') return r;
  if (r < 0) throw fromCode(r, fn);
  return null;
}

// JSON exports hand back a string when JSON.parse reads it exactly, else
// the value already parsed with bigints.
function parsed(r, fn, statuses) {
  if (typeof r === 'string') return JSON.parse(r);
  if (typeof r !== 'number') return r;
  if (r < 0) throw fromCode(r, fn);
  throw new StatusError(r, statuses[r] || 'unexpected status', fn);
}

function code(r, fn) {
  if (r < 0) throw fromCode(r, fn);
  return r;
}

function yes(r, fn) {
  if (r < 0) throw fromCode(r, fn);
  return r === 1;
}

// Exports with side effects are called once: a positive result is the size
// the buffer lacked, the work already done.
function once(r, fn) {
  if (typeof r !== 'number') return r;
  if (r > 0) throw new BufferTooSmallError(r, fn);
  throw fromCode(r, fn);
}

function jsonArg(value) {
  if (typeof value === 'string' || Buffer.isBuffer(value)) return value;
  return stringify(value === undefined ? null : value);
}

function listArg(items) {
  if (typeof items === 'string' || Buffer.isBuffer(items)) return items;
  return Array.from(items).join(SEP);
}

function envArg(env) {
  if (env === null || env === undefined || typeof env === 'string') return env;
  const pairs = env instanceof Map || Array.isArray(env) ? Array.from(env) : Object.entries(env);
  return JSON.stringify(pairs.map(([k, v]) => [String(k), String(v)]));
}

// ---- bridge ---------------------------------------------------------------------

const bridgeBuildEofErrorEnvelope = (id, message) =>
  text(lib().bridgeBuildEofErrorEnvelope(id, message), 'bridgeBuildEofErrorEnvelope');
const bridgeErrorCode = (response) => optional(lib().bridgeErrorCode(response), 'bridgeErrorCode');
const bridgeErrorMessage = (response, fallback = '') =>
  text(lib().bridgeErrorMessage(response, fallback), 'bridgeErrorMessage');
const bridgeExtractHandshake = (line) =>
  parsed(lib().bridgeExtractHandshake(line), 'bridgeExtractHandshake', HANDSHAKE_STATUS);
const bridgeParseMirrorResult = (response) =>
  parsed(lib().bridgeParseMirrorResult(response), 'bridgeParseMirrorResult', MIRROR_STATUS);
const bridgeParseResponsePacket = (line) =>
  parsed(lib().bridgeParseResponsePacket(line), 'bridgeParseResponsePacket', STATUS);
const bridgePayloadMethodLabel = (payload) =>
  text(lib().bridgePayloadMethodLabel(payload), 'bridgePayloadMethodLabel');
const bridgeResponseEnvelopeValid = (line) =>
  yes(lib().bridgeResponseEnvelopeValid(line), 'bridgeResponseEnvelopeValid');
const bridgeResponseStatus = (response) =>
  parsed(lib().bridgeResponseStatus(response), 'bridgeResponseStatus', STATUS);
function bridgeResultObject(response) {
  const r = (n || lib()).bridgeResultObject(response);
  if (typeof r === 'string') return JSON.parse(r);
  return typeof r === 'number' ? parsed(r, 'bridgeResultObject', STATUS) : r;
}

// ---- broker ---------------------------------------------------------------------

async function brokerOpenSession(sessionKey, program, helperRevision, env = null, timeoutMs = 30000, outCap) {
  return once(await lib().brokerOpenSession(sessionKey, program, helperRevision, envArg(env), timeoutMs, outCap),
    'brokerOpenSession');
}
const brokerHandshake = (sessionKey) => text(lib().brokerHandshake(sessionKey), 'brokerHandshake');
const brokerIsActive = (sessionKey) => yes(lib().brokerIsActive(sessionKey), 'brokerIsActive');
async function brokerReset(sessionKey) {
  return yes(await lib().brokerReset(sessionKey), 'brokerReset');
}
async function brokerShutdownAll() {
  return code(await lib().brokerShutdownAll(), 'brokerShutdownAll');
}
async function brokerRequest(sessionKey, requestId, requestLine, timeoutMs = 30000, outCap) {
  return once(await lib().brokerRequest(sessionKey, requestId, requestLine, timeoutMs, outCap), 'brokerRequest');
}
const brokerStderrTail = (sessionKey, byteLimit = 0) =>
  text(lib().brokerStderrTail(sessionKey, byteLimit), 'brokerStderrTail');
/** A request id no other call in this process (any worker thread) gets. */
const nextRequestId = () => lib().nextRequestId();

// ---- file -------------------------------------------------------------------------

async function fileOpenTransaction(sessionKey, remoteAbsolutePath, localCachePath, options = {}) {
  const { maxBytes = 8 << 20, binarySniffBytes = 8192, allowZeroByte = true, timeoutMs = 30000, outCap } = options;
  return once(await lib().fileOpenTransaction(sessionKey, remoteAbsolutePath, localCachePath, maxBytes,
    binarySniffBytes, allowZeroByte, timeoutMs, outCap), 'fileOpenTransaction');
}
const fileMapLocalToRemote = (remoteRoot, localRoot, localPath) =>
  optional(lib().fileMapLocalToRemote(remoteRoot, localRoot, localPath), 'fileMapLocalToRemote');
const fileMapRemoteToLocal = (remoteRoot, remotePath, localRoot, maxDepth) =>
  text(lib().fileMapRemoteToLocal(remoteRoot, remotePath, localRoot, maxDepth), 'fileMapRemoteToLocal');
const fileMapExternalRemoteToLocal = (remotePath, localRoot, maxDepth) =>
  text(lib().fileMapExternalRemoteToLocal(remotePath, localRoot, maxDepth), 'fileMapExternalRemoteToLocal');
const fileIsExternalCachePath = (localRoot, p) =>
  yes(lib().fileIsExternalCachePath(localRoot, p), 'fileIsExternalCachePath');
async function fileAtomicWrite(p, data) {
  const r = await lib().fileAtomicWrite(p, data);
  if (r !== 0) throw fromCode(r, 'fileAtomicWrite');
}
const fileIsLikelyBinary = (data) => yes(lib().fileIsLikelyBinary(data), 'fileIsLikelyBinary');
function fileOpenGuardReason(kind, sizeBytes, maxBytes, allowZeroByte) {
  const r = lib().fileOpenGuardReason(kind, sizeBytes, maxBytes, allowZeroByte);
  if (r === -1) throw new NullArgumentError(-1, 'kind is not 0, 1 or 2', 'fileOpenGuardReason');
  return code(r, 'fileOpenGuardReason');
}
function stamp(s) {
  if (s === null || s === undefined) return [0, 0, 0, 0];
  const [word1, word2, kind] = s;
  return [1, word1, word2, kind];
}
const fileReloadRecommendation = (gate, baseline, current) =>
  code(lib().fileReloadRecommendation(gate, ...stamp(baseline), ...stamp(current)), 'fileReloadRecommendation');
const fileSaveDecision = (baseline, current) =>
  code(lib().fileSaveDecision(...stamp(baseline), ...stamp(current)), 'fileSaveDecision');

// ---- eager_hydrate -------------------------------------------------------------------

async function eagerHydrateFindCandidates(mirrorRoot, names) {
  const r = await lib().eagerHydrateFindCandidates(mirrorRoot, listArg(names));
  if (typeof r === 'number') throw fromCode(r, 'eagerHydrateFindCandidates');
  return r;
}
async function eagerHydrateApply(mirrorRoot, sessionKey, remoteRoot, names, options = {}) {
  const {
    batchSize = 16, batchPauseMs = 0, maxBytes = 8 << 20, binarySniffBytes = 8192, allowZeroByte = true,
    timeoutMs = 30000, maxWorkers = 4, outCap,
  } = options;
  return once(await lib().eagerHydrateApply(mirrorRoot, sessionKey, remoteRoot, listArg(names), batchSize,
    batchPauseMs, maxBytes, binarySniffBytes, allowZeroByte, timeoutMs, maxWorkers, outCap), 'eagerHydrateApply');
}

// ---- settings, tool ---------------------------------------------------------------------

const settingsNormalizeCodeServer = (settings) =>
  parsed(lib().settingsNormalizeCodeServer(jsonArg(settings)), 'settingsNormalizeCodeServer', STATUS);
const settingsNormalizeExtensions = (settings) =>
  parsed(lib().settingsNormalizeExtensions(jsonArg(settings)), 'settingsNormalizeExtensions', STATUS);
const settingsMergeExtensionCatalog = (catalog, extensions) =>
  parsed(lib().settingsMergeExtensionCatalog(jsonArg(catalog), jsonArg(extensions)),
    'settingsMergeExtensionCatalog', STATUS);
const settingsNormalizePipeline = (settings) =>
  parsed(lib().settingsNormalizePipeline(jsonArg(settings)), 'settingsNormalizePipeline', STATUS);
const toolParseRuffDiagnostics = (ruff, fallbackPath = '') =>
  parsed(lib().toolParseRuffDiagnostics(jsonArg(ruff), fallbackPath), 'toolParseRuffDiagnostics', STATUS);

// ---- orch, queue ------------------------------------------------------------------------

const orchBumpConnectGeneration = () => lib().orchBumpConnectGeneration();
const orchIsConnectTokenStale = (token) => yes(lib().orchIsConnectTokenStale(token), 'orchIsConnectTokenStale');
function orchSetConnectInflight(token, host) {
  code(lib().orchSetConnectInflight(token, host), 'orchSetConnectInflight');
}
const orchClearConnectInflightIf = (token) =>
  yes(lib().orchClearConnectInflightIf(token), 'orchClearConnectInflightIf');
const orchInflightHost = () => text(lib().orchInflightHost(), 'orchInflightHost');
const orchEnterInteractiveLane = (lane) => code(lib().orchEnterInteractiveLane(lane), 'orchEnterInteractiveLane');
const orchExitInteractiveLane = (lane) => code(lib().orchExitInteractiveLane(lane), 'orchExitInteractiveLane');
const orchLaneIsPaused = (lane) => yes(lib().orchLaneIsPaused(lane), 'orchLaneIsPaused');
const queuePressureLabel = (ratioMode, depth, droppedCount, capacity) =>
  text(lib().queuePressureLabel(ratioMode, depth, droppedCount, capacity), 'queuePressureLabel');
const queueTailLabelsJson = (labels, count) =>
  parsed(lib().queueTailLabelsJson(listArg(labels), count), 'queueTailLabelsJson', STATUS);

// ---- workspace, interpreter, local_watcher -------------------------------------------------

const workspaceNormalizeRemoteRoot = (root) =>
  text(lib().workspaceNormalizeRemoteRoot(root), 'workspaceNormalizeRemoteRoot');
const workspaceCacheKey = (target, remoteRoot, qualifier = null) =>
  text(lib().workspaceCacheKey(target, remoteRoot, qualifier), 'workspaceCacheKey');
const interpreterDeriveVenvName = (p) => text(lib().interpreterDeriveVenvName(p), 'interpreterDeriveVenvName');
/** Starts a recursive watch on the addon's threads; resolves with its handle, 0 on any failure. */
const localWatcherStart = (root) => lib().localWatcherStart(root);
function localWatcherDrain(handle) {
  const r = lib().localWatcherDrain(handle);
  if (typeof r === 'number') {
    if (r === -1) throw new UnknownHandleError(-1, 'unknown watcher handle', 'localWatcherDrain');
    throw fromCode(r, 'localWatcherDrain');
  }
  return r === '' ? [] : r.split(SEP);
}
const localWatcherStop = (handle) => yes(lib().localWatcherStop(handle), 'localWatcherStop');

// ---- Session ------------------------------------------------------------------------------

const BRIDGE_ENV = 'TROVANEL_BRIDGE';
const BRIDGE_NAME = 'trovanel-bridge';

/** The bridge program, as the demo finds it: $TROVANEL_BRIDGE, else the one
 * built or installed beside the library in use (build tree: programs/;
 * install prefix: bin/; a copy carried in the package: native/), else
 * trovanel-bridge through the PATH. */
function findBridge() {
  const env = process.env[BRIDGE_ENV];
  if (env) return env;
  const places = [path.join(native.PACKAGE_DIR, 'native', BRIDGE_NAME)];
  try {
    const dir = path.dirname(fs.realpathSync(native.libraryPath()));
    places.unshift(path.join(dir, 'programs', BRIDGE_NAME), path.join(dir, '..', 'bin', BRIDGE_NAME),
      path.join(dir, '..', '..', 'bin', BRIDGE_NAME));
  } catch (_) {
    // no library found here: the call that needs it reports that
  }
  for (const p of places) {
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (_) {
      // next place
    }
  }
  return BRIDGE_NAME;
}

const revisions = new Map();

/** The helper revision a bridge program carries, as `PROGRAM --version`
 * names it ("trovanel-bridge 1.0.0 helper-revision 1.0.0-p3"). */
function carriedRevision(program) {
  if (revisions.has(program)) return revisions.get(program);
  const p = new Promise((resolve, reject) => {
    execFile(program, ['--version'], { timeout: 30000 }, (err, stdout) => {
      const words = String(stdout || '').split(/\s+/);
      const at = words.indexOf('helper-revision');
      if (at >= 0 && at + 1 < words.length && words[at + 1]) return resolve(words[at + 1]);
      revisions.delete(program);
      const why = err ? err.message : `${program} --version named no helper revision`;
      reject(new SessionOpenError('spawn_failed', { error: why, kind: 'spawn_failed' }, 'carriedRevision'));
    });
  });
  revisions.set(program, p);
  return p;
}

const REQUEST_FAILURES = { timeout: RequestTimeoutError, broken_pipe: PipeBrokenError, session_missing: SessionMissingError };

class Session {
  constructor(key, bridge, helperRevision, outcome) {
    this.key = key;
    this.bridge = bridge;
    this.helperRevision = helperRevision;
    /** The open outcome: kind "opened" or "reused" with handshake_json. */
    this.outcome = outcome;
    /** The bridge's handshake object. */
    this.handshake = bridgeExtractHandshake(outcome.handshake_json);
    this.closed = false;
  }

  /** Starts (or reuses) the bridge of the key and waits for its handshake. */
  static async open(options = {}) {
    const { key = 'local', env = null, timeoutMs = 30000 } = options;
    const bridge = options.bridge || findBridge();
    const helperRevision = options.helperRevision || await carriedRevision(bridge);
    const outcome = await brokerOpenSession(key, bridge, helperRevision, env, timeoutMs);
    if (outcome.kind !== 'opened' && outcome.kind !== 'reused') {
      throw new SessionOpenError(String(outcome.kind), outcome, 'Session.open');
    }
    // A bridge that cannot serve says so in its first line, an envelope with
    // ok false (for example a helper revision it does not carry).
    let first = null;
    try {
      first = lib().parseJson(outcome.handshake_json);
    } catch (_) {
      first = null;
    }
    if (first && typeof first === 'object' && first.ok === false) {
      await brokerReset(key);
      const error = first.error && typeof first.error === 'object' ? first.error : {};
      throw new SessionOpenError(String(error.code || 'handshake_error'),
        { ...outcome, error: error.message || '' }, 'Session.open');
    }
    return new Session(key, bridge, helperRevision, outcome);
  }

  /** Sends {id, method, params} and resolves with the parsed answer,
   * {id, ok: true, result} or {id, ok: false, error}. Rejects with
   * RequestTimeoutError, PipeBrokenError or SessionMissingError. Sent once. */
  async request(method, params = {}, options = {}) {
    const { timeoutMs = 30000, outCap } = options;
    const outcome = once(await lib().request(this.key, method, stringify(params === undefined ? {} : params),
      timeoutMs, outCap), method);
    if (outcome.kind !== 'response') {
      const Cls = REQUEST_FAILURES[outcome.kind] || OutcomeError;
      throw new Cls(String(outcome.kind), outcome, method);
    }
    if (typeof outcome.response !== 'object' || outcome.response === null) {
      // The broker routed it by its id, so it was JSON; past the reader's
      // nesting limit it stays text, and a caller expecting an object
      // should hear so rather than read members of a string.
      throw new OutcomeError('unreadable_response', outcome, method);
    }
    return outcome.response;
  }

  /** As request, resolving with the answer's result; rejects with ResponseError for ok false. */
  async call(method, params = {}, options = {}) {
    const answer = await this.request(method, params, options);
    if (!answer || answer.ok !== true) throw new ResponseError(answer && answer.error, method);
    return answer.result;
  }

  /** The open transaction on this session. */
  openFile(remotePath, localPath, options) {
    return fileOpenTransaction(this.key, remotePath, localPath, options);
  }

  /** Eager hydration on this session. */
  hydrate(mirrorRoot, remoteRoot, names, options) {
    return eagerHydrateApply(mirrorRoot, this.key, remoteRoot, names, options);
  }

  stderrTail(byteLimit = 0) {
    return brokerStderrTail(this.key, byteLimit);
  }

  isActive() {
    return brokerIsActive(this.key);
  }

  /** Kills and reaps the bridge; resolves true if there was one. A second close does nothing. */
  async close() {
    if (this.closed) return false;
    this.closed = true;
    return brokerReset(this.key);
  }

  [Symbol.asyncDispose]() {
    return this.close();
  }
}

// ---- Watcher ------------------------------------------------------------------------------

/** A recursive watch of a local folder, polled on the addon's own thread.
 * Emits 'change' with the changed paths (absolute, sorted); a path equal to
 * the root means changes may have been missed: rescan it. Also an async
 * iterator of those batches, ending at close(). */
class Watcher extends EventEmitter {
  constructor(root, handle, intervalMs) {
    super();
    this.root = root;
    this.handle = handle;
    this.closed = false;
    this._batches = [];
    this._waiters = [];
    this._poll = lib().watch(handle, intervalMs, (r) => this._deliver(r));
  }

  static async open(root, options = {}) {
    const { intervalMs = 50 } = options;
    const absolute = path.resolve(String(root));
    const handle = await localWatcherStart(absolute);
    if (!handle) {
      throw new WatcherStartError(null, `cannot watch ${JSON.stringify(absolute)}`, 'Watcher.open');
    }
    return new Watcher(absolute, handle, intervalMs);
  }

  _deliver(r) {
    if (this.closed) return;
    let paths = r;
    if (typeof r === 'number') {
      if (r === -1) {
        const err = new UnknownHandleError(-1, 'the watch ended', 'Watcher');
        if (this.listenerCount('error') > 0) this.emit('error', err);
        this.close();
        return;
      }
      paths = [this.root];  // the paths were too many to hand over: rescan
    }
    if (this._waiters.length > 0) this._waiters.shift()(paths);
    else if (this._iterating) this._batches.push(paths);
    this.emit('change', paths);
  }

  /** The next batch of changed paths, or [] when timeoutMs passes first (or the watcher closes). */
  wait(options = {}) {
    const { timeoutMs = 5000 } = options;
    if (this._batches.length > 0) return Promise.resolve(this._batches.shift());
    if (this.closed) return Promise.resolve([]);
    return new Promise((resolve) => {
      const done = (paths) => {
        clearTimeout(timer);
        resolve(paths);
      };
      const timer = setTimeout(() => {
        const at = this._waiters.indexOf(done);
        if (at >= 0) this._waiters.splice(at, 1);
        resolve([]);
      }, timeoutMs);
      this._waiters.push(done);
    });
  }

  async *[Symbol.asyncIterator]() {
    this._iterating = true;
    try {
      while (!this.closed || this._batches.length > 0) {
        if (this._batches.length > 0) {
          yield this._batches.shift();
          continue;
        }
        const paths = await new Promise((resolve) => this._waiters.push(resolve));
        if (paths === null) return;
        yield paths;
      }
    } finally {
      this._iterating = false;
    }
  }

  /** Stops the watch; paths still queued are discarded. */
  async close() {
    if (this.closed) return;
    this.closed = true;
    lib().unwatch(this._poll);
    for (const w of this._waiters.splice(0)) w(null);
    this._batches = [];
    this.emit('close');
  }

  [Symbol.asyncDispose]() {
    return this.close();
  }
}

module.exports = {
  ...errors,
  Session, Watcher, findBridge, carriedRevision, nextRequestId,
  libraryPath: native.libraryPath, libraryCandidates: native.libraryCandidates,
  parseJson: (t) => lib().parseJson(t), stringifyJson: stringify,
  KIND_REGULAR_FILE, KIND_DIRECTORY, KIND_SYMLINK,
  bridgeBuildEofErrorEnvelope, bridgeErrorCode, bridgeErrorMessage, bridgeExtractHandshake,
  bridgeParseMirrorResult, bridgeParseResponsePacket, bridgePayloadMethodLabel,
  bridgeResponseEnvelopeValid, bridgeResponseStatus, bridgeResultObject,
  brokerOpenSession, brokerHandshake, brokerIsActive, brokerReset, brokerShutdownAll, brokerRequest,
  brokerStderrTail,
  fileOpenTransaction, fileMapLocalToRemote, fileMapRemoteToLocal, fileMapExternalRemoteToLocal,
  fileIsExternalCachePath, fileAtomicWrite, fileIsLikelyBinary, fileOpenGuardReason,
  fileReloadRecommendation, fileSaveDecision,
  eagerHydrateFindCandidates, eagerHydrateApply,
  settingsNormalizeCodeServer, settingsNormalizeExtensions, settingsMergeExtensionCatalog,
  settingsNormalizePipeline, toolParseRuffDiagnostics,
  orchBumpConnectGeneration, orchIsConnectTokenStale, orchSetConnectInflight, orchClearConnectInflightIf,
  orchInflightHost, orchEnterInteractiveLane, orchExitInteractiveLane, orchLaneIsPaused,
  queuePressureLabel, queueTailLabelsJson,
  workspaceNormalizeRemoteRoot, workspaceCacheKey, interpreterDeriveVenvName,
  localWatcherStart, localWatcherDrain, localWatcherStop,
};
