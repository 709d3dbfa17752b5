// The process-wide orchestration state: connect generations with the
// in-flight connect, and the interactive lanes.
//
// Locks: connect_mu_ and lane_mu_ guard two independent groups. No operation
// takes both, and none is held between calls, so there is no order between
// them to keep.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "text/hash.h"

namespace trovanel::orch {

class OrchState {
 public:
  OrchState() = default;
  OrchState(const OrchState&) = delete;
  OrchState& operator=(const OrchState&) = delete;

  // Connect group. Tokens are generations: the first bump hands out 1; 0
  // is the generation before it and the token of an empty record.

  // Advances the generation by one, stopping at 2^64 - 1; returns it.
  uint64_t bump_generation();
  // True when the token is not the current generation.
  bool is_stale(uint64_t token);
  // Replaces the in-flight record; the token is not checked against the
  // generation.
  void set_inflight(uint64_t token, std::string_view host);
  // Empties the record when it carries the token (the host is not
  // compared); true if it did.
  bool clear_inflight_if(uint64_t token);
  // A copy of the in-flight host; empty when there is none.
  std::string inflight_host();

  // Lanes group. A lane is paused while it holds at least one open entry.

  // The lane's count after the entry, stopping at 2^32 - 1.
  uint32_t enter_lane(std::string_view lane);
  // The remaining count; 0 when the lane was released or never entered.
  uint32_t exit_lane(std::string_view lane);
  bool lane_is_paused(std::string_view lane);

  // For tests: the ceilings take billions of calls to reach.
  void set_generation_for_test(uint64_t generation);
  void set_lane_count_for_test(std::string_view lane, uint32_t count);

 private:
  std::mutex connect_mu_;
  uint64_t generation_ = 0;                   // guarded by connect_mu_
  uint64_t inflight_token_ = 0;               // guarded by connect_mu_
  std::optional<std::string> inflight_host_;  // guarded by connect_mu_

  std::mutex lane_mu_;
  text::TextMap<uint32_t> lane_counts_;  // guarded by lane_mu_; every count >= 1
  text::TextSet paused_lanes_;           // guarded by lane_mu_; the keys of lane_counts_
};

// The one state of the process, made by the first call that needs it.
OrchState& orch_state();

}  // namespace trovanel::orch
