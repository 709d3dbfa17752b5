// What the test bridge answers: the fixed report of how it was started,
// and for every other request the configured answer (a file read from the
// file root, a reply template, a line that is not UTF-8, or the echo).
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace trovanel::fake_bridge {

// The answer to "fake/report": arguments, signal mask and dispositions,
// working directory, the environment variables params.env names, pid.
std::string report_answer(const std::string& id, const json::Value& request);

// The answer to any other request; `line` is the request line as read.
std::string answer_for(const std::string& id, const json::Value& request, std::string_view line);

}  // namespace trovanel::fake_bridge
