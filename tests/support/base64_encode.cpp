/*
 * Encodes bytes as padded base64 straight into the tail of the caller's string, which is resized
 * once before the loop; whole three-byte groups go through a pair table built at compile time, and
 * the one or two bytes left over are encoded symbol by symbol.
 */
#include "support/base64_encode.h"

#include <cstdint>
#include <cstring>

namespace trovanel::testing_support {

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

}  // namespace

void append_base64(std::string_view in, std::string& out) {
  size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // "Man" gives v = 0x4D616E; its halves 0x4D6 and 0x16E look up "TW" and "Fu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kPairs.pair[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pair[v & 0xFFF], 2);
    o += 4;
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    // A single byte left over, "M", gives "TQ==".
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace trovanel::testing_support
