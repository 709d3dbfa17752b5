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
  // --run-from PATH: started by the bridge's one-line start, which cannot
  // spell a line end without a command substitution (a process of its
  // own); the lines the bootstrap would have said are made here.
  const bool preamble = argc == 3 && std::strcmp(argv[1], "--preamble") == 0;
  const bool run_from = argc == 3 && std::strcmp(argv[1], "--run-from") == 0;
  if (argc != 1 && !preamble && !run_from) {
    std::fprintf(stderr, "usage: trovanel-helper [--version | --preamble TEXT | --run-from PATH]\n"
                         "Serves frames on stdin/stdout for trovanel-bridge.\n");
    return 2;
  }
  std::string said;
  if (preamble) said = argv[2];
  // The line end first: a login script's last words may lack their own.
  if (run_from) said = std::string("\nTROVANEL-BOOTSTRAP start\nTROVANEL-BOOTSTRAP run ") + argv[2] + "\n";
  // A bridge that went away shows as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  trovanel::helper::serve_stdio(0, 1, said);
}
