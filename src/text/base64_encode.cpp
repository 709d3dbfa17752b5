// Base64 encoding, apart from the decoder: the library itself only ever
// decodes, and linking this file in costs it nothing.
#include <cstdint>
#include <cstring>

#include "text/base64.h"

namespace trovanel::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output symbols per lookup: 12 bits at a time.
struct SymbolPairs {
  char pair[4096][2];
  constexpr SymbolPairs() : pair{} {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kAlphabet[v >> 6];
      pair[v][1] = kAlphabet[v & 63];
    }
  }
};
constexpr SymbolPairs kPairs;

// Whole groups of three, written in place; returns the bytes consumed.
size_t encode_groups(std::string& out, const unsigned char* p, size_t n) {
  const size_t groups = n / 3;
  const size_t start = out.size();
  out.resize(start + groups * 4);
  char* o = out.data() + start;
  for (size_t g = 0; g < groups; ++g, p += 3, o += 4) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, kPairs.pair[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pair[v & 0xFFF], 2);
  }
  return groups * 3;
}

// One or two bytes left over, with their padding.
void encode_tail(std::string& out, const unsigned char* p, size_t n) {
  if (n == 0) return;
  uint32_t v = uint32_t{p[0]} << 16;
  if (n == 2) v |= uint32_t{p[1]} << 8;
  const char tail[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                        n == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  out.append(tail, 4);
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
    if (k < 3) {
      carry_[0] = g[0];
      carry_[1] = g[1];
      carried_ = k;
      return;
    }
    encode_groups(out, g, 3);
    carried_ = 0;
  }
  const size_t used = encode_groups(out, p, n);
  for (size_t i = used; i < n; ++i) carry_[carried_++] = p[i];
}

void Base64Appender::finish(std::string& out) {
  encode_tail(out, carry_, carried_);
  carried_ = 0;
}

void append_base64(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t used = encode_groups(out, p, bytes.size());
  encode_tail(out, p + used, bytes.size() - used);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(bytes, out);
  return out;
}

}  // namespace trovanel::text
