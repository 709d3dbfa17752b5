// The JSON reader.
//
// One recursive descent, top to bottom: the document, a value, arrays and
// objects, members, strings and escapes, building the tree as views in the
// document's arena. Numbers have their own file
// (number.cpp). The three modes (lifting, streaming, capturing) are one
// struct of settings whose questions the main path asks at three points;
// what they then do is gathered after the main path.
//
// Error places follow one rule. An error found while looking at a byte not
// yet taken (a missing ":" or "," or bracket, a key that is not a string, a
// trailing comma, trailing characters, a byte that cannot start a value, a
// second leading zero, the 128th opening bracket, a missing digit after
// ".") is placed just past that byte. An error found after taking bytes (a
// wrong letter in true/false/null, a bad byte after "-" or "e", a bad
// escape, a control character in a string, a number out of range) is placed
// just past the last byte taken. At the end of the input the place is the
// input's length. A "\u" escape takes its four bytes before judging them.
// The place P becomes "line L column C": L is 1 plus the number of LF bytes
// before P, C the number of bytes between the last LF before P and P.
#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "json/errors.h"
#include "json/json.h"
#include "json/number.h"
#include "json/scan.h"
#include "text/utf8.h"

namespace trovanel::json {

namespace detail {

// The reader's way into the values: a view is made by setting its fields,
// with nothing to free, in a value known to be null.
struct Build {
  static void string(Value& v, const char* p, size_t n) {
    new (&v.s_) std::string_view(p, n);
    v.t_ = Type::kString;
  }
  static void array(Value& v, Value* data, size_t n) {
    new (&v.a_) Array();
    v.a_.data_ = data;
    v.a_.size_ = n | kView;
    v.t_ = Type::kArray;
  }
  static void object(Value& v, Member* data, size_t n) {
    new (&v.o_) Object();
    v.o_.data_ = data;
    v.o_.size_ = n | kView;
    v.t_ = Type::kObject;
  }
  static void boolean(Value& v, bool b) {
    v.b_ = b;
    v.t_ = Type::kBool;
  }
  static void number(Value& v, const NumberRead& r) {
    switch (r.kind) {
      case NumberRead::Kind::kUint: v.u_ = r.u; v.t_ = Type::kUint; break;
      case NumberRead::Kind::kInt: v.i_ = r.i; v.t_ = Type::kInt; break;
      case NumberRead::Kind::kDouble: v.d_ = r.d; v.t_ = Type::kDouble; break;
    }
  }
  static Document document(Arena&& arena, const Value* root) {
    Document d;
    d.arena_ = std::move(arena);
    d.root_ = root;
    return d;
  }
};

}  // namespace detail

namespace {

using namespace detail;  // the messages, Build

inline int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A growing stack of views (values, members) or indices. A view's bytes are
// all there is to it, so they are copied as bytes: moving a Value would
// copy what it points to. The first entries live in the stack itself, so
// that a short line read costs no allocation here.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_ != first()) ::operator delete(data_);
  }

  size_t size() const { return size_; }
  T* at(size_t i) { return data_ + i; }
  void push(const T& v) {
    if (size_ == room_) grow();
    std::memcpy(static_cast<void*>(data_ + size_), static_cast<const void*>(&v), sizeof(T));
    ++size_;
  }
  void drop_to(size_t n) { size_ = n; }
  // Room for n more, uninitialised.
  T* extend(size_t n) {
    while (room_ - size_ < n) grow();
    T* p = data_ + size_;
    size_ += n;
    return p;
  }

 private:
  static constexpr size_t kFirst = 16;

  T* first() { return reinterpret_cast<T*>(first_); }

  void grow() {
    size_t room = 4 * room_;
    T* fresh = static_cast<T*>(::operator new(room * sizeof(T)));
    if (size_ != 0) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data_), size_ * sizeof(T));
    if (data_ != first()) ::operator delete(data_);
    data_ = fresh;
    room_ = room;
  }

  alignas(T) unsigned char first_[kFirst * sizeof(T)];
  T* data_ = first();
  size_t size_ = 0;
  size_t room_ = kFirst;
};

// The first eight bytes of a key as a number that orders like the bytes.
// Padding with zeros keeps that order wherever two heads differ: a shorter
// key's padding can only meet a longer key's real byte, which is not below
// zero. Equal heads need the whole keys compared.
inline uint64_t key_head(std::string_view k) {
  uint64_t h = 0;
  if (k.size() >= 8) {
    std::memcpy(&h, k.data(), 8);
  } else {
    for (size_t i = 0; i < k.size(); ++i) h |= uint64_t{static_cast<unsigned char>(k[i])} << (8 * i);
  }
  return __builtin_bswap64(h);
}

