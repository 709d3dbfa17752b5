// The bridge's stdout.
#include "bridge/output.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "boundary/boundary.h"

namespace trovanel::bridge {

Output::Output(int fd, size_t bound) : fd_(fd), bound_(bound), thread_([this] {
  boundary::guard([&] { run(); });
}) {}

Output::~Output() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Output::push(std::string line) {
  {
    std::unique_lock lock(mu_);
    if (failed_) return;
    queued_bytes_ += line.size();
    if (writing_ || !lines_.empty() || line.size() > PIPE_BUF) {
      lines_.push_back(std::move(line));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    writing_ = true;
  }
  bool ok = true;
  bool written = try_write_now(line, &ok);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      failed_ = true;
      lines_.clear();
      queued_bytes_ = 0;
    } else if (written) {
      queued_bytes_ -= line.size();
    } else {
      // Lines pushed meanwhile were queued behind this one.
      lines_.push_front(std::move(line));
    }
    wake = stop_ || !lines_.empty();
  }
  room_cv_.notify_all();
  if (wake) cv_.notify_one();
}

bool Output::try_write_now(const std::string& line, bool* ok) {
  pollfd p{fd_, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // Up to PIPE_BUF bytes go into a pipe that polls writable at once; an
  // error shows in the write, as it would from the thread.
  if (r <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return false;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(fd_, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *ok = false;
      return true;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

void Output::wait_for_room() {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return failed_ || queued_bytes_ <= bound_; });
}

void Output::flush() {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return failed_ || queued_bytes_ == 0; });
}

bool Output::failed() {
  std::lock_guard lock(mu_);
  return failed_;
}

void Output::run() {
  std::vector<std::string> batch;
  std::vector<iovec> iov;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // A pusher writing its own line finishes first: it may hand its line
      // back to the queue.
      cv_.wait(lock, [&] { return !writing_ && (stop_ || !lines_.empty()); });
      if (lines_.empty()) return;
      // Many small answers leave in one write.
      while (!lines_.empty() && batch.size() < 64) {
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
      }
      writing_ = true;
    }
    iov.clear();
    size_t total = 0;
    for (auto& l : batch) {
      iov.push_back({l.data(), l.size()});
      total += l.size();
    }
    size_t at = 0;
    bool ok = true;
    while (at < iov.size()) {
      ssize_t w = ::writev(fd_, iov.data() + at, static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      auto left = static_cast<size_t>(w);
      while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (left > 0) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
    batch.clear();
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      queued_bytes_ -= total;
      if (!ok) {
        failed_ = true;
        lines_.clear();
        queued_bytes_ = 0;
      }
    }
    room_cv_.notify_all();
  }
}

}  // namespace trovanel::bridge
