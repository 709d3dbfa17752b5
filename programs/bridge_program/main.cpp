// trovanel-bridge: the local bridge the library starts for a host. It reads
// JSON request lines on stdin and answers on stdout, serving this machine in
// process (--host local) or a remote one through trovanel-helper over ssh.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bridge_program/bridge.h"
#include "bridge_program/options.h"
#include "bridge_program/transport.h"

int main(int argc, char** argv) {
  using namespace trovanel::bridge_program;
  Parsed p = parse_options(argc, argv);
  switch (p.action) {
    case Action::kVersion:
      std::printf("%s\n", version_line().c_str());
      return 0;
    case Action::kHelp:
      std::printf("%s", help_text().c_str());
      return 0;
    case Action::kUsageError:
      std::fprintf(stderr, "trovanel-bridge: %s\n%s", p.error.c_str(), help_text().c_str());
      return 2;
    case Action::kBadOption: {
      std::string line = failure_envelope(connect_error(trovanel::protocol::Code::kBadRequest, p.error, false));
      std::fputs(line.c_str(), stdout);
      std::fprintf(stderr, "trovanel-bridge: %s\n", p.error.c_str());
      return 2;
    }
    case Action::kRun:
      break;
  }
  // A host that went away shows as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  int code = run_bridge(p.options, 0, 1);
  // A bridge that failed has said why (stdout, stderr) and goes at once:
  // until it has exited the library counts it as live.
  if (code != 0) _exit(code);
  return 0;
}