// The reader's modes, gathered here: each changes what happens at one point
// of the main path, and the main path asks only these questions.
struct Modes {
  // Lifting (parse_lifting): the string at this path of object members is
  // left empty, and where its bytes lie is noted instead.
  std::span<const std::string_view> lift_path;
  Lifted* lifted = nullptr;
  size_t lift_matched = 0;  // members of the lift path the open objects match

  // Streaming (parse_each): each element of a top-level array goes to
  // `each` instead of being kept.
  ElementSink each = nullptr;
  void* each_context = nullptr;

  // Capturing (check_with_member): while checking without building, the
  // last value of this top-level member is kept when it is a string.
  std::string_view capture_key;
  std::optional<std::string>* captured = nullptr;

  // A string's contents known to be plain (PlainSpan).
  PlainSpan plain;

  bool streams(int depth) const { return each != nullptr && depth == 1; }
  // Whether the member just read continues the lift path from the objects
  // that hold it (arrays break the path).
  bool lifts(std::string_view key, int depth) const {
    size_t d = static_cast<size_t>(depth);
    return lifted != nullptr && d - 1 == lift_matched && d <= lift_path.size() &&
           key == lift_path[d - 1];
  }
  bool captures(std::string_view key, int depth) const {
    return captured != nullptr && depth == 1 && key == capture_key;
  }
};

// Room for the tree of a text of n bytes at once: a tree takes about twice
// its text, a streamed element a small part of it. Bounded, since room the
// tree does not need costs memory for nothing.
size_t first_chunk(size_t n, bool streaming) {
  size_t want = streaming ? n / 8 : 2 * n;
  return std::clamp<size_t>(want, 512, size_t{4} << 20);
}

class Reader {
 public:
  // With `arena` the tree is built in it; without, the text is only checked.
  Reader(std::string_view text, ParseError* err, Arena* arena, const Modes& modes = {})
      : d_(text.data()), n_(text.size()), err_(err), arena_(arena), modes_(modes) {}

  // The whole text as one value into `out` (nullptr: checked only).
  bool document(Value* out) {
    if (!value(out)) return false;
    skip_ws();
    if (i_ < n_) return fail(kTrailingChars, i_ + 1);
    return true;
  }

 private:
  // ---- the main path ---------------------------------------------------
  // `out` is a null value of the caller's (nullptr: check only). Elements
  // and members land on the reader's stacks (value_onto) and move into the
  // arena when their list or object closes.

  bool value(Value* out) {
    skip_ws();
    if (i_ == n_) return fail(kEofValue, n_);
    switch (d_[i_]) {
      case 'n':
        ++i_;
        return ident("ull");
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        if (out) Build::boolean(*out, true);
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        if (out) Build::boolean(*out, false);
        return true;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(out);
      case '"':
        ++i_;
        return string_value(out);
      case '[':
        return container(&Reader::array, out);
      case '{':
        return container(&Reader::object, out);
      default:
        return fail(kExpectedValue, at_peek());
    }
  }

  // An array or object: the depth is checked before going in.
  bool container(bool (Reader::*read)(Value*), Value* out) {
    if (++depth_ > kMaxDepth) return fail(kRecursion, at_peek());
    ++i_;
    if (!(this->*read)(out)) return false;
    --depth_;
    return true;
  }

