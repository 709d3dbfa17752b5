// What the four settings exports share: how a setting value becomes text,
// how a settings document is read, and the call pattern from the C arguments
// to the output buffer. Unusable documents are data here, never an error:
// they count as null and the normalisers give their defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "json/json.h"

namespace trovanel::settings {

// The text a setting value stands for: null "None", true "True", false
// "False", a string itself (untrimmed), anything else its compact JSON text.
std::string setting_text(const json::Value& v);

// A settings document: the JSON value of the text, or null when the text is
// not exactly one JSON value.
json::Value read_document(std::string_view text);

// Appends a JSON array of strings.
void write_string_array(const std::vector<std::string>& items, std::string& out);

// The call pattern: argument checks (-1 before -2, in parameter order), each
// document read on its own, the normaliser (values in, JSON text out; it
// cannot fail), then the output buffer convention. The writer cannot fail on
// values the reader produced or the normalisers built, so the result code
// for an unwritable result never arises here.
template <class Normalise, class... Docs>
int32_t settings_call(char* out, size_t out_cap, Normalise&& normalise, Docs... docs) {
  auto args = boundary::texts(docs...);
  if (!args.ok()) return args.code;
  std::array<json::Value, sizeof...(Docs)> values;
  for (size_t i = 0; i < values.size(); ++i) values[i] = read_document(args[i]);
  std::string text = std::apply(
      [&](const auto&... v) -> std::string { return normalise(v...); }, values);
  return boundary::write_text(text, out, out_cap);
}

}  // namespace trovanel::settings
