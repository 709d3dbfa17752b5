// The request operation over a live bridge: the one way other families
// (the file transaction, hydration) talk to a bridge.
#pragma once

#include <chrono>
#include <string>
#include <memory>
#include <string_view>

#include "broker/body_sink.h"

namespace trovanel::broker {

enum class RequestKind { kResponse, kTimeout, kBrokenPipe, kSessionMissing };

struct RequestOutcome {
  RequestKind kind;
  std::string text;  // kResponse: the answer line; kBrokenPipe: the message
};

// Registers a slot under request_id, writes the line (and a LF when it lacks
// one) to the bridge of session_key, and waits up to `wait` for the answer
// with that id. Blocks for about `wait` at most plus the write.
RequestOutcome send_request(std::string_view session_key, std::string_view request_id,
                            std::string_view line, std::chrono::milliseconds wait,
                            std::shared_ptr<BodySink> sink = nullptr);

}  // namespace trovanel::broker
