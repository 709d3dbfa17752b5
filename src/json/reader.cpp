// The JSON reader.
//
// One recursive descent, top to bottom: the document, a value, arrays and
// objects, members, strings and escapes. Numbers have their own file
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
#include <cstring>
#include <span>
#include <type_traits>

#include "json/errors.h"
#include "json/json.h"
#include "json/number.h"
#include "json/scan.h"
#include "text/utf8.h"

namespace trovanel::json {

namespace {

using namespace detail;  // the messages

inline int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

class Reader {
 public:
  Reader(std::string_view text, ParseError* err, const Modes& modes = {})
      : d_(text.data()), n_(text.size()), err_(err), modes_(modes) {}

  // The whole text as one value; out == nullptr checks it without building
  // anything.
  bool document(Value* out) {
    if (!value(out)) return false;
    skip_ws();
    if (i_ < n_) return fail(kTrailingChars, i_ + 1);
    return true;
  }

 private:
  // ---- the main path ---------------------------------------------------

  bool value(Value* out) {
    skip_ws();
    if (i_ == n_) return fail(kEofValue, n_);
    switch (d_[i_]) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        if (out) out->emplace<std::monostate>();
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        if (out) out->emplace<bool>(true);
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        if (out) out->emplace<bool>(false);
        return true;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(out);
      case '"':
        ++i_;
        if (!out) return string(nullptr);
        return string_into([out](const char* p, size_t len) -> std::string& {
          return out->emplace<std::string>(p, len);
        });
      case '[':
        if (!out) return container<Array>(&Reader::array, nullptr);
        return container<Array>(&Reader::array, [out]() -> Value& { return *out; });
      case '{':
        if (!out) return container<Object>(&Reader::object, nullptr);
        return container<Object>(&Reader::object, [out]() -> Value& { return *out; });
      default:
        return fail(kExpectedValue, at_peek());
    }
  }

  // Reads a value into the slot `at` returns. Scalars are read in place, so
  // their strings are never moved; containers are read into a local first,
  // because reading them grows the stacks the slot may live in.
  template <class At>
  bool value_at(At at) {
    skip_ws();
    if (i_ < n_) {
      if (d_[i_] == '[') return container<Array>(&Reader::array, at);
      if (d_[i_] == '{') return container<Object>(&Reader::object, at);
    }
    return value(&at());
  }

  // An array or object: the depth is checked before going in.
  // Reading one may grow the stacks `out` lives in, so it is read into a
  // local and moved into place once done; `at` finds the slot again.
  template <class C, class At>
  bool container(bool (Reader::*read)(C*), At at) {
    if (++depth_ > kMaxDepth) return fail(kRecursion, at_peek());
    ++i_;
    if constexpr (std::is_same_v<At, std::nullptr_t>) {
      if (!(this->*read)(nullptr)) return false;
    } else {
      C c;
      if (!(this->*read)(&c)) return false;
      at().template emplace<C>(std::move(c));
    }
    --depth_;
    return true;
  }

  // Elements are read in place into the array, which starts with room for
  // four (most arrays are short) and doubles. Gathering them elsewhere
  // first would size each array exactly, at the price of moving every
  // element once more.
  bool array(Array* a) {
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
      if (!a) {
        if (!value(nullptr)) return false;
        continue;
      }
      if (modes_.streams(depth_)) {
        if (!stream_element()) return false;
        continue;
      }
      size_t idx = a->size();
      if (idx == a->capacity()) a->reserve(idx == 0 ? 4 : 2 * idx);
      a->emplace_back();
      if (!value_at([a, idx]() -> Value& { return (*a)[idx]; })) return false;
    }
    return true;
  }

