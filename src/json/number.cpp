// Number reading. Digits are accumulated while they are read, so integers
// never convert twice, and a double of at most 2^53 in its digits with a
// decimal exponent within 22 is one exact product or quotient of two exact
// doubles, which rounds once, correctly; everything else goes through
// from_chars, which rounds correctly too. Error places follow the reader's rule
// (see reader.cpp): past a byte looked at but not taken, else past the last
// byte taken.
#include "json/number.h"

#include <algorithm>
#include <charconv>

#include "json/errors.h"

namespace trovanel::json::detail {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kExactDigits = uint64_t{1} << 53;
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// For a number d[start, end) whose value is out of double range: true when
// it is too large (not too small), from its decimal exponent.
bool too_large(const char* d, size_t start, size_t end) {
  size_t p = start;
  if (d[p] == '-') ++p;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit, plus one
  bool found = false;
  int64_t int_digits = 0;
  while (p < end && is_digit(d[p])) {
    if (!found && d[p] != '0') found = true;
    if (found) ++int_digits;
    ++p;
  }
  if (found) {
    lead = int_digits;
  } else if (p < end && d[p] == '.') {
    ++p;
    int64_t zeros = 0;
    while (p < end && d[p] == '0') {
      ++zeros;
      ++p;
    }
    lead = -zeros;
  }
  if (p < end && d[p] == '.') ++p;
  while (p < end && is_digit(d[p])) ++p;
  int64_t exp = 0;
  if (p < end && (d[p] == 'e' || d[p] == 'E')) {
    ++p;
    bool neg = false;
    if (d[p] == '+' || d[p] == '-') neg = d[p++] == '-';
    while (p < end && is_digit(d[p])) exp = std::min<int64_t>(exp * 10 + (d[p++] - '0'), INT32_MAX);
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

NumberRead failed(const char* message, size_t place) {
  NumberRead r;
  r.error = message;
  r.end = place;
  return r;
}

NumberRead as_double(double d, size_t end) {
  NumberRead r;
  r.kind = NumberRead::Kind::kDouble;
  r.d = d;
  r.end = end;
  return r;
}

}  // namespace

NumberRead read_number(const char* d, size_t n, size_t start, bool convert) {
  bool positive = d[start] != '-';
  size_t i = positive ? start : start + 1;
  // Place of an error about the byte at i, not yet taken.
  auto at_peek = [&] { return i < n ? i + 1 : n; };
  if (i == n) return failed(kEofValue, n);
  char c = d[i++];
  uint64_t sig = 0;
  bool nonzero = false;  // any non-zero digit in the significand
  bool is_float = false;
  bool exact = true;  // sig holds every digit read
  int64_t scale = 0;  // the decimal exponent of sig's last digit
  if (c == '0') {
    if (i < n && is_digit(d[i])) return failed(kInvalidNumber, at_peek());
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    sig = static_cast<uint64_t>(c - '0');
    while (i < n && is_digit(d[i])) {
      uint64_t digit = static_cast<uint64_t>(d[i] - '0');
      if (sig > (UINT64_MAX - digit) / 10) {  // too long for 64 bits
        is_float = true;
        exact = false;
      }
      if (!is_float) sig = sig * 10 + digit;
      ++i;
    }
  } else {
    return failed(kInvalidNumber, i);
  }
  if (i < n && d[i] == '.') {
    is_float = true;
    ++i;
    size_t digits = 0;
    while (i < n && is_digit(d[i])) {
      uint64_t digit = static_cast<uint64_t>(d[i] - '0');
      if (digit != 0) nonzero = true;
      if (exact && sig <= (kExactDigits - digit) / 10) {
        sig = sig * 10 + digit;
        --scale;
      } else {
        exact = false;
      }
      ++i;
      ++digits;
    }
    if (digits == 0) return failed(i < n ? kInvalidNumber : kEofValue, at_peek());
  }
  if (i < n && (d[i] == 'e' || d[i] == 'E')) {
    is_float = true;
    ++i;
    bool positive_exp = true;
    if (i < n && (d[i] == '+' || d[i] == '-')) positive_exp = d[i++] == '+';
    if (i == n) return failed(kEofValue, n);
    char e0 = d[i++];
    if (!is_digit(e0)) return failed(kInvalidNumber, i);
    int64_t exp = e0 - '0';
    while (i < n && is_digit(d[i])) {
      exp = exp * 10 + (d[i++] - '0');
      if (exp > INT32_MAX) {
        // An exponent beyond 32 bits: infinity is an error, and anything
        // else is zero whatever digits follow.
        if (nonzero && positive_exp) return failed(kOutOfRange, i);
        while (i < n && is_digit(d[i])) ++i;
        return as_double(positive ? 0.0 : -0.0, i);
      }
    }
    scale += positive_exp ? exp : -exp;
  }
  NumberRead r;
  r.end = i;
  if (!is_float) {
    if (!convert) return r;
    if (positive) {
      r.u = sig;
    } else if (sig == 0) {
      return as_double(-0.0, i);
    } else if (sig <= uint64_t{1} << 63) {
      r.kind = NumberRead::Kind::kInt;
      r.i = static_cast<int64_t>(0 - sig);
    } else {
      return as_double(-static_cast<double>(sig), i);
    }
    return r;
  }
  if (exact && sig <= kExactDigits && scale >= -22 && scale <= 22) {
    // Never out of range, so the verdict needs no conversion.
    if (!convert) return r;
    double v = static_cast<double>(sig);
    v = scale < 0 ? v / kExactPowers[-scale] : v * kExactPowers[scale];
    return as_double(positive ? v : -v, i);
  }
  // Only a double can still fail (out of range), so it is converted even
  // when only the verdict is wanted.
  double v = 0;
  auto conv = std::from_chars(d + start, d + i, v);
  if (conv.ec == std::errc::result_out_of_range) {
    if (too_large(d, start, i)) return failed(kOutOfRange, i);
    v = positive ? 0.0 : -0.0;
  }
  return as_double(v, i);
}

}  // namespace trovanel::json::detail
