// The JSON reader and writer: every way of reading agrees with the others,
// what is read writes back to text that reads as the same value, writing is
// idempotent, and the depth limit holds exactly.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "support.h"
#include "text/utf8.h"

namespace trovanel::fuzz {
namespace {

int depth_of(const json::Value& v) {
  int inner = 0;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) inner = std::max(inner, depth_of(e));
    return inner + 1;
  }
  if (v.is_object()) {
    for (const auto& m : v.as_object().members()) inner = std::max(inner, depth_of(m.value));
    return inner + 1;
  }
  return 0;
}

std::string wrapped(std::string_view text, int levels) {
  std::string s(static_cast<size_t>(levels), '[');
  s += text;
  s.append(static_cast<size_t>(levels), ']');
  return s;
}

// The other readers judge the text as parse does, with the same error text,
// and hand over the same pieces.
void readers_agree(std::string_view text, const json::Document& v,
                   const json::ParseError& err) {
  json::ParseError e2;
  expect(json::check(text, &e2) == v.has_value(), "check and parse disagree");
  if (!v) expect(e2.text == err.text, "check and parse give other errors", e2.text + " / " + err.text);

  json::Array streamed;
  json::ParseError e3;
  auto each = json::parse_each(text, [&](const json::Value& e) { streamed.push_back(e); }, &e3);
  expect(each.has_value() == v.has_value(), "parse_each and parse disagree");
  if (!v) {
    expect(e3.text == err.text, "parse_each and parse give other errors");
  } else if (v->is_array()) {
    expect(each->is_array() && each->as_array().empty(), "parse_each keeps elements");
    expect(same_value(json::Value(std::move(streamed)), *v), "parse_each hands over other elements");
  } else {
    expect(same_value(*each, *v), "parse_each reads another value");
  }

  std::optional<std::string> member;
  json::ParseError e4;
  expect(json::check_with_member(text, "id", &member, &e4) == v.has_value(),
         "check_with_member and parse disagree");
  if (v) {
    const std::string_view* id = v->get_string("id");
    expect(member.has_value() == (id != nullptr), "check_with_member finds another member");
    if (id != nullptr && member) expect(*member == *id, "check_with_member reads another string");
  } else {
    expect(!member.has_value(), "check_with_member keeps a member of a text that is not JSON");
    expect(e4.text == err.text, "check_with_member and parse give other errors");
  }

  // Lifting leaves the member empty and says where its bytes are: put them
  // back and the value must be parse's.
  static constexpr std::string_view kPaths[][2] = {{"result", "body_b64"}, {"id", ""}};
  for (const auto& p : kPaths) {
    std::string_view path[2] = {p[0], p[1]};
    const size_t n = p[1].empty() ? 1 : 2;
    json::Lifted lifted;
    json::ParseError e5;
    auto l = json::parse_lifting(text, std::span(path, n), &lifted, &e5);
    expect(l.has_value() == v.has_value(), "parse_lifting and parse disagree");
    if (!l) {
      expect(!lifted.found, "parse_lifting lifts from a text that is not JSON");
      expect(e5.text == err.text, "parse_lifting and parse give other errors");
      continue;
    }
    // A read document is immutable: the bytes go back into an owned copy.
    json::Value restored = *l;
    if (lifted.found) {
      expect(lifted.begin <= lifted.end && lifted.end < text.size() && lifted.begin > 0 &&
                 text[lifted.begin - 1] == '"' && text[lifted.end] == '"',
             "lifted bytes are not a string's");
      json::Value* slot = &restored;
      for (size_t i = 0; i < n && slot != nullptr; ++i) {
        slot = slot->is_object() ? slot->as_object().find(path[i]) : nullptr;
      }
      expect(slot != nullptr && slot->is_string() && slot->as_string().empty(),
             "the lifted member is not left empty");
      if (slot != nullptr) *slot = json::Value(text.substr(lifted.begin, lifted.end - lifted.begin));
    }
    expect(same_value(restored, *v), "parse_lifting reads another value");
  }
}

