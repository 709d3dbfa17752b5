// The reader's error messages, each spelled once: the reader and the number
// reading both report them.
#pragma once

namespace trovanel::json::detail {

// Each text has static storage, so number reading can return one as a bare pointer, and the
// reader's fail() later puts it before " at line L column C".
inline constexpr const char kEofValue[] = "EOF while parsing a value";
// Reported for `[1`, but `[1,` gives kEofValue, because after a comma an element is due.
inline constexpr const char kEofList[] = "EOF while parsing a list";
inline constexpr const char kEofObject[] = "EOF while parsing an object";
inline constexpr const char kEofString[] = "EOF while parsing a string";
inline constexpr const char kExpectedColon[] = "expected `:`";
inline constexpr const char kExpectedListEnd[] = "expected `,` or `]`";
inline constexpr const char kExpectedObjectEnd[] = "expected `,` or `}`";
inline constexpr const char kExpectedIdent[] = "expected ident";
inline constexpr const char kExpectedValue[] = "expected value";
inline constexpr const char kInvalidEscape[] = "invalid escape";
inline constexpr const char kInvalidNumber[] = "invalid number";
// Only for values too large: 1e400 fails, while 1e-400 reads as zero.
inline constexpr const char kOutOfRange[] = "number out of range";
inline constexpr const char kControl[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char kKeyNotString[] = "key must be a string";
inline constexpr const char kLoneSurrogate[] = "lone leading surrogate in hex escape";
inline constexpr const char kTrailingComma[] = "trailing comma";
inline constexpr const char kTrailingChars[] = "trailing characters";
inline constexpr const char kHexEnd[] = "unexpected end of hex escape";
inline constexpr const char kRecursion[] = "recursion limit exceeded";

}  // namespace trovanel::json::detail
