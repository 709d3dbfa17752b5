// Operating-system errors as the host sees them everywhere: the system's
// description, then " (os error N)".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace trovanel::sys {

// The text of a write that the system accepted no bytes of: no errno
// describes it.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

// A failed call's errno, kept at once, before anything else can change it.
// Code 0 stands for a write that accepted no bytes.
struct OsError {
  int code = 0;

  static OsError last() noexcept { return OsError{errno}; }
  // "<description> (os error N)", or kWriteZeroText for code 0.
  std::string text() const;
};

// "<description> (os error N)".
std::string os_error_text(int err);

}  // namespace trovanel::sys
