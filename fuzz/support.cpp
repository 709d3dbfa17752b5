// The failure hook, the fenced output buffers and the JSON checks.
#include "support.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "text/utf8.h"

namespace trovanel::fuzz {
namespace {

// Aborting is what makes libFuzzer treat the input as a crash and keep it.
void abort_on_failure(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// Never null, because set_failure_hook puts the default in place of a null hook; fail can call it
// without a test. One hook serves the whole process, and it is not guarded for changes from
// several threads.
FailureHook g_hook = abort_on_failure;

// Bytes on either side of a buffer; a write through them is a breach of the
// output buffer rule that an allocation of exactly the size would not show
// until it reached the end.
constexpr size_t kGuard = 32;
// A write shows only if it changes a byte. This value is neither NUL nor ASCII, so a stray
// terminator or plain text stands out.
constexpr unsigned char kFill = 0xA5;

// A buffer of `cap` bytes inside guards, all filled with kFill.
class Fenced {
 public:
  // cap may be 0: out() then points at the rear guard, and a write of even one byte is noticed.
  explicit Fenced(size_t cap) : cap_(cap), bytes_(new unsigned char[cap + 2 * kGuard]) {
    std::memset(bytes_.get(), kFill, cap + 2 * kGuard);
  }
  char* out() { return reinterpret_cast<char*>(bytes_.get() + kGuard); }
  // No byte outside [kGuard, kGuard + cap) changed.
  bool guards_intact() const { return untouched(0, kGuard) && untouched(kGuard + cap_, kGuard); }
  bool all_untouched() const { return untouched(0, cap_ + 2 * kGuard); }

 private:
  bool untouched(size_t from, size_t n) const {
    for (size_t i = from; i < from + n; ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }
  size_t cap_;
  std::unique_ptr<unsigned char[]> bytes_;
};

std::string named(std::string_view name, std::string_view what) {
  std::string s(name);
  s += ": ";
  s += what;
  return s;
}

}  // namespace

// A null hook brings back the default, which aborts.
void set_failure_hook(FailureHook hook) { g_hook = hook != nullptr ? hook : abort_on_failure; }

// If the hook returns, so does this function, and the check goes on. That is why callers still
// return or test again after a failed expectation.
void fail(std::string_view check, std::string_view detail) {
  std::string what(check);
  if (!detail.empty()) {
    what += " [";
    what += detail;
    what += "]";
  }
  g_hook(what);
}

// Asks for the size with no buffer, tries one byte too few, then the exact size. The call is
// repeated up to four times, so it must give the same answer each time for the same input.
TextResult call_text(std::string_view name, const TextCall& call) {
  TextResult r;
  r.code = call(nullptr, 0);
  expect(call(nullptr, 4096) == r.code, named(name, "NULL out with a capacity gives another code"));
  // Zero and negative codes are final: there is no size to allocate, and needed - 1 below requires
  // at least 1.
  if (r.code <= 0) return r;
  const size_t needed = static_cast<size_t>(r.code);

  Fenced shorter(needed - 1);
  expect(call(shorter.out(), needed - 1) == r.code,
         named(name, "a buffer one byte short gives another code"));
  // Output is all or nothing: a buffer that is too small must not receive a shortened text.
  expect(shorter.all_untouched(), named(name, "a buffer one byte short was written"));

  Fenced exact(needed);
  const int32_t second = call(exact.out(), needed);
  expect(exact.guards_intact(), named(name, "a write outside the buffer"));
  // Size and status share the positive numbers, and only this call separates them. A status of 2
  // comes back as 2 even with two bytes of room, while a one-character text, also announced as 2,
  // now fits and gives 0.
  if (second == r.code) {
    // A status code, not a size: nothing may be written.
    expect(exact.all_untouched(), named(name, "a status code with bytes written"));
    return r;
  }
  expect(second == 0, named(name, "an exact buffer gives neither 0 nor the same code"));
  const char* out = exact.out();
  expect(out[needed - 1] == '\0', named(name, "no NUL in the buffer's last byte"));
  r.text.assign(out, needed - 1);
  // An earlier NUL would mean that the announced size is larger than the text a C caller would
  // read.
  expect(r.text.find('\0') == std::string::npos, named(name, "a NUL inside the text"), r.text);
  expect(text::is_valid_utf8(r.text), named(name, "the text is not UTF-8"));
  r.wrote = true;
  return r;
}

json::Value expect_canonical_json(std::string_view name, std::string_view text) {
  json::ParseError err;
  auto v = json::parse(text, &err);
  expect(v.has_value(), named(name, "the text is not JSON"), std::string(text) + " " + err.text);
  // A null value lets the caller carry on when the hook returns; its lookups then find nothing.
  if (!v) return {};
  expect(json::write(*v) == text, named(name, "the JSON is not in the writer's form"), text);
  return std::move(*v);
}

bool same_value(const json::Value& a, const json::Value& b) {
  using json::Type;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kNull: return true;
    case Type::kBool: return a.as_bool() == b.as_bool();
    case Type::kUint: return a.as_uint() == b.as_uint();
    case Type::kInt: return a.as_int() == b.as_int();
    case Type::kDouble: {
      double x = a.as_double(), y = b.as_double();
      // Compares the bits, so 0.0 and -0.0 differ, which == would miss.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Type::kString: return a.as_string() == b.as_string();
    case Type::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Type::kObject: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      // Members are compared by position, so {"a":1,"b":2} and {"b":2,"a":1} are not the same
      // value.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !same_value(x[i].value, y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// Always returns count strings, so callers can index them without a test. Pieces beyond count are
// dropped: "a", NUL, "b", NUL, "c" with count 2 gives "a" and "b".
std::vector<std::string> split_args(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> args(count);
  // data may be null when size is 0, so it must not reach the pointer work below.
  if (size == 0) return args;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  // p may equal end after a trailing NUL; the search then covers zero bytes and the piece is
  // empty.
  for (size_t i = 0; i < count && p <= end; ++i) {
    const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
    const char* stop = nul != nullptr ? static_cast<const char*>(nul) : end;
    args[i].assign(p, stop);
    if (nul == nullptr) break;
    p = stop + 1;
  }
  return args;
}

// Reads leading decimal digits and ignores what follows: "12x" gives 12. "", "x" and "-1" have no
// leading digit and give the fallback; a number too large for 64 bits gives UINT64_MAX.
uint64_t number_from(std::string_view piece, uint64_t fallback) {
  uint64_t v = 0;
  auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (r.ptr == piece.data()) return fallback;
  return r.ec == std::errc() ? v : UINT64_MAX;
}

}  // namespace trovanel::fuzz
