// Owns the reading of bridge output lines. A long line is read straight
// into its own string in large blocks, so a line of many MiB costs one copy
// of each byte and one read per block.
#include "broker/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/big_buffer.h"
#include "sys/io.h"
#include "text/utf8.h"

namespace trovanel::broker {

namespace {

// The first `checked` bytes were found valid while the line arrived.
ReadStatus finish(const std::string& line, size_t checked) {
  return text::is_valid_utf8(std::string_view(line).substr(checked)) ? ReadStatus::kLine : ReadStatus::kNotUtf8;
}

}  // namespace

LineReader::LineReader(sys::Fd fd, size_t block) : fd_(std::move(fd)), block_(block) {}

// The buffer grows to the block at the next read.
void LineReader::grow(size_t block) { block_ = std::max(block_, block); }

void LineReader::drop_buffers() {
  buf_ = sys::ReadBuffer();
  block_ = 0;
  std::string().swap(partial_);
  partial_len_ = 0;
  watched_ = false;
  checked_ = 0;
}

bool LineReader::has_buffered_line() const {
  return !buf_.empty() && std::memchr(buf_.data(), '\n', buf_.size()) != nullptr;
}

void LineReader::append_partial(const char* data, size_t n) {
  if (partial_.size() - partial_len_ < n) {
    // Only what lies past the room already made is new (and zeroed).
    partial_.resize(partial_len_);
    partial_.append(data, n);
  } else {
    std::memcpy(partial_.data() + partial_len_, data, n);
  }
  partial_len_ += n;
}

void LineReader::take_partial(std::string& line, size_t n) {
  partial_.resize(n);
  line = std::move(partial_);
  partial_.clear();
  partial_len_ = 0;
  watched_ = false;
  checked_ = 0;
}

ReadStatus LineReader::read_line(std::string& line) {
  for (;;) {
    ReadStatus s = next_line(line);
    if (s != ReadStatus::kAgain) return s;
    // A blocking descriptor waits in the next read itself.
    if (!would_block_) continue;
    struct pollfd p = {fd_.get(), POLLIN, 0};
    sys::retry_eintr([&] { return ::poll(&p, 1, -1); });
  }
}

ReadStatus LineReader::next_line(std::string& line) {
  line.clear();
  would_block_ = false;
  for (bool have_read = false;; have_read = true) {
    if (!buf_.empty()) {
      const char* start = buf_.data();
      const void* nl = std::memchr(start, '\n', buf_.size());
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        const size_t checked = checked_;
        if (partial_len_ == 0) {
          line.assign(start, n);
        } else {
          append_partial(start, n);
          take_partial(line, partial_len_);
        }
        buf_.consume(n);
        return finish(line, checked);
      }
      append_partial(start, buf_.size());
      buf_.clear();
    }
    if (have_read && !at_end_) return ReadStatus::kAgain;
    if (at_end_) {
      if (partial_len_ == 0) return ReadStatus::kEnd;
      const size_t checked = checked_;
      take_partial(line, partial_len_);
      return finish(line, checked);
    }
    if (block_ == 0) {  // the buffers were dropped: nothing more is read
      at_end_ = true;
      continue;
    }
    ssize_t r;
    if (partial_len_ >= block_) {
      // Already a long line: read into its tail, keep only what follows its
      // LF in the buffer. The room is made only where the last read left
      // none: each byte is zeroed once, just before it is read into.
      const size_t old = partial_len_;
      if (partial_.size() - old < block_) {
        sys::reserve_growing(partial_, old + block_ - partial_.size());
        partial_.resize(old + block_);
      }
      r = sys::retry_eintr([&] { return ::read(fd_.get(), partial_.data() + old, block_); });
      // A count past the room asked for is no read of ours.
      if (r > static_cast<ssize_t>(block_)) return ReadStatus::kError;
      if (r > 0) {
        partial_len_ = old + static_cast<size_t>(r);
        const void* nl = std::memchr(partial_.data() + old, '\n', static_cast<size_t>(r));
        if (nl != nullptr) {
          size_t keep = static_cast<size_t>(static_cast<const char*>(nl) - partial_.data()) + 1;
          size_t rest = partial_len_ - keep;  // at most r, so at most a block
          buf_.append(std::string_view(partial_.data() + keep, rest));
          const size_t checked = checked_;
          take_partial(line, keep);
          return finish(line, checked);
        }
        // Checked as it comes, so the end of a long line waits for its last
        // block only.
        checked_ += text::valid_utf8_prefix(std::string_view(partial_.data() + checked_, partial_len_ - checked_));
        if (watch_) {
          watch_(std::string_view(partial_.data(), partial_len_), !watched_);
          watched_ = true;
        }
        continue;
      }
    } else {
      r = buf_.read_from(fd_.get(), block_);
      if (r > 0) continue;
    }
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::kError;
      would_block_ = true;
      return ReadStatus::kAgain;
    }
    at_end_ = true;
  }
}

}  // namespace trovanel::broker
