// Owns the writing of request lines to a bridge's stdin: the queue of
// lines from concurrent senders and the one writer of the moment.
#include "broker/stdin_writer.h"

#include <signal.h>
#include <sys/uio.h>

#include <cerrno>
#include <ctime>

#include "sys/io.h"

namespace trovanel::broker {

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
    sys::retry_eintr([&] { return sigtimedwait(&pipe_, nullptr, &zero); });
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Pieces per writev, below the kernel's IOV_MAX of 1024. A line takes at
// most two (its text and a LF), so one call carries up to 256 lines; a
// longer queue goes out in further calls.
constexpr size_t kMaxIov = 512;

}  // namespace

void StdinWriter::write_line(std::string_view line, std::shared_ptr<PendingSlot> slot) {
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    queue_.push_back({line, std::move(slot)});
    if (writing_) return;
    writing_ = true;
  }
  for (;;) {
    {
      std::lock_guard<AdaptiveMutex> lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      batch_.swap(queue_);
    }
    write_batch();
    batch_.clear();
  }
}

// Writes the queued lines in order with as few writev calls as the pipe
// allows. When a write fails, the lines it had fully written went out; each
// of the others gets the error.
void StdinWriter::write_batch() {
  std::vector<QueuedLine>& batch = batch_;
  std::vector<struct iovec>& iov = iov_;
  std::vector<size_t>& ends = ends_;
  static const char kLf = '\n';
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
      ssize_t w = sys::retry_eintr([&] { return ::writev(fd_.get(), v, static_cast<int>(count)); });
      if (w < 0) {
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

}  // namespace trovanel::broker
