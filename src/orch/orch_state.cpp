// Owns OrchState and its one process-wide instance. Counters saturate rather
// than wrap: a wrapped generation would make an old token current again, and
// a wrapped lane count would release a lane that is still in use.
#include "orch/orch_state.h"

#include <limits>

namespace trovanel::orch {

OrchState& orch_state() {
  // Never destroyed: host threads may still call in while the process exits.
  static OrchState* const state = new OrchState;
  return *state;
}

uint64_t OrchState::bump_generation() {
  std::lock_guard lock(connect_mu_);
  if (generation_ != std::numeric_limits<uint64_t>::max()) ++generation_;
  return generation_;
}

bool OrchState::is_stale(uint64_t token) {
  std::lock_guard lock(connect_mu_);
  return token != generation_;
}

void OrchState::set_inflight(uint64_t token, std::string_view host) {
  // Copied before the lock: the allocation need not hold up other callers.
  std::string copy(host);
  std::lock_guard lock(connect_mu_);
  inflight_token_ = token;
  inflight_host_ = std::move(copy);
}

bool OrchState::clear_inflight_if(uint64_t token) {
  std::optional<std::string> old;  // freed after the lock is released
  std::lock_guard lock(connect_mu_);
  if (inflight_token_ != token) return false;
  inflight_token_ = 0;
  old.swap(inflight_host_);
  return true;
}

std::string OrchState::inflight_host() {
  std::lock_guard lock(connect_mu_);
  return inflight_host_.value_or(std::string());
}

uint32_t OrchState::enter_lane(std::string_view lane) {
  std::lock_guard lock(lane_mu_);
  auto it = lane_counts_.find(lane);
  if (it != lane_counts_.end()) {
    if (it->second != std::numeric_limits<uint32_t>::max()) ++it->second;
    return it->second;
  }
  // A released lane: it enters both tables with its first entry.
  auto inserted = lane_counts_.emplace(std::string(lane), 1).first;
  paused_lanes_.insert(inserted->first);
  return 1;
}

uint32_t OrchState::exit_lane(std::string_view lane) {
  std::lock_guard lock(lane_mu_);
  auto it = lane_counts_.find(lane);
  if (it == lane_counts_.end()) {
    // Not counted, so not paused either (the tables hold the same names).
    return 0;
  }
  if (it->second >= 2) return --it->second;
  paused_lanes_.erase(it->first);
  lane_counts_.erase(it);
  return 0;
}

bool OrchState::lane_is_paused(std::string_view lane) {
  std::lock_guard lock(lane_mu_);
  return paused_lanes_.contains(lane);
}

void OrchState::set_generation_for_test(uint64_t generation) {
  std::lock_guard lock(connect_mu_);
  generation_ = generation;
}

void OrchState::set_lane_count_for_test(std::string_view lane, uint32_t count) {
  std::lock_guard lock(lane_mu_);
  auto it = lane_counts_.find(lane);
  if (count == 0) {
    if (it != lane_counts_.end()) lane_counts_.erase(it);
    auto paused = paused_lanes_.find(lane);
    if (paused != paused_lanes_.end()) paused_lanes_.erase(paused);
    return;
  }
  if (it == lane_counts_.end()) {
    lane_counts_.emplace(std::string(lane), count);
  } else {
    it->second = count;
  }
  if (!paused_lanes_.contains(lane)) paused_lanes_.emplace(lane);
}

}  // namespace trovanel::orch
