// The C boundary shared by every export: the guard that keeps exceptions
// from unwinding into the host, the argument checks in their fixed order, and
// the output buffer convention. exports.cpp files are thin wrappers over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "text/utf8.h"

#define TROVANEL_EXPORT extern "C" __attribute__((visibility("default")))

// Invariants stay checked in every build type: a broken one aborts with one
// line on stderr, the same path as any other internal failure.
#define TROVANEL_CHECK(cond, why)                                 \
  do {                                                            \
    if (!(cond)) ::trovanel::boundary::fatal("check failed: " why); \
  } while (0)

namespace trovanel::boundary {

// Writes "trovanel: fatal: <why>" and a LF to fd 2 with write(2) only (after
// bad_alloc there may be no heap to format with), then aborts.
[[noreturn]] void fatal(const char* why) noexcept;

// Runs an export's body (or a thread's entry); anything escaping is fatal.
template <class F>
auto guard(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown exception");
  }
}

inline constexpr int32_t kErrNull = -1;
inline constexpr int32_t kErrUtf8 = -2;
inline constexpr int32_t kErrUnmappable = -3;
inline constexpr int32_t kErrTooLong = -4;
inline constexpr int32_t kErrEnvJson = -20;
inline constexpr int32_t kErrWriteFailed = INT32_MIN;

// Marks a text argument that may be NULL (absent, not an error).
struct Optional {
  const char* p;
};

// The decoded text arguments of one call. `code` is 0 when all passed.
template <size_t N>
struct Texts {
  int32_t code = 0;
  std::array<std::string_view, N> view{};
  std::array<bool, N> present{};  // false only for an absent optional text
  bool ok() const { return code == 0; }
  std::string_view operator[](size_t i) const { return view[i]; }
};

namespace detail {
inline const char* ptr(const char* p) { return p; }
inline const char* ptr(Optional o) { return o.p; }
inline bool required(const char*) { return true; }
inline bool required(Optional) { return false; }
}  // namespace detail

namespace detail {
// kInTurn false: every required pointer is tested for NULL first (-1), then
// each text is measured and checked as UTF-8 in parameter order (-2).
// kInTurn true: one argument at a time, NULL test then UTF-8.
template <bool kInTurn, class... P>
Texts<sizeof...(P)> check_texts(P... args) {
  Texts<sizeof...(P)> t;
  const char* ps[] = {ptr(args)...};
  const bool req[] = {required(args)...};
  constexpr size_t n = sizeof...(P);
  if constexpr (!kInTurn) {
    for (size_t i = 0; i < n; ++i) {
      if (req[i] && ps[i] == nullptr) {
        t.code = kErrNull;
        return t;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (ps[i] == nullptr) {
      if (req[i]) {
        t.code = kErrNull;
        return t;
      }
      continue;
    }
    auto v = text::measure_utf8(ps[i]);
    if (!v) {
      t.code = kErrUtf8;
      return t;
    }
    t.view[i] = *v;
    t.present[i] = true;
  }
  return t;
}
}  // namespace detail

// The common order: all NULL tests, then the UTF-8 checks.
template <class... P>
Texts<sizeof...(P)> texts(P... args) {
  return detail::check_texts<false>(args...);
}

// The broker's open and request calls check one argument at a time: NULL
// test, then UTF-8, then the next argument.
template <class... P>
Texts<sizeof...(P)> texts_in_turn(P... args) {
  return detail::check_texts<true>(args...);
}

// The output buffer convention: 0 and the text with its NUL when it fits,
// the needed size when out is NULL or short, -4 past 2147483647 bytes.
int32_t write_text(std::string_view text, char* out, size_t out_cap) noexcept;

// Counts handed through the boundary are clamped to 2147483647.
inline int32_t clamp_count(uint64_t n) {
  return n > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace trovanel::boundary
