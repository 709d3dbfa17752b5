// The seam between the bridge front and the road to a helper process: the
// front serves frames over a HelperLink exactly as over the in-process
// engine. ssh_connect.h builds links over ssh; tests start trovanel-helper
// directly as a child.
#pragma once

#include <sys/types.h>

#include <string>

#include "sys/fd.h"

#include "protocol/protocol.h"

namespace trovanel::bridge_program {

struct HelperLink {
  sys::Fd read_fd;          // the helper's stdout, after its banner
  sys::Fd write_fd;         // the helper's stdin
  pid_t child_pid = -1;     // the local process behind the link; -1 if none
  std::string banner_line;  // the helper's banner, without its LF
  std::string first_bytes;  // read past the banner: where the frames start
};

struct ConnectError {
  std::string code;  // lower snake case: ssh_failed, helper_install_failed, ...
  std::string message;
  bool retryable = false;
};

// A ConnectError under the code's name in the code table.
inline ConnectError connect_error(protocol::Code code, std::string message, bool retryable) {
  return ConnectError{std::string(protocol::code_info(code).text), std::move(message), retryable};
}

}  // namespace trovanel::bridge_program
