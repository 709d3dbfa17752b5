/// <reference types="node" />
import { EventEmitter } from 'node:events';

// Types of the trovanel package. Integers that can pass 2^53 (mtime_ns,
// size_bytes, connect tokens) are bigint; every other integer is a number.

/** A text argument: a string (sent as UTF-8) or a Buffer (sent as it is). */
export type Text = string | Buffer;
/** A 64-bit unsigned argument: a non-negative safe integer or a bigint. */
export type U64 = number | bigint;
/** A JSON document: JSON text, or a value serialised with bigint kept exact. */
export type JsonInput = string | Buffer | JsonValue;
export type JsonValue = null | boolean | number | bigint | string | JsonValue[] | { [key: string]: JsonValue | undefined };
/** Bytes: a Buffer, typed array, DataView, ArrayBuffer or a string (UTF-8). */
export type BytesInput = ArrayBufferView | ArrayBuffer | string;

// ---- errors ---------------------------------------------------------------------

export class TrovanelError extends Error {
  /** The export's result code, or null for an outcome kind. */
  readonly code: number | null;
  /** What the code or kind means, in words. */
  readonly meaning: string;
  /** The export or operation that reported it. */
  readonly function: string;
  constructor(code: number | null, meaning: string, fn?: string);
}
export class LibraryNotFoundError extends TrovanelError {
  /** Each place tried and why it failed. */
  readonly tried: string[];
  constructor(message: string, tried?: string[]);
}
export class NullArgumentError extends TrovanelError {}
export class InvalidUtf8Error extends TrovanelError {}
export class UnmappablePathError extends TrovanelError {}
export class TextTooLongError extends TrovanelError {}
export class EnvironmentJsonError extends TrovanelError {}
export class NotSerialisableError extends TrovanelError {}
export class WriteFailedError extends TrovanelError {}
export class UnknownHandleError extends TrovanelError {}
export class StatusError extends TrovanelError {}
export class BufferTooSmallError extends TrovanelError {
  readonly needed: number;
  constructor(needed: number, fn: string);
}
export class OutcomeError extends TrovanelError {
  readonly kind: string;
  readonly outcome: object;
  constructor(kind: string, outcome: object, fn: string);
}
export class SessionOpenError extends OutcomeError {}
export class RequestTimeoutError extends OutcomeError {}
export class PipeBrokenError extends OutcomeError {}
export class SessionMissingError extends OutcomeError {}
export class ResponseError extends TrovanelError {
  readonly error: BridgeError;
  readonly errorCode: string | null;
  constructor(error: unknown, fn: string);
}
export class WatcherStartError extends TrovanelError {}
/** The error for a negative result code of an export. */
export function fromCode(code: number, fn: string, meaning?: string): TrovanelError;
export const MEANINGS: ReadonlyMap<number, string>;

// ---- outcome objects ---------------------------------------------------------------

export type RemoteKind = 'regular_file' | 'directory' | 'symlink' | 'fifo' | 'socket' | 'char_device' | 'block_device' | 'other';

/** A bridge's metadata object. */
export interface Metadata {
  kind: RemoteKind;
  mode: number;
  mtime_ns: bigint;
  size_bytes: bigint;
  [member: string]: unknown;
}

export interface BridgeError {
  code: string;
  message: string;
  retryable?: boolean;
  [member: string]: unknown;
}

/** A bridge's answer, parsed. */
export type Answer<R = any> =
  | { id: string | null; ok: true; result: R; error?: null }
  | { id: string | null; ok: false; error: BridgeError; result?: null };

export type OpenOutcome =
  | { kind: 'opened'; handshake_json: string }
  | { kind: 'reused'; handshake_json: string }
  | { kind: 'spawn_failed'; error: string }
  | { kind: 'handshake_timeout'; stderr_tail: string }
  | { kind: 'process_died'; exit_code: number | null; stderr_tail: string }
  | { kind: 'handshake_invalid_json'; error: string; raw: string };

