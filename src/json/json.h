// The JSON value model with its reader and writer.
//
// Numbers keep the reader's three kinds: unsigned and signed 64-bit integers
// exactly, every other number a correctly rounded double. Objects keep their
// members in one flat array sorted by key bytes, so lookups are binary
// searches and writing needs no sort.
//
// Values come in two kinds of storage. A value the library builds owns its
// strings and lists on the heap, as a value type does. A read Document owns
// all the memory of its tree in one arena: its values are views into it,
// read-only, and the whole tree is freed at once with the document. Copying
// or moving a view gives an owning value, so a built value never points into
// a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>  // std::bad_variant_access

#include "json/arena.h"

namespace trovanel::json {

enum class Type : uint8_t { kNull, kBool, kUint, kInt, kDouble, kString, kArray, kObject };

class Value;
struct Member;
class Document;

namespace detail {
struct Build;  // how the reader makes views (reader.cpp)
// The top bit of a list's size marks a view into a document.
inline constexpr uint64_t kView = uint64_t{1} << 63;
}  // namespace detail

// A list of values.
class Array {
 public:
  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  Array(const Array& o);
  Array(Array&& o) noexcept;
  Array& operator=(const Array& o);
  Array& operator=(Array&& o) noexcept;
  ~Array() { release(); }

  size_t size() const { return static_cast<size_t>(size_ & ~detail::kView); }
  bool empty() const { return size() == 0; }
  const Value* begin() const { return data_; }
  const Value* end() const;
  Value* begin() { return data_; }
  Value* end();
  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);

  // Growing is for lists the library builds; a document's lists are read-only.
  void reserve(size_t n);
  void push_back(Value v);
  template <class... A>
  Value& emplace_back(A&&... args);

 private:
  friend struct detail::Build;
  friend class Value;
  bool is_view() const { return (size_ & detail::kView) != 0; }
  void release() noexcept;
  void copy_from(const Array& o);

  // An owned list's room is kept in the word before its first element.
  Value* data_ = nullptr;
  uint64_t size_ = 0;  // and detail::kView
};

// An object: members in ascending byte order of their keys, keys unique.
class Object {
 public:
  Object() noexcept = default;
  Object(const Object& o);
  Object(Object&& o) noexcept;
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object() { release(); }

  // The member's value, or nullptr. Exact, byte-for-byte key match.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Inserts the member, or replaces the value of an existing one (objects
  // the library builds; a document's objects are read-only).
  Value& set(std::string_view key, Value value);

  size_t size() const { return static_cast<size_t>(size_ & ~detail::kView); }
  bool empty() const { return size() == 0; }
  std::span<const Member> members() const;

 private:
  friend struct detail::Build;
  friend class Value;
  bool is_view() const { return (size_ & detail::kView) != 0; }
  void release() noexcept;
  void copy_from(const Object& o);

  // As for Array: an owned object's room is in the word before its first
  // member.
  Member* data_ = nullptr;
  uint64_t size_ = 0;  // and detail::kView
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
  Value(std::string_view s) : t_(Type::kString) { own_text(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) noexcept : t_(Type::kArray), owned_(true) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept : t_(Type::kObject), owned_(true) { new (&o_) Object(std::move(o)); }

  // Copies own what they hold. A move takes over what the source owns and
  // leaves it null; a view moved is copied (its document still holds the
  // original), and running out of memory there ends the process, as it does
  // everywhere else.
  Value(const Value& o) { copy_from(o); }
  Value(Value&& o) noexcept { move_from(o); }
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
  const std::string_view& as_string() const { return expect(Type::kString), s_; }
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
  const std::string_view* get_string(std::string_view key) const;
  const Object* get_object(std::string_view key) const;
  const Array* get_array(std::string_view key) const;

 private:
  friend struct detail::Build;

  void expect(Type t) const {
    if (t_ != t) throw std::bad_variant_access();
  }
  void own_text(std::string_view s);

  // Scalars and views need no destructor; only owned strings and lists do.
  void reset() noexcept {
    if (owned_) destroy_owning();
    t_ = Type::kNull;
  }
  void destroy_owning() noexcept;
  // Into a null value.
  void move_from(Value& o) noexcept;
  void copy_from(const Value& o);
  void copy_scalar(const Value& o) noexcept;

  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double d_;
    std::string_view s_;
    Array a_;
    Object o_;
  };
  Type t_ = Type::kNull;
  bool owned_ = false;  // a string's bytes or a list are this value's to free
};

