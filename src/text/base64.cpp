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
#include "text/base64.h"

#include <array>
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

}  // namespace

Base64Decoder::Base64Decoder(std::string_view text, char* out)
    : in_(text), out_(out), body_(text.size() % 4 == 0 ? (text.empty() ? 0 : text.size() - 4)
                                                         : text.size() - text.size() % 4) {}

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
  if (at_ == 0 && n % 4 == 1 && in[n - 1] != kPad && kValue[in[n - 1]] == kInvalid) {
    return failed(bad_symbol(error, in[n - 1], n - 1));
  }
  // Whole groups only, so the next step starts on a group.
  const size_t left = body_ - at_;
  const size_t stop = at_ + (input_bytes >= left ? left : (input_bytes + 3) / 4 * 4);

  char* o = out_ + decoded_;
  size_t i = at_;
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
  decoded_ = static_cast<size_t>(o - out_);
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
