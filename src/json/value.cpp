// Owned storage of the values the library builds, and the accessors. Views
// into a document are never freed here: their document frees them at once.
#include <algorithm>
#include <cstring>
#include <new>

#include "boundary/boundary.h"
#include "json/json.h"

namespace trovanel::json {

namespace {

// An owned list's block: its room in one word, then the elements.
constexpr size_t kHeader = alignof(std::max_align_t) > 8 ? alignof(std::max_align_t) : 8;

// The elements are raw memory that the caller must construct in place. The pointer returned lies
// past the header, so the block can only be freed through free_list, which steps back to its true
// start.
template <class T>
T* allocate_list(size_t room) {
  char* block = static_cast<char*>(::operator new(kHeader + room * sizeof(T)));
  *reinterpret_cast<size_t*>(block) = room;
  return reinterpret_cast<T*>(block + kHeader);
}

// Reads the word that allocate_list stored, so data must be null or come from there. Null counts
// as room 0, which makes the first insertion allocate.
template <class T>
size_t room_of(const T* data) {
  return data == nullptr ? 0 : *reinterpret_cast<const size_t*>(reinterpret_cast<const char*>(data) - kHeader);
}

template <class T>
void free_list(T* data) noexcept {
  if (data != nullptr) ::operator delete(reinterpret_cast<char*>(data) - kHeader);
}

std::string_view own_key(std::string_view k) {
  if (k.empty()) return {};
  char* p = new char[k.size()];
  std::memcpy(p, k.data(), k.size());
  return {p, k.size()};
}

void free_key(std::string_view k) noexcept { delete[] k.data(); }

struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const { return m.key < k; }
};

}  // namespace

// ---- Array ------------------------------------------------------------------

Array::Array(std::initializer_list<Value> items) {
  reserve(items.size());
  for (const Value& v : items) new (data_ + size_++) Value(v);
}

Array::Array(const Array& o) { copy_from(o); }

Array::Array(Array&& o) noexcept {
  // A view's elements belong to its document and cannot be taken over, so this move is a deep copy
  // and leaves the source as it was.
  if (o.is_view()) {
    copy_from(o);
    return;
  }
  data_ = std::exchange(o.data_, nullptr);
  size_ = std::exchange(o.size_, 0);
}

