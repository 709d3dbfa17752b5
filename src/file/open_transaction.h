// The remote file open transaction: one "file/read" through a bridge, the
// open guards, and the atomic write into the local cache.
#pragma once

#include <cstdint>
#include <string_view>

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
};

// Never fails: every failure is an outcome object ({"outcome":...}).
json::Value open_transaction(const OpenRequest& request);

}  // namespace trovanel::file