void round_trip(const json::Value& v) {
  const std::string w1 = json::write(v);
  json::ParseError err;
  auto v2 = json::parse(w1, &err);
  expect(v2.has_value(), "written text does not read back", w1 + " " + err.text);
  if (!v2) return;
  expect(same_value(v, *v2), "written text reads back as another value", w1);
  expect(json::write(*v2) == w1, "writing is not idempotent", w1);
}

// The deepest nesting in a text that is JSON. It may exceed the value's: a
// repeated key drops the deeper value it had first.
int text_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void depth_limit(std::string_view text, const json::Value& v) {
  const int d = text_depth(text);
  expect(d <= json::kMaxDepth, "a text deeper than the limit was read");
  expect(depth_of(v) <= d, "a value deeper than its text");
  if (text.size() > 4096) return;  // keeps every run short
  expect(json::check(wrapped(text, json::kMaxDepth - d)), "a value at the depth limit is refused");
  json::ParseError err;
  expect(!json::check(wrapped(text, json::kMaxDepth + 1 - d), &err), "a value past the depth limit is read");
  expect(err.text.rfind("recursion limit exceeded at line ", 0) == 0,
         "past the depth limit with another error", err.text);
}

constexpr std::string_view kMessages[] = {
    "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
    "EOF while parsing a value", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
    "expected ident", "expected value", "expected `\"`", "invalid escape", "invalid number",
    "number out of range", "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string", "key must be a string",
    "lone leading surrogate in hex escape", "trailing comma", "trailing characters",
    "unexpected end of hex escape", "recursion limit exceeded"};

// "<message> at line L column C", the message one of the reader's, the
// place within the text: line L exists and C is at most its length.
void error_text_well_formed(std::string_view text, const std::string& error) {
  std::string_view rest;
  for (auto m : kMessages) {
    if (error.size() > m.size() && error.compare(0, m.size(), m) == 0 &&
        std::string_view(error).substr(m.size()).starts_with(" at line ")) {
      rest = std::string_view(error).substr(m.size() + 9);
    }
  }
  expect(!rest.empty(), "an error text of no known form", error);
  if (rest.empty()) return;
  const size_t cut = rest.find(" column ");
  expect(cut != std::string_view::npos, "an error text without its column", error);
  if (cut == std::string_view::npos) return;
  const uint64_t line = number_from(rest.substr(0, cut), 0);
  const uint64_t column = number_from(rest.substr(cut + 8), UINT64_MAX);
  size_t start = 0;
  for (uint64_t l = 1; l < line && start != std::string_view::npos; ++l) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  expect(line >= 1 && start != std::string_view::npos, "an error on a line the text does not have", error);
  if (start == std::string_view::npos) return;
  const size_t end = std::min(text.find('\n', start), text.size());
  expect(column <= end - start, "an error past the end of its line", error);
}

// A string, literal or container cut short anywhere is refused for being cut
// short. (A number cut short may still be a number.)
void cut_short(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || std::string_view("[{\"tfn").find(text[first]) == std::string_view::npos) {
    return;
  }
  // A few cuts spread over the text: every one would make runs quadratic.
  for (size_t k = 1; k <= 8; ++k) {
    const size_t at = first + (last - first) * k / 9;
    if (at <= first || at > last) continue;
    std::string_view prefix = text.substr(0, at);
    if (!text::is_valid_utf8(prefix)) continue;
    json::ParseError err;
    expect(!json::check(prefix, &err), "a text cut short is read", std::string(prefix));
    expect(err.text.starts_with("EOF while parsing"), "a text cut short refused for another reason",
           std::string(prefix) + " " + err.text);
  }
}

}  // namespace

void json_one(const uint8_t* data, size_t size) {
  // Any eight bytes as a finite double survive the shortest form.
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) round_trip(json::Value(d));
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader takes its callers' word that the text is UTF-8.
  if (!text::is_valid_utf8(text)) return;

  json::ParseError err;
  auto v = json::parse(text, &err);
  if (!v) error_text_well_formed(text, err.text);
  readers_agree(text, v, err);
  if (v) {
    round_trip(*v);
    depth_limit(text, *v);
    cut_short(text);
  }

  // Any text as a string value survives writing and reading.
  round_trip(json::Value(text));
}

}  // namespace trovanel::fuzz
