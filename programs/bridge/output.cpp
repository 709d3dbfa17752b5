// The bridge's stdout.
#include "bridge/output.h"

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
    std::lock_guard lock(mu_);
    if (failed_) return;
    queued_bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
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
      cv_.wait(lock, [&] { return stop_ || !lines_.empty(); });
      if (lines_.empty()) return;
      // Many small answers leave in one write.
      while (!lines_.empty() && batch.size() < 64) {
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
      }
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
