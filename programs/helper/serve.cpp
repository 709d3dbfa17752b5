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

void serve_stdio(int in_fd, int out_fd) {
  // Body chunks are 256 KiB: a 64 KiB pipe to sshd would take each in four
  // turns of both processes. Best effort; sockets and full quotas refuse.
  for (int fd : {in_fd, out_fd}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::vector<std::string> capabilities = Engine::capabilities();
  capabilities.emplace_back(protocol::kIdentityFirstCapability);
  std::string banner = protocol::banner_line(capabilities) + "\n";
  if (sys::write_all(out_fd, banner)) _exit(1);
  // Both live until _exit: the writer's thread may be blocked on a peer
  // that is gone, and nothing they hold needs releasing.
  auto* writer = new protocol::FrameWriter(out_fd);
  // Who this helper runs as goes unasked (the banner says so): the bridge
  // needs it before its handshake, and asking would cost a round trip.
  writer->send(protocol::Frame{protocol::Kind::kResult, protocol::kPushedIdentityRequest,
                               identity_payload(local_identity())},
               false);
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
