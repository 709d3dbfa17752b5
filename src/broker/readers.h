// The per-bridge reader threads (all detached, each holding the session).
#pragma once

#include <memory>

#include "sys/fd.h"
#include "broker/line_reader.h"
#include "broker/session.h"

namespace trovanel::broker {

// Reads the bridge's stderr into the session's ring until it ends.
void start_stderr_reader(std::shared_ptr<BridgeSession> session, sys::Fd stderr_read);

// Reads every line after the handshake and routes answers to their slots;
// at the end of output fails whatever still waits. Takes over the reader
// that read the handshake, with the bytes it already buffered.
void start_stdout_reader(std::shared_ptr<BridgeSession> session,
                         std::unique_ptr<LineReader> reader);

}  // namespace trovanel::broker
