// Trimming by the Unicode White_Space property.
#pragma once

#include <string_view>

namespace trovanel::text {

// The text without White_Space characters at either end (never inside):
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Input must be valid UTF-8.
std::string_view trim(std::string_view s) noexcept;

// Nothing is left after trimming.
inline bool is_blank(std::string_view s) noexcept { return trim(s).empty(); }

}  // namespace trovanel::text
