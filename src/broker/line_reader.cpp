// Owns the reading of bridge output lines. A long line is read straight
// into its own string in large blocks, so a line of many MiB costs one copy
// of each byte and one read per block.
#include "broker/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/big_buffer.h"
#include "sys/io.h"
#include "text/utf8.h"

namespace trovanel::broker {

namespace {

ReadStatus finish(const std::string& line) {
  return text::is_valid_utf8(line) ? ReadStatus::kLine : ReadStatus::kNotUtf8;
}

}  // namespace

void LineReader::grow(size_t block) {
  if (block <= buf_.size()) return;
  std::vector<char> bigger(block);
  std::memcpy(bigger.data(), buf_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  buf_.swap(bigger);
}

void LineReader::drop_buffers() {
  std::vector<char>().swap(buf_);
  std::string().swap(partial_);
  pos_ = end_ = 0;
}

bool LineReader::has_buffered_line() const {
  return pos_ < end_ && std::memchr(buf_.data() + pos_, '\n', end_ - pos_) != nullptr;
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
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl != nullptr) {
        size_t n = static_cast<const char*>(nl) - start + 1;
        if (partial_.empty()) {
          line.assign(start, n);
        } else {
          partial_.append(start, n);
          line = std::move(partial_);
          partial_.clear();
        }
        pos_ += n;
        return finish(line);
      }
      partial_.append(start, end_ - pos_);
      pos_ = end_ = 0;
    }
    if (have_read && !at_end_) return ReadStatus::kAgain;
    if (at_end_) {
      if (partial_.empty()) return ReadStatus::kEnd;
      line = std::move(partial_);
      partial_.clear();
      return finish(line);
    }
    ssize_t r;
    if (partial_.size() >= buf_.size()) {
      // Already a long line: read into its tail, keep only what follows its
      // LF in the buffer.
      size_t old = partial_.size();
      sys::reserve_growing(partial_, buf_.size());
      partial_.resize(old + buf_.size());
      r = sys::retry_eintr([&] { return ::read(fd_.get(), partial_.data() + old, buf_.size()); });
      partial_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
      if (r > 0) {
        const void* nl = std::memchr(partial_.data() + old, '\n', static_cast<size_t>(r));
        if (nl != nullptr) {
          size_t keep = static_cast<const char*>(nl) - partial_.data() + 1;
          size_t rest = partial_.size() - keep;
          std::memcpy(buf_.data(), partial_.data() + keep, rest);
          pos_ = 0;
          end_ = rest;
          partial_.resize(keep);
          line = std::move(partial_);
          partial_.clear();
          return finish(line);
        }
        continue;
      }
    } else {
      r = sys::retry_eintr([&] { return ::read(fd_.get(), buf_.data(), buf_.size()); });
      if (r > 0) {
        pos_ = 0;
        end_ = static_cast<size_t>(r);
        continue;
      }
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
