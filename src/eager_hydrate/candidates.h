// The search for hydration candidates: empty regular files of chosen names
// below a mirror root, never inside an "__extern" directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/hash.h"

namespace trovanel::eager_hydrate {

// The set of names in a 0x1F-separated list; empty pieces are dropped.
text::TextSet split_name_list(std::string_view list);

// Every empty regular file below mirror_root (followed if it is a symbolic
// link; nothing below it is) whose name is in `names`, in the order found:
// all entries of a directory before its subdirectories, the subdirectory
// listed last visited first. Paths are mirror_root as given joined with "/"
// and kept as the file system's bytes: a directory name that is not UTF-8
// stays as it is, so the path still names the file. Never fails; whatever
// cannot be listed or examined is left out.
std::vector<std::string> find_hydration_candidates(std::string_view mirror_root,
                                                   const text::TextSet& names);

}  // namespace trovanel::eager_hydrate
