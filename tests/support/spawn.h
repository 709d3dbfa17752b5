// A program started for a test with its standard streams on pipes: the
// one spawn the suites and benchmarks share. Uses no test framework.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sys/fd.h"

namespace trovanel::testing_support {

struct SpawnOptions {
  // NAME=VALUE pairs added to this process's environment.
  std::vector<std::string> env;
  bool stdin_pipe = true;    // false: stdin from /dev/null
  bool stdout_pipe = true;   // false: inherited
  bool stderr_pipe = false;  // false: inherited
  bool stderr_to_stdout = false;  // stderr where stdout goes (wins over stderr_pipe)
  bool search_path = false;  // argv[0] looked up in PATH
};

struct Spawned {
  pid_t pid = -1;  // -1: not started, `error` says why
  int error = 0;   // the errno of the failed step
  sys::Fd in;      // our end of its stdin (with stdin_pipe)
  sys::Fd out;     // our end of its stdout (with stdout_pipe)
  sys::Fd err;     // our end of its stderr (with stderr_pipe)
  bool started() const { return pid > 0; }
};

// Starts argv (argv[0] a path unless search_path) with its standard
// streams as `options` ask. Our ends are close-on-exec,
// so no later child inherits them. The caller reaps the child.
Spawned spawn_with_pipes(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// NAME=VALUE texts of (name, value) pairs.
std::vector<std::string> env_assignments(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace trovanel::testing_support
