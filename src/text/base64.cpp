// Strict base64 decoding.
//
// Which error a malformed input gets follows the widely used strict decoders,
// so hosts see the texts they already know:
//  - a length of 4k+1 whose last byte lies outside the alphabet reports that
//    byte (a stray trailing newline says what it is, not just "length");
//  - every group of four before the final one must be four alphabet symbols:
//    the first byte that is not, "=" included, is an invalid symbol;
//  - in the final group (the last 1 to 4 bytes) "=" may only fill places 3
//    and 4 and be followed by nothing but "="; a "=" earlier in the group, or
//    a symbol after a "=", is reported as an invalid symbol (for the latter,
//    at the first "="). So surplus "=" that spills into a new group of four
//    is an invalid symbol too;
//  - a final group of one symbol cannot be made whole by any padding:
//    invalid length, N being the count of symbols;
//  - a final group of two or three symbols without all its "=": invalid
//    padding;
//  - last, a final symbol whose unused low bits are not zero: invalid last
//    symbol.
//
// Speed: complete groups go through four 256-entry tables whose entries are
// already shifted into place for a little-endian 32-bit store, so a group is
// four loads, three ORs and one store; bad bytes set bit 31, tested once per
// run of groups. The store writes one byte past the group's three, which the
// next group (or the final one) overwrites; the caller's buffer of
// (n + 3) / 4 * 3 bytes always has room for it. Every store lands below the
// input still unread (a run's loads all come before its stores), which is
// what makes decoding in place safe.
//
// Where the processor has AVX2, long runs go 32 symbols at a time: two
// nibble lookups classify each byte (any byte outside the alphabet, "="
// included, stops the run before its block, and the table code above then
// decodes from there and words any error exactly as it would have), a third
// maps symbols to values, two multiply-adds pack them. Each block's store is
// 32 bytes of which 24 count; it too lands below the input still unread, and
// runs stop far enough from the end that it stays inside the caller's
// buffer.
#include "text/base64.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

namespace trovanel::text {
namespace {

constexpr uint32_t kBad = 0x80000000u;
constexpr uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};
  for (auto& x : v) x = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = i;
  return v;
}
constexpr std::array<uint8_t, 256> kValue = make_values();

// Output bytes of a group abcd (6 bits each): [a<<2|b>>4, b<<4|c>>2, c<<6|d].
constexpr std::array<uint32_t, 256> make_table(int place) {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint32_t v = kValue[i];
    if (v == kInvalid) {
      t[i] = kBad;
      continue;
    }
    switch (place) {
      case 0: t[i] = v << 2; break;
      case 1: t[i] = (v >> 4) | ((v & 0x0F) << 12); break;
      case 2: t[i] = ((v >> 2) << 8) | ((v & 0x03) << 22); break;
      default: t[i] = v << 16; break;
    }
  }
  return t;
}
constexpr std::array<uint32_t, 256> kD0 = make_table(0);
constexpr std::array<uint32_t, 256> kD1 = make_table(1);
constexpr std::array<uint32_t, 256> kD2 = make_table(2);
constexpr std::array<uint32_t, 256> kD3 = make_table(3);

inline uint32_t group(const unsigned char* p) {
  return kD0[p[0]] | kD1[p[1]] | kD2[p[2]] | kD3[p[3]];
}

static_assert(std::endian::native == std::endian::little, "tables are laid out for x86-64");
inline void store(char* o, uint32_t w) { std::memcpy(o, &w, 4); }

std::nullopt_t fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return std::nullopt;
}

std::nullopt_t bad_symbol(std::string* error, unsigned char b, size_t offset) {
  return fail(error, "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".");
}

// The first byte outside the alphabet in [from, to), which must exist.
size_t first_bad(const unsigned char* in, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (kValue[in[i]] == kInvalid) return i;
  }
  return to;
}

// Asked of the processor directly, not through the compiler's CPU
// probe, which would add code that runs when the library is loaded: AVX2,
// and the system saving the wide registers.
bool cpu_has_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & (1u << 27)) == 0 || (c & (1u << 28)) == 0) return false;  // OSXSAVE, AVX
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return false;  // XMM and YMM state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 5)) != 0;
}

// The wide path: -1 until first asked, then 0 or 1 (the processor's answer
// cannot change, so a race only asks twice).
std::atomic<int> g_wide{-1};

bool wide() {
  int w = g_wide.load(std::memory_order_relaxed);
  if (w < 0) {
    w = cpu_has_avx2() ? 1 : 0;
    g_wide.store(w, std::memory_order_relaxed);
  }
  return w == 1;
}

// Decodes whole blocks of 32 symbols from in[0, n) while every byte is in
// the alphabet, stopping before the first block that holds another and at
// least 64 bytes before n; returns the symbols consumed (a multiple of 32;
// out gets 3 bytes for each 4).
__attribute__((target("avx2"))) size_t decode_wide(const unsigned char* in, size_t n, char* out) {
  // lo & hi is non-zero exactly for the bytes outside the alphabet.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a symbol, by its high nibble ("/" apart): its value.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  // Within each group of four values: the 24 bits big-endian in 3 bytes,
  // then the lanes' 12 bytes side by side.
  const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                              5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  char* o = out;
  while (i + 96 <= n) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask_2f);
    __m256i lo_nibbles = _mm256_and_si256(s, mask_2f);
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i eq_2f = _mm256_cmpeq_epi8(s, mask_2f);
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    __m256i v = _mm256_add_epi8(s, roll);
    __m256i ab_bc = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    __m256i abcd = _mm256_madd_epi16(ab_bc, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(abcd, pack_bytes), pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    o += 24;
    i += 32;
  }
  return i;
}

}  // namespace