  // Elements gather on the value stack and move, once the list is closed,
  // into room of exactly their number in the arena.
  bool array(Value* out) {
    size_t base = values_.size();
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ == n_) return fail(kEofList, n_);
      char c = d_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return fail(kExpectedListEnd, at_peek());
        ++i_;
        skip_ws();
        if (i_ == n_) return fail(kEofValue, n_);
        if (d_[i_] == ']') return fail(kTrailingComma, at_peek());
      }
      first = false;
      if (!out) {
        if (!value(nullptr)) return false;
        continue;
      }
      if (modes_.streams(depth_)) {
        if (!stream_element()) return false;
        continue;
      }
      if (!value_onto(values_, [](Value& v) -> Value& { return v; })) return false;
    }
    if (out) {
      size_t n = values_.size() - base;
      Build::array(*out, move_out(values_, base, n), n);
    }
    return true;
  }

  // Members gather on the member stack and move, in key order and without
  // repeated keys, into room of exactly their number in the arena.
  bool object(Value* out) {
    size_t base = members_.size();
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ == n_) return fail(kEofObject, n_);
      char c = d_[i_];
      if (c == '}') {
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return fail(kExpectedObjectEnd, at_peek());
        ++i_;
        skip_ws();
        if (i_ == n_) return fail(kEofValue, n_);
        c = d_[i_];
      }
      first = false;
      if (c != '"') return fail(c == '}' ? kTrailingComma : kKeyNotString, at_peek());
      ++i_;
      if (!(out ? member() : checked_member())) return false;
    }
    if (out) close_object(*out, base);
    return true;
  }

  // One member onto the stack, i_ past its key's opening quote.
  bool member() {
    std::string_view key;
    if (!string_text(&key)) return false;
    if (!colon()) return false;
    if (modes_.lifts(key, depth_)) {
      Member m{key, Value()};
      if (!lift_member(m)) return false;
      members_.push(m);
      return true;
    }
    return value_onto(members_, [key](Member& m) -> Value& {
      m.key = key;
      return m.value;
    });
  }

  // Reads a value into a new top of `stack`, whose slot `place` finds in a
  // fresh entry. A scalar or string is read in place; a list or object is
  // read into a local first, since reading it grows the stacks.
  template <class T, class Place>
  bool value_onto(Scratch<T>& stack, Place place) {
    skip_ws();
    if (i_ < n_ && (d_[i_] == '[' || d_[i_] == '{')) {
      T local{};
      if (!value(&place(local))) return false;
      stack.push(local);
      return true;
    }
    T* top = new (stack.extend(1)) T{};
    if (value(&place(*top))) return true;
    stack.drop_to(stack.size() - 1);
    return false;
  }

  // One member checked without building, i_ past its key's opening quote.
  bool checked_member() {
    key_.clear();
    if (!string(&key_)) return false;
    if (!colon()) return false;
    if (modes_.captures(key_, depth_)) return capture_member();
    return value(nullptr);
  }

  bool colon() {
    skip_ws();
    if (i_ == n_) return fail(kEofObject, n_);
    if (d_[i_] != ':') return fail(kExpectedColon, at_peek());
    ++i_;
    return true;
  }

  // Sorts the members from `base` up by key, stably, so that of equal keys
  // the one read last comes last and is kept. Positions are sorted, not
  // members, so each member moves once.
  void close_object(Value& out, size_t base) {
    size_t n = members_.size() - base;
    Member* m = members_.at(base);
    // Text this library wrote, and much else, has its keys in order already.
    size_t ordered = 1;
    while (ordered < n && m[ordered - 1].key < m[ordered].key) ++ordered;
    if (ordered >= n) {
      Member* room = n == 0 ? nullptr : take<Member>(n);
      if (n != 0) std::memcpy(static_cast<void*>(room), static_cast<const void*>(m), n * sizeof(Member));
      members_.drop_to(base);
      Build::object(out, room, n);
      return;
    }
    size_t* order = order_.extend(n);
    if (n <= 64) {
      uint64_t head[64];
      for (size_t i = 0; i < n; ++i) head[i] = key_head(m[i].key);
      for (size_t i = 0; i < n; ++i) {
        size_t j = i;
        while (j > 0) {
          size_t prev = order[j - 1];
          if (head[i] != head[prev] ? head[i] > head[prev] : !(m[i].key < m[prev].key)) break;
          order[j] = order[j - 1];
          --j;
        }
        order[j] = i;
      }
    } else {
      for (size_t i = 0; i < n; ++i) order[i] = i;
      std::stable_sort(order, order + n, [m](size_t a, size_t b) { return m[a].key < m[b].key; });
    }
    size_t kept = 0;
    for (size_t k = 0; k < n; ++k) {
      if (k + 1 < n && m[order[k]].key == m[order[k + 1]].key) continue;
      order[kept++] = order[k];
    }
    Member* room = kept == 0 ? nullptr : take<Member>(kept);
    for (size_t k = 0; k < kept; ++k) {
      std::memcpy(static_cast<void*>(room + k), static_cast<const void*>(m + order[k]), sizeof(Member));
    }
    order_.drop_to(order_.size() - n);
    members_.drop_to(base);
    Build::object(out, room, kept);
  }

  bool ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
      if (i_ == n_) return fail(kEofValue, n_);
      if (d_[i_++] != *p) return fail(kExpectedIdent, i_);
    }
    return true;
  }

  // Numbers have their own reading (number.h); here they only land.
  bool number(Value* out) {
    NumberRead r = read_number(d_, n_, i_, out != nullptr);
    i_ = r.end;
    if (r.error != nullptr) return fail(r.error, r.end);
    if (out) Build::number(*out, r);
    return true;
  }

  // Called with i_ just past the opening quote.
  bool string_value(Value* out) {
    if (!out) return string(nullptr);
    std::string_view s;
    if (!string_text(&s)) return false;
    Build::string(*out, s.data(), s.size());
    return true;
  }

  // scan_plain from `from`, past what the caller knows to be plain there.
  size_t scan_string(size_t from) const {
    if (from == modes_.plain.begin && modes_.plain.end > from && modes_.plain.end <= n_) from = modes_.plain.end;
    return scan_plain(d_, n_, from);
  }

  // The string's text in the arena, i_ just past its opening quote. One
  // without escapes is copied at once; one with escapes is decoded first.
  bool string_text(std::string_view* out) {
    size_t end = scan_string(i_);
    if (end < n_ && d_[end] == '"') [[likely]] {
      *out = copy_text(d_ + i_, end - i_);
      i_ = end + 1;
      return true;
    }
    return escaped_text(out);
  }

  // Out of line, so that the common case above stays small enough to be
  // inlined where strings are read.
  [[gnu::noinline]] bool escaped_text(std::string_view* out) {
    text_.clear();
    if (!string(&text_)) return false;
    *out = copy_text(text_.data(), text_.size());
    return true;
  }

  // Called with i_ just past the opening quote. out == nullptr only checks.
  bool string(std::string* out) {
    size_t start = i_;
    bool copied = false;
    std::string unused;
    for (;;) {
      i_ = scan_string(i_);
      if (i_ == n_) return fail(kEofString, n_);
      char c = d_[i_];
      if (c == '"') {
        if (out) {
          if (copied) {
            out->append(d_ + start, i_ - start);
          } else {
            out->assign(d_ + start, i_ - start);
          }
        }
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(d_ + start, i_ - start);
        copied = true;
        ++i_;
        unused.clear();
        if (!escape(out ? *out : unused)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail(kControl, i_);
    }
  }

  bool escape(std::string& out) {
    if (i_ == n_) return fail(kEofString, n_);
    char c = d_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(kInvalidEscape, i_);
    }
    unsigned hi = 0;
    if (!hex4(hi)) return false;
    if (hi >= 0xDC00 && hi <= 0xDFFF) return fail(kLoneSurrogate, i_);
    if (hi < 0xD800 || hi > 0xDBFF) {
      text::append_utf8(out, hi);
      return true;
    }
    if (i_ == n_) return fail(kEofString, n_);
    if (d_[i_++] != '\\') return fail(kHexEnd, i_);
    if (i_ == n_) return fail(kEofString, n_);
    if (d_[i_++] != 'u') return fail(kHexEnd, i_);
    unsigned lo = 0;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail(kLoneSurrogate, i_);
    text::append_utf8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
    return true;
  }

  bool hex4(unsigned& v) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(kEofString, n_);
    }
    int a = hex_val(d_[i_]), b = hex_val(d_[i_ + 1]), c = hex_val(d_[i_ + 2]),
        e = hex_val(d_[i_ + 3]);
    i_ += 4;
    if ((a | b | c | e) < 0) return fail(kInvalidEscape, i_);
    v = static_cast<unsigned>((a << 12) | (b << 8) | (c << 4) | e);
    return true;
  }

  void skip_ws() {
    // Compact text has no white space: one test settles the common case.
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) break;
      ++i_;
    }
  }

  // ---- the arena -----------------------------------------------------------

  template <class T>
  T* take(size_t n) {
    return static_cast<T*>(arena_->take(n * sizeof(T), alignof(T)));
  }

  std::string_view copy_text(const char* p, size_t n) {
    if (n == 0) return {};
    char* room = take<char>(n);
    // Most keys and many values are short: a few word copies, no call.
    if (n < 16) {
      copy_short(room, p, n);
    } else {
      std::memcpy(room, p, n);
    }
    return {room, n};
  }

  Value* move_out(Scratch<Value>& stack, size_t base, size_t n) {
    if (n == 0) return nullptr;
    Value* room = take<Value>(n);
    std::memcpy(static_cast<void*>(room), static_cast<const void*>(stack.at(base)), n * sizeof(Value));
    stack.drop_to(base);
    return room;
  }

  // ---- the modes at work (see Modes) -------------------------------------

  // Streaming: the element is read on its own, handed over, and its room
  // given back to the arena for the next one.
  bool stream_element() {
    Arena::Mark mark = arena_->mark();
    Value element;
    if (!value(&element)) return false;
    modes_.each(modes_.each_context, element);
    arena_->rewind(mark);
    return true;
  }

  // Lifting: a member on the lift path replaces any earlier one of the same
  // key, so what was noted before is forgotten first.
  bool lift_member(Member& m) {
    Lifted& lifted = *modes_.lifted;
    lifted.found = false;
    size_t d = static_cast<size_t>(depth_);
    if (d < modes_.lift_path.size()) {
      modes_.lift_matched = d;
      bool ok = value(&m.value);
      modes_.lift_matched = d - 1;
      return ok;
    }
    skip_ws();
    if (i_ < n_ && d_[i_] == '"') {
      size_t begin = i_ + 1;
      size_t end = scan_string(begin);
      if (end < n_ && d_[end] == '"') {
        Build::string(m.value, "", 0);
        i_ = end + 1;
        lifted = Lifted{true, begin, end};
        return true;
      }
    }
    // Escapes (or an error to report): read it the ordinary way.
    return value(&m.value);
  }

  // Capturing: a string is kept, anything else forgets what was kept.
  bool capture_member() {
    skip_ws();
    if (i_ < n_ && d_[i_] == '"') {
      ++i_;
      modes_.captured->emplace();
      return string(&**modes_.captured);
    }
    modes_.captured->reset();
    return value(nullptr);
  }

  // ---- error places --------------------------------------------------------

  // Place of an error about the byte at i_, not yet taken.
  size_t at_peek() const { return i_ < n_ ? i_ + 1 : n_; }

  bool fail(const char* msg, size_t place) {
    if (err_ != nullptr) {
      size_t line = 1;
      size_t line_start = 0;
      for (const char* p = d_; p < d_ + place;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(d_ + place - p));
        if (nl == nullptr) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<size_t>(p - d_);
      }
      err_->text = msg;
      err_->text += " at line ";
      err_->text += std::to_string(line);
      err_->text += " column ";
      err_->text += std::to_string(place - line_start);
    }
    return false;
  }

  const char* d_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  ParseError* err_;
  Arena* arena_;
  Modes modes_;
  Scratch<Value> values_;
  Scratch<Member> members_;
  Scratch<size_t> order_;  // positions of members being sorted
  std::string text_;  // a string with escapes, decoded
  std::string key_;   // scratch for keys checked without building
};

