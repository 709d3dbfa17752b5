// A private sshd on 127.0.0.1 for benchmarks written in Python: the same
// fixture the SSH tests use (tests/support/sshd.h). Prints what a client
// needs, one "name value" line each, then keeps the server until its
// standard input ends.
//
//   config PATH   the ssh client configuration (ssh -F PATH HOST)
//   host ALIAS    the Host to connect to
//   dir PATH      the fixture's folder, for the benchmark's trees
//   cache PATH    where the remote login keeps its helpers
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/sshd.h"

int main() {
  std::string why;
  auto sshd = trovanel::testing_support::SshServer::start(&why);
  if (!sshd) {
    std::fprintf(stderr, "sshd cannot run here: %s\n", why.c_str());
    return 1;
  }
  std::printf("config %s\nhost %s\ndir %s\ncache %s\n", sshd->client_config().c_str(),
              trovanel::testing_support::SshServer::kAlias, sshd->dir().c_str(), sshd->remote_cache().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
