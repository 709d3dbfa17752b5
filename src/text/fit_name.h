// Names made from other names (a temporary beside its target, say) that
// must still fit in one directory entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trovanel::text {

// The most bytes one component of a path may take on Linux file systems.
inline constexpr size_t kNameMax = 255;

// `name` itself when it takes at most `room` bytes. Otherwise its first
// bytes, cut before a UTF-8 sequence rather than inside one, then "~" and
// 16 hexadecimal digits of a fixed hash of the whole name: `room` bytes at
// most, and two long names that share their first bytes still differ.
// A room below 17 bytes gives "~" and the digits alone.
std::string fit_name(std::string_view name, size_t room);

}  // namespace trovanel::text