  // Members are gathered on one stack shared by the whole read and moved, in
  // key order, into a vector of exactly their number.
  bool object(Object* o) {
    // Room for a typical object and a few open ones around it at once,
    // rather than growing one member at a time.
    if (o != nullptr && members_.capacity() == 0) members_.reserve(16);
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
      if (!(o ? member() : checked_member())) return false;
    }
    if (o) {
      o->assign_range(members_.data() + base, members_.size() - base);
      members_.resize(base);
    }
    return true;
  }

  // One member onto the stack, i_ past its key's opening quote.
  bool member() {
    // By index: reading the value may grow the stack and move it.
    size_t idx = members_.size();
    if (!string_into([this](const char* p, size_t len) -> std::string& {
          return members_.emplace_back(p, len).key;
        })) {
      return false;
    }
    if (!colon()) return false;
    if (modes_.lifts(members_[idx].key, depth_)) return lift_member(idx);
    return value_at([&]() -> Value& { return members_[idx].value; });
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
    if (out == nullptr) return true;
    switch (r.kind) {
      case NumberRead::Kind::kUint: out->emplace<uint64_t>(r.u); break;
      case NumberRead::Kind::kInt: out->emplace<int64_t>(r.i); break;
      case NumberRead::Kind::kDouble: out->emplace<double>(r.d); break;
    }
    return true;
  }

  // Called with i_ just past the opening quote. `make(p, len)` gives the
  // string to fill, holding [p, p + len): a string without escapes is made
  // from its bytes at once, one with escapes is made empty and filled.
  template <class Make>
  bool string_into(Make make) {
    size_t end = scan_plain(d_, n_, i_);
    if (end < n_ && d_[end] == '"') {
      make(d_ + i_, end - i_);
      i_ = end + 1;
      return true;
    }
    return string(&make(nullptr, 0));
  }

  // Called with i_ just past the opening quote. out == nullptr only checks.
  bool string(std::string* out) {
    size_t start = i_;
    bool copied = false;
    std::string unused;
    for (;;) {
      i_ = scan_plain(d_, n_, i_);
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

  // ---- the modes at work (see Modes) -------------------------------------

  // Streaming: the element is read on its own, handed over and dropped.
  bool stream_element() {
    Value element;
    if (!value_at([&element]() -> Value& { return element; })) return false;
    modes_.each(modes_.each_context, element);
    return true;
  }

  // Lifting: a member on the lift path replaces any earlier one of the same
  // key, so what was noted before is forgotten first.
  bool lift_member(size_t idx) {
    Lifted& lifted = *modes_.lifted;
    lifted.found = false;
    size_t d = static_cast<size_t>(depth_);
    if (d < modes_.lift_path.size()) {
      modes_.lift_matched = d;
      bool ok = value_at([&]() -> Value& { return members_[idx].value; });
      modes_.lift_matched = d - 1;
      return ok;
    }
    skip_ws();
    if (i_ < n_ && d_[i_] == '"') {
      size_t begin = i_ + 1;
      size_t end = scan_plain(d_, n_, begin);
      if (end < n_ && d_[end] == '"') {
        members_[idx].value = Value(std::string());
        i_ = end + 1;
        lifted = Lifted{true, begin, end};
        return true;
      }
    }
    // Escapes (or an error to report): read it the ordinary way.
    return value_at([&]() -> Value& { return members_[idx].value; });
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
  Modes modes_;
  std::vector<Member> members_;
  std::string key_;  // scratch for keys checked without building
};

}  // namespace

std::optional<Value> parse(std::string_view text, ParseError* error) {
  Value v;
  Reader r(text, error);
  if (!r.document(&v)) return std::nullopt;
  return v;
}

std::optional<Value> parse_lifting(std::string_view text, std::span<const std::string_view> path,
                                   Lifted* lifted, ParseError* error) {
  *lifted = Lifted{};
  Modes modes;
  modes.lift_path = path;
  modes.lifted = lifted;
  Value v;
  Reader r(text, error, modes);
  if (!r.document(&v)) {
    *lifted = Lifted{};
    return std::nullopt;
  }
  return v;
}

std::optional<Value> parse_each(std::string_view text, ElementSink each, void* context,
                                ParseError* error) {
  Modes modes;
  modes.each = each;
  modes.each_context = context;
  Value v;
  Reader r(text, error, modes);
  if (!r.document(&v)) return std::nullopt;
  return v;
}

bool check(std::string_view text, ParseError* error) {
  Reader r(text, error);
  return r.document(nullptr);
}

bool check_with_member(std::string_view text, std::string_view key,
                       std::optional<std::string>* member, ParseError* error) {
  member->reset();
  Modes modes;
  modes.capture_key = key;
  modes.captured = member;
  Reader r(text, error, modes);
  if (r.document(nullptr)) return true;
  member->reset();
  return false;
}

}  // namespace trovanel::json
