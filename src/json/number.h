// Reading one JSON number: its grammar, its kind (unsigned, signed or
// double) and its range. The reader hands over the text at the number's
// first byte and places any error from what comes back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovanel::json::detail {

struct NumberRead {
  enum class Kind : uint8_t { kUint, kInt, kDouble };
  // One of the reader's messages, or nullptr when the number is good.
  const char* error = nullptr;
  // Past the number's last byte; on an error, the error's place.
  size_t end = 0;
  Kind kind = Kind::kUint;
  union {
    uint64_t u = 0;
    int64_t i;
    double d;
  };
};

// Reads the number starting at d[start] (a '-' or a digit) in d[0, n).
// With convert false only the verdict is wanted: a double is converted only
// to learn whether it is out of range.
NumberRead read_number(const char* d, size_t n, size_t start, bool convert);

}  // namespace trovanel::json::detail
