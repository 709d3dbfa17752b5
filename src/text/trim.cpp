/*
 * Narrows a view from both ends, one whole UTF-8 character at a time, copying nothing: the result
 * points into the caller's bytes.
 */
#include "text/trim.h"

namespace trovanel::text {

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character starting at s[i]; sets len. Input is valid UTF-8.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // Unchecked: the lead byte alone decides how many bytes are read, hence the need for valid
  // input.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (b0 < 0xF0) {
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
         (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 1;
    if (!is_white(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Backs up over continuation bytes to the lead byte: for U+3000 (E3 80 80) start moves back
    // two more. If all was white space, begin is already at the end and this loop never runs.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    if (!is_white(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace trovanel::text
