// A JSON-aware scan of a line's beginning: values are skipped by their
// structure, never searched for text.
#include "bridge_program/leading_id.h"

#include "json/json.h"
#include "text/utf8.h"

namespace trovanel::bridge_program {
namespace {

// A cursor over the prefix; every step fails (false) at its end, where the
// rest of the line would have been needed.
struct Scan {
  std::string_view s;
  size_t at = 0;

  bool more() const { return at < s.size(); }
  void space() {
    while (more() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool take(char c) {
    space();
    if (!more() || s[at] != c) return false;
    ++at;
    return true;
  }
  // A string literal starting at `at`; its bytes, quotes included.
  bool string(std::string_view* token) {
    if (!more() || s[at] != '"') return false;
    size_t begin = at++;
    while (more()) {
      char c = s[at++];
      if (c == '\\') {
        if (!more()) return false;
        ++at;
      } else if (c == '"') {
        *token = s.substr(begin, at - begin);
        return true;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
    return false;
  }
  // Any value, nested ones by their brackets; scalars up to the byte that
  // ends them (their own form is the full parser's business).
  bool skip_value() {
    space();
    if (!more()) return false;
    size_t depth = 0;
    do {
      space();
      if (!more()) return false;
      char c = s[at];
      std::string_view ignored;
      if (c == '"') {
        if (!string(&ignored)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        ++at;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++at;
      } else {
        while (more() && s[at] != ',' && s[at] != '}' && s[at] != ']' && s[at] != ' ' &&
               s[at] != '\t' && s[at] != '\n' && s[at] != '\r' && s[at] != ':') {
          ++at;
        }
        if (!more()) return false;
      }
    } while (depth > 0);
    return true;
  }
};

// The text of a key or value literal, decoded; nullopt when it is not a
// valid JSON string of valid UTF-8.
std::optional<std::string> decoded(std::string_view token) {
  if (!text::is_valid_utf8(token)) return std::nullopt;
  auto v = json::parse(token);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::optional<std::string> leading_id(std::string_view prefix) {
  Scan sc{prefix.substr(0, kLeadingIdScanBytes)};
  if (!sc.take('{')) return std::nullopt;
  for (bool first = true;; first = false) {
    sc.space();
    if (!first && !sc.take(',')) return std::nullopt;
    sc.space();
    std::string_view key;
    if (!sc.string(&key) || !sc.take(':')) return std::nullopt;
    sc.space();
    auto name = decoded(key);
    if (!name) return std::nullopt;
    if (*name == "id") {
      std::string_view value;
      if (!sc.string(&value)) return std::nullopt;
      auto id = decoded(value);
      if (!id) return std::nullopt;
      return json::quote(*id);
    }
    if (!sc.skip_value()) return std::nullopt;
  }
}

}  // namespace trovanel::bridge_program
