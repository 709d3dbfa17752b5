// Replacing a file's content atomically: temporary file, then rename.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovanel::file {

struct OsError {
  int code = 0;      // errno, or 0 for "failed to write whole buffer"
  std::string text;  // "<strerror> (os error N)" or "failed to write whole buffer"
};

// Creates missing parents, writes a temporary sibling and renames it over
// the destination. On failure the destination is unchanged and no temporary
// file is left.
std::optional<OsError> atomic_write(std::string_view path, std::string_view bytes);

}  // namespace trovanel::file
