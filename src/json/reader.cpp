// The JSON reader.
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
#include <charconv>
#include <cstring>
#include <span>
#include <type_traits>

#include "json/json.h"
#include "json/scan.h"
#include "text/utf8.h"

namespace trovanel::json {

namespace {

constexpr const char kEofValue[] = "EOF while parsing a value";
constexpr const char kEofList[] = "EOF while parsing a list";
constexpr const char kEofObject[] = "EOF while parsing an object";
constexpr const char kEofString[] = "EOF while parsing a string";
constexpr const char kExpectedColon[] = "expected `:`";
constexpr const char kExpectedListEnd[] = "expected `,` or `]`";
constexpr const char kExpectedObjectEnd[] = "expected `,` or `}`";
constexpr const char kExpectedIdent[] = "expected ident";
constexpr const char kExpectedValue[] = "expected value";
constexpr const char kInvalidEscape[] = "invalid escape";
constexpr const char kInvalidNumber[] = "invalid number";
constexpr const char kOutOfRange[] = "number out of range";
constexpr const char kControl[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char kKeyNotString[] = "key must be a string";
constexpr const char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr const char kTrailingComma[] = "trailing comma";
constexpr const char kTrailingChars[] = "trailing characters";
constexpr const char kHexEnd[] = "unexpected end of hex escape";
constexpr const char kRecursion[] = "recursion limit exceeded";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view text, ParseError* err) : d_(text.data()), n_(text.size()), err_(err) {}

  // out == nullptr checks the text without building anything.
  bool document(Value* out) {
    if (!value(out)) return false;
    skip_ws();
    if (i_ < n_) return fail(kTrailingChars, i_ + 1);
    return true;
  }

  // While building, leave the string at this path of object members empty
  // and note where its bytes lie in the text instead (see parse_lifting).
  void lift(std::span<const std::string_view> path, Lifted* into) {
    lift_path_ = path;
    lifted_ = into;
  }

  // While building, hand each element of a top-level array to `each`
  // instead of keeping it (see parse_each).
  void stream(ElementSink each, void* context) {
    each_ = each;
    each_context_ = context;
  }

  // While checking without building, keep the last value of this top-level
  // member when it is a string (nullopt when it is anything else).
  void capture(std::string_view key, std::optional<std::string>* into) {
    capture_key_ = key;
    capture_ = into;
  }

 private:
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

