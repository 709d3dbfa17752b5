#include "text/os_error.h"

#include <string.h>

namespace trovanel::text {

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

}  // namespace trovanel::text
