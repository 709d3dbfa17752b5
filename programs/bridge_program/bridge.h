// trovanel-bridge's core: the handshake, then the front over a channel
// until the host's input or the helper's stream ends.
#pragma once

#include "bridge_program/options.h"
#include "bridge_program/transport.h"

namespace trovanel::bridge_program {

// Serves host requests read from in_fd with answers on out_fd: KEY
// "local" with the engine in process, any other KEY over ssh. Returns the
// exit code: 0 after the input ended and every answer was written, 1 when
// the start failed (after the failure envelope) or the helper's stream
// ended.
int run_bridge(const BridgeOptions& options, int in_fd, int out_fd);

// The same over a link whose banner has been read (a helper started some
// other way, e.g. directly as a child).
int serve_link(const BridgeOptions& options, HelperLink link, int in_fd, int out_fd);

// The failure envelope that takes the handshake's place: one line, LF
// included.
std::string failure_envelope(const ConnectError& e);

}  // namespace trovanel::bridge_program
