// The per-bridge stderr reader thread (detached, holding the session).
#pragma once

#include <memory>

#include "sys/fd.h"
#include "broker/session.h"

namespace trovanel::broker {

// Reads the bridge's stderr into the session's ring until it ends.
void start_stderr_reader(std::shared_ptr<BridgeSession> session, sys::Fd stderr_read);

}  // namespace trovanel::broker
