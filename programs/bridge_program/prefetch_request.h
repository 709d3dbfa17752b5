// Read-ahead between JSON and frames: the `prefetch` parameters of mirror
// and of the prefetch method checked and put in a mirror request, the
// answers a read-ahead gives, and the watch events that drop entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_program/prefetch_cache.h"
#include "json/json.h"
#include "protocol/protocol.h"

namespace trovanel::bridge_program {

struct PrefetchRequest {
  std::vector<std::string> names;  // file names, matched exactly
  std::vector<std::string> paths;  // below the remote root, relative to it
  uint64_t max_file_bytes = 262144;
  uint64_t max_total_bytes = 33554432;
};

// Reads a `prefetch` object (mirror; paths refused) or the prefetch
// method's params (paths allowed: absolute, below remote_root). nullopt
// with the refusal's code and message; max_file_bytes is clamped to what
// one listing frame carries and to max_body_bytes.
std::optional<PrefetchRequest> parse_prefetch(const json::Object& params, bool allow_paths,
                                              const std::string& remote_root, uint64_t max_body_bytes,
                                              protocol::Code* code, std::string* fault);

// The fields after a mirror request's defer names.
void put_prefetch(protocol::Writer& w, const PrefetchRequest& p);

// Drops the entries a Body frame of watch events names (relative to root);
// false when the events are malformed.
bool touch_watch_events(PrefetchCache& cache, const std::string& root, std::string_view payload);

}  // namespace trovanel::bridge_program
