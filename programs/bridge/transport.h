// The seam between the bridge front and the road to a helper process: the
// front serves frames over a HelperLink exactly as over the in-process
// engine. ssh_connect.h builds links over ssh; tests start trovanel-helper
// directly as a child.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "protocol/protocol.h"

namespace trovanel::bridge {

struct HelperLink {
  int read_fd = -1;         // the helper's stdout, after its banner
  int write_fd = -1;        // the helper's stdin
  pid_t child_pid = -1;     // the local process behind the link; -1 if none
  std::string banner_line;  // the helper's banner, without its LF

  HelperLink() = default;
  HelperLink(HelperLink&& o) noexcept
      : read_fd(std::exchange(o.read_fd, -1)),
        write_fd(std::exchange(o.write_fd, -1)),
        child_pid(std::exchange(o.child_pid, -1)),
        banner_line(std::move(o.banner_line)) {}
  HelperLink& operator=(HelperLink&& o) noexcept {
    if (this != &o) {
      close_fds();
      read_fd = std::exchange(o.read_fd, -1);
      write_fd = std::exchange(o.write_fd, -1);
      child_pid = std::exchange(o.child_pid, -1);
      banner_line = std::move(o.banner_line);
    }
    return *this;
  }
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;
  ~HelperLink() { close_fds(); }

  void close_fds() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0 && write_fd != read_fd) ::close(write_fd);
    read_fd = write_fd = -1;
  }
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

}  // namespace trovanel::bridge
