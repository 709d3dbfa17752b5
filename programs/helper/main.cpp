// trovanel-helper: the session helper. Started by trovanel-bridge on the
// remote machine (through ssh), it serves that machine's file system over
// frames on stdin/stdout and exits when stdin ends.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "helper/serve.h"
#include "protocol/protocol.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("trovanel-helper %s protocol %d\n", std::string(trovanel::protocol::kHelperRevision).c_str(),
                trovanel::protocol::kProtocolVersion);
    return 0;
  }
  // --preamble TEXT: the bootstrap's own last lines, written with the banner.
  const bool preamble = argc == 3 && std::strcmp(argv[1], "--preamble") == 0;
  if (argc != 1 && !preamble) {
    std::fprintf(stderr, "usage: trovanel-helper [--version | --preamble TEXT]\n"
                         "Serves frames on stdin/stdout for trovanel-bridge.\n");
    return 2;
  }
  // A bridge that went away shows as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  trovanel::helper::serve_stdio(0, 1, preamble ? argv[2] : "");
}
