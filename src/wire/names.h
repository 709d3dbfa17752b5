// The names the library, the bridge programs and the test bridge share on
// the wire between a host and a bridge: request and answer members, method
// names, file kinds and the error codes more than one side reads. A name a
// peer relies on is spelled here once; the bridge's code table
// (programs/protocol/codec.cpp) holds every code with its retry advice.
#pragma once

#include <string_view>

namespace trovanel::wire {

// Members of every request and answer line.
namespace member {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kParams = "params";
inline constexpr std::string_view kTimeoutMs = "timeout_ms";
inline constexpr std::string_view kTrace = "trace";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
// Of the error object.
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kRetryable = "retryable";
}  // namespace member

// Members of params and results, by the methods that use them.
namespace param {
inline constexpr std::string_view kRemoteAbsolutePath = "remote_absolute_path";
inline constexpr std::string_view kRemoteAbsolutePathB64 = "remote_absolute_path_b64";
inline constexpr std::string_view kBodyB64 = "body_b64";
inline constexpr std::string_view kBody = "body";  // channel/dispatch
inline constexpr std::string_view kExpect = "expect";
inline constexpr std::string_view kCreateParents = "create_parents";
inline constexpr std::string_view kForce = "force";
inline constexpr std::string_view kRemoteRoot = "remote_root";
inline constexpr std::string_view kLocalRoot = "local_root";
inline constexpr std::string_view kEntryLimit = "entry_limit";
inline constexpr std::string_view kFailureBudget = "failure_budget";
inline constexpr std::string_view kDefer = "defer";
inline constexpr std::string_view kRefresh = "refresh";
// Read-ahead: mirror's `prefetch` object, and the prefetch method's params.
inline constexpr std::string_view kPrefetch = "prefetch";
inline constexpr std::string_view kNames = "names";
inline constexpr std::string_view kPaths = "paths";
inline constexpr std::string_view kMaxFileBytes = "max_file_bytes";
inline constexpr std::string_view kMaxTotalBytes = "max_total_bytes";
}  // namespace param

namespace result {
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kMtimeNs = "mtime_ns";
inline constexpr std::string_view kSizeBytes = "size_bytes";
inline constexpr std::string_view kOwnerNotKept = "owner_not_kept";
inline constexpr std::string_view kGid = "gid";
inline constexpr std::string_view kUid = "uid";
inline constexpr std::string_view kPreviousGid = "previous_gid";
inline constexpr std::string_view kPreviousUid = "previous_uid";
inline constexpr std::string_view kHelperRevision = "helper_revision";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kEntries = "entries";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kNameB64 = "name_b64";
}  // namespace result

// The mirror's report.
namespace mirror {
inline constexpr std::string_view kDirectoriesCreated = "directories_created";
inline constexpr std::string_view kFilePlaceholdersCreated = "file_placeholders_created";
inline constexpr std::string_view kEntriesScanned = "entries_scanned";
inline constexpr std::string_view kEntriesPruned = "entries_pruned";
inline constexpr std::string_view kTruncatedByEntryLimit = "truncated_by_entry_limit";
inline constexpr std::string_view kAbortedByFailureBudget = "aborted_by_failure_budget";
inline constexpr std::string_view kErrorDetail = "error_detail";
inline constexpr std::string_view kDeferredDirectories = "deferred_directories";
inline constexpr std::string_view kFailures = "failures";
inline constexpr std::string_view kUnreachableNames = "unreachable_names";
inline constexpr std::string_view kUnreachablePathsB64 = "unreachable_paths_b64";
// A refresh's report, beside the members above.
inline constexpr std::string_view kChangedFiles = "changed_files";
inline constexpr std::string_view kVanishedFiles = "vanished_files";
inline constexpr std::string_view kListsTruncated = "lists_truncated";
inline constexpr std::string_view kPlaceholdersRemoved = "placeholders_removed";
inline constexpr std::string_view kDirectoriesRemoved = "directories_removed";
// Also the prefetch method's result.
inline constexpr std::string_view kFilesPrefetched = "files_prefetched";
inline constexpr std::string_view kBytesPrefetched = "bytes_prefetched";
}  // namespace mirror

namespace method {
inline constexpr std::string_view kPing = "bridge/ping";
inline constexpr std::string_view kDispatch = "channel/dispatch";
inline constexpr std::string_view kList = "dir/list";
inline constexpr std::string_view kRead = "file/read";
inline constexpr std::string_view kStat = "file/stat";
inline constexpr std::string_view kWrite = "file/write";
inline constexpr std::string_view kMirror = "mirror";
inline constexpr std::string_view kPrefetch = "prefetch";
inline constexpr std::string_view kWatchStart = "watch/start";
inline constexpr std::string_view kWatchPoll = "watch/poll";
inline constexpr std::string_view kWatchStop = "watch/stop";
}  // namespace method

// File kinds a metadata object names.
namespace kind {
inline constexpr std::string_view kRegularFile = "regular_file";
inline constexpr std::string_view kDirectory = "directory";
inline constexpr std::string_view kSymlink = "symlink";
inline constexpr std::string_view kFifo = "fifo";
inline constexpr std::string_view kSocket = "socket";
inline constexpr std::string_view kCharDevice = "char_device";
inline constexpr std::string_view kBlockDevice = "block_device";
inline constexpr std::string_view kOther = "other";
}  // namespace kind

// Error codes the library and the test bridge read or write; the programs
// take theirs from the code table, which a test holds to these.
namespace code {
inline constexpr std::string_view kFileReadFailed = "file_read_failed";
}  // namespace code

}  // namespace trovanel::wire
