// Base64 encoding; two output symbols per table lookup.
#include "bridge/base64_out.h"

#include <cstdint>
#include <cstring>

namespace trovanel::bridge {
namespace {

// Turns bytes that arrive in pieces into base64 text added to the end of a string. append first
// completes a group left over from the last call, then encodes the whole groups through the pair
// table and keeps the zero to two bytes that remain. finish encodes those with padding, so it must
// come after the last append. base64_encode runs both on one input.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Pairs {
  char p[4096][2];
  constexpr Pairs() : p() {
    // The index is 12 bits, two symbols at once: 65 gives 65 >> 6 = 1 and 65 & 63 = 1, so "BB".
    for (int v = 0; v < 4096; ++v) {
      p[v][0] = kAlphabet[v >> 6];
      p[v][1] = kAlphabet[v & 63];
    }
  }
};
constexpr Pairs kPairs;

// Whole groups of three; returns the bytes consumed.
size_t encode_groups(std::string& out, const unsigned char* p, size_t n) {
  size_t groups = n / 3;
  size_t start = out.size();
  out.resize(start + groups * 4);
  char* o = out.data() + start;
  for (size_t g = 0; g < groups; ++g, p += 3, o += 4) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, kPairs.p[v >> 12], 2);
    std::memcpy(o + 2, kPairs.p[v & 0xFFF], 2);
  }
  return groups * 3;
}

void encode_tail(std::string& out, const unsigned char* p, size_t n) {
  if (n == 0) return;
  uint32_t v = uint32_t{p[0]} << 16;
  if (n == 2) v |= uint32_t{p[1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  // One byte left gives two symbols and "==", two bytes give three and "=": "M" (77) becomes
  // "TQ==".
  out += n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

void Base64Appender::append(std::string& out, std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (carried_ > 0) {
    unsigned char g[3] = {carry_[0], carry_[1], 0};
    size_t k = carried_;
    while (k < 3 && n > 0) {
      g[k++] = *p++;
      --n;
    }
    // Still short of three, so the bytes go back to carry_ and nothing is written.
    if (k < 3) {
      carry_[0] = g[0];
      carry_[1] = g[1];
      carried_ = k;
      return;
    }
    encode_groups(out, g, 3);
    carried_ = 0;
  }
  size_t used = encode_groups(out, p, n);
  for (size_t i = used; i < n; ++i) carry_[carried_++] = p[i];
}

void Base64Appender::finish(std::string& out) {
  encode_tail(out, carry_, carried_);
  carried_ = 0;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  Base64Appender a;
  a.append(out, bytes);
  a.finish(out);
  return out;
}

}  // namespace trovanel::bridge
