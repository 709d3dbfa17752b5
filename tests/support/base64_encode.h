// The one base64 encoder (RFC 4648 standard alphabet, with padding) of the
// tests, the benchmarks and the test bridge. The library itself only ever
// decodes.
#pragma once

#include <string>
#include <string_view>

namespace trovanel::testing_support {

// Appends the encoding of `in` to out, written in place: the test bridge's
// answers for large files must not be slower to build than to move through
// the pipe.
void append_base64(std::string_view in, std::string& out);

inline std::string base64_encode(std::string_view in) {
  std::string out;
  append_base64(in, out);
  return out;
}

}  // namespace trovanel::testing_support