Array& Array::operator=(const Array& o) {
  if (this != &o) {
    Array tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  if (this != &o) {
    // The source is emptied into tmp before release, because it may sit inside one of this array's
    // own elements, which release destroys.
    Array tmp(std::move(o));
    release();
    data_ = std::exchange(tmp.data_, nullptr);
    size_ = std::exchange(tmp.size_, 0);
  }
  return *this;
}

// Overwrites data_ without freeing it, so it must start from an empty array, as it does in the
// constructors.
void Array::copy_from(const Array& o) {
  size_t n = o.size();
  if (n == 0) return;
  data_ = allocate_list<Value>(n);
  for (const Value& v : o) new (data_ + size_++) Value(v);
}

void Array::release() noexcept {
  if (!is_view()) {
    for (Value& v : *this) v.~Value();
    free_list(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

void Array::reserve(size_t n) {
  TROVANEL_CHECK(!is_view(), "a read document's list grown");
  if (n <= room_of(data_)) return;
  Value* fresh = allocate_list<Value>(n);
  for (size_t i = 0; i < size_; ++i) {
    new (fresh + i) Value(std::move(data_[i]));
    data_[i].~Value();
  }
  free_list(data_);
  data_ = fresh;
}

// Taking v by value keeps a copy of one of this array's own elements intact while reserve moves
// them. Room goes 0, 4, 8, 16; a list built from 5 items goes from 5 to 10.
void Array::push_back(Value v) {
  size_t room = room_of(data_);
  if (size() == room) reserve(room < 4 ? 4 : 2 * room);
  new (data_ + size_++) Value(std::move(v));
}

// ---- Object -----------------------------------------------------------------

Object::Object(const Object& o) { copy_from(o); }

Object::Object(Object&& o) noexcept {
  if (o.is_view()) {
    copy_from(o);
    return;
  }
  data_ = std::exchange(o.data_, nullptr);
  size_ = std::exchange(o.size_, 0);
}

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    Object tmp(std::move(o));
    release();
    data_ = std::exchange(tmp.data_, nullptr);
    size_ = std::exchange(tmp.size_, 0);
  }
  return *this;
}

void Object::copy_from(const Object& o) {
  size_t n = o.size();
  if (n == 0) return;
  data_ = allocate_list<Member>(n);
  for (const Member& m : o.members()) {
    new (data_ + size_) Member{own_key(m.key), Value(m.value)};
    ++size_;
  }
}

void Object::release() noexcept {
  if (!is_view()) {
    for (size_t i = 0; i < size_; ++i) {
      // The key is a plain string_view, whose destruction frees nothing, so its text is freed by
      // hand.
      free_key(data_[i].key);
      data_[i].~Member();
    }
    free_list(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

// A binary search, right only while the members are sorted by key, which set maintains.
// lower_bound stops at the first key not less than the one sought, so equality must still be
// tested.
const Value* Object::find(std::string_view key) const {
  const Member* end = data_ + size();
  const Member* it = std::lower_bound(static_cast<const Member*>(data_), end, key, KeyLess{});
  if (it == end || it->key != key) return nullptr;
  return &it->value;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::set(std::string_view key, Value value) {
  TROVANEL_CHECK(!is_view(), "a read document's object changed");
  Member* end = data_ + size_;
  Member* it = std::lower_bound(data_, end, key, KeyLess{});
  if (it != end && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  size_t at = static_cast<size_t>(it - data_);
  size_t room = room_of(data_);
  if (size_ == room) {
    // Regrown around the gap, so each member moves once.
    size_t bigger = room < 4 ? 4 : 2 * room;
    Member* fresh = allocate_list<Member>(bigger);
    for (size_t i = 0; i < size_; ++i) {
      // Members from the insertion point on land one slot further: with 4 members and at = 1, old
      // 1 to 3 go to 2 to 4 and slot 1 stays raw. Key texts change slots without being copied or
      // freed.
      new (fresh + (i < at ? i : i + 1)) Member{data_[i].key, std::move(data_[i].value)};
      data_[i].~Member();
    }
    free_list(data_);
    data_ = fresh;
  } else {
    // The slot past the end needs a live member before it can be assigned to. Shifting from the
    // back moves each member out before its slot is overwritten.
    new (data_ + size_) Member{};
    for (size_t i = size_; i > at; --i) {
      data_[i].key = data_[i - 1].key;
      data_[i].value = std::move(data_[i - 1].value);
    }
    // Leaves raw memory for the construction below, as the regrown case does. The old key text is
    // not freed, since the next slot holds it now.
    data_[at].~Member();
  }
  new (data_ + at) Member{own_key(key), std::move(value)};
  ++size_;
  return data_[at].value;
}

// ---- Value ------------------------------------------------------------------

void Value::own_text(std::string_view s) {
  // An empty text allocates nothing and leaves owned_ unset, so move_from later treats it like a
  // scalar and copies it.
  if (s.empty()) {
    new (&s_) std::string_view();
    return;
  }
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  new (&s_) std::string_view(p, s.size());
  owned_ = true;
}

// Only for a value that owns what it holds: run on a view, it would delete text belonging to the
// document. t_ keeps its old type, so the caller must set a new one.
void Value::destroy_owning() noexcept {
  switch (t_) {
    case Type::kString: delete[] s_.data(); break;
    case Type::kArray: a_.~Array(); break;
    case Type::kObject: o_.~Object(); break;
    default: break;
  }
  owned_ = false;
}

void Value::move_from(Value& o) noexcept {
  if (!o.owned_) {
    // A scalar, or a view: its document keeps the original.
    copy_from(o);
    return;
  }
  t_ = o.t_;
  owned_ = true;
  switch (o.t_) {
    case Type::kString: new (&s_) std::string_view(o.s_); break;
    case Type::kArray: new (&a_) Array(std::move(o.a_)); break;
    case Type::kObject: new (&o_) Object(std::move(o.o_)); break;
    default: break;
  }
  // The source is left null: what it held is this value's now, and an
  // emptied list has nothing to free.
  o.owned_ = false;
  o.t_ = Type::kNull;
}

void Value::copy_from(const Value& o) {
  switch (o.t_) {
    case Type::kString: own_text(o.s_); break;
    case Type::kArray:
      new (&a_) Array(o.a_);
      owned_ = true;
      break;
    case Type::kObject:
      new (&o_) Object(o.o_);
      owned_ = true;
      break;
    default: copy_scalar(o); break;
  }
  // Set last, so a copy that throws while allocating does not leave this value claiming a type it
  // never received.
  t_ = o.t_;
}

void Value::copy_scalar(const Value& o) noexcept {
  switch (o.t_) {
    case Type::kBool: b_ = o.b_; break;
    case Type::kUint: u_ = o.u_; break;
    case Type::kInt: i_ = o.i_; break;
    case Type::kDouble: d_ = o.d_; break;
    default: break;
  }
}

// Converts between the integer types only where the number fits: an unsigned 9223372036854775807
// passes, one more gives nullopt. A double gives nullopt even when it is whole, such as 3.0.
std::optional<int64_t> Value::to_int64() const {
  if (type() == Type::kInt) return as_int();
  if (type() == Type::kUint && as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(as_uint());
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::to_uint64() const {
  if (type() == Type::kUint) return as_uint();
  if (type() == Type::kInt && as_int() >= 0) return static_cast<uint64_t>(as_int());
  return std::nullopt;
}

const Value* Value::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

// Null covers three cases alike: this is not an object, the key is absent, or its value has
// another type. The pointer refers into the object, so it lasts no longer than that member stays
// in place.
const std::string_view* Value::get_string(std::string_view key) const {
  const Value* v = get(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const Object* Value::get_object(std::string_view key) const {
  const Value* v = get(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

const Array* Value::get_array(std::string_view key) const {
  const Value* v = get(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace trovanel::json
