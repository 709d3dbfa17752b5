// Taking apart the response envelope a bridge answers with, and building the
// synthetic one that stands in for an answer lost to the end of its output.
// Every function here is pure: text in, status or text out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovanel::bridge {

// Status codes returned to the host instead of a text. Their meaning is per
// function (see each one); 0 means `text` holds the result.
inline constexpr int32_t kNotJson = 1;
inline constexpr int32_t kWrongShape = 2;
inline constexpr int32_t kNoResultObject = 3;

struct Extracted {
  int32_t status = 0;
  std::string text;  // only when status is 0
};

// The code of the envelope written by build_eof_error_envelope.
inline constexpr std::string_view kStdoutEofCode = "bridge_stdout_eof";

// A JSON object with a boolean `ok`.
bool response_envelope_valid(std::string_view line);

// {"id":<string id or null>,"payload":<the whole object>}.
// kNotJson; kWrongShape when not an object.
Extracted parse_response_packet(std::string_view line);

// The `result` object. kNotJson; kWrongShape when not an object;
// kNoResultObject when `result` is missing or not an object.
Extracted result_object(std::string_view response);

// {"error_code":<string error.code or null>,"is_error":<ok is false>}.
// kNotJson; kWrongShape when not an object.
Extracted response_status(std::string_view response);

// The string error.code, trimmed (raw text, not JSON). kNotJson (1) for
// every failure: not JSON, no error object, no string code, blank code.
Extracted error_code(std::string_view response);

// The string error.message unchanged when it is not blank, else fallback.
std::string error_message(std::string_view response, std::string_view fallback);

// {"error":{"code":"bridge_stdout_eof","message":M,"retryable":true},
//  "id":I,"ok":false,"result":null}
std::string build_eof_error_envelope(std::string_view id, std::string_view message);

}  // namespace trovanel::bridge
