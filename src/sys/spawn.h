// Starting a program on pipes, and waiting for and killing only that child.
// Everything waits by pid (never -1, no SIGCHLD handler) and kills through a
// pidfd where the kernel has one, so a pid reused after someone else reaped
// our child is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sys/fd.h"

namespace trovanel::sys {

// What a wait saw.
enum class WaitKind { kRunning, kExited, kSignaled, kFailed };
struct WaitResult {
  WaitKind kind;
  int code = 0;  // kExited: the exit code
};

// One child process. Its status, once a wait has collected it, is kept, so
// the pid is never signalled or waited for again after the kernel may have
// handed it to another process. Nothing is done when it goes: a child still
// running is the owner's to kill or reap first.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // A child this process started some other way: its pidfd is opened now.
  static Child adopt(pid_t pid);
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;

  pid_t pid() const { return pid_; }
  // waitpid(pid, WNOHANG). A child already reaped by someone else in the
  // host (ECHILD) reports kFailed.
  WaitResult try_wait();
  // True while the child runs. Collects nothing (WNOWAIT), so any number of
  // threads may look at once while no one reaps.
  bool probe_running() const;
  // Waits for the child to end until `deadline`, sleeping on its pidfd;
  // nullopt when it still runs then.
  std::optional<WaitResult> wait_until(std::chrono::steady_clock::time_point deadline);
  std::optional<WaitResult> wait_for(std::chrono::milliseconds within) {
    return wait_until(std::chrono::steady_clock::now() + within);
  }
  // SIGKILL (through the pidfd when there is one), then a wait of at most
  // `within` for the child to end; errors are ignored. False when it has
  // not ended by then (the kill was refused, or it cannot die yet): it is
  // still to be reaped, with reap.
  bool kill_and_reap(std::chrono::milliseconds within);
  // SIGKILL to the child's process group (a child started in a session of
  // its own leads one), then to the child; nothing once it was reaped.
  void kill_group();
  // Waits for the child without a time limit; errors are ignored. Closes
  // the pidfd.
  WaitResult reap();

 private:
  pid_t pid_;
  Fd pidfd_;
  std::optional<WaitResult> final_;  // set once the status was collected
};

struct SpawnOptions {
  // nullptr: this process's environment. Else "NAME=value" entries.
  const std::vector<std::string>* env = nullptr;
  // Looked up in PATH when it holds no '/'.
  bool search_path = true;
  // A session (and process group) of its own: no controlling terminal to
  // prompt on, and a terminal's ^C does not reach it.
  bool new_session = false;
  // SIGKILL when the thread that spawned it ends. Spawns by fork, so
  // only for small parents; `program` must then be a path.
  bool die_with_parent = false;
  // An empty signal mask in the child; otherwise it inherits ours.
  bool clear_signal_mask = false;
  // Pipe capacities to ask for (0: the system's default); best effort.
  int stdin_pipe_bytes = 0;
  int stdout_pipe_bytes = 0;
};

struct Spawned {
  Child child;
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
};

// Starts `program` with argv `args` (args[0] included), its standard streams
// on three new pipes. Every descriptor is close-on-exec; SIGPIPE is at its
// default action in the child. Returns the child or the errno of what
// failed (a program that cannot be run included).
struct SpawnResult {
  std::optional<Spawned> spawned;
  int error = 0;
};
SpawnResult spawn(const std::string& program, const std::vector<std::string>& args,
                  const SpawnOptions& options);

}  // namespace trovanel::sys
