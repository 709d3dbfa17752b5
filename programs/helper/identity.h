// Who and where the helper runs: user, home folder, OS and architecture.
#pragma once

#include <string>

namespace trovanel::helper {

struct Identity {
  std::string user, home, os, arch;
  // Which machine: its /etc/machine-id, else "host:" and its host name.
  // Kept across reboots, so a reconnect can tell the same machine from
  // another behind the same name.
  std::string machine;
};

// Read from /etc/passwd for the effective uid (the helper is linked
// statically, and NSS lookups need shared libraries at run time), then the
// environment; uname gives the OS ("linux") and the architecture.
Identity local_identity();

// The Result payload of an Identity request: user, home, os, arch, machine.
std::string identity_payload(const Identity& id);

}  // namespace trovanel::helper
