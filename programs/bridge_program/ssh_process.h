// The ssh process of the SSH road: its command line, its start on the
// shared spawn, the copy of its standard error, its end, and what its last
// words mean.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_program/options.h"
#include "sys/fd.h"
#include "sys/spawn.h"

namespace trovanel::bridge_program::ssh {

// Longest ssh stderr line copied whole; the rest is cut, so one write(2)
// stays one line in the library's tail.
constexpr size_t kStderrLineLimit = 2000;

// The last lines ssh wrote to its standard error.
struct SshStderr {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> last;  // guarded by mu
  bool ended = false;            // guarded by mu
};

// One running ssh: our ends of its stdin and stdout, its stderr already
// being copied.
struct SshProcess {
  sys::Child child;
  sys::Fd in, out;
  std::shared_ptr<SshStderr> err;
};

bool is_executable_file(const std::string& path);

// The program as exec needs it: a name is looked up in PATH here, before
// fork, where allocating is still allowed. Empty when there is none.
std::string resolve_program(const std::string& name);

// remote_command: what the remote login shell runs ("sh" reads the
// bootstrap from standard input).
std::vector<std::string> ssh_command(const BridgeOptions& opts, const std::string& destination,
                                     const std::string& control, const std::string& remote_command = "sh");

// Starts `program` (a path) with `argv` in a session of its own, killed
// when the calling thread ends; its stderr is copied from then on. Returns
// 0 or an errno.
int spawn_ssh(const std::string& program, const std::vector<std::string>& argv,
              std::optional<SshProcess>* c);

// Waits for ssh to end (it does soon after its output ends), killing it
// after `patience`; returns its exit code, or -1 when it was killed or died
// of a signal.
int reap(sys::Child& child, std::chrono::milliseconds patience);

// ssh's last lines, " / " between them, once its stderr ended or `wait`
// passed.
std::string joined_last_lines(const std::shared_ptr<SshStderr>& st, std::chrono::milliseconds wait);

// What ssh's last words mean for the person reading the error, and whether
// trying again later may help: a refused key, a changed host key or a bad
// configuration stays wrong until someone acts.
struct SshFailure {
  std::string_view says;
  bool retryable;
  std::string_view hint;
};
// The first row whose words `last` holds; nullptr for none.
const SshFailure* ssh_failure_of(const std::string& last);

}  // namespace trovanel::bridge_program::ssh
