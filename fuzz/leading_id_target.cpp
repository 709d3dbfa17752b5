// The bridge's scan for the id of a request line too long to read whole.
// It meets lines from the host, so any bytes: it never fails on them, and
// it takes an id only where a JSON reader finds one. Built from the input:
// an object written without a top-level "id" (ids nested in its members,
// or written inside its strings, must not be taken) and the same with one,
// which must be found, in the whole line and in every prefix that holds
// the id member whole, and never in a prefix that cuts it.
#include <optional>
#include <string>

#include "bridge_program/leading_id.h"
#include "json/json.h"
#include "support.h"
#include "text/utf8.h"

namespace trovanel::fuzz {
namespace {

void scan_any(std::string_view line) {
  std::optional<std::string> id = bridge_program::leading_id(line);
  if (!id) return;
  auto v = json::parse(*id);
  expect(v && v->is_string(), "leading_id: what it found is not a JSON string", *id);
}

}  // namespace

void leading_id_one(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  scan_any(raw);
  if (!text::is_valid_utf8(raw)) return;
  json::Document doc = json::parse(raw);
  if (!doc || !doc->is_object()) return;

  json::Object without;
  for (const auto& m : doc->as_object().members()) {
    if (m.key != "id") without.set(m.key, m.value);
  }
  const std::string plain = json::write(json::Value(without));
  expect(!bridge_program::leading_id(plain), "leading_id: took an id from an object without a top-level one", plain);

  // The id: the first string member's text, else a fixed one.
  std::string id_text = "r1";
  for (const auto& m : without.members()) {
    if (m.value.is_string()) {
      id_text = std::string(m.value.as_string());
      break;
    }
  }
  json::Object with = without;
  with.set("id", json::Value(id_text));
  const std::string line = json::write(json::Value(with));
  const std::string want = json::quote(id_text);
  expect(bridge_program::leading_id(line) == want, "leading_id: missed the top-level id", line);

  // Where the id member ends in the written line: the members are in key
  // order, so it follows those whose keys sort before "id".
  std::string head = "{";
  for (const auto& m : with.members()) {
    if (head.size() > 1) head += ',';
    head += json::quote(m.key);
    head += ':';
    head += json::write(m.value);
    if (m.key == "id") break;
  }
  expect(line.compare(0, head.size(), head) == 0, "leading_id: the written line is not as expected", line);
  expect(bridge_program::leading_id(std::string_view(line).substr(0, head.size())) == want,
         "leading_id: missed an id whole in the prefix", head);
  expect(!bridge_program::leading_id(std::string_view(line).substr(0, head.size() - 1)),
         "leading_id: took an id cut short", head);
}

}  // namespace trovanel::fuzz
