// What the suites learn about processes from /proc: a process's parent,
// state and memory, this process's children, the processes that name a
// text, a process's descriptors. Uses no test framework, so the benchmarks
// share it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovanel::testing_support {

// The fields of /proc/PID/stat the suites look at; nullopt when the
// process is gone (reaped).
struct ProcStat {
  std::string comm;  // the kernel's name: the program's file name, cut at 15 bytes
  char state = 0;    // 'R', 'S', ..., 'Z' for a zombie
  pid_t ppid = -1;
};
std::optional<ProcStat> proc_stat(pid_t pid);

// Its parent's id, or -1 when it is gone.
pid_t parent_of(pid_t pid);
// Whether pid names a process that has not ended (a zombie has).
bool running(pid_t pid);

// Every child process of this one, zombies included.
std::set<pid_t> child_pids();
// The children of this process whose name starts with `name` (the kernel
// keeps 15 bytes of it).
std::vector<pid_t> children_named(std::string_view name);

// Process ids whose command line or executable path contains `needle`
// (every process of the machine; this process excluded).
std::vector<pid_t> processes_mentioning(std::string_view needle);

// The targets of /proc/PID/fd/*, by descriptor number.
std::vector<std::pair<int, std::string>> fd_targets(pid_t pid);

// What follows "NAME:" on its line of /proc/PID/status (blanks included;
// "" when it has none), and such a "N kB" line (VmRSS, VmHWM, ...) in KiB
// (0 when it has none).
std::string status_field(pid_t pid, std::string_view name);
uint64_t status_kib(pid_t pid, std::string_view name);

}  // namespace trovanel::testing_support