void base64_use_wide(bool on) { g_wide.store(on && cpu_has_avx2() ? 1 : 0); }

Base64Decoder::Base64Decoder(std::string_view text, char* out)
    : in_(text), out_(out), body_(text.size() % 4 == 0 ? (text.empty() ? 0 : text.size() - 4)
                                                         : text.size() - text.size() % 4) {}

Base64Decoder::Base64Decoder(std::string_view text, char* out, size_t done) : Base64Decoder(text, out) {
  // Never past the final group: what lies beyond is judged here.
  done = done / 4 * 4;
  if (done > body_) done = body_ / 4 * 4;
  at_ = done;
  decoded_ = skipped_ = done / 4 * 3;
}

size_t base64_decode_run(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  char* o = out;
  if (n >= 96 && wide()) {
    i = decode_wide(in, n, o);
    o += i / 4 * 3;
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w = group(in + i);
    if ((w & kBad) != 0) break;
    store(o, w);
    o += 3;
  }
  // The last whole group of symbols may yet turn out to be the final one.
  return i >= 4 ? i - 4 : 0;
}

bool Base64Decoder::step(size_t input_bytes, std::string* error) {
  if (done_) return true;
  if (failed_) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t n = in_.size();
  if (n == 0) {
    done_ = true;
    return true;
  }
  auto failed = [&](std::nullopt_t) {
    failed_ = true;
    return false;
  };
  if (!judged_length_) {
    judged_length_ = true;
    if (n % 4 == 1 && in[n - 1] != kPad && kValue[in[n - 1]] == kInvalid) {
      return failed(bad_symbol(error, in[n - 1], n - 1));
    }
  }
  // Whole groups only, so the next step starts on a group.
  const size_t left = body_ - at_;
  const size_t stop = at_ + (input_bytes >= left ? left : (input_bytes + 3) / 4 * 4);

  char* o = out_ + (decoded_ - skipped_);
  size_t i = at_;
  if (stop - i >= 96 && wide()) {
    size_t used = decode_wide(in + i, stop - i, o);
    i += used;
    o += used / 4 * 3;
  }
  while (i + 16 <= stop) {
    uint32_t w0 = group(in + i), w1 = group(in + i + 4), w2 = group(in + i + 8),
             w3 = group(in + i + 12);
    if (((w0 | w1 | w2 | w3) & kBad) != 0) {
      size_t at = first_bad(in, i, i + 16);
      return failed(bad_symbol(error, in[at], at));
    }
    store(o, w0);
    store(o + 3, w1);
    store(o + 6, w2);
    store(o + 9, w3);
    o += 12;
    i += 16;
  }
  for (; i < stop; i += 4) {
    uint32_t w = group(in + i);
    if ((w & kBad) != 0) {
      size_t at = first_bad(in, i, i + 4);
      return failed(bad_symbol(error, in[at], at));
    }
    store(o, w);
    o += 3;
  }
  at_ = stop;
  decoded_ = static_cast<size_t>(o - out_) + skipped_;
  if (at_ < body_) return true;

  // The final group.
  const size_t body = body_;
  uint32_t morsels[4] = {0, 0, 0, 0};
  size_t symbols = 0, pads = 0, first_pad = 0;
  unsigned char last = 0;
  for (size_t k = 0; body + k < n; ++k) {
    unsigned char b = in[body + k];
    if (b == kPad) {
      if (k < 2) return failed(bad_symbol(error, b, body + k));
      if (pads++ == 0) first_pad = body + k;
      continue;
    }
    if (pads > 0) return failed(bad_symbol(error, kPad, first_pad));
    if (kValue[b] == kInvalid) return failed(bad_symbol(error, b, body + k));
    last = b;
    morsels[symbols++] = kValue[b];
  }
  if (symbols < 2) return failed(fail(error, "Invalid input length: " + std::to_string(body + symbols)));
  if ((symbols + pads) % 4 != 0) return failed(fail(error, "Invalid padding"));
  uint32_t bits = morsels[0] << 18 | morsels[1] << 12 | morsels[2] << 6 | morsels[3];
  const size_t bytes = symbols * 6 / 8;
  // Of the 24 bits, the first 8 * bytes are data; the rest must be zero.
  if ((bits & (0xFFFFFFu >> (bytes * 8))) != 0) {
    return failed(fail(error, "Invalid last symbol " + std::to_string(last) + ", offset " +
                                  std::to_string(body + symbols - 1) + "."));
  }
  for (size_t k = 0; k < bytes; ++k) o[k] = static_cast<char>(bits >> (16 - 8 * k));
  decoded_ += bytes;
  at_ = n;
  done_ = true;
  return true;
}

std::optional<size_t> base64_decode_into(std::string_view text, char* out, std::string* error) {
  Base64Decoder d(text, out);
  if (!d.step(text.size(), error)) return std::nullopt;
  return d.decoded();
}

std::optional<std::string> base64_decode(std::string_view in, std::string* error) {
  std::string out(base64_decoded_capacity(in.size()), '\0');
  auto n = base64_decode_into(in, out.data(), error);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace trovanel::text
