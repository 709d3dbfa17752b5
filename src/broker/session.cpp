// Owns the per-bridge state and the registry; the locks and their order are
// listed in session.h.
#include "broker/session.h"

#include <signal.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "broker/messages.h"

namespace trovanel::broker {

bool PendingSlot::settle(State state, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kWaiting) return false;
  state_ = state;
  text_ = std::move(text);
  settled_.store(true, std::memory_order_release);
  return true;
}

// Waking a sleeping thread is the costly part of an answer. When a burst of
// answers settles many slots at once, the reader wakes only some of them
// and hands each woken waiter a share of the rest to wake in turn, so the
// wake-ups run in parallel on the woken threads (log2 n rounds) instead of
// one after another on the reader. A share is only handed to a slot whose
// waiter is asleep in it (it will see the share before it returns);
// otherwise the waker keeps it.
void PendingSlot::wake_group(std::vector<std::shared_ptr<PendingSlot>> group) {
  size_t next = 0;
  while (next < group.size()) {
    PendingSlot& head = *group[next];
    size_t rest = group.size() - next - 1;
    size_t give = (rest + 1) / 2;
    std::vector<std::shared_ptr<PendingSlot>> share(
        std::make_move_iterator(group.begin() + static_cast<ptrdiff_t>(next + 1)),
        std::make_move_iterator(group.begin() + static_cast<ptrdiff_t>(next + 1 + give)));
    bool handed = false;
    {
      std::lock_guard<std::mutex> lock(head.mu_);
      if (head.sleepers_ > 0 && !share.empty()) {
        for (auto& s : share) head.relay_.push_back(std::move(s));
        handed = true;
      }
    }
    head.cv_.notify_all();
    next += 1 + give;
    if (!handed && !share.empty()) wake_group(std::move(share));
  }
}

namespace {

// At most this many waiters in the whole process spin at a time, so that
// many waiting threads never take CPU from the readers that serve them.
constexpr int kMaxSpinners = 1;
// About one fast bridge round trip: a quick answer is then taken without
// the waiter being put to sleep and woken again.
constexpr auto kSpinFor = std::chrono::microseconds(100);
std::atomic<int> g_spinners{0};

void spin_until_settled(const std::atomic<bool>& settled,
                        std::chrono::steady_clock::time_point deadline) {
  if (g_spinners.fetch_add(1, std::memory_order_acquire) >= kMaxSpinners) {
    g_spinners.fetch_sub(1, std::memory_order_release);
    return;
  }
  auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpinFor);
  for (int i = 0; !settled.load(std::memory_order_acquire); ++i) {
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  g_spinners.fetch_sub(1, std::memory_order_release);
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_from(Clock::time_point base, std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds::zero()) return base;
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - base)) {
    return Clock::time_point::max();
  }
  return base + wait;
}

}  // namespace

void PendingSlot::set_written(int error, Clock::time_point at) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_ = error == 0 ? Write::kDone : Write::kFailed;
    write_error_ = error;
    written_at_ = at;
    // A waiter asleep for its answer needs no word of a write that went
    // well, unless it waits for the write itself or the answer is here.
    wake = sleepers_ > 0 && (error != 0 || wants_write_notice_ || state_ != State::kWaiting);
  }
  if (wake) cv_.notify_all();
}

PendingSlot::State PendingSlot::wait(std::chrono::milliseconds wait, std::string& text,
                                     int& write_error) {
  write_error = 0;
  // Until the write ends, the wait counts from now: the answer may come
  // before the writer tells this slot that the line went out.
  Clock::time_point deadline = deadline_from(Clock::now(), wait);
  spin_until_settled(settled_, deadline);
  std::vector<std::shared_ptr<PendingSlot>> relay;
  State state = State::kWaiting;
  bool counted_from_write = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!relay_.empty()) {
      relay.swap(relay_);
      lock.unlock();
      wake_group(std::move(relay));
      relay.clear();
      lock.lock();
      continue;
    }
    if (write_ == Write::kFailed) {
      write_error = write_error_;
      return State::kWaiting;
    }
    if (write_ == Write::kDone) {
      if (!counted_from_write) {
        deadline = deadline_from(written_at_, wait);
        counted_from_write = true;
      }
      if (state_ != State::kWaiting || Clock::now() >= deadline) break;
    }
    ++sleepers_;
    if (write_ == Write::kQueued && Clock::now() >= deadline) {
      wants_write_notice_ = true;
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline);
    }
    --sleepers_;
  }
  state = state_;
  if (state != State::kWaiting) text = std::move(text_);
  return state;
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
  size_t first = stderr_lines_.size() > 10 ? stderr_lines_.size() - 10 : 0;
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