/** The request outcome; `response` is the answer already parsed, and
 * `request_id` the id the binding gave the request (Session.request). */
export type RequestOutcome<R = any> =
  | { kind: 'response'; response: Answer<R>; request_id?: string }
  | { kind: 'timeout'; request_id?: string }
  | { kind: 'broken_pipe'; error: string; request_id?: string }
  | { kind: 'session_missing'; request_id?: string };

export type OpenFileOutcome =
  | { outcome: 'OK'; bytes_written: number; metadata: Metadata }
  | { outcome: 'BLOCKED_BINARY_HEURISTIC'; metadata: Metadata }
  | { outcome: 'BLOCKED_BY_POLICY'; metadata: Metadata; unsupported_reason: 'unsupported_remote_kind' | 'file_too_large' | 'zero_byte_read_not_allowed' }
  | { outcome: 'REMOTE_NOT_FOUND'; detail: string; error_code: string }
  | { outcome: 'TRANSPORT_ERROR'; detail: string; error_code?: string };

export interface HydrateReport {
  failed: number;
  hydrated: { local_path: string; metadata: Metadata }[];
  skipped_existing: number;
}

export interface Handshake {
  bridge_version?: string;
  capabilities?: string[];
  helper_revision?: string;
  host?: string;
  protocol_version?: number;
  remote?: { arch?: string; home?: string; os?: string; user?: string; [member: string]: unknown };
  transport?: string;
  [member: string]: unknown;
}

export interface MirrorReport {
  aborted_by_failure_budget: boolean;
  deferred_directories: string[];
  directories_created: number;
  entries_pruned: number;
  entries_scanned: number;
  error_detail: string | null;
  file_placeholders_created: number;
  truncated_by_entry_limit: boolean;
}

export interface ResponsePacket { id: string | null; payload: { [member: string]: unknown } }
export interface ResponseStatus { error_code: string | null; is_error: boolean }

export interface CodeServer {
  argv: string[];
  id: string;
  lifecycle: string;
  match_globs: string[];
  server_type: 'exec_once' | 'lsp_stdio';
}
export interface Extension {
  cwd: string | null;
  id: string;
  install_argv: string[];
  label: string;
  probe_argv: string[];
  remove_argv: string[];
}
export type PipelineStep = 'ruff_lint' | 'pyright_check';
export interface Position { line: number; character: number }
export interface Diagnostic {
  code?: string;
  message: string;
  path: string;
  range?: { start: Position; end: Position };
  severity: 'warning';
  source: 'ruff';
}
export type PressureLabel = 'dropped' | 'at_cap' | 'high' | 'elevated' | 'normal';

/** A remote stamp: two words of the host's choosing and a kind code; null when absent. */
export type Stamp = readonly [word1: U64, word2: U64, kind: number] | null;

// ---- bridge (pure) ----------------------------------------------------------------

export function bridgeBuildEofErrorEnvelope(id: Text, message: Text): string;
export function bridgeErrorCode(response: Text): string | null;
export function bridgeErrorMessage(response: Text, fallback?: Text): string;
export function bridgeExtractHandshake(line: Text): Handshake;
export function bridgeParseMirrorResult(response: Text): MirrorReport;
export function bridgeParseResponsePacket(line: Text): ResponsePacket;
export function bridgePayloadMethodLabel(payload: Text): string;
export function bridgeResponseEnvelopeValid(line: Text): boolean;
export function bridgeResponseStatus(response: Text): ResponseStatus;
export function bridgeResultObject(response: Text): { [member: string]: any };

// ---- broker -------------------------------------------------------------------------

export type EnvOverrides = string | Record<string, string> | Map<string, string> | Iterable<readonly [string, string]>;

export function brokerOpenSession(sessionKey: Text, program: Text, helperRevision: Text,
  env?: EnvOverrides | null, timeoutMs?: U64, outCap?: U64): Promise<OpenOutcome>;
