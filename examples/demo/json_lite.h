// A small JSON reader for the demo's own needs: the library hands back
// compact JSON text, and the demo only has to pick members out of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, or a number's text
  std::vector<Json> items;
  std::map<std::string, Json, std::less<>> members;

  // Members of an object; a missing member reads as null.
  const Json& operator[](std::string_view key) const;
  // Integers are read from the number's own text: nanosecond times do not
  // survive a trip through a double.
  int64_t as_int(int64_t fallback = 0) const;
  std::string as_text(std::string fallback = "") const {
    return type == Type::kString ? text : fallback;
  }
  bool is_null() const { return type == Type::kNull; }
};

// Parses one JSON value; nullopt when the text is not JSON.
std::optional<Json> parse_json(std::string_view text);

// Quotes a text as a JSON string.
std::string quote(std::string_view text);

}  // namespace demo
