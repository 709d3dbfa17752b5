// Validation is on the path of every text argument, so the ASCII case is a
// 16-byte SSE2 scan and only non-ASCII bytes take the decoding loop.
#include "text/utf8.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace trovanel::text {

namespace {

// Length of the well-formed sequence starting at p (0 when ill-formed),
// reading no further than `avail` bytes. p[0] is >= 0x80.
inline size_t sequence_length(const unsigned char* p, size_t avail) noexcept {
  unsigned char b0 = p[0];
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    return 2;
  }
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    if ((b1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    if ((b1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Offset from s of the first byte that is NUL or >= 0x80. Loads are aligned
// 16-byte blocks, which never cross a page, so reading past the NUL is safe;
// the sanitizers cannot know that, hence the attribute.
__attribute__((no_sanitize("address", "thread"))) size_t scan_ascii_cstr(const char* s) noexcept {
  uintptr_t addr = reinterpret_cast<uintptr_t>(s);
  const char* block = reinterpret_cast<const char*>(addr & ~uintptr_t{15});
  unsigned skip = static_cast<unsigned>(addr & 15);
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) |
                                        _mm_movemask_epi8(v));
  mask &= ~0u << skip;
  while (mask == 0) {
    block += 16;
    v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) |
                                 _mm_movemask_epi8(v));
  }
  return static_cast<size_t>(block - s) + static_cast<size_t>(__builtin_ctz(mask));
}

// Offset of the first byte >= 0x80 in [p, p + n), or n.
inline size_t scan_ascii(const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return i;
  }
  return n;
}

}  // namespace

std::optional<std::string_view> measure_utf8(const char* s) noexcept {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  for (;;) {
    i += scan_ascii_cstr(s + i);
    if (p[i] == 0) return std::string_view(s, i);
    // A NUL inside a sequence fails the continuation test, so at most the
    // bytes up to the terminator are read.
    size_t avail = p[i + 1] == 0 ? 1 : p[i + 2] == 0 ? 2 : p[i + 3] == 0 ? 3 : 4;
    size_t len = sequence_length(p + i, avail);
    if (len == 0) return std::nullopt;
    i += len;
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (;;) {
    i += scan_ascii(p + i, n - i);
    if (i == n) return true;
    size_t len = sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
}

size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (;;) {
    i += scan_ascii(p + i, n - i);
    if (i == n) return n;
    size_t len = sequence_length(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
}

std::string to_text_lossy(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t a = scan_ascii(p + i, n - i);
    out.append(bytes.data() + i, a);
    i += a;
    if (i == n) break;
    size_t len = sequence_length(p + i, n - i);
    if (len != 0) {
      out.append(bytes.data() + i, len);
      i += len;
      continue;
    }
    // Maximal subpart: the lead byte plus every continuation byte that could
    // still have been part of a well-formed sequence.
    unsigned char b0 = p[i];
    size_t want = b0 >= 0xC2 && b0 < 0xE0 ? 2 : b0 >= 0xE0 && b0 < 0xF0 ? 3
                                              : b0 >= 0xF0 && b0 < 0xF5 ? 4 : 1;
    size_t k = 1;
    while (k < want && i + k < n) {
      unsigned char b = p[i + k];
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) break;
      ++k;
    }
    out.append("\xEF\xBF\xBD");
    i += k;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace trovanel::text
