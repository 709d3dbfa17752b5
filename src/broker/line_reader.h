// Buffered line reading from a pipe, with no limit on a line's length.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sys/fd.h"
#include "sys/read_buffer.h"

namespace trovanel::broker {

enum class ReadStatus { kLine, kEnd, kError, kNotUtf8, kAgain };

class LineReader {
 public:
  LineReader(sys::Fd fd, size_t block);

  // Reads up to and including the next LF (or up to the end of the stream
  // for a last line without one) into `line`, waiting for it. kEnd only
  // when no byte was left; kNotUtf8 when the line read is not valid UTF-8.
  ReadStatus read_line(std::string& line);

  // As read_line, but makes at most one read(2): kAgain when no line is
  // whole after it (on a non-blocking descriptor, also when the read would
  // block), so a caller with a deadline is never held by a bridge that
  // writes without end. The bytes of a line begun stay here, and whoever
  // calls next goes on where this call stopped.
  ReadStatus next_line(std::string& line);

  // Later reads take blocks of this size (the buffered bytes are kept).
  void grow(size_t block);

  // A whole line is already buffered: the next call will not read.
  bool has_buffered_line() const;

  // Called after each read into a long line that did not end it, with the
  // line so far; `fresh` on the first call for a line.
  using LongLineWatch = std::function<void(std::string_view line, bool fresh)>;
  void watch_long_lines(LongLineWatch watch) { watch_ = std::move(watch); }

  int fd() const { return fd_.get(); }
  // Gives back the memory of a reader that will not read again; the
  // descriptor stays open.
  void drop_buffers();
  // The last next_line found the pipe empty (rather than stopping after its
  // one read).
  bool would_block() const { return would_block_; }

 private:
  // Appends n bytes to the line begun.
  void append_partial(const char* data, size_t n);
  // Hands the line begun to `line`, through its first `n` bytes.
  void take_partial(std::string& line, size_t n);

  sys::Fd fd_;
  // The bytes read past the last line taken.
  sys::ReadBuffer buf_;
  size_t block_ = 0;
  // The line begun and not yet ended, its first partial_len_ bytes; read
  // straight into once it is longer than a block. Its size beyond is room
  // made for the next read and kept for the one after, so each byte of a
  // long line is zeroed once, not a whole block per read.
  std::string partial_;
  size_t partial_len_ = 0;
  LongLineWatch watch_;
  size_t checked_ = 0;  // the line begun's first bytes found valid UTF-8
  bool watched_ = false;  // the line begun was shown to watch_
  bool at_end_ = false;
  bool would_block_ = false;  // the last read found the pipe empty
};

}  // namespace trovanel::broker
