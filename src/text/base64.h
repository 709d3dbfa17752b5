// Base64 of the RFC 4648 standard alphabet: strict decoding (padding
// required) for file contents that arrive inside bridge answers, and the one
// encoder of the bridge programs, the test bridge, the tests and benchmarks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovanel::text {

// Bytes a decode of n input bytes may need: (n + 3) / 4 * 3.
constexpr size_t base64_decoded_capacity(size_t n) { return n / 4 * 3 + (n % 4 != 0 ? 3 : 0); }

// Decodes `in` into out, which holds at least base64_decoded_capacity(in.size())
// bytes; returns the decoded length. On failure returns nullopt and, when
// error is given, one of:
//   "Invalid symbol B, offset I."       a byte outside the alphabet, or a "="
//                                       anywhere but the last two places of
//                                       the final group of four
//   "Invalid last symbol B, offset I."  the final symbol has unused bits set
//   "Invalid input length: N"           the final group holds one symbol
//   "Invalid padding"                   the final group lacks its "="
// (B the byte's value, I its offset, N the count of symbols). The empty input
// decodes to nothing. out may be partly written on failure. out may also be
// in.data() itself: the output never overtakes the input still to be read,
// so a large body can be decoded where it lies.
std::optional<size_t> base64_decode_into(std::string_view in, char* out,
                                         std::string* error = nullptr);

// The same in steps, front to back: the bytes a step has decoded are final
// when it returns (a step never writes below decoded() again), so a large
// body can be used, written out say, while the rest is still being decoded.
// Decoding the whole text in any steps gives the bytes and the error text
// base64_decode_into gives; out may be in.data() as there. One step can
// see only what it covers: a fault further on is reported by the step that
// reaches it.
class Base64Decoder {
 public:
  Base64Decoder(std::string_view in, char* out);
  // Goes on after the first `done` bytes of the input (a multiple of 4, all
  // alphabet symbols, none of the final group: what base64_decode_run took)
  // were decoded elsewhere: out receives what follows them, and decoded()
  // counts theirs too. The input is still judged whole: offsets in errors
  // are from its start, and out may be in.data().
  Base64Decoder(std::string_view in, char* out, size_t done);
  // Decodes about `input_bytes` more of the input (whole groups of four;
  // the final group with the step that reaches it). False once the input
  // has proved malformed, with the error as base64_decode_into words it.
  bool step(size_t input_bytes, std::string* error = nullptr);
  // Output bytes final so far: out[0, decoded()).
  size_t decoded() const { return decoded_; }
  // All the input is decoded, without fault.
  bool done() const { return done_; }
  // Input bytes still to decode.
  size_t remaining() const { return in_.size() - at_; }

 private:
  std::string_view in_;
  char* out_;
  size_t body_;  // where the final group begins
  size_t at_ = 0;
  size_t decoded_ = 0;
  size_t skipped_ = 0;  // output bytes decoded elsewhere, not in out_
  bool judged_length_ = false;
  bool done_ = false;
  bool failed_ = false;
};

// Whether long inputs may take the processor's wide instructions where it
// has them (the default). Off, every byte goes through the portable code:
// tests compare the two.
void base64_use_wide(bool on);

// Decodes the leading groups of four of `in` that are alphabet symbols
// only and followed by at least one more such group, into out (room for
// in.size() / 4 * 3 + 4 bytes); returns the input bytes taken, a multiple
// of 4. For a text still arriving: whatever comes later, those groups are
// not the final one and decode exactly so; the rest is left to a
// Base64Decoder that goes on after them.
size_t base64_decode_run(std::string_view in, char* out);

// The same into a fresh string of exactly the decoded length.
std::optional<std::string> base64_decode(std::string_view in, std::string* error = nullptr);

// Encoding while a body arrives in chunks of any size: the bytes that do not
// fill a group of three wait for the next chunk.
class Base64Appender {
 public:
  void append(std::string& out, std::string_view bytes);
  // Encodes what waits, with padding. The appender is empty afterwards.
  void finish(std::string& out);

 private:
  unsigned char carry_[2] = {0, 0};
  size_t carried_ = 0;
};

// Appends the encoding of `bytes`, with padding, written in place.
void append_base64(std::string_view bytes, std::string& out);
std::string base64_encode(std::string_view bytes);

}  // namespace trovanel::text
