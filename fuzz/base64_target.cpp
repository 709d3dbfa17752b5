// The base64 decoder against a plain one that takes one symbol at a time
// into a bit accumulator: the same verdict, the same error text, the same
// bytes; decoding in place and into a buffer of exactly the promised
// capacity changes nothing; whatever decodes encodes back to itself.
#include <memory>
#include <optional>
#include <string>

#include "support.h"
#include "text/base64.h"

namespace trovanel::fuzz {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  size_t at = kAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos || c == '\0' ? -1 : static_cast<int>(at);
}

std::string symbol_error(unsigned char b, size_t offset) {
  return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

struct Decoded {
  std::optional<std::string> bytes;
  std::string error;
};

// The rules, in the order they are judged: a stray last byte of a 4k+1
// input; every group but the final one made of symbols only; in the final
// group "=" only in places 3 and 4 and nothing but "=" after one; at least
// two symbols; full padding; no bits set past the data.
Decoded reference_decode(std::string_view in) {
  const size_t n = in.size();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  if (n == 0) return {std::string(), {}};
  if (n % 4 == 1 && byte(n - 1) != '=' && symbol_value(byte(n - 1)) < 0) {
    return {std::nullopt, symbol_error(byte(n - 1), n - 1)};
  }
  const size_t final_start = n % 4 == 0 ? n - 4 : n - n % 4;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0, pads = 0, first_pad = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = byte(i);
    if (i < final_start) {
      if (symbol_value(c) < 0) return {std::nullopt, symbol_error(c, i)};
    } else if (c == '=') {
      if (i - final_start < 2) return {std::nullopt, symbol_error(c, i)};
      if (pads++ == 0) first_pad = i;
      continue;
    } else if (pads > 0) {
      return {std::nullopt, symbol_error('=', first_pad)};
    } else if (symbol_value(c) < 0) {
      return {std::nullopt, symbol_error(c, i)};
    }
    if (i >= final_start) ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (symbols < 2) return {std::nullopt, "Invalid input length: " + std::to_string(final_start + symbols)};
  if ((symbols + pads) % 4 != 0) return {std::nullopt, "Invalid padding"};
  if ((acc & ((1u << bits) - 1)) != 0) {
    return {std::nullopt, "Invalid last symbol " + std::to_string(byte(final_start + symbols - 1)) +
                              ", offset " + std::to_string(final_start + symbols - 1) + "."};
  }
  return {std::move(out), {}};
}

std::string encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t w = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(w >> k) & 63]);
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t w = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) w |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(w >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void decode_and_compare(std::string_view in) {
  const Decoded want = reference_decode(in);
  std::string error;
  auto got = text::base64_decode(in, &error);
  expect(got.has_value() == want.bytes.has_value(), "base64: another verdict",
         got ? "accepted, reference: " + want.error : error);
  if (!got || !want.bytes) {
    if (!got && !want.bytes) expect(error == want.error, "base64: another error", error + " / " + want.error);
    return;
  }
  expect(*got == *want.bytes, "base64: other bytes");

  // Exactly the promised capacity, in an allocation of its own so that a
  // byte past it is an overflow the sanitizer sees.
  const size_t cap = text::base64_decoded_capacity(in.size());
  std::unique_ptr<char[]> exact(new char[cap == 0 ? 1 : cap]);
  auto n = text::base64_decode_into(in, exact.get());
  expect(n.has_value() && *n == got->size() && std::string_view(exact.get(), *n) == *got,
         "base64: decoding into the exact capacity");

  // In place, in a buffer as large as the input or the capacity.
  std::string place(in);
  place.resize(std::max(in.size(), cap));
  auto m = text::base64_decode_into(std::string_view(place.data(), in.size()), place.data());
  expect(m.has_value() && std::string_view(place.data(), *m) == *got, "base64: decoding in place");

  expect(encode(*got) == in, "base64: accepted text is not the one encoding of its bytes");
}

// The processor's wide path against the portable one: the same verdict,
// error text and bytes.
void wide_against_portable(std::string_view in) {
  std::string wide_error, portable_error;
  auto wide = text::base64_decode(in, &wide_error);
  text::base64_use_wide(false);
  auto portable = text::base64_decode(in, &portable_error);
  text::base64_use_wide(true);
  expect(wide == portable && wide_error == portable_error, "base64: the wide path differs from the portable one",
         wide_error + " / " + portable_error);
}

}  // namespace

void base64_one(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  decode_and_compare(raw);
  wide_against_portable(raw);
  // The encoding of any bytes decodes back to them, also with a stray byte
  // appended or the padding cut.
  const std::string e = encode(raw);
  decode_and_compare(e);
  wide_against_portable(e);
  auto back = text::base64_decode(e);
  expect(back && *back == raw, "base64: the encoding of bytes does not decode back to them");
  if (!e.empty()) {
    decode_and_compare(e + std::string(raw.substr(0, 1)));
    decode_and_compare(e.substr(0, e.find('=')));
  }
}

}  // namespace trovanel::fuzz
