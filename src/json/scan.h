// The byte scan shared by the reader and the writer: strings are copied in
// runs between the bytes that need attention.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trovanel::json::detail {

// Offset of the first '"', '\\' or control byte (below 0x20) in p[from, n),
// or n. Sixteen bytes at a time.
inline size_t scan_plain(const char* p, size_t n, size_t from) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  size_t k = from;
  for (; k + 16 <= n; k += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (m != 0) return k + static_cast<size_t>(__builtin_ctz(m));
  }
  for (; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(p[k]);
    if (c == '"' || c == '\\' || c < 0x20) return k;
  }
  return n;
}

// For a text of fewer than 16 bytes: whether any byte is '"', '\\' or a
// control byte, and a copy of it to `dst`, both with a few word-sized
// loads and stores that may overlap instead of a loop over the bytes.
inline uint64_t load_word(const char* p, size_t k) {
  uint64_t w = 0;
  std::memcpy(&w, p, k);
  return w;
}

// Whether some byte of the word is '"', '\\' or below 0x20. Exact as a yes
// or no (the carries that make these tests inexact only run above a byte
// that really matches).
inline bool word_has_special(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t q = x ^ (kOnes * '"'), bs = x ^ (kOnes * '\\');
  uint64_t hit = ((q - kOnes) & ~q) | ((bs - kOnes) & ~bs) | ((x - kOnes * 0x20) & ~x);
  return (hit & kHigh) != 0;
}

inline bool short_has_special(const char* p, size_t n) {
  if (n >= 8) return word_has_special(load_word(p, 8)) || word_has_special(load_word(p + n - 8, 8));
  if (n >= 4) return word_has_special(load_word(p, 4) | (load_word(p + n - 4, 4) << 32));
  if (n == 0) return false;
  // Bytes 0, n/2 and n-1 cover every byte of 1 to 3; the rest is spaces.
  uint64_t w = 0x2020202020000000ull | static_cast<unsigned char>(p[0]) |
               (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
               (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  return word_has_special(w);
}

// Copies n < 16 bytes.
inline void copy_short(char* dst, const char* p, size_t n) {
  if (n >= 8) {
    uint64_t a = load_word(p, 8), b = load_word(p + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    char x = p[0], y = p[n / 2], z = p[n - 1];
    dst[0] = x;
    dst[n / 2] = y;
    dst[n - 1] = z;
  }
}

}  // namespace trovanel::json::detail
