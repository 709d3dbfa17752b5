// The road from the bridge front to a helper: the engine in process (KEY
// local) or a helper process behind a HelperLink. The front cannot tell
// them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge_program/transport.h"
#include "protocol/protocol.h"

namespace trovanel::bridge_program {

class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // A frame from the helper; called from the channel's threads (the engine
  // may call it from several at once, and from inside send()).
  virtual void on_frame(protocol::Frame frame) = 0;
  // The helper's stream ended or broke; no frame follows.
  virtual void on_helper_end(const std::string& why) = 0;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // bulk: file bytes on their way to the helper, which must not hold up
  // small requests and credits.
  virtual void send(protocol::Frame frame, bool bulk) = 0;
  // Tells the helper no more requests come and lets go of it: the link's
  // helper ends at the end of its input and is reaped; the engine's
  // threads are joined. No handler call is made once it returns.
  virtual void close() = 0;
};

std::unique_ptr<Channel> make_engine_channel(FrameHandler& handler);
// The banner has been read already (and checked by the caller).
// heartbeat_ms > 0: when nothing has come from the helper for that long
// (and the bridge is not itself holding frames back), a ping goes out; when
// nothing comes for twice as long again, the link counts as lost: the
// process behind it is killed, so the stream ends and the handler hears why.
std::unique_ptr<Channel> make_link_channel(HelperLink link, FrameHandler& handler, uint64_t heartbeat_ms = 0);

// The request numbers of the link's own pings: far above any the front
// gives, so their answers are never taken for a request's.
inline constexpr uint64_t kHeartbeatRequestBase = uint64_t{1} << 62;

}  // namespace trovanel::bridge_program
