/*
 * Keeps the unread bytes of a stream in one growable block: room() makes space behind them,
 * commit() counts what was put there as held, and consume() takes from the front. read_from() and
 * append() both start with room(). That call may move or replace the block, so earlier spans and
 * views must not be used after it.
 */
#include "sys/read_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/big_buffer.h"
#include "sys/io.h"

namespace trovanel::sys {

std::span<char> ReadBuffer::room(size_t n) {
  if (pos_ == end_) pos_ = end_ = 0;
  if (cap_ - end_ < n) {
    size_t held = end_ - pos_;
    // With cap_ 100 and n 50, bytes [80, 90) are moved to the front. With n 30 and [30, 90) held,
    // 60 is over half, so storage grows to max(90, 200) = 200.
    if (cap_ - held >= n && held <= cap_ / 2) {
      // Room enough once the taken bytes are gone; moving little is cheaper
      // than growing.
      std::memmove(data_.get(), data_.get() + pos_, held);
    } else {
      size_t want = std::max(held + n, cap_ * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      if (want >= kBigBufferBytes) advise_huge_pages(bigger.get(), want);
      if (held > 0) std::memcpy(bigger.get(), data_.get() + pos_, held);
      data_ = std::move(bigger);
      cap_ = want;
    }
    pos_ = 0;
    end_ = held;
  }
  return {data_.get() + end_, cap_ - end_};
}

bool ReadBuffer::commit(size_t n) noexcept {
  if (n > cap_ - end_) return false;
  end_ += n;
  return true;
}

bool ReadBuffer::consume(size_t n) noexcept {
  if (n > end_ - pos_) return false;
  pos_ += n;
  if (pos_ == end_) pos_ = end_ = 0;
  return true;
}

void ReadBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::span<char> r = room(bytes.size());
  std::memcpy(r.data(), bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ReadBuffer::release_if_over(size_t keep) noexcept {
  if (pos_ != end_ || cap_ <= keep) return;
  data_.reset();
  cap_ = pos_ = end_ = 0;
}

long ReadBuffer::read_from(int fd, size_t max) {
  std::span<char> r = room(max);
  ssize_t n = retry_eintr([&] { return ::read(fd, r.data(), max); });
  if (n < 0) return -1;
  if (static_cast<size_t>(n) > max || !commit(static_cast<size_t>(n))) {
    errno = EIO;
    return -1;
  }
  return static_cast<long>(n);
}

}  // namespace trovanel::sys
