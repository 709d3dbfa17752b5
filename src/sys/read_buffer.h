// The buffer every reader of a byte stream reads into: frames, lines, the
// bridge's requests, a banner.
//
// Reads go into room made past the bytes held, never zeroed first: zeroing
// a block for each read costs about what the read does. Every take and
// every commit is checked against what is there, so a count that a read
// (or a bug) got wrong cannot walk past the storage.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace trovanel::sys {

class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(std::string_view held) { append(held); }
  ReadBuffer(ReadBuffer&&) noexcept = default;
  ReadBuffer& operator=(ReadBuffer&&) noexcept = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The bytes read and not yet taken.
  std::string_view view() const noexcept { return {data_.get() + pos_, end_ - pos_}; }
  const char* data() const noexcept { return data_.get() + pos_; }
  size_t size() const noexcept { return end_ - pos_; }
  bool empty() const noexcept { return pos_ == end_; }
  size_t capacity() const noexcept { return cap_; }

  // Writable room of at least n bytes right past the bytes held (all the
  // room there is, which may be more). Moves the held bytes to the front or
  // into larger storage when it must; the content of the room is whatever
  // was there.
  std::span<char> room(size_t n);

  // The first n bytes of the room are now held; false (and nothing
  // changes) when n is more than the room.
  bool commit(size_t n) noexcept;

  // Takes the first n bytes held; false (and nothing changes) when fewer
  // are held.
  bool consume(size_t n) noexcept;

  void append(std::string_view bytes);
  void clear() noexcept { pos_ = end_ = 0; }

  // Gives back storage larger than `keep` bytes once nothing is held, so a
  // buffer that grew for one large message is not kept for small ones.
  void release_if_over(size_t keep) noexcept;

  // One read(2) of at most `max` bytes (EINTR retried) into the room:
  // the count read, 0 at the end of the stream, -1 with errno on failure.
  // A count past the room asked for is reported as EIO, never committed.
  long read_from(int fd, size_t max);

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // bytes [pos_, end_) are held
  size_t end_ = 0;
};

}  // namespace trovanel::sys
