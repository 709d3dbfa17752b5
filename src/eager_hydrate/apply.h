// Eager hydration: filling the candidates' placeholders through the open
// transaction, in batches spread over worker threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace trovanel::eager_hydrate {

struct ApplyOptions {
  std::string_view mirror_root;
  std::string_view session_key;
  std::string_view remote_root;
  uint64_t batch_size = 1;      // 0 counts as 1
  uint64_t batch_pause_ms = 0;  // before every batch but the first
  uint64_t max_bytes = 0;
  uint64_t binary_sniff_bytes = 0;
  bool allow_zero_byte = false;
  uint64_t timeout_ms = 0;   // per file
  uint64_t max_workers = 1;  // per batch; 0 counts as 1, more than 256 as 256
};

// Hydrates the given candidates (paths as the search returns them) and
// returns {"failed":N,"hydrated":[{"local_path":P,"metadata":M},...],
// "skipped_existing":N}. A candidate that is no longer an empty regular file
// is skipped; one that does not map to a remote path (its path is not
// UTF-8, or it lies outside the mirror root) or whose transaction is not OK
// has failed. Blocks until every candidate is done; all threads it starts
// are joined before it returns.
json::Value hydrate_candidates(const std::vector<std::string>& candidates,
                               const ApplyOptions& options);

// Searches the mirror root for the names of the 0x1F-separated list, then
// hydrates what it found.
json::Value apply(std::string_view name_list, const ApplyOptions& options);

}  // namespace trovanel::eager_hydrate
