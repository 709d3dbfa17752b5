// The bridge's stdout.
#include "bridge/output.h"

#include <sys/uio.h>

#include <vector>

#include "boundary/boundary.h"
#include "protocol/frame_io.h"
#include "sys/big_buffer.h"
#include "sys/io.h"

namespace trovanel::bridge {

// Writes lines to one descriptor from two places: the pushing thread for a short line on an idle
// stream, and the thread in run() for the rest. writing_ reserves the descriptor for one of them
// while mu_ is released, and queued_bytes_ drops only after a write ends, which is what
// wait_for_room and flush watch. thread_ is the last member, so the state run() uses is built
// before it starts.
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
    // A pipe takes up to PIPE_BUF bytes whole or not at all, so a refused short line can go back
    // to the queue with no part of it already sent.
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
      fail_locked();
    } else if (written) {
      queued_bytes_ -= line.size();
    } else {
      // Lines pushed meanwhile were queued behind this one.
      lines_.push_front(std::move(line));
    }
    // run() cannot proceed while writing_ is set, so a notification sent meanwhile had no effect
    // and has to be repeated.
    wake = stop_ || !lines_.empty();
  }
  room_cv_.notify_all();
  if (wake) cv_.notify_one();
}

// A failed write leaves stdout unusable: what waits is dropped.
void Output::fail_locked() {
  failed_ = true;
  lines_.clear();
  queued_bytes_ = 0;
}

bool Output::try_write_now(const std::string& line, bool* ok) {
  iovec iov{const_cast<char*>(line.data()), line.size()};
  protocol::WriteNow w = protocol::write_now(fd_, &iov, 1);
  *ok = w != protocol::WriteNow::kFailed;
  return w != protocol::WriteNow::kWouldBlock;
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
      // Empty here means stop_ is set, so queued lines are written before the thread ends.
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
    const bool ok = !sys::writev_all(fd_, iov.data(), iov.size());
    for (auto& l : batch) sys::recycle_big_buffer(std::move(l));
    batch.clear();
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      // Subtracted before fail_locked zeroes the count; the other way round it would wrap below
      // zero.
      queued_bytes_ -= total;
      if (!ok) fail_locked();
    }
    room_cv_.notify_all();
  }
}

}  // namespace trovanel::bridge
