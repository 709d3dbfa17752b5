// Buffered line reading from a pipe, with no limit on a line's length.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sys/fd.h"

namespace trovanel::broker {

enum class ReadStatus { kLine, kEnd, kError, kNotUtf8 };

class LineReader {
 public:
  LineReader(sys::Fd fd, size_t block) : fd_(std::move(fd)), buf_(block) {}

  // Reads up to and including the next LF (or up to the end of the stream
  // for a last line without one) into `line`. kEnd only when no byte was
  // left; kNotUtf8 when the line read is not valid UTF-8.
  ReadStatus read_line(std::string& line);

  // Later reads take blocks of this size (the buffered bytes are kept).
  void grow(size_t block);

  // A whole line is already buffered: the next read_line will not block.
  bool has_buffered_line() const;

 private:
  sys::Fd fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace trovanel::broker
