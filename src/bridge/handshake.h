// The bridge's first line (the handshake) and the labels of request payloads.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "bridge/envelope.h"

namespace trovanel::bridge {

// The method that wraps another request in params.body.
inline constexpr std::string_view kDispatchMethod = "channel/dispatch";
// The label of a payload without a string method.
inline constexpr std::string_view kUnknownMethod = "unknown";

// The result.handshake object of a line with ok true. kNotJson; kWrongShape
// for any other shape.
Extracted extract_handshake(std::string_view line);

// The payload's method, seeing through one kDispatchMethod wrapper.
std::string payload_method_label(std::string_view payload);

}  // namespace trovanel::bridge