export function brokerHandshake(sessionKey: Text): string;
export function brokerIsActive(sessionKey: Text): boolean;
export function brokerReset(sessionKey: Text): Promise<boolean>;
export function brokerShutdownAll(): Promise<number>;
export function brokerRequest(sessionKey: Text, requestId: Text, requestLine: Text, timeoutMs?: U64,
  outCap?: U64): Promise<RequestOutcome>;
export function brokerStderrTail(sessionKey: Text, byteLimit?: U64): string;
/** A request id no other call in this process, on any worker thread, gets. */
export function nextRequestId(): string;

// ---- file --------------------------------------------------------------------------------

export interface OpenFileOptions {
  maxBytes?: U64;
  binarySniffBytes?: U64;
  allowZeroByte?: boolean;
  timeoutMs?: U64;
  outCap?: U64;
}
export function fileOpenTransaction(sessionKey: Text, remoteAbsolutePath: Text, localCachePath: Text,
  options?: OpenFileOptions): Promise<OpenFileOutcome>;
export function fileMapLocalToRemote(remoteRoot: Text, localRoot: Text, localPath: Text): string | null;
export function fileMapRemoteToLocal(remoteRoot: Text, remotePath: Text, localRoot: Text, maxDepth: U64): string;
export function fileMapExternalRemoteToLocal(remotePath: Text, localRoot: Text, maxDepth: U64): string;
export function fileIsExternalCachePath(localRoot: Text, path: Text): boolean;
export function fileAtomicWrite(path: Text, data: BytesInput | null): Promise<void>;
export function fileIsLikelyBinary(data: BytesInput | null): boolean;
export const KIND_REGULAR_FILE: 0;
export const KIND_DIRECTORY: 1;
export const KIND_SYMLINK: 2;
/** 0 may open; 1 too large; 2 a directory or link; 3 empty and not allowed. */
export function fileOpenGuardReason(kind: number, sizeBytes: U64, maxBytes: U64, allowZeroByte: boolean): 0 | 1 | 2 | 3;
/** 0 no reload; 1 reload; 2 gate off or no baseline; 3 no current stamp. */
export function fileReloadRecommendation(gate: boolean, baseline: Stamp, current: Stamp): 0 | 1 | 2 | 3;
/** 0 may save; 1 no baseline; 2 no current stamp; 3 now a folder; 4 now a link; 5 the stamps differ. */
export function fileSaveDecision(baseline: Stamp, current: Stamp): 0 | 1 | 2 | 3 | 4 | 5;

// ---- eager_hydrate -------------------------------------------------------------------------

export interface HydrateOptions extends OpenFileOptions {
  batchSize?: U64;
  batchPauseMs?: U64;
  maxWorkers?: U64;
}
export function eagerHydrateFindCandidates(mirrorRoot: Text, names: string | Iterable<string>): Promise<string[]>;
export function eagerHydrateApply(mirrorRoot: Text, sessionKey: Text, remoteRoot: Text,
  names: string | Iterable<string>, options?: HydrateOptions): Promise<HydrateReport>;

// ---- settings, tool ----------------------------------------------------------------------------

export function settingsNormalizeCodeServer(settings: JsonInput): CodeServer[];
export function settingsNormalizeExtensions(settings: JsonInput): Extension[];
export function settingsMergeExtensionCatalog(catalog: JsonInput, extensions: JsonInput): { [member: string]: any }[];
export function settingsNormalizePipeline(settings: JsonInput): PipelineStep[];
export function toolParseRuffDiagnostics(ruff: JsonInput, fallbackPath?: Text): Diagnostic[];

// ---- orch, queue -------------------------------------------------------------------------------

