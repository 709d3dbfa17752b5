// The JSON value model with its reader and writer.
//
// Numbers keep the reader's three kinds: unsigned and signed 64-bit integers
// exactly, every other number a correctly rounded double. Objects keep their
// members in one flat vector sorted by key bytes, so lookups are binary
// searches and writing needs no sort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trovanel::json {

enum class Type : uint8_t { kNull, kBool, kUint, kInt, kDouble, kString, kArray, kObject };

class Value;
struct Member;

using Array = std::vector<Value>;

// An object: members in ascending byte order of their keys, keys unique.
class Object {
 public:
  // Out of line: Member is incomplete here, and the vector's special members
  // must not be instantiated before it is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  // The member's value, or nullptr. Exact, byte-for-byte key match.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Inserts the member, or replaces the value of an existing one.
  Value& set(std::string key, Value value);

  size_t size() const;
  bool empty() const;
  const std::vector<Member>& members() const { return members_; }

  // Builds from members in any order; a repeated key keeps its last value.
  static Object from_unsorted(std::vector<Member> members);
  // The same, moving the members out of [first, first + n).
  static Object from_range(Member* first, size_t n);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t u) : v_(u) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Replaces the value in place with a T built from the arguments.
  template <class T, class... A>
  T& emplace(A&&... args) {
    return v_.template emplace<T>(std::forward<A>(args)...);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  // An integer held exactly (either integer kind); doubles never count.
  bool is_integer() const { return type() == Type::kUint || type() == Type::kInt; }
  bool is_number() const { return is_integer() || type() == Type::kDouble; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The integer as signed 64-bit when it is an integer that fits.
  std::optional<int64_t> to_int64() const;
  // The integer as unsigned 64-bit when it is a non-negative integer.
  std::optional<uint64_t> to_uint64() const;

  // Object member lookup: nullptr when absent or when this is no object.
  const Value* get(std::string_view key) const;
  // The member when it is a string / object / array, else nullptr.
  const std::string* get_string(std::string_view key) const;
  const Object* get_object(std::string_view key) const;
  const Array* get_array(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

// ---- reading ----------------------------------------------------------

inline constexpr int kMaxDepth = 127;

struct ParseError {
  // The message and its place: "<message> at line L column C".
  std::string text;
};

// Reads exactly one JSON value with only space, tab, LF and CR around it.
// The input is taken to be valid UTF-8 (every caller has checked it).
std::optional<Value> parse(std::string_view text, ParseError* error = nullptr);

// parse, except for one string: the member at `path` (a chain of object
// member names from the top), when it is a string without escapes, is left
// empty in the value and `lifted` says where its bytes lie in the text. For a
// large payload inside a small envelope this saves copying the payload.
// lifted->found is false when the member is absent, not a string, or has
// escapes (then the value holds it as usual).
struct Lifted {
  bool found = false;
  size_t begin = 0, end = 0;  // [begin, end) in the text
};
std::optional<Value> parse_lifting(std::string_view text, std::span<const std::string_view> path,
                                   Lifted* lifted, ParseError* error = nullptr);

// The same judgement as parse, with the same error texts, without building
// the value: no allocation for strings without escapes, however long.
bool check(std::string_view text, ParseError* error = nullptr);

// check, and when the text is an object, its member `key` (the last of
// repeated ones) if that is a string; nullopt otherwise.
bool check_with_member(std::string_view text, std::string_view key,
                       std::optional<std::string>* member, ParseError* error = nullptr);

// ---- writing ----------------------------------------------------------

// Compact text: no white space, members in key order, strings escaped
// minimally, doubles in shortest round-trip form.
std::string write(const Value& v);
void write_to(const Value& v, std::string& out);
// A JSON string literal (with its quotes) for the text.
void write_string(std::string_view s, std::string& out);
std::string quote(std::string_view s);
// A double as the writer lays it out ("1.0", "1e16", "-0.0").
void write_double(double d, std::string& out);

}  // namespace trovanel::json
