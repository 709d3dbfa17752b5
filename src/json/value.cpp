// Object storage and the value accessors.
#include <algorithm>
#include <cstring>

#include "json/json.h"

namespace trovanel::json {

namespace {
struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const { return m.key < k; }
};
}  // namespace


const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

namespace {
// The first eight bytes of a key as a number that orders like the bytes.
// Padding with zeros keeps that order wherever two heads differ: a shorter
// key's padding can only meet a longer key's real byte, which is not below
// zero. Equal heads need the whole keys compared.
inline uint64_t key_head(const std::string& k) {
  uint64_t h = 0;
  if (k.size() >= 8) {
    std::memcpy(&h, k.data(), 8);
  } else {
    for (size_t i = 0; i < k.size(); ++i) h |= uint64_t{static_cast<unsigned char>(k[i])} << (8 * i);
  }
  return __builtin_bswap64(h);
}
}  // namespace

void Object::assign_range(Member* first, size_t n) {
  members_.clear();
  if (n > 64) {
    // Too many to sort by position in a small table: sort the members
    // themselves, stably, so that of equal keys the one read last comes
    // last and is kept.
    members_.assign(std::make_move_iterator(first), std::make_move_iterator(first + n));
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    size_t out = 0;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
      if (out != i) members_[out] = std::move(members_[i]);
      ++out;
    }
    members_.resize(out);
    return;
  }
  members_.reserve(n);
  // Sort positions, not members, so that each member moves once. The sort
  // is stable, so of equal keys the one read last comes last and is kept.
  uint8_t order[64];
  uint64_t head[64];
  for (size_t i = 0; i < n; ++i) head[i] = key_head(first[i].key);
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    while (j > 0) {
      size_t prev = order[j - 1];
      if (head[i] != head[prev] ? head[i] > head[prev] : !(first[i].key < first[prev].key)) break;
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<uint8_t>(i);
  }
  for (size_t k = 0; k < n; ++k) {
    size_t at = order[k];
    if (k + 1 < n) {
      size_t next = order[k + 1];
      if (head[at] == head[next] && first[at].key == first[next].key) continue;
    }
    members_.push_back(std::move(first[at]));
  }
}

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

const std::string* Value::get_string(std::string_view key) const {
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