export function orchBumpConnectGeneration(): bigint;
export function orchIsConnectTokenStale(token: U64): boolean;
export function orchSetConnectInflight(token: U64, host: Text): void;
export function orchClearConnectInflightIf(token: U64): boolean;
export function orchInflightHost(): string;
export function orchEnterInteractiveLane(lane: Text): number;
export function orchExitInteractiveLane(lane: Text): number;
export function orchLaneIsPaused(lane: Text): boolean;
export function queuePressureLabel(ratioMode: boolean, depth: U64, droppedCount: U64, capacity: U64): PressureLabel;
export function queueTailLabelsJson(labels: string | Iterable<string>, count: U64): string[];

// ---- workspace, interpreter, local_watcher ------------------------------------------------------

export function workspaceNormalizeRemoteRoot(root: Text): string;
export function workspaceCacheKey(target: Text, remoteRoot: Text, qualifier?: Text | null): string;
export function interpreterDeriveVenvName(path: Text): string;
/** Resolves with the watch's handle, 0 on any failure. */
export function localWatcherStart(root: Text): Promise<number>;
export function localWatcherDrain(handle: U64): string[];
export function localWatcherStop(handle: U64): boolean;

// ---- JSON with exact integers ---------------------------------------------------------------------

/** JSON.parse, but mtime_ns/size_bytes and integers past 2^53 come back as bigint. */
export function parseJson(text: Text): any;
/** JSON.stringify, but bigint written as its digits. */
export function stringifyJson(value: unknown): string | undefined;

// ---- finding things ----------------------------------------------------------------------------------

export function libraryPath(): string;
export function libraryCandidates(): string[];
export function findBridge(): string;
export function carriedRevision(program: string): Promise<string>;

// ---- Session and Watcher -----------------------------------------------------------------------------

export interface SessionOpenOptions {
  /** The session key: "local", or an SSH destination. Default "local". */
  key?: string;
  /** The bridge program; default as findBridge(). */
  bridge?: string;
  /** The helper revision; default the one `bridge --version` names. */
  helperRevision?: string;
  /** Extra environment variables for the bridge. */
  env?: EnvOverrides | null;
  /** How long to wait for the handshake; default 30000. */
  timeoutMs?: U64;
}

export interface RequestOptions {
  timeoutMs?: U64;
  outCap?: U64;
}

export class Session {
  private constructor();
  readonly key: string;
  readonly bridge: string;
  readonly helperRevision: string;
  readonly outcome: Extract<OpenOutcome, { kind: 'opened' | 'reused' }>;
  readonly handshake: Handshake;
  readonly closed: boolean;
  static open(options?: SessionOpenOptions): Promise<Session>;
  request<R = any>(method: string, params?: JsonValue | object, options?: RequestOptions): Promise<Answer<R>>;
  call<R = any>(method: string, params?: JsonValue | object, options?: RequestOptions): Promise<R>;
  openFile(remotePath: Text, localPath: Text, options?: OpenFileOptions): Promise<OpenFileOutcome>;
  hydrate(mirrorRoot: Text, remoteRoot: Text, names: string | Iterable<string>, options?: HydrateOptions): Promise<HydrateReport>;
  stderrTail(byteLimit?: U64): string;
  isActive(): boolean;
  close(): Promise<boolean>;
  [Symbol.asyncDispose](): Promise<boolean>;
}

export interface WatcherOpenOptions {
  /** How often the binding's thread drains the watch; default 50 ms. */
  intervalMs?: number;
}

export class Watcher extends EventEmitter implements AsyncIterable<string[]> {
  private constructor();
  readonly root: string;
  readonly handle: number;
  readonly closed: boolean;
  static open(root: string, options?: WatcherOpenOptions): Promise<Watcher>;
  on(event: 'change', listener: (paths: string[]) => void): this;
  on(event: 'error', listener: (error: UnknownHandleError) => void): this;
  on(event: 'close', listener: () => void): this;
  once(event: 'change', listener: (paths: string[]) => void): this;
  once(event: 'error', listener: (error: UnknownHandleError) => void): this;
  once(event: 'close', listener: () => void): this;
  wait(options?: { timeoutMs?: number }): Promise<string[]>;
  [Symbol.asyncIterator](): AsyncIterator<string[]>;
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}
