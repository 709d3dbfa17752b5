// RapidJSON as the oracle of the differential test, in a translation unit of
// its own: its headers are compiled without the undefined-behaviour
// sanitizer (RapidJSON 1.1.0 applies an offset to a null stack pointer on
// every string it reads, which is not ours to report).
#pragma once

#include <string>

namespace trovanel::json_differential {

// RapidJSON's strict reading (UTF-8 validated, full precision numbers), with
// at most 127 levels of arrays and objects. `text` holds no NUL byte.
bool rapidjson_accepts(const std::string& text);

}  // namespace trovanel::json_differential