  void skip_ws() {
    // Compact text has no white space: one test settles the common case.
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) break;
      ++i_;
    }
  }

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
      case '-':
        ++i_;
        return number(out, i_ - 1, false);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(out, i_, true);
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

  bool ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
      if (i_ == n_) return fail(kEofValue, n_);
      if (d_[i_++] != *p) return fail(kExpectedIdent, i_);
    }
    return true;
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
      if (each_ != nullptr && depth_ == 1) {
        Value element;
        if (!value_at([&element]() -> Value& { return element; })) return false;
        each_(each_context_, element);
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
      if (!o) {
        if (!skip_member()) return false;
        continue;
      }
      // By index: reading the value may grow the stack and move it.
      size_t idx = members_.size();
      if (!string_into([this](const char* p, size_t len) -> std::string& {
            return members_.emplace_back(p, len).key;
          })) {
        return false;
      }
      if (!colon()) return false;
      if (lifted_ != nullptr && on_lift_path(members_[idx].key)) {
        if (!lift_member(idx)) return false;
        continue;
      }
      if (!value_at([&]() -> Value& { return members_[idx].value; })) return false;
    }
    if (o) {
      o->assign_range(members_.data() + base, members_.size() - base);
      members_.resize(base);
    }
    return true;
  }

  // The member just read continues the lift path from the objects that hold
  // it (arrays break the path).
  bool on_lift_path(const std::string& key) const {
    size_t d = static_cast<size_t>(depth_);
    return d - 1 == lift_matched_ && d <= lift_path_.size() && key == lift_path_[d - 1];
  }

  // A member on the lift path replaces any earlier one of the same key, so
  // what was noted before is forgotten first.
  bool lift_member(size_t idx) {
    lifted_->found = false;
    size_t d = static_cast<size_t>(depth_);
    if (d < lift_path_.size()) {
      lift_matched_ = d;
      bool ok = value_at([&]() -> Value& { return members_[idx].value; });
      lift_matched_ = d - 1;
      return ok;
    }
    skip_ws();
    if (i_ < n_ && d_[i_] == '"') {
      size_t begin = i_ + 1;
      size_t end = detail::scan_plain(d_, n_, begin);
      if (end < n_ && d_[end] == '"') {
        members_[idx].value = Value(std::string());
        i_ = end + 1;
        *lifted_ = Lifted{true, begin, end};
        return true;
      }
    }
    // Escapes (or an error to report): read it the ordinary way.
    return value_at([&]() -> Value& { return members_[idx].value; });
  }

  bool colon() {
    skip_ws();
    if (i_ == n_) return fail(kEofObject, n_);
    if (d_[i_] != ':') return fail(kExpectedColon, at_peek());
    ++i_;
    return true;
  }

  // A member checked without building, except the captured one.
  bool skip_member() {
    key_.clear();
    if (!string(&key_)) return false;
    if (!colon()) return false;
    if (capture_ == nullptr || depth_ != 1 || key_ != capture_key_) return value(nullptr);
    skip_ws();
    if (i_ < n_ && d_[i_] == '"') {
      ++i_;
      capture_->emplace();
      return string(&**capture_);
    }
    capture_->reset();
    return value(nullptr);
  }

  // Called with i_ just past the opening quote. `make(p, len)` gives the
  // string to fill, holding [p, p + len): a string without escapes is made
  // from its bytes at once, one with escapes is made empty and filled.
  template <class Make>
  bool string_into(Make make) {
    size_t end = detail::scan_plain(d_, n_, i_);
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
      i_ = detail::scan_plain(d_, n_, i_);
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

  // start: index of the '-' or first digit; i_ is past the '-' if any.
  bool number(Value* out, size_t start, bool positive) {
    if (i_ == n_) return fail(kEofValue, n_);
    char c = d_[i_++];
    uint64_t sig = 0;
    bool nonzero = false;  // any non-zero digit in the significand
    bool is_float = false;
    if (c == '0') {
      if (i_ < n_ && is_digit(d_[i_])) return fail(kInvalidNumber, at_peek());
    } else if (c >= '1' && c <= '9') {
      nonzero = true;
      sig = static_cast<uint64_t>(c - '0');
      while (i_ < n_ && is_digit(d_[i_])) {
        uint64_t digit = static_cast<uint64_t>(d_[i_] - '0');
        if (sig > (UINT64_MAX - digit) / 10) is_float = true;  // too long for 64 bits
        if (!is_float) sig = sig * 10 + digit;
        ++i_;
      }
    } else {
      return fail(kInvalidNumber, i_);
    }
    if (i_ < n_ && d_[i_] == '.') {
      is_float = true;
      ++i_;
      size_t digits = 0;
      while (i_ < n_ && is_digit(d_[i_])) {
        if (d_[i_] != '0') nonzero = true;
        ++i_;
        ++digits;
      }
      if (digits == 0) return fail(i_ < n_ ? kInvalidNumber : kEofValue, at_peek());
    }
    if (i_ < n_ && (d_[i_] == 'e' || d_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (i_ < n_ && (d_[i_] == '+' || d_[i_] == '-')) positive_exp = d_[i_++] == '+';
      if (i_ == n_) return fail(kEofValue, n_);
      char e0 = d_[i_++];
      if (!is_digit(e0)) return fail(kInvalidNumber, i_);
      int64_t exp = e0 - '0';
      while (i_ < n_ && is_digit(d_[i_])) {
        exp = exp * 10 + (d_[i_++] - '0');
        if (exp > INT32_MAX) {
          // An exponent beyond 32 bits: infinity is an error, and anything
          // else is zero whatever digits follow.
          if (nonzero && positive_exp) return fail(kOutOfRange, i_);
          while (i_ < n_ && is_digit(d_[i_])) ++i_;
          if (out) out->emplace<double>(positive ? 0.0 : -0.0);
          return true;
        }
      }
    }
    if (!out) {
      // Only a double can still fail (out of range), so only then convert.
      if (!is_float) return true;
      double d = 0;
      auto r = std::from_chars(d_ + start, d_ + i_, d);
      if (r.ec == std::errc::result_out_of_range && magnitude_positive(start)) {
        return fail(kOutOfRange, i_);
      }
      return true;
    }
    if (!is_float) {
      if (positive) {
        out->emplace<uint64_t>(sig);
      } else if (sig == 0) {
        out->emplace<double>(-0.0);
      } else if (sig <= uint64_t{1} << 63) {
        out->emplace<int64_t>(static_cast<int64_t>(0 - sig));
      } else {
        out->emplace<double>(-static_cast<double>(sig));
      }
      return true;
    }
    double d = 0;
    auto r = std::from_chars(d_ + start, d_ + i_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_positive(start)) return fail(kOutOfRange, i_);
      d = positive ? 0.0 : -0.0;
    }
    out->emplace<double>(d);
    return true;
  }

  // For a number [start, i_) whose value is out of double range: true when
  // it is too large (not too small), from its decimal exponent.
  bool magnitude_positive(size_t start) const {
    size_t p = start;
    if (d_[p] == '-') ++p;
    int64_t lead = 0;  // decimal exponent of the first non-zero digit, plus one
    bool found = false;
    int64_t int_digits = 0;
    while (p < i_ && is_digit(d_[p])) {
      if (!found && d_[p] != '0') found = true;
      if (found) ++int_digits;
      ++p;
    }
    if (found) {
      lead = int_digits;
    } else if (p < i_ && d_[p] == '.') {
      ++p;
      int64_t zeros = 0;
      while (p < i_ && d_[p] == '0') {
        ++zeros;
        ++p;
      }
      lead = -zeros;
    }
    if (p < i_ && d_[p] == '.') {
      ++p;
    }
    while (p < i_ && is_digit(d_[p])) ++p;
    int64_t exp = 0;
    if (p < i_ && (d_[p] == 'e' || d_[p] == 'E')) {
      ++p;
      bool neg = false;
      if (d_[p] == '+' || d_[p] == '-') neg = d_[p++] == '-';
      while (p < i_ && is_digit(d_[p])) exp = std::min<int64_t>(exp * 10 + (d_[p++] - '0'), INT32_MAX);
      if (neg) exp = -exp;
    }
    return lead + exp > 0;
  }

  const char* d_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  ParseError* err_;
  std::vector<Member> members_;
  std::string key_;  // scratch for keys checked without building
  std::span<const std::string_view> lift_path_;
  Lifted* lifted_ = nullptr;
  size_t lift_matched_ = 0;  // members of the lift path the open objects match
  ElementSink each_ = nullptr;
  void* each_context_ = nullptr;
  std::string_view capture_key_;
  std::optional<std::string>* capture_ = nullptr;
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
  Value v;
  Reader r(text, error);
  r.lift(path, lifted);
  if (!r.document(&v)) {
    *lifted = Lifted{};
    return std::nullopt;
  }
  return v;
}

std::optional<Value> parse_each(std::string_view text, ElementSink each, void* context,
                                ParseError* error) {
  Value v;
  Reader r(text, error);
  r.stream(each, context);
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
  Reader r(text, error);
  r.capture(key, member);
  if (r.document(nullptr)) return true;
  member->reset();
  return false;
}

}  // namespace trovanel::json
