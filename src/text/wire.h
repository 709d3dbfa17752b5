// The wire texts that more than one family shares, spelled once: the
// separator of every list that crosses the boundary as one text, and the
// name of the external cache folder below a mirror root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovanel::text {

// Joins the items of name lists, candidate lists, drained watcher paths and
// label lists: the ASCII unit separator.
inline constexpr char kListSeparator = '\x1f';

// The folder directly below the mirror root that holds remote files from
// outside the workspace root.
inline constexpr std::string_view kExternalCacheFolder = "__extern";

// The list the host sees for these byte paths: each as UTF-8 (ill-formed
// bytes replaced by U+FFFD), joined by kListSeparator.
std::string join_paths_as_text(const std::vector<std::string>& paths);

}  // namespace trovanel::text
