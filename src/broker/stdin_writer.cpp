// Owns the writing of request lines to a bridge's stdin: the queue of
// lines from concurrent senders, the one writer of the moment, and the
// session's writer that takes over when the pipe is full.
//
// Lock: the stdin lock (mu_), a leaf. Slot locks are taken only after it is
// released.
#include "broker/stdin_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>

#include "boundary/boundary.h"
#include "broker/handoff.h"
#include "sys/io.h"

namespace trovanel::broker {

namespace {

// A write to a bridge that closed its input must not kill the host with
// SIGPIPE, whatever the host's disposition, and the disposition is not ours
// to change. Where the kernel cannot be asked for that per write (below),
// SIGPIPE is blocked in this thread around the write, and a
// SIGPIPE that the write raised is consumed before the mask is restored. One
// that was already pending before belongs to someone else and is left. Only
// a thread that already blocked SIGPIPE can have one pending (else it would
// have been delivered), so only then is the pending set looked at; and only
// a mask that changed is restored: a write costs two system calls more, not
// three.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
    if (was_blocked_) {
      sigset_t pending;
      sigemptyset(&pending);
      was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SigpipeBlock() {
    if (!was_blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void consume_raised() {
    if (was_pending_) return;
    struct timespec zero = {0, 0};
    sys::retry_eintr([&] { return sigtimedwait(&pipe_, nullptr, &zero); });
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// Since Linux 6.18 one write can be told not to raise SIGPIPE, which spares
// the two mask changes around it. An older kernel refuses the flag before it
// writes anything (EOPNOTSUPP), so a probe on a pipe of our own tells which
// form to use.
#ifndef RWF_NOSIGNAL
#define RWF_NOSIGNAL 0x00000100
#endif

// 1: the flag works; 0: it does not, or it is forced off; -1: not known yet.
std::atomic<int> g_nosignal_write{-1};

bool nosignal_write_works() {
  int known = g_nosignal_write.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  int p[2];
  // Out of descriptors, say: the signal mask serves for now.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  static const char kByte = 0;
  struct iovec one = {const_cast<char*>(&kByte), 1};
  // The read end is open, so the probe itself cannot raise SIGPIPE.
  const bool works = sys::retry_eintr([&] { return ::pwritev2(p[1], &one, 1, -1, RWF_NOSIGNAL); }) == 1;
  ::close(p[0]);
  ::close(p[1]);
  int expected = -1;
  g_nosignal_write.compare_exchange_strong(expected, works ? 1 : 0, std::memory_order_relaxed);
  return g_nosignal_write.load(std::memory_order_relaxed) == 1;
}

// Pieces per writev, below the kernel's IOV_MAX of 1024. A line takes at
// most two (its text and a LF), so one call carries up to 256 lines; a
// longer queue goes out in further calls.
constexpr size_t kMaxIov = 512;

// Rounds a writing caller still writes after its answer came. A queue that
// refills no faster than the pipe drains is empty within a round or two:
// finishing it costs less than waking the session's writer for it. A queue
// that keeps refilling goes to the session's writer after these.
constexpr int kRoundsAfterAnswer = 4;

}  // namespace

sys::Fd StdinWriter::take_wake_fd() { return sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

StdinWriter::StdinWriter(sys::Fd fd, sys::Fd wake) : wake_(std::move(wake)), fd_(std::move(fd)) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

bool StdinWriter::write_line(std::string_view line, std::shared_ptr<PendingSlot> slot,
                             Clock::time_point deadline) {
  const PendingSlot* own = slot.get();
  bool writes;
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    if (closed_) return false;
    queue_.push_back({line, std::move(slot)});
    writes = role_ == Role::kNone;
    if (writes) role_ = Role::kCaller;
  }
  at_handoff(Handoff::kLineQueued);
  if (writes) write_as_caller(own, deadline);
  return true;
}

bool StdinWriter::withdraw(const PendingSlot* slot) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const QueuedLine& q) { return q.slot.get() == slot; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void StdinWriter::close(bool close_input) {
  bool wake;
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    closed_ = true;
    close_input_ = close_input_ || close_input;
    // With no writer, no one else can touch the pipe again.
    if (role_ == Role::kNone && close_input_) fd_.reset();
    wake = session_started_;
  }
  if (wake) wake_session();
}

// Called with mu_ held by the holder of the role once the writer is closed.
void StdinWriter::give_up_role_closed() {
  role_ = Role::kNone;
  partial_.clear();
  partial_done_ = 0;
  partial_slot_.reset();
  if (close_input_) fd_.reset();
}

// The caller writes while it would wait for its own answer anyway: until
// its line is out, then on while the queue refills, but never past its
// deadline, and only a few rounds more once its answer is here. Each round
// is one write that cannot block (a copy into the pipe), so it overstays by
// that much at most.
void StdinWriter::write_as_caller(const PendingSlot* own, Clock::time_point deadline) {
  own_ = own;
  own_out_ = false;
  int rounds_after_answer = 0;
  for (;;) {
    {
      std::lock_guard<AdaptiveMutex> lock(mu_);
      if (closed_) {
        give_up_role_closed();
        return;
      }
      if (queue_.empty()) {
        role_ = Role::kNone;
        return;
      }
      if (own_out_ && (Clock::now() >= deadline ||
                       (own->settled() && ++rounds_after_answer > kRoundsAfterAnswer))) {
        role_ = Role::kSession;
        break;
      }
      batch_.swap(queue_);
    }
    int err = write_round();
    if (err == EAGAIN) {
      requeue_batch();
      std::lock_guard<AdaptiveMutex> lock(mu_);
      if (closed_) {
        give_up_role_closed();
        return;
      }
      role_ = Role::kSession;
      break;
    }
  }
  hand_to_session();
}

void StdinWriter::hand_to_session() {
  bool start = false;
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    if (!session_started_) {
      session_started_ = true;
      start = true;
    }
  }
  if (start) {
    std::thread([self = shared_from_this()] { boundary::guard([&] { self->session_loop(); }); })
        .detach();
    return;
  }
  at_handoff(Handoff::kToSessionWriter);
  wake_session();
}

// The eventfd only counts: a write cannot fail short of a counter near
// 2^64, and one pending wake-up is as good as many.
void StdinWriter::wake_session() {
  uint64_t one = 1;
  (void)sys::retry_eintr([&] { return ::write(wake_.get(), &one, sizeof one); });
}

// The session's writer: idle until a caller hands it the role, then writes
// until nothing is left, waiting for the pipe as long as it takes. It ends
// when the writer is closed.
void StdinWriter::session_loop() {
  for (;;) {
    bool mine;
    {
      std::lock_guard<AdaptiveMutex> lock(mu_);
      mine = role_ == Role::kSession;
      if (closed_) {
        if (mine) give_up_role_closed();
        break;
      }
    }
    if (!mine) {
      wait_for(0);
      continue;
    }
    if (!write_as_session()) break;
  }
}

// Returns false once the writer is closed (the role given up).
bool StdinWriter::write_as_session() {
  for (;;) {
    {
      std::lock_guard<AdaptiveMutex> lock(mu_);
      if (closed_) {
        give_up_role_closed();
        return false;
      }
      if (queue_.empty() && partial_.empty()) {
        role_ = Role::kNone;
        return true;
      }
      batch_.swap(queue_);
    }
    own_ = nullptr;
    if (write_round() == EAGAIN) {
      requeue_batch();
      wait_for(POLLOUT);
    }
  }
}

// Sleeps until the pipe has room (fd_events POLLOUT) or anything at all
// happens to it, or the writer is woken; the wake-up is consumed.
void StdinWriter::wait_for(short fd_events) {
  // The pipe is looked at only by the holder of the role.
  struct pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd_events != 0 ? fd_.get() : -1, fd_events, 0}};
  nfds_t n = fd_events != 0 ? 2 : 1;
  sys::retry_eintr([&] { return ::poll(fds, n, -1); });
  if ((fds[0].revents & POLLIN) != 0) {
    uint64_t count;
    (void)sys::retry_eintr([&] { return ::read(wake_.get(), &count, sizeof count); });
  }
}

// Lines a writer took but could not start go back to the front of the
// queue, where their owners can take them back.
void StdinWriter::requeue_batch() {
  if (batch_.empty()) return;
  std::vector<std::shared_ptr<PendingSlot>> told;
  told.reserve(batch_.size());
  for (const auto& q : batch_) told.push_back(q.slot);
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    queue_.insert(queue_.begin(), std::make_move_iterator(batch_.begin()),
                  std::make_move_iterator(batch_.end()));
  }
  batch_.clear();
  for (auto& slot : told) slot->set_requeued();
}

