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
#include <new>
#include <type_traits>
#include <variant>  // std::monostate, std::bad_variant_access
#include <vector>

#include "json/block_cache.h"

namespace trovanel::json {

enum class Type : uint8_t { kNull, kBool, kUint, kInt, kDouble, kString, kArray, kObject };

class Value;
struct Member;

// Lists take their storage from a per-thread cache of freed blocks (see
// block_cache.h).
using Array = std::vector<Value, ListAllocator<Value>>;
using Members = std::vector<Member, ListAllocator<Member>>;

// An object: members in ascending byte order of their keys, keys unique.
class Object {
 public:
  // Defined below Member: the vector's special members must not be
  // instantiated before Member is complete.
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
  const Members& members() const { return members_; }

  // Replaces the members with those moved out of [first, first + n), in
  // any order; a repeated key keeps its last value.
  void assign_range(Member* first, size_t n);

 private:
  Members members_;
};

class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : t_(Type::kBool) { b_ = b; }
  Value(uint64_t u) noexcept : t_(Type::kUint) { u_ = u; }
  Value(int64_t i) noexcept : t_(Type::kInt) { i_ = i; }
  Value(int i) noexcept : t_(Type::kInt) { i_ = i; }
  Value(double d) noexcept : t_(Type::kDouble) { d_ = d; }
  Value(std::string s) : t_(Type::kString) { new (&s_) std::string(std::move(s)); }
  Value(std::string_view s) : t_(Type::kString) { new (&s_) std::string(s); }
  Value(const char* s) : t_(Type::kString) { new (&s_) std::string(s); }
  Value(Array a) noexcept : t_(Type::kArray) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept : t_(Type::kObject) { new (&o_) Object(std::move(o)); }

  Value(const Value& o) : t_(Type::kNull) { copy_from(o); }
  Value(Value&& o) noexcept : t_(Type::kNull) { move_from(o); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      reset();
      move_from(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      // The source may live inside this value: take it out before dropping
      // what this value holds.
      Value tmp(std::move(o));
      reset();
      move_from(tmp);
    }
    return *this;
  }
  ~Value() { reset(); }

  // Replaces the value in place with a T built from the arguments. T is one
  // of std::monostate (null), bool, uint64_t, int64_t, double, std::string,
  // Array, Object.
  template <class T, class... A>
  T& emplace(A&&... args) {
    reset();
    if constexpr (std::is_same_v<T, std::monostate>) {
      static std::monostate none;
      return none;
    } else {
      T* p = new (slot<T>()) T(std::forward<A>(args)...);
      t_ = type_of<T>();
      return *p;
    }
  }

  Type type() const { return t_; }
  bool is_null() const { return t_ == Type::kNull; }
  bool is_bool() const { return t_ == Type::kBool; }
  bool is_string() const { return t_ == Type::kString; }
  bool is_array() const { return t_ == Type::kArray; }
  bool is_object() const { return t_ == Type::kObject; }
  // An integer held exactly (either integer kind); doubles never count.
  bool is_integer() const { return t_ == Type::kUint || t_ == Type::kInt; }
  bool is_number() const { return is_integer() || t_ == Type::kDouble; }

  // Asking for a kind the value does not hold throws std::bad_variant_access.
  bool as_bool() const { return expect(Type::kBool), b_; }
  uint64_t as_uint() const { return expect(Type::kUint), u_; }
  int64_t as_int() const { return expect(Type::kInt), i_; }
  double as_double() const { return expect(Type::kDouble), d_; }
  const std::string& as_string() const { return expect(Type::kString), s_; }
  std::string& as_string() { return expect(Type::kString), s_; }
  const Array& as_array() const { return expect(Type::kArray), a_; }
  Array& as_array() { return expect(Type::kArray), a_; }
  const Object& as_object() const { return expect(Type::kObject), o_; }
  Object& as_object() { return expect(Type::kObject), o_; }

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
  template <class T>
  static constexpr Type type_of() {
    if constexpr (std::is_same_v<T, bool>) return Type::kBool;
    if constexpr (std::is_same_v<T, uint64_t>) return Type::kUint;
    if constexpr (std::is_same_v<T, int64_t>) return Type::kInt;
    if constexpr (std::is_same_v<T, double>) return Type::kDouble;
    if constexpr (std::is_same_v<T, std::string>) return Type::kString;
    if constexpr (std::is_same_v<T, Array>) return Type::kArray;
    if constexpr (std::is_same_v<T, Object>) return Type::kObject;
  }
  template <class T>
  void* slot() {
    if constexpr (std::is_same_v<T, bool>) return &b_;
    if constexpr (std::is_same_v<T, uint64_t>) return &u_;
    if constexpr (std::is_same_v<T, int64_t>) return &i_;
    if constexpr (std::is_same_v<T, double>) return &d_;
    if constexpr (std::is_same_v<T, std::string>) return &s_;
    if constexpr (std::is_same_v<T, Array>) return &a_;
    if constexpr (std::is_same_v<T, Object>) return &o_;
  }

  void expect(Type t) const {
    if (t_ != t) throw std::bad_variant_access();
  }

  // Scalars need no destructor; only the three owning kinds do.
  void reset() noexcept {
    if (t_ >= Type::kString) destroy_owning();
    t_ = Type::kNull;
  }
  void destroy_owning() noexcept {
    switch (t_) {
      case Type::kString: s_.~basic_string(); break;
      case Type::kArray: a_.~Array(); break;
      case Type::kObject: o_.~Object(); break;
      default: break;
    }
  }
  // Into a null value.
  void move_from(Value& o) noexcept {
    switch (o.t_) {
      case Type::kString: new (&s_) std::string(std::move(o.s_)); break;
      case Type::kArray: new (&a_) Array(std::move(o.a_)); break;
      case Type::kObject: new (&o_) Object(std::move(o.o_)); break;
      default: copy_scalar(o); break;
    }
    t_ = o.t_;
  }
  void copy_scalar(const Value& o) noexcept {
    switch (o.t_) {
      case Type::kBool: b_ = o.b_; break;
      case Type::kUint: u_ = o.u_; break;
      case Type::kInt: i_ = o.i_; break;
      case Type::kDouble: d_ = o.d_; break;
      default: break;
    }
  }
  void copy_from(const Value& o) {
    switch (o.t_) {
      case Type::kString: new (&s_) std::string(o.s_); break;
      case Type::kArray: new (&a_) Array(o.a_); break;
      case Type::kObject: new (&o_) Object(o.o_); break;
      default: copy_scalar(o); break;
    }
    t_ = o.t_;
  }

  Type t_ = Type::kNull;
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  Member() = default;
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  // The key from bytes, the value null.
  Member(const char* k, size_t len) : key(k, len) {}

  std::string key;
  Value value;
};

// Object's special members, now that Member is complete: inline, since the
// reader makes and moves an object for every one it reads.
inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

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

// parse for long lists: when the text is an array, each element is handed to
// `each(Value&)` as soon as it is read and then dropped, so the whole list is
// never held at once; the value returned is then an empty array. Any other
// text gives what parse gives. On an error, elements before it have already
// been handed over: a caller keeps what it made of them only on success.
using ElementSink = void (*)(void* context, Value& element);
std::optional<Value> parse_each(std::string_view text, ElementSink each, void* context,
                                ParseError* error = nullptr);
template <class F>
std::optional<Value> parse_each(std::string_view text, F&& each, ParseError* error = nullptr) {
  using Fn = std::remove_reference_t<F>;
  return parse_each(
      text, [](void* c, Value& v) { (*static_cast<Fn*>(c))(v); }, &each, error);
}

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
