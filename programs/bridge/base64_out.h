// Standard base64 (RFC 4648, with padding) made while a body arrives in
// chunks of any size: the bytes that do not fill a group of three wait for
// the next chunk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trovanel::bridge {

class Base64Appender {
 public:
  void append(std::string& out, std::string_view bytes);
  // Encodes what waits, with padding. The appender is empty afterwards.
  void finish(std::string& out);

 private:
  unsigned char carry_[2] = {0, 0};
  size_t carried_ = 0;
};

// The whole of bytes, in one go.
std::string base64_encode(std::string_view bytes);

}  // namespace trovanel::bridge
