// The watch/ methods between JSON and frames: their parameters checked and
// put in a request payload, their answers turned into result objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "protocol/protocol.h"

namespace trovanel::bridge_program {

// The request payload (operation byte included) for a watch method's
// params; nullopt with the refusal's code and message.
std::optional<std::string> watch_request(protocol::Op op, const json::Object& params, protocol::Code* code,
                                         std::string* fault);

// The id a watch/start's Result payload gives; nullopt when it is malformed.
std::optional<uint64_t> watch_started_id(std::string_view payload);

// watch/start's and watch/stop's result objects from their Result payload,
// a start's with shown_id as its watch_id; nullopt when it is malformed.
std::optional<std::string> watch_result(protocol::Op op, std::string_view payload, uint64_t shown_id = 0);

// Appends a Body frame's event records to `events` as JSON objects joined
// by commas; false when they are malformed.
bool append_watch_events(std::string_view payload, std::string& events);

// watch/poll's result from the events gathered and the End payload.
std::optional<std::string> watch_poll_result(const std::string& events, std::string_view end);

}  // namespace trovanel::bridge_program
