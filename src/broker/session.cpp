// Owns the per-bridge state: the closed flag, the child, the handshake,
// the stderr ring and the pending map. The locks and their order are listed
// in session.h.
#include "broker/session.h"

#include "broker/messages.h"

namespace trovanel::broker {

bool BridgeSession::closed() { return closed_.load(); }

void BridgeSession::set_closed(bool closed) { closed_.store(closed); }

WaitResult BridgeSession::try_wait() {
  {
    std::shared_lock<std::shared_mutex> lock(child_mu_);
    if (!child_) return {WaitKind::kFailed, 0};
    if (child_->probe_running()) return {WaitKind::kRunning, 0};
  }
  std::unique_lock<std::shared_mutex> lock(child_mu_);
  if (!child_) return {WaitKind::kFailed, 0};
  return child_->try_wait();
}

void BridgeSession::kill_child() {
  std::unique_lock<std::shared_mutex> lock(child_mu_);
  if (!child_) return;
  child_->kill_and_reap();
  child_.reset();
}

std::optional<std::string> BridgeSession::handshake() {
  std::lock_guard<std::mutex> lock(handshake_mu_);
  return handshake_;
}

void BridgeSession::set_handshake(std::string line) {
  std::lock_guard<std::mutex> lock(handshake_mu_);
  handshake_ = std::move(line);
}

void BridgeSession::append_stderr_line(std::string line) {
  std::lock_guard<std::mutex> lock(stderr_mu_);
  if (stderr_lines_.size() >= kStderrRingLines) stderr_lines_.pop_front();
  stderr_lines_.push_back(std::move(line));
}

std::string BridgeSession::stderr_tail(uint64_t limit) {
  std::lock_guard<std::mutex> lock(stderr_mu_);
  size_t first = stderr_lines_.size() > kStderrTailLines ? stderr_lines_.size() - kStderrTailLines : 0;
  std::string joined;
  for (size_t i = first; i < stderr_lines_.size(); ++i) {
    if (i > first) joined += '\n';
    joined += stderr_lines_[i];
  }
  if (joined.size() <= limit) return joined;
  size_t start = joined.size() - static_cast<size_t>(limit);
  while (start < joined.size() && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return joined.substr(start);
}

size_t BridgeSession::stderr_line_count() {
  std::lock_guard<std::mutex> lock(stderr_mu_);
  return stderr_lines_.size();
}

void BridgeSession::add_pending(const std::string& id, std::shared_ptr<PendingSlot> slot) {
  std::lock_guard<AdaptiveMutex> lock(pending_mu_);
  pending_.insert_or_assign(id, std::move(slot));
}

std::shared_ptr<PendingSlot> BridgeSession::take_pending(std::string_view id) {
  std::lock_guard<AdaptiveMutex> lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

void BridgeSession::end_requests() {
  set_closed(true);
  PendingMap taken;
  {
    std::lock_guard<AdaptiveMutex> lock(pending_mu_);
    taken.swap(pending_);
  }
  std::vector<std::shared_ptr<PendingSlot>> settled;
  for (auto& [id, slot] : taken) {
    if (slot->settle(PendingSlot::State::kFailed, std::string(kEndOfOutputMessage))) {
      settled.push_back(std::move(slot));
    }
  }
  PendingSlot::wake_group(std::move(settled));
}

}  // namespace trovanel::broker
