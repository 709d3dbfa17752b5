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
#include <unordered_set>
#include <utility>

#include "boundary/boundary.h"
#include "json/json.h"
#include "text/hash.h"

namespace trovanel::settings {

// Ids already accepted, as views into the document being normalised: a hash
// set keeps duplicate detection linear however long the list is.
using TextViewSet = std::unordered_set<std::string_view, text::SeededHash, text::TextEqual>;

// The text a setting value stands for: null "None", true "True", false
// "False", a string itself (untrimmed), anything else its compact JSON text.
std::string setting_text(const json::Value& v);

// Appends the JSON string literal of setting_text(v), without copying a
// string value first.
void write_setting_text(const json::Value& v, std::string& out);

// A settings document: the JSON value of the text, or null when the text is
// not exactly one JSON value.
json::Value read_document(std::string_view text);

// A document as the normalisers get it. The text's length is a hint for
// reserving the output at once: long outputs that grow by doubling cost
// page faults and copies on every call.
struct Document {
  json::Value value;
  size_t text_size = 0;
};

// The call pattern: argument checks (-1 before -2, in parameter order), each
// document read on its own, the normaliser (documents in, JSON text out; it
// cannot fail), then the output buffer convention. The writer cannot fail on
// values the reader produced or the normalisers built, so the result code
// for an unwritable result never arises here.
template <class Normalise, class... Docs>
int32_t settings_call(char* out, size_t out_cap, Normalise&& normalise, Docs... docs) {
  auto args = boundary::texts(docs...);
  if (!args.ok()) return args.code;
  std::array<Document, sizeof...(Docs)> docs_read;
  for (size_t i = 0; i < docs_read.size(); ++i) {
    docs_read[i] = Document{read_document(args[i]), args[i].size()};
  }
  std::string text = std::apply(
      [&](const auto&... d) -> std::string { return normalise(d...); }, docs_read);
  return boundary::write_text(text, out, out_cap);
}

}  // namespace trovanel::settings
