// Starting a bridge process on three pipes, and waiting for and killing
// only that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/fd.h"

namespace trovanel::broker {

// What a non-blocking wait saw.
enum class WaitKind { kRunning, kExited, kSignaled, kFailed };
struct WaitResult {
  WaitKind kind;
  int code = 0;  // kExited: the exit code
};

// One child process. Its status, once a wait has collected it, is kept, so
// the pid is never signalled or waited for again after the kernel may have
// handed it to another process.
class Child {
 public:
  Child(pid_t pid, sys::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;

  pid_t pid() const { return pid_; }
  // waitpid(pid, WNOHANG). A child already reaped by someone else in the
  // host (ECHILD) reports kFailed.
  WaitResult try_wait();
  // True while the child runs. Collects nothing (WNOWAIT), so any number of
  // threads may look at once while no one reaps.
  bool probe_running() const;
  // SIGKILL (through the pidfd when there is one), then a wait of at most
  // `within` for the child to end; errors are ignored. False when it has
  // not ended by then (the kill was refused, or it cannot die yet): it is
  // still to be reaped, with reap.
  bool kill_and_reap(std::chrono::milliseconds within);
  // Waits for the child without a time limit; errors are ignored. Closes
  // the pidfd.
  void reap();

 private:
  pid_t pid_;
  sys::Fd pidfd_;
  std::optional<WaitResult> final_;  // set once the status was collected
};

struct Spawned {
  Child child;
  sys::Fd stdin_write;
  sys::Fd stdout_read;
  sys::Fd stderr_read;
};

struct SpawnResult {
  std::optional<Spawned> spawned;
  std::string error;  // when spawned is empty: "<description> (os error N)"
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Starts `program` (a path, or a name looked up in PATH) with `args`, its
// standard streams on three new pipes, and the host environment with the
// pairs set on top in order. Every descriptor is close-on-exec; SIGPIPE is
// at its default action in the child, nothing else is changed.
SpawnResult spawn_bridge(const std::string& program, const std::vector<std::string>& args,
                         const EnvPairs& env);

}  // namespace trovanel::broker
