// The byte scan shared by the reader and the writer: strings are copied in
// runs between the bytes that need attention.
#pragma once

#include <emmintrin.h>

#include <cstddef>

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

}  // namespace trovanel::json::detail
