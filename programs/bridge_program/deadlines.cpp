// Deadlines: requests given up once nobody waits for their answer.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bridge_program/front_internal.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

void Front::set_deadline(Pending& p, std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return;
  // The library waits max(timeout_ms, 1 s) for a file read; past that and
  // a second more nobody waits, and the work is only cost.
  uint64_t wait = std::max<uint64_t>(*timeout_ms, 1000) + 1000;
  p.timeout_ms = *timeout_ms;
  p.deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::min<uint64_t>(wait, uint64_t{1} << 40));
  std::lock_guard lock(mu_);
  ++with_deadline_;
}

void Front::expire_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    timer_cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (with_deadline_ == 0) continue;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Pending>> expired;
    with_deadline_ = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->deadline) ++with_deadline_;
      if (it->second->deadline && *it->second->deadline <= now) {
        --with_deadline_;
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    lock.unlock();
    cv_.notify_all();
    for (auto& p : expired) {
      send(Frame{Kind::kCancel, p->request, {}});
      log_line("gave up request " + p->id_json + " after its timeout_ms of " + std::to_string(p->timeout_ms));
      give_up(p, Code::kTimeout,
              "no answer within timeout_ms " + std::to_string(p->timeout_ms) +
                  " (and a second more); the request was cancelled");
    }
    lock.lock();
  }
}

}  // namespace trovanel::bridge_program