// Builds the document of the text with the modes.
Document build(std::string_view text, ParseError* error, const Modes& modes) {
  Arena arena(first_chunk(text.size(), modes.each != nullptr));
  Value* root = new (arena.take(sizeof(Value), alignof(Value))) Value();
  Reader r(text, error, &arena, modes);
  if (!r.document(root)) return Document();
  return Build::document(std::move(arena), root);
}

}  // namespace

Document parse(std::string_view text, ParseError* error) { return build(text, error, Modes{}); }

Document parse_lifting(std::string_view text, std::span<const std::string_view> path,
                       Lifted* lifted, ParseError* error, PlainSpan plain) {
  *lifted = Lifted{};
  Modes modes;
  modes.plain = plain;
  modes.lift_path = path;
  modes.lifted = lifted;
  Document d = build(text, error, modes);
  if (!d) *lifted = Lifted{};
  return d;
}

Document parse_each(std::string_view text, ElementSink each, void* context, ParseError* error) {
  Modes modes;
  modes.each = each;
  modes.each_context = context;
  return build(text, error, modes);
}

bool check(std::string_view text, ParseError* error) {
  Reader r(text, error, nullptr);
  return r.document(nullptr);
}

bool check_with_member(std::string_view text, std::string_view key,
                       std::optional<std::string>* member, ParseError* error, PlainSpan plain) {
  member->reset();
  Modes modes;
  modes.plain = plain;
  modes.capture_key = key;
  modes.captured = member;
  Reader r(text, error, nullptr, modes);
  if (r.document(nullptr)) return true;
  member->reset();
  return false;
}

}  // namespace trovanel::json
