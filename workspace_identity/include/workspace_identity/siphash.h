// SipHash (Aumasson and Bernstein), the one implementation in the project:
// the workspace cache key uses SipHash-1-3 with a zero key, and the seeded
// hash maps of the library use it with a per-process random key.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace workspace_identity {

// SipHash-c-d of msg under the 128-bit key (k0, k1), as published: 8-byte
// little-endian words, the last carrying the length modulo 256 in its top
// byte.
template <int C, int D>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view msg) noexcept;

inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view msg) noexcept {
  return siphash<1, 3>(k0, k1, msg);
}
inline uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view msg) noexcept {
  return siphash<2, 4>(k0, k1, msg);
}

namespace detail {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};
inline uint64_t load_le64(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  } else {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
  }
}
}  // namespace detail

template <int C, int D>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view msg) noexcept {
  detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                     k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  size_t n = msg.size();
  size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = detail::load_le64(p + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t i = whole; i < n; ++i) b |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= b;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace workspace_identity
