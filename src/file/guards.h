// The open, reload and save decisions over plain integers, the binary test,
// and the wire names of the open transaction's outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/enum_table.h"

namespace trovanel::file {

// The outcome of an open transaction, spelled once.
enum class Outcome { kOk, kBlockedBinaryHeuristic, kBlockedByPolicy, kRemoteNotFound, kTransportError };
inline constexpr std::string_view kOutcomeText[] = {
    "OK", "BLOCKED_BINARY_HEURISTIC", "BLOCKED_BY_POLICY", "REMOTE_NOT_FOUND", "TRANSPORT_ERROR"};
static_assert(text::one_row_per_enumerator(kOutcomeText, Outcome::kTransportError));
constexpr std::string_view outcome_text(Outcome o) { return kOutcomeText[static_cast<int>(o)]; }

// Why a file may not be opened; the numbers are the open guard's codes.
enum class Unsupported { kNone = 0, kFileTooLarge = 1, kUnsupportedRemoteKind = 2, kZeroByteReadNotAllowed = 3 };
inline constexpr std::string_view kUnsupportedText[] = {
    "", "file_too_large", "unsupported_remote_kind", "zero_byte_read_not_allowed"};
static_assert(text::one_row_per_enumerator(kUnsupportedText, Unsupported::kZeroByteReadNotAllowed));
constexpr std::string_view unsupported_text(Unsupported u) { return kUnsupportedText[static_cast<int>(u)]; }

// The host's kind codes.
inline constexpr uint32_t kKindRegularFile = 0;
inline constexpr uint32_t kKindDirectory = 1;
inline constexpr uint32_t kKindSymlink = 2;

struct RemoteStamp {
  uint64_t word_1 = 0;
  uint64_t word_2 = 0;
  uint32_t kind = 0;
  bool operator==(const RemoteStamp&) const = default;
};

// 0 may open, 1-3 an Unsupported reason, -1 a kind code outside 0-2.
int32_t open_guard_reason(uint32_t kind, uint64_t size_bytes, uint64_t max_bytes, bool allow_zero_byte);

// 0 no reload, 1 reload, 2 gate off or no baseline, 3 no current stamp.
int32_t reload_recommendation(bool gate, const RemoteStamp* baseline, const RemoteStamp* current);

// 0 may save, 1 no baseline, 2 no current stamp, 3 now a directory, 4 now a
// symbolic link, 5 changed since the baseline.
int32_t save_decision(const RemoteStamp* baseline, const RemoteStamp* current);

// True when any of the bytes is zero.
bool has_zero_byte(const void* data, size_t len);

}  // namespace trovanel::file
