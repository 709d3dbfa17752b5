// The JSON writer: compact, members in key order (objects keep them so),
// minimal string escaping, doubles in shortest round-trip form.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "json/scan.h"

namespace trovanel::json {

namespace {

void write_value(const Value& v, std::string& out);

void write_array(const Array& a, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    write_value(e, out);
  }
  out.push_back(']');
}

void write_object(const Object& o, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const Member& m : o.members()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(m.key, out);
    out.push_back(':');
    write_value(m.value, out);
  }
  out.push_back('}');
}

template <class I>
void write_integer(I i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_value(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::kNull: out.append("null"); return;
    case Type::kBool: out.append(v.as_bool() ? "true" : "false"); return;
    case Type::kUint: write_integer(v.as_uint(), out); return;
    case Type::kInt: write_integer(v.as_int(), out); return;
    case Type::kDouble: write_double(v.as_double(), out); return;
    case Type::kString: write_string(v.as_string(), out); return;
    case Type::kArray: write_array(v.as_array(), out); return;
    case Type::kObject: write_object(v.as_object(), out); return;
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t j = detail::scan_plain(p, n, i);
    out.append(p + i, j - i);
    if (j == n) break;
    unsigned char c = static_cast<unsigned char>(p[j]);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    i = j + 1;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(s, out);
  return out;
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    // JSON has no such numbers; the reader never produces them.
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.234e-07".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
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
        out.append(digits, k);
        out.append(whole - k, '0');
        out.append(".0");
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, k - whole);
      }
    } else {
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, k);
    }
    return;
  }
  out.push_back(digits[0]);
  if (k > 1) {
    out.push_back('.');
    out.append(digits + 1, k - 1);
  }
  out.push_back('e');
  write_integer(exp, out);
}

void write_to(const Value& v, std::string& out) { write_value(v, out); }

std::string write(const Value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

}  // namespace trovanel::json
