// The JSON writer: compact, members in key order (objects keep them so),
// minimal string escaping, doubles in shortest round-trip form.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "json/scan.h"

namespace trovanel::json {

namespace {

// Appends to a string through a raw cursor. Going through push_back and
// append for every punctuation byte costs more than the bytes themselves;
// here room is made in large steps and the string gets its true size back
// when the sink goes away.
class Sink {
 public:
  // Pieces longer than this are appended without zeroed room first.
  static constexpr size_t kBig = 4096;

  explicit Sink(std::string& s) : s_(s), start_(s.size()), n_(s.size()) {}
  ~Sink() { s_.resize(n_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for k more bytes; put_unchecked may then be used k times.
  void need(size_t k) {
    if (s_.size() - n_ < k) grow(k);
  }
  void put_unchecked(char c) { s_[n_++] = c; }
  // After need(k): where the next k bytes go, and taking them as written.
  char* room() { return &s_[n_]; }
  void advance(size_t k) { n_ += k; }
  void put(char c) {
    need(1);
    put_unchecked(c);
  }
  void put(const char* p, size_t k) {
    if (k > kBig && s_.size() - n_ < k) [[unlikely]] {
      put_long(p, k);
      return;
    }
    need(k);
    std::memcpy(&s_[n_], p, k);
    n_ += k;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void fill(size_t k, char c) {
    need(k);
    std::memset(&s_[n_], c, k);
    n_ += k;
  }

 private:
  // Zeroing room for a long piece would cost as much as copying it. Out of
  // line, so that put stays small enough to be inlined.
  [[gnu::noinline]] void put_long(const char* p, size_t k) {
    s_.resize(n_);
    s_.append(p, k);
    n_ += k;
  }

  // Steps grow with what this sink has written, not with the string, and
  // stay bounded: a short piece after a long text must not zero a long
  // tail. The string's own capacity still grows geometrically.
  [[gnu::noinline]] void grow(size_t k) {
    size_t step = 2 * (n_ - start_);
    if (step > 16 * kBig) step = 16 * kBig;
    if (step < k) step = k;
    s_.resize(n_ + step);
  }

  std::string& s_;
  size_t start_;  // the string's size when the sink began
  size_t n_;      // bytes written; s_ beyond them is room
};

template <class I>
void put_integer(I i, Sink& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.put(buf, static_cast<size_t>(r.ptr - buf));
}

void put_string(std::string_view s, Sink& out) {
  static const char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  size_t n = s.size();
  // Most keys and many values are short and need no escape.
  if (n < 16 && !detail::short_has_special(p, n)) {
    out.need(n + 2);
    char* at = out.room();
    at[0] = '"';
    detail::copy_short(at + 1, p, n);
    at[n + 1] = '"';
    out.advance(n + 2);
    return;
  }
  // Room for the quotes and the plain text in one step (long texts are
  // copied without it); escapes make more room as needed.
  if (n <= Sink::kBig) out.need(n + 2);
  out.put('"');
  size_t i = 0;
  while (i < n) {
    size_t j = detail::scan_plain(p, n, i);
    out.put(p + i, j - i);
    if (j == n) break;
    unsigned char c = static_cast<unsigned char>(p[j]);
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\t': out.put("\\t", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\r': out.put("\\r", 2); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.put(esc, 6);
      }
    }
    i = j + 1;
  }
  out.put('"');
}

void put_double(double d, Sink& out) {
  if (!std::isfinite(d)) {
    // JSON has no such numbers; the reader never produces them.
    out.put("null", 4);
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.234e-07".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.put('-');
    ++p;
  }
  char digits[24];
  size_t k = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[k++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      size_t whole = static_cast<size_t>(exp) + 1;
      if (k <= whole) {
        out.put(digits, k);
        out.fill(whole - k, '0');
        out.put(".0", 2);
      } else {
        out.put(digits, whole);
        out.put('.');
        out.put(digits + whole, k - whole);
      }
    } else {
      out.put("0.", 2);
      out.fill(static_cast<size_t>(-exp - 1), '0');
      out.put(digits, k);
    }
    return;
  }
  out.put(digits[0]);
  if (k > 1) {
    out.put('.');
    out.put(digits + 1, k - 1);
  }
  out.put('e');
  put_integer(exp, out);
}

void put_value(const Value& v, Sink& out);

void put_array(const Array& a, Sink& out) {
  out.put('[');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.put(',');
    first = false;
    put_value(e, out);
  }
  out.put(']');
}

void put_object(const Object& o, Sink& out) {
  out.put('{');
  bool first = true;
  for (const Member& m : o.members()) {
    if (!first) out.put(',');
    first = false;
    put_string(m.key, out);
    out.put(':');
    put_value(m.value, out);
  }
  out.put('}');
}

void put_value(const Value& v, Sink& out) {
  switch (v.type()) {
    case Type::kNull: out.put("null", 4); return;
    case Type::kBool:
      if (v.as_bool()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case Type::kUint: put_integer(v.as_uint(), out); return;
    case Type::kInt: put_integer(v.as_int(), out); return;
    case Type::kDouble: put_double(v.as_double(), out); return;
    case Type::kString: put_string(v.as_string(), out); return;
    case Type::kArray: put_array(v.as_array(), out); return;
    case Type::kObject: put_object(v.as_object(), out); return;
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  Sink sink(out);
  put_string(s, sink);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(s, out);
  return out;
}

void write_double(double d, std::string& out) {
  Sink sink(out);
  put_double(d, sink);
}

void write_to(const Value& v, std::string& out) {
  Sink sink(out);
  put_value(v, sink);
}

std::string write(const Value& v) {
  std::string out;
  write_to(v, out);
  return out;
}

}  // namespace trovanel::json
