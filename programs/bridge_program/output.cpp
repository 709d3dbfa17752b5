// The bridge's stdout.
#include "bridge_program/output.h"

#include <sys/uio.h>

#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "protocol/frame_io.h"
#include "sys/big_buffer.h"
#include "sys/io.h"

namespace trovanel::bridge_program {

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
      lines_.push_back(Item{std::move(line), nullptr});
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
      lines_.push_front(Item{std::move(line), nullptr});
    }
    wake = stop_ || !lines_.empty();
  }
  room_cv_.notify_all();
  if (wake) cv_.notify_one();
}

std::shared_ptr<Output::Stream> Output::begin_stream() {
  auto s = std::make_shared<Stream>();
  std::lock_guard lock(mu_);
  if (!failed_) lines_.push_back(Item{std::string(), s});
  return s;
}

bool Output::push_piece(Stream& s, std::string bytes, std::function<void()> written) {
  bool idle;
  {
    std::lock_guard lock(mu_);
    if (failed_ || s.ended) return false;
    idle = !writing_ && !lines_.empty() && lines_.front().stream.get() == &s && s.pieces.empty();
    queued_bytes_ += bytes.size();
    s.pieces.push_back(Piece{std::move(bytes), std::move(written)});
  }
  cv_.notify_one();
  return idle;
}

void Output::end_stream(Stream& s, std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || s.ended) return;
    queued_bytes_ += bytes.size();
    s.pieces.push_back(Piece{std::move(bytes), {}});
    s.ended = true;
  }
  cv_.notify_one();
}

bool Output::head_ready_locked() const {
  if (lines_.empty()) return false;
  const Item& head = lines_.front();
  return !head.stream || !head.stream->pieces.empty() || head.stream->ended;
}

bool Output::starved_locked() const {
  if (lines_.empty() || !lines_.front().stream) return false;
  const Stream& s = *lines_.front().stream;
  return s.pieces.empty() && !s.ended;
}

// A failed write leaves stdout unusable: what waits is dropped.
void Output::fail_locked() {
  failed_ = true;
  lines_.clear();
  queued_bytes_ = 0;
}

bool Output::try_write_now(const std::string& line, bool* ok) {
  iovec iov{const_cast<char*>(line.data()), line.size()};
  protocol::WriteNow w = protocol::write_now(fd_, &iov, 1, nowait_works_);
  *ok = w != protocol::WriteNow::kFailed;
  return w != protocol::WriteNow::kWouldBlock;
}

void Output::wait_for_room() {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return failed_ || queued_bytes_ <= bound_ || starved_locked(); });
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
  std::vector<std::function<void()>> written;
  std::vector<iovec> iov;
  for (;;) {
    bool starved = false;
    {
      std::unique_lock lock(mu_);
      // A pusher writing its own line finishes first: it may hand its line
      // back to the queue.
      cv_.wait(lock, [&] { return !writing_ && (stop_ || head_ready_locked()); });
      // Stopping: what waits behind a streamed line that never ended stays
      // unwritten rather than cut into it.
      if (!head_ready_locked()) return;
      // Many small answers, or a streamed line's pieces, leave in one write.
      while (!lines_.empty() && batch.size() < 64) {
        Item& head = lines_.front();
        if (!head.stream) {
          batch.push_back(std::move(head.line));
          lines_.pop_front();
          continue;
        }
        Stream& s = *head.stream;
        while (!s.pieces.empty() && batch.size() < 64) {
          batch.push_back(std::move(s.pieces.front().bytes));
          if (s.pieces.front().written) written.push_back(std::move(s.pieces.front().written));
          s.pieces.pop_front();
        }
        if (!s.ended || !s.pieces.empty()) break;  // the line goes on
        lines_.pop_front();
      }
      writing_ = true;
      starved = starved_locked();
    }
    // Stdout waits for the streamed line's next piece: work may come in.
    if (starved) room_cv_.notify_all();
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
      queued_bytes_ -= total;
      if (!ok) fail_locked();
    }
    room_cv_.notify_all();
    if (ok) {
      for (auto& w : written) w();
    }
    written.clear();
  }
}

}  // namespace trovanel::bridge_program
