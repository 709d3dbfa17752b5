// The remote file open transaction: one "file/read" through a bridge, the
// open guards, and the atomic write into the local cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file/atomic_write.h"
#include "file/guards.h"
#include "json/json.h"

namespace trovanel::file {

struct OpenRequest {
  std::string_view session_key;
  std::string_view remote_absolute_path;
  std::string_view local_cache_path;
  uint64_t max_bytes = 0;
  uint64_t binary_sniff_bytes = 0;
  bool allow_zero_byte = false;
  uint64_t timeout_ms = 0;
  // Hydration's guard for the user's edits: when set, the bytes replace
  // local_cache_path only if it is still this empty file.
  const Placeholder* placeholder = nullptr;
};

// What one transaction came to. Which members are set depends on `kind`.
struct OpenOutcome {
  Outcome kind = Outcome::kTransportError;
  // kBlockedByPolicy: which guard applied.
  Unsupported unsupported_reason = Unsupported::kNone;
  // kOk, kBlockedBinaryHeuristic, kBlockedByPolicy: the reply's metadata.
  json::Value metadata;
  uint64_t bytes_written = 0;  // kOk
  // kRemoteNotFound, and kTransportError when the bridge sent the error.
  std::optional<std::string> error_code;
  std::string detail;  // kRemoteNotFound, kTransportError
  // kOk with a placeholder: it had changed, nothing was written.
  bool placeholder_changed = false;
};

// The outcome object as the host receives it ({"outcome":...}).
json::Value to_json(OpenOutcome outcome);

// Never fails: every failure is an outcome.
OpenOutcome open_transaction(const OpenRequest& request);

// ---- the pieces, for the tests -----------------------------------------

// "file_open_" + nanoseconds since the epoch. Ids handed out by one process
// strictly increase: concurrent transactions (hydration workers on one
// bridge) never share one, even within a nanosecond or when the clock steps
// back.
std::string next_request_id();

// The compact request line: id, method, params, timeout_ms, trace.
std::string build_request_line(std::string_view id, std::string_view remote_absolute_path,
                               uint64_t timeout_ms);

// The second half of the transaction: the bridge's answer line read, judged
// and (when it passes) written to the cache. The broker hands over only lines
// it could route by id, so the tests reach the not-JSON form only here.
// With `streamed`, what that sink took of the body while the line arrived is
// already decoded and on its way into the temporary file: it is used when
// it is the head of the body the line holds, and otherwise abandoned.
class StreamedBody;
OpenOutcome interpret_reply(std::string line, const OpenRequest& request, StreamedBody* streamed = nullptr);

// How long to wait for the answer: timeout_ms, at least 1000 ms, at most a
// span the steady clock can add without overflowing.
std::chrono::milliseconds request_wait(uint64_t timeout_ms);

}  // namespace trovanel::file
