// What the four settings exports share: how a setting value becomes text,
// how a settings document is read, and the call pattern from the C arguments
// to the output buffer. Unusable documents are data here, never an error:
// they count as null and the normalisers give their defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "boundary/boundary.h"
#include "json/json.h"
#include "text/hash.h"

namespace trovanel::settings {

// Ids already accepted: a hash set keeps duplicate detection linear however
// long the list is. The ids are copies, since a long list is read one
// element at a time; lookups take views.
using text::TextSet;

// Adds the id unless it is there already; true when it was added.
inline bool accept_once(TextSet& accepted, std::string_view id) {
  if (accepted.find(id) != accepted.end()) return false;
  accepted.emplace(id);
  return true;
}

// The text a setting value stands for: null "None", true "True", false
// "False", a string itself (untrimmed), anything else its compact JSON text.
std::string setting_text(const json::Value& v);

// Appends the JSON string literal of setting_text(v), without copying a
// string value first.
void write_setting_text(const json::Value& v, std::string& out);

// A settings document: the JSON value of the text, or null when the text is
// not exactly one JSON value.
json::Value read_document(std::string_view text);

// A document as the normalisers get it: its text, read by the normaliser
// either whole (read) or, for long lists, one element at a time
// (each_element). The text's length is also a hint for reserving the output
// at once: long outputs that grow by doubling cost page faults and copies on
// every call.
struct Document {
  std::string_view text;

  json::Value read() const { return read_document(text); }

  // Calls f(element) for each element when the document is an array, while
  // only that element is in memory. False when the document is not an
  // array; elements handed over before an error then count for nothing.
  template <class F>
  bool each_element(F&& f) const {
    std::optional<json::Value> v = json::parse_each(text, f);
    return v && v->is_array();
  }
};

// The call pattern: argument checks (-1 before -2, in parameter order), the
// normaliser reading each document on its own (documents in, JSON text out; it
// cannot fail), then the output buffer convention. The writer cannot fail on
// values the reader produced or the normalisers built, so the result code
// for an unwritable result never arises here.
template <class Normalise, class... Docs>
int32_t settings_call(char* out, size_t out_cap, Normalise&& normalise, Docs... docs) {
  auto args = boundary::texts(docs...);
  if (!args.ok()) return args.code;
  std::array<Document, sizeof...(Docs)> docs_read;
  for (size_t i = 0; i < docs_read.size(); ++i) docs_read[i] = Document{args[i]};
  std::string text = std::apply(
      [&](const auto&... d) -> std::string { return normalise(d...); }, docs_read);
  return boundary::write_text(text, out, out_cap);
}

}  // namespace trovanel::settings
