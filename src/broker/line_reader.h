// Buffered line reading from a pipe, with no limit on a line's length.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sys/fd.h"

namespace trovanel::broker {

enum class ReadStatus { kLine, kEnd, kError, kNotUtf8, kAgain };

class LineReader {
 public:
  LineReader(sys::Fd fd, size_t block) : fd_(std::move(fd)), buf_(block) {}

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

  int fd() const { return fd_.get(); }
  // Gives back the memory of a reader that will not read again; the
  // descriptor stays open.
  void drop_buffers();
  // The last next_line found the pipe empty (rather than stopping after its
  // one read).
  bool would_block() const { return would_block_; }

 private:
  sys::Fd fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  // The line begun and not yet ended; read straight into once it is longer
  // than a block.
  std::string partial_;
  bool at_end_ = false;
  bool would_block_ = false;  // the last read found the pipe empty
};

}  // namespace trovanel::broker
