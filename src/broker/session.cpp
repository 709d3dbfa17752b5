// Owns the per-bridge state: the closed flag, the child, the handshake,
// the stderr ring and the pending map. The locks and their order are listed
// in session.h.
#include "broker/session.h"

#include <cerrno>
#include <thread>

#include "boundary/boundary.h"
#include "broker/messages.h"

namespace trovanel::broker {

namespace {

// How long reset waits for a killed bridge to end before leaving it to be
// reaped later. A SIGKILL takes effect in milliseconds even on a loaded
// machine; this only bounds the rare child that cannot die yet.
constexpr auto kReapWait = std::chrono::seconds(1);

}  // namespace

int SessionFds::take() {
  if (int err = AnswerReader::take_fds(reader); err != 0) return err;
  writer_wake = StdinWriter::take_wake_fd();
  return writer_wake.valid() ? 0 : errno;
}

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
  std::optional<Child> left;
  {
    std::unique_lock<std::shared_mutex> lock(child_mu_);
    if (!child_) return;
    if (!child_->kill_and_reap(kReapWait)) left = std::move(child_);
    child_.reset();
  }
  // A child that outlives the kill is reaped whenever it ends, by a thread
  // of its own: reset must not hang the host on it, and an unreaped child
  // would stay a zombie.
  if (left) {
    std::thread([child = std::move(*left)]() mutable { boundary::guard([&] { child.reap(); }); })
        .detach();
  }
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

size_t BridgeSession::pending_count() {
  std::lock_guard<AdaptiveMutex> lock(pending_mu_);
  return pending_.size();
}

std::shared_ptr<PendingSlot> BridgeSession::take_pending(std::string_view id) {
  std::lock_guard<AdaptiveMutex> lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

std::shared_ptr<PendingSlot> BridgeSession::find_pending(std::string_view id) {
  std::lock_guard<AdaptiveMutex> lock(pending_mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : it->second;
}

void BridgeSession::end_requests(bool close_input) {
  set_closed(true);
  // Before the map is emptied: a request that registers later finds the
  // writer closed, so none can slip in between and wait for nothing.
  stdin_->close(close_input);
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
  // After the slots are settled, so a leader woken here finds its own.
  answers_.wake_for_end();
}

}  // namespace trovanel::broker
