// The ES module face of the package: the same objects as require('trovanel').
import { createRequire } from 'node:module';

const t = createRequire(import.meta.url)('./index.js');
export default t;
export const {
  TrovanelError, LibraryNotFoundError, NullArgumentError, InvalidUtf8Error, UnmappablePathError,
  TextTooLongError, EnvironmentJsonError, NotSerialisableError, WriteFailedError, UnknownHandleError,
  StatusError, BufferTooSmallError, OutcomeError, SessionOpenError, RequestTimeoutError,
  PipeBrokenError, SessionMissingError, ResponseError, WatcherStartError, fromCode, MEANINGS,
  Session, Watcher, findBridge, carriedRevision, nextRequestId, libraryPath, libraryCandidates,
  parseJson, stringifyJson, KIND_REGULAR_FILE, KIND_DIRECTORY, KIND_SYMLINK,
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
} = t;
