// A large answer's body handed on while its line is still arriving.
#pragma once

#include <cstddef>
#include <string_view>

namespace trovanel::broker {

// Registered with a request (send_request). When its answer comes as a
// long line that opens with the id and then the result's body_b64 string,
// the reading thread calls arrived() after each read of it, so work on the
// body can go on during the transfer instead of after it. The whole line is
// still delivered as the answer, unchanged: what a sink does is a head
// start, never the judgement.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // `body`: the line's bytes from `offset` (just past the string's opening
  // quote) to what has arrived so far. It only grows between calls of one
  // line, and the bytes given stay as they are in the line delivered. Called
  // by one reading thread at a time, never after the answer was settled.
  virtual void arrived(size_t offset, std::string_view body) = 0;
  // How many of the body's first bytes the sink found to be base64
  // symbols: the line's check need not read them again.
  virtual size_t plain_bytes() const = 0;
};

}  // namespace trovanel::broker
