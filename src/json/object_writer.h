// One JSON object appended to a string as it is made, for lines too hot or
// too large to build as a json::Value first. Members go out in the order
// given: callers give them in key order, as json::write lays them out.
// Keys are wire names and written as they are (they need no escapes).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace trovanel::json {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // A string member, escaped.
  ObjectWriter& text(std::string_view key, std::string_view value) {
    write_string(value, open(key));
    return *this;
  }
  // A member whose value is JSON text already.
  ObjectWriter& raw(std::string_view key, std::string_view json) {
    open(key) += json;
    return *this;
  }
  ObjectWriter& number(std::string_view key, uint64_t n) { return digits(key, n); }
  ObjectWriter& number(std::string_view key, int64_t n) { return digits(key, n); }
  ObjectWriter& number(std::string_view key, uint32_t n) { return digits(key, uint64_t{n}); }
  ObjectWriter& boolean(std::string_view key, bool b) { return raw(key, b ? "true" : "false"); }
  // Starts a member and hands back the text, for a value the caller
  // appends itself (a nested object, an array).
  std::string& open(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  template <class N>
  ObjectWriter& digits(std::string_view key, N n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    open(key).append(buf, r.ptr);
    return *this;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace trovanel::json