namespace {

// A write to a bridge that closed its input must not kill the host with
// SIGPIPE, whatever the host's disposition, and the disposition is not ours
// to change. So SIGPIPE is blocked in this thread around the write, and a
// SIGPIPE that the write raised is consumed before the mask is restored. One
// that was already pending before belongs to someone else and is left.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void consume_raised() {
    if (was_pending_) return;
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

void BridgeSession::write_line(std::string_view line, std::shared_ptr<PendingSlot> slot) {
  {
    std::lock_guard<AdaptiveMutex> lock(stdin_mu_);
    stdin_queue_.push_back({line, std::move(slot)});
    if (stdin_writing_) return;
    stdin_writing_ = true;
  }
  for (;;) {
    {
      std::lock_guard<AdaptiveMutex> lock(stdin_mu_);
      if (stdin_queue_.empty()) {
        stdin_writing_ = false;
        return;
      }
      batch_.swap(stdin_queue_);
    }
    write_batch();
    batch_.clear();
  }
}

// Writes the queued lines in order with as few writev calls as the pipe
// allows. When a write fails, the lines it had fully written went out; each
// of the others gets the error.
void BridgeSession::write_batch() {
  std::vector<QueuedLine>& batch = batch_;
  std::vector<struct iovec>& iov = iov_;
  std::vector<size_t>& ends = ends_;
  static const char kLf = '\n';
  constexpr size_t kMaxIov = 512;
  // The signal mask is the thread's own: no lock is held around it.
  SigpipeBlock block;
  int err = 0;
  size_t first = 0;
  while (first < batch.size()) {
    size_t last = first;
    iov.clear();
    ends.clear();
    size_t total = 0;  // ends: per line, the bytes of this round through it
    while (last < batch.size() && iov.size() + 2 <= kMaxIov) {
      std::string_view line = batch[last].line;
      if (!line.empty()) iov.push_back({const_cast<char*>(line.data()), line.size()});
      total += line.size();
      if (line.empty() || line.back() != '\n') {
        iov.push_back({const_cast<char*>(&kLf), 1});
        ++total;
      }
      ends.push_back(total);
      ++last;
    }
    size_t done = 0;
    struct iovec* v = iov.data();
    size_t count = iov.size();
    while (err == 0 && count > 0) {
      ssize_t w = ::writev(stdin_.get(), v, static_cast<int>(count));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (w == 0) {
        err = -1;
        break;
      }
      size_t n = static_cast<size_t>(w);
      done += n;
      while (count > 0 && n >= v->iov_len) {
        n -= v->iov_len;
        ++v;
        --count;
      }
      if (count > 0) {
        v->iov_base = static_cast<char*>(v->iov_base) + n;
        v->iov_len -= n;
      }
    }
    auto at = std::chrono::steady_clock::now();
    for (size_t i = first; i < last; ++i) {
      batch[i].slot->set_written(ends[i - first] <= done ? 0 : err, at);
    }
    first = last;
    if (err != 0) break;
  }
  // Lines after a failed round were never tried: they fail the same way.
  if (err != 0) {
    auto at = std::chrono::steady_clock::now();
    for (size_t i = first; i < batch.size(); ++i) batch[i].slot->set_written(err, at);
  }
  if (err == EPIPE) block.consume_raised();
}

std::shared_ptr<BridgeSession> SessionRegistry::find(std::string_view key) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = bridges_.find(key);
  return it == bridges_.end() ? nullptr : it->second;
}

void SessionRegistry::insert(std::shared_ptr<BridgeSession> session) {
  std::shared_ptr<BridgeSession> replaced;
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto [it, fresh] = bridges_.try_emplace(session->session_key, session);
  if (!fresh) {
    replaced = std::move(it->second);
    it->second = std::move(session);
  }
}

std::shared_ptr<BridgeSession> SessionRegistry::remove(std::string_view key) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = bridges_.find(key);
  if (it == bridges_.end()) return nullptr;
  auto session = std::move(it->second);
  bridges_.erase(it);
  return session;
}

std::vector<std::string> SessionRegistry::keys() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(bridges_.size());
  for (const auto& [key, session] : bridges_) out.push_back(key);
  return out;
}

SessionRegistry& registry() {
  static auto* r = new SessionRegistry;
  return *r;
}

}  // namespace trovanel::broker
