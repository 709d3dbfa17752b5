// The fixed decision tables of the file family; first match wins in each.
#include "file/guards.h"

#include <cstring>

namespace trovanel::file {

int32_t open_guard_reason(uint32_t kind, uint64_t size_bytes, uint64_t max_bytes, bool allow_zero_byte) {
  if (kind == kKindDirectory || kind == kKindSymlink) return static_cast<int32_t>(Unsupported::kUnsupportedRemoteKind);
  if (kind != kKindRegularFile) return -1;
  if (size_bytes > max_bytes) return static_cast<int32_t>(Unsupported::kFileTooLarge);
  if (size_bytes == 0 && !allow_zero_byte) return static_cast<int32_t>(Unsupported::kZeroByteReadNotAllowed);
  return 0;
}

int32_t reload_recommendation(bool gate, const RemoteStamp* baseline, const RemoteStamp* current) {
  if (!gate || baseline == nullptr) return 2;
  if (current == nullptr) return 3;
  return *baseline == *current ? 0 : 1;
}

int32_t save_decision(const RemoteStamp* baseline, const RemoteStamp* current) {
  if (baseline == nullptr) return 1;
  if (current == nullptr) return 2;
  // Only the current kind matters here: what the path is now decides.
  if (current->kind == kKindDirectory) return 3;
  if (current->kind == kKindSymlink) return 4;
  return *baseline == *current ? 0 : 5;
}

bool has_zero_byte(const void* data, size_t len) { return len != 0 && std::memchr(data, 0, len) != nullptr; }

}  // namespace trovanel::file