void StdinWriter::use_signal_mask_for_testing(bool on) {
  g_nosignal_write.store(on ? 0 : -1, std::memory_order_relaxed);
}

ssize_t StdinWriter::write_pieces(const struct iovec* iov, size_t count, bool nosignal) {
  return sys::retry_eintr([&] {
    return nosignal ? ::pwritev2(fd_.get(), iov, static_cast<int>(count), -1, RWF_NOSIGNAL)
                    : ::writev(fd_.get(), iov, static_cast<int>(count));
  });
}

// Finishes the copied rest of a line; 0 when it is out.
int StdinWriter::write_rest_of_partial(bool nosignal) {
  while (partial_done_ < partial_.size()) {
    struct iovec rest = {partial_.data() + partial_done_, partial_.size() - partial_done_};
    ssize_t w = write_pieces(&rest, 1, nosignal);
    if (w < 0) return errno;
    if (w == 0) return -1;
    partial_done_ += static_cast<size_t>(w);
  }
  return 0;
}

// One round: the copied rest of a line, then the taken lines in order with
// as few writev calls as the pipe allows, none of them blocking. Returns 0
// when all went out, EAGAIN when the pipe filled (batch_ then holds the
// lines not started; a line cut short is copied to partial_), else the
// error, which every line not yet out gets.
int StdinWriter::write_round() {
  std::vector<QueuedLine>& batch = batch_;
  std::vector<struct iovec>& iov = iov_;
  std::vector<size_t>& ends = ends_;
  static const char kLf = '\n';
  // The signal mask is the thread's own: no lock is held around it.
  const bool nosignal = nosignal_write_works();
  std::optional<SigpipeBlock> block;
  if (!nosignal) block.emplace();
  int err = 0;
  if (!partial_.empty()) {
    err = write_rest_of_partial(nosignal);
    at_handoff(Handoff::kLineReporting);
    if (err == 0) {
      partial_slot_->set_written(0, Clock::now());
      partial_.clear();
      partial_done_ = 0;
      partial_slot_.reset();
    } else if (err != EAGAIN) {
      partial_slot_->set_written(err, Clock::now());
      partial_.clear();
      partial_done_ = 0;
      partial_slot_.reset();
    }
  }
  size_t first = 0;
  while (err == 0 && first < batch.size()) {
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
    while (count > 0) {
      ssize_t w = write_pieces(v, count, nosignal);
      if (w < 0) {
        err = errno;
        break;
      }
      if (w == 0) {
        err = -1;
        break;
      }
      done += static_cast<size_t>(w);
      const size_t out = sys::skip_written(v, count, static_cast<size_t>(w));
      v += out;
      count -= out;
    }
    at_handoff(Handoff::kLineReporting);
    auto at = Clock::now();
    size_t out = first;  // lines [first, out) went out whole
    while (out < last && ends[out - first] <= done) {
      if (batch[out].slot.get() == own_) own_out_ = true;
      batch[out].slot->set_written(0, at);
      ++out;
    }
    if (err == EAGAIN && out < last) {
      size_t begun = out == first ? 0 : ends[out - 1 - first];
      if (done > begun) {
        // Cut short: its owner may leave, so the rest goes to our copy.
        std::string_view line = batch[out].line;
        size_t sent = done - begun;
        partial_.assign(line.substr(std::min(sent, line.size())));
        if (line.empty() || line.back() != '\n') partial_ += '\n';
        partial_done_ = 0;
        partial_slot_ = std::move(batch[out].slot);
        partial_slot_->set_detached();
        ++out;
      }
    }
    first = out;
    if (err != 0) break;
  }
  if (err == EAGAIN) {
    batch.erase(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(first));
  } else {
    // A failed write leaves the pipe unusable for the rest: each line not
    // yet out fails the same way.
    if (err != 0) {
      auto at = Clock::now();
      for (size_t i = first; i < batch.size(); ++i) batch[i].slot->set_written(err, at);
    }
    batch.clear();
  }
  if (err == EPIPE && block) block->consume_raised();
  return err;
}

}  // namespace trovanel::broker
