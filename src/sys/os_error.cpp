#include "sys/os_error.h"

#include <string.h>

namespace trovanel::sys {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* desc = strerror_r(err, buf, sizeof buf);
  std::string out = desc != nullptr ? desc : "Unknown error";
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

std::string OsError::text() const {
  return code == 0 ? std::string(kWriteZeroText) : os_error_text(code);
}

}  // namespace trovanel::sys
