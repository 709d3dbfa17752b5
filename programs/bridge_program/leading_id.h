// The id of a request line too long to be read whole: the bridge still
// answers it when the id stands early in the line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovanel::bridge_program {

// How much of a line leading_id looks at.
inline constexpr size_t kLeadingIdScanBytes = 1u << 20;

// The top-level "id" member of the JSON object `prefix` starts, as a JSON
// string literal ready to be written back (quotes included), when it is a
// string that lies whole within the first kLeadingIdScanBytes bytes and
// every member before it is well formed; nullopt otherwise. Members before
// it are skipped by their JSON structure, so an "id" nested inside another
// member or written inside a string is never taken.
std::optional<std::string> leading_id(std::string_view prefix);

}  // namespace trovanel::bridge_program
