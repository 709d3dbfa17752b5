// Owns the reading of bridge output lines. A long line is read straight
// into its own string in large blocks, so a line of many MiB costs one copy
// of each byte and one read per block.
#include "broker/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/io.h"
#include "text/utf8.h"

namespace trovanel::broker {

void LineReader::grow(size_t block) {
  if (block <= buf_.size()) return;
  std::vector<char> bigger(block);
  std::memcpy(bigger.data(), buf_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  buf_.swap(bigger);
}

bool LineReader::has_buffered_line() const {
  return pos_ < end_ && std::memchr(buf_.data() + pos_, '\n', end_ - pos_) != nullptr;
}

ReadStatus LineReader::read_line(std::string& line) {
  line.clear();
  auto finish = [&]() { return text::is_valid_utf8(line) ? ReadStatus::kLine : ReadStatus::kNotUtf8; };
  for (;;) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl != nullptr) {
        size_t n = static_cast<const char*>(nl) - start + 1;
        line.append(start, n);
        pos_ += n;
        return finish();
      }
      line.append(start, end_ - pos_);
      pos_ = end_ = 0;
    }
    ssize_t r;
    if (line.size() >= buf_.size()) {
      // Already a long line: read into its tail, keep only what follows its
      // LF in the buffer.
      size_t old = line.size();
      line.resize(old + buf_.size());
      r = sys::retry_eintr([&] { return ::read(fd_.get(), line.data() + old, buf_.size()); });
      line.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
      if (r > 0) {
        const void* nl = std::memchr(line.data() + old, '\n', static_cast<size_t>(r));
        if (nl != nullptr) {
          size_t keep = static_cast<const char*>(nl) - line.data() + 1;
          size_t rest = line.size() - keep;
          std::memcpy(buf_.data(), line.data() + keep, rest);
          pos_ = 0;
          end_ = rest;
          line.resize(keep);
          return finish();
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
    if (r < 0) return ReadStatus::kError;
    return line.empty() ? ReadStatus::kEnd : finish();
  }
}

}  // namespace trovanel::broker