struct Member {
  std::string_view key;  // owned as the object that holds it is
  Value value;
};

inline std::span<const Member> Object::members() const { return {data_, size()}; }
inline const Value* Array::end() const { return data_ + size(); }
inline Value* Array::end() { return data_ + size(); }
inline const Value& Array::operator[](size_t i) const { return data_[i]; }
inline Value& Array::operator[](size_t i) { return data_[i]; }

template <class... A>
Value& Array::emplace_back(A&&... args) {
  // Made first: the arguments may refer into this list.
  Value v(std::forward<A>(args)...);
  push_back(std::move(v));
  return data_[size() - 1];
}

// ---- reading ----------------------------------------------------------

inline constexpr int kMaxDepth = 127;

struct ParseError {
  // The message and its place: "<message> at line L column C".
  std::string text;
};

// A read document: its value, or nothing when the text was not JSON. The
// document owns the memory of the whole tree; the views it hands out live as
// long as it does, and it may be moved to and dropped on any thread.
class Document {
 public:
  Document() noexcept = default;
  Document(Document&& o) noexcept
      : arena_(std::move(o.arena_)), root_(std::exchange(o.root_, nullptr)) {}
  Document& operator=(Document&& o) noexcept {
    arena_ = std::move(o.arena_);
    root_ = std::exchange(o.root_, nullptr);
    return *this;
  }

  bool has_value() const { return root_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Value& operator*() const { return *root_; }
  const Value* operator->() const { return root_; }

 private:
  friend struct detail::Build;
  detail::Arena arena_;
  const Value* root_ = nullptr;  // in arena_
};

// Reads exactly one JSON value with only space, tab, LF and CR around it.
// The input is taken to be valid UTF-8 (every caller has checked it).
Document parse(std::string_view text, ParseError* error = nullptr);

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
// Bytes [begin, end) of the text that the caller already knows to begin a
// string's contents (begin is just past its opening quote) and to hold no
// '"', '\\' or byte below 0x20: a string that starts at begin is scanned
// from end on, so a payload already looked at as it arrived is not read
// again. The judgement is the one without it; a span that is not true of
// the text is the caller's fault.
struct PlainSpan {
  size_t begin = 0, end = 0;
};
Document parse_lifting(std::string_view text, std::span<const std::string_view> path,
                       Lifted* lifted, ParseError* error = nullptr, PlainSpan plain = {});

// parse for long lists: when the text is an array, each element is handed to
// `each(const Value&)` as soon as it is read and then dropped, so the whole
// list is never held at once; the value returned is then an empty array. Any
// other text gives what parse gives. On an error, elements before it have
// already been handed over: a caller keeps what it made of them only on
// success.
using ElementSink = void (*)(void* context, const Value& element);
Document parse_each(std::string_view text, ElementSink each, void* context,
                    ParseError* error = nullptr);
template <class F>
Document parse_each(std::string_view text, F&& each, ParseError* error = nullptr) {
  using Fn = std::remove_reference_t<F>;
  return parse_each(
      text, [](void* c, const Value& v) { (*static_cast<Fn*>(c))(v); }, &each, error);
}

// The same judgement as parse, with the same error texts, without building
// the value: no allocation for strings without escapes, however long.
bool check(std::string_view text, ParseError* error = nullptr);

// check, and when the text is an object, its member `key` (the last of
// repeated ones) if that is a string; nullopt otherwise.
bool check_with_member(std::string_view text, std::string_view key,
                       std::optional<std::string>* member, ParseError* error = nullptr,
                       PlainSpan plain = {});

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
