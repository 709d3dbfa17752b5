// File-system helpers shared by the engine and the walk.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace trovanel::helper {

protocol::Metadata metadata_of(const struct stat& st);

// An absolute path without NUL bytes.
bool valid_absolute_path(std::string_view path);

// "<what> <path>: <os error text>", the form every failure message takes.
std::string os_failure(std::string_view what, std::string_view path, int err);

// Opens a folder below root_fd without following any link on the way
// (openat2 with RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH where the kernel has
// it, else one component at a time with O_NOFOLLOW). rel "" is root_fd's
// folder itself. -1 with errno set on failure.
int open_dir_beneath(int root_fd, std::string_view rel, bool path_only);

}  // namespace trovanel::helper
