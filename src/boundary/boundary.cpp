// Owns the fatal path and the output buffer rule.
#include "boundary/boundary.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace trovanel::boundary {

namespace {
void write_all(const char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void fatal(const char* why) noexcept {
  // One line, built from fixed pieces: nothing here may allocate.
  static const char kPrefix[] = "trovanel: fatal: ";
  write_all(kPrefix, sizeof kPrefix - 1);
  if (why != nullptr) write_all(why, std::strlen(why));
  write_all("\n", 1);
  std::abort();
}

int32_t write_text(std::string_view text, char* out, size_t out_cap) noexcept {
  size_t needed = text.size() == SIZE_MAX ? SIZE_MAX : text.size() + 1;
  if (needed > static_cast<size_t>(INT32_MAX)) return kErrTooLong;
  if (out == nullptr || out_cap < needed) return static_cast<int32_t>(needed);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

}  // namespace trovanel::boundary
