// trovanel-helper's core.
#include "helper/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper/engine.h"
#include "helper/identity.h"
#include "protocol/frame_io.h"
#include "sys/io.h"

namespace trovanel::helper {

void serve_stdio(int in_fd, int out_fd, std::string_view preamble) {
  // Body chunks are 256 KiB: a 64 KiB pipe to sshd would take each in four
  // turns of both processes. Best effort; sockets and full quotas refuse.
  for (int fd : {in_fd, out_fd}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::vector<std::string> capabilities = Engine::capabilities();
  capabilities.emplace_back(protocol::kIdentityFirstCapability);
  // Who this helper runs as goes unasked (the banner says so): the bridge
  // needs it before its handshake, and asking would cost a round trip. One
  // write with the banner: over a link that delays small writes behind
  // unacknowledged ones, a second would wait a round trip.
  std::string start(preamble);
  start += protocol::banner_line(capabilities);
  start += '\n';
  const std::string identity = identity_payload(local_identity());
  protocol::append_header(start, protocol::Kind::kResult, protocol::kPushedIdentityRequest,
                          static_cast<uint32_t>(identity.size()));
  start += identity;
  if (sys::write_all(out_fd, start)) _exit(1);
  // Both live until _exit: the writer's thread may be blocked on a peer
  // that is gone, and nothing they hold needs releasing.
  auto* writer = new protocol::FrameWriter(out_fd);
  auto* engine = new Engine([writer](protocol::Frame f, bool bulk) { writer->send(std::move(f), bulk); });
  protocol::FrameReader reader(in_fd);
  protocol::Frame f;
  std::string error;
  for (;;) {
    auto status = reader.next(f, &error);
    if (status == protocol::FrameReader::Status::kFrame) {
      engine->submit(std::move(f));
      continue;
    }
    if (status == protocol::FrameReader::Status::kBroken) {
      std::string line = "trovanel-helper: " + error + "\n";
      (void)sys::write_all(2, line);
    }
    // Walks and reads end at once (nobody waits for them); the writer may
    // be stuck on a peer that is gone and is left to the exit.
    engine->stop();
    _exit(status == protocol::FrameReader::Status::kEnd ? 0 : 1);
  }
}

}  // namespace trovanel::helper
