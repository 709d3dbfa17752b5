// Replacing a file's content atomically: temporary file, then rename.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/os_error.h"

namespace trovanel::file {

using sys::OsError;

// Creates missing parents, writes a temporary sibling and renames it over
// the destination. On failure the destination is unchanged and no temporary
// file is left.
std::optional<OsError> atomic_write(std::string_view path, std::string_view bytes);

// Writes the content into the open temporary file: for content that is
// made while it is written. An error leaves the destination unchanged.
using Fill = std::function<std::optional<OsError>(int fd)>;
std::optional<OsError> atomic_write_filled(std::string_view path, const Fill& fill);

// An empty regular file that hydration means to fill, as it was when its
// turn came: the file the path led to, through symbolic links.
struct Placeholder {
  dev_t dev = 0;
  ino_t ino = 0;
};
// The placeholder at path, or nullopt when the path leads to no empty
// regular file.
std::optional<Placeholder> empty_placeholder(const std::string& path);

struct PlaceholderWrite {
  std::optional<OsError> error;
  // The path no longer led to the placeholder when the bytes were ready:
  // nothing was replaced and no temporary file is left.
  bool changed = false;
};
// atomic_write that replaces the path only while it still leads to the
// same empty file; a file the user wrote, replaced or removed meanwhile is
// left as it is. The check and the replace are one step where the file
// system can exchange two names atomically (see atomic_write.cpp for what
// window is left).
PlaceholderWrite replace_placeholder(std::string_view path, std::string_view bytes,
                                     const Placeholder& placeholder);
PlaceholderWrite replace_placeholder_filled(std::string_view path, const Fill& fill,
                                            const Placeholder& placeholder);

// ---- the pieces, for the transaction and the tests -----------------------

// Nanoseconds since the Unix epoch from the real-time clock; 0 before it.
uint64_t realtime_nanos();

// Where the temporary file goes and what it is named after: the directory
// part ("." for a bare name, the root or the empty path) and the final name
// ("atomic" when the path has none: the root, or a path ending in "..").
struct DestinationParts {
  std::string directory;
  std::string name;
};
DestinationParts split_destination(std::string_view path);

// "." + name + ".atomic-" + nanos + ".part"; when that would pass the
// 255 bytes one name may take, the name part is text::fit_name's shortened
// form (its first bytes, "~" and a hash of it), so the result always fits.
std::string temporary_name(std::string_view name, uint64_t nanos);

// atomic_write with the clock that names the temporary file. The file is
// created exclusively, never through a symbolic link; when the name is
// taken, a fresh reading (at least one more than the last) names the next
// try.
std::optional<OsError> atomic_write_with_clock(std::string_view path, std::string_view bytes,
                                               const std::function<uint64_t()>& clock);

}  // namespace trovanel::file
