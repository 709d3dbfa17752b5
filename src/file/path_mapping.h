// Pure text mapping between remote workspace paths, mirror paths and the
// external cache area "__extern" below the mirror root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovanel::file {

// Absolute (against the current directory), without "." and "..", no
// repeated or trailing "/". Nothing is looked up on disk.
std::string normalize_local_path(std::string_view path);

// The remote path of a mirror (or external-area) path; nullopt when the
// local path lies outside local_root.
std::optional<std::string> map_local_to_remote(std::string_view remote_root,
                                               std::string_view local_root,
                                               std::string_view local_path);

std::optional<std::string> map_remote_to_local(std::string_view remote_root,
                                               std::string_view remote_path,
                                               std::string_view local_root, uint64_t max_depth);

std::optional<std::string> map_external_remote_to_local(std::string_view remote_path,
                                                        std::string_view local_root,
                                                        uint64_t max_depth);

bool is_external_cache_path(std::string_view local_root, std::string_view path);

}  // namespace trovanel::file
