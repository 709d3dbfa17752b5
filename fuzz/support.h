// What the fuzz targets share: the failure hook, the output buffer check
// every text export goes through, and checks on the texts they hand back.
//
// The same checks run under libFuzzer (a failure aborts, so the fuzzer
// keeps the input) and in the normal suite, which replays the seed corpora
// and every input that once failed (a failure becomes a test failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace trovanel::fuzz {

// Called on every broken property. The default (also for nullptr) prints
// and aborts.
using FailureHook = void (*)(const std::string& what);
void set_failure_hook(FailureHook hook);
void fail(std::string_view check, std::string_view detail);

// Fails with the check's name unless cond holds.
inline void expect(bool cond, std::string_view check, std::string_view detail = {}) {
  if (!cond) fail(check, detail);
}

// One call of a text export: the result of the call with no buffer, and the
// text when a buffer of exactly that size received one.
struct TextResult {
  int32_t code = 0;   // the code with no buffer: a size, a status or an error
  bool wrote = false;  // the exact buffer received text
  std::string text;
};

// Calls `call(out, cap)` first with no buffer, then (for a positive code N)
// with a buffer one byte short and with one of exactly N bytes, each fenced
// by guard bytes. A short buffer must come back untouched with the same code;
// the exact one must get 0 and N - 1 bytes of UTF-8 without a NUL, then the
// NUL in its last byte, or the same code and no byte written (a status code
// that is no size). Pure exports must give the same code every time.
using TextCall = std::function<int32_t(char* out, size_t cap)>;
TextResult call_text(std::string_view name, const TextCall& call);

// call_text for the common forms: one or two texts in, then out, out_cap.
using OneText = int32_t (*)(const char*, char*, size_t);
using TwoTexts = int32_t (*)(const char*, const char*, char*, size_t);
inline TextResult one(std::string_view name, OneText fn, const std::string& a) {
  return call_text(name, [&](char* out, size_t cap) { return fn(a.c_str(), out, cap); });
}
inline TextResult two(std::string_view name, TwoTexts fn, const std::string& a, const std::string& b) {
  return call_text(name, [&](char* out, size_t cap) { return fn(a.c_str(), b.c_str(), out, cap); });
}

// The export's text is JSON exactly as the writer lays it out: reading it
// and writing it again gives the same bytes.
json::Value expect_canonical_json(std::string_view name, std::string_view text);

// Deep equality: same kinds, same numbers bit for bit, same members.
bool same_value(const json::Value& a, const json::Value& b);

// The input split at NUL bytes (which no C text can hold) into the texts of
// one call; `count` pieces, missing ones empty.
std::vector<std::string> split_args(const uint8_t* data, size_t size, size_t count);

// An unsigned number from the decimal digits a piece starts with, or
// `fallback` when it starts with none.
uint64_t number_from(std::string_view piece, uint64_t fallback);

// One entry per fuzz target.
void json_one(const uint8_t* data, size_t size);
void bridge_one(const uint8_t* data, size_t size);
void settings_one(const uint8_t* data, size_t size);
void paths_one(const uint8_t* data, size_t size);
void lists_one(const uint8_t* data, size_t size);
void base64_one(const uint8_t* data, size_t size);
void leading_id_one(const uint8_t* data, size_t size);

}  // namespace trovanel::fuzz
