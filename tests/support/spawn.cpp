/*
 * Starts a child program with posix_spawn, its standard streams redirected as the options ask. The
 * pipes are made first, then the argument and environment arrays, then the list of descriptor
 * actions the child carries out before its program runs. Any failure comes back as an error number
 * in the result with our pipe ends reset and pid left at -1.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace trovanel::testing_support {
namespace {

// On failure errno is left for the caller to read.
bool make_pipe(sys::Fd& read_end, sys::Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = sys::Fd(p[0]);
  write_end = sys::Fd(p[1]);
  return true;
}

}  // namespace

Spawned spawn_with_pipes(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Spawned s;
  if (argv.empty()) {
    s.error = EINVAL;
    return s;
  }
  // The child's ends: closed here once it has them.
  sys::Fd child_in, child_out, child_err;
  bool piped = !options.stdout_pipe || make_pipe(s.out, child_out);
  // Each step runs only if the earlier ones succeeded, so errno below is still that of the pipe
  // that failed.
  if (piped && options.stdin_pipe) piped = make_pipe(child_in, s.in);
  const bool err_pipe = options.stderr_pipe && !options.stderr_to_stdout;
  if (piped && err_pipe) piped = make_pipe(s.err, child_err);
  if (!piped) {
    // Taken before the resets, as closing descriptors may change errno.
    s.error = errno;
    s.in.reset();
    s.out.reset();
    s.err.reset();
    return s;
  }

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.insert(vars.end(), options.env.begin(), options.env.end());
  // Pointers are collected only once `vars` is complete: growing it could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_pipe) posix_spawn_file_actions_adddup2(&fa, child_out.get(), 1);
  if (options.stderr_to_stdout) {
    // Must follow the stdout action: it copies whatever descriptor 1 is by then, the pipe or the
    // inherited stdout.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (err_pipe) {
    posix_spawn_file_actions_adddup2(&fa, child_err.get(), 2);
  }
  pid_t pid = -1;
  // These calls return the error number instead of setting errno.
  int rc = options.search_path
               ? posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data())
               : posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    s.error = rc;
    s.in.reset();
    s.out.reset();
    s.err.reset();
    return s;
  }
  // The child's ends close on return; if we kept its stdout's write end, reading `out` would never
  // reach the end.
  s.pid = pid;
  return s;
}

std::vector<std::string> env_assignments(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace trovanel::testing_support
