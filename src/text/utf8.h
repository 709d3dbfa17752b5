// UTF-8: validation of C strings and byte ranges, lossy conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovanel::text {

// Measures a NUL-terminated string and checks that its bytes are UTF-8, in
// one pass; pure ASCII is scanned 16 bytes at a time. nullopt when invalid.
std::optional<std::string_view> measure_utf8(const char* s) noexcept;

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the longest prefix of bytes made of whole well-formed
// sequences: it stops before the first sequence that is ill-formed or cut
// by the end. For text checked as it arrives: a prefix found valid stays
// so, and what follows it is checked on its own.
size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the Unicode recommendation).
std::string to_text_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (no checks: callers pass
// scalar values).
void append_utf8(std::string& out, char32_t cp);

}  // namespace trovanel::text
