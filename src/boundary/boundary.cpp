// Owns the fatal path and the output buffer rule.
#include "boundary/boundary.h"

#include <cstdlib>
#include <cstring>

#include "sys/io.h"

namespace trovanel::boundary {

void fatal(const char* why) noexcept {
  // One line, built from fixed pieces: nothing here may allocate. A failed
  // write has nowhere left to be told.
  constexpr std::string_view kPrefix = "trovanel: fatal: ";
  (void)sys::write_all(2, kPrefix);
  if (why != nullptr) (void)sys::write_all(2, why);
  (void)sys::write_all(2, "\n");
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
