/*
 * Answers questions about processes by reading /proc afresh on each call, so nothing is cached and
 * two calls may disagree. The scans walk the numeric folders and test each process in a callback.
 * Parentage and state come through one parser of the stat file, while memory figures come from the
 * status file. A process may end between being listed and being read; its files then read as empty
 * and it drops out of the result.
 */
#include "support/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trovanel::testing_support {
namespace {

// An unopenable file gives "", which callers treat as a process that is gone.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Calls f with the id of every process of the machine.
template <class F>
void each_process(F&& f) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Keeps names that are a positive number to their last character; "self" or "sys" has no
    // digits to parse and is skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    f(static_cast<pid_t>(pid));
  }
  closedir(d);
}

}  // namespace

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string line = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold blanks and parentheses: it ends at the last ')'.
  size_t open = line.find('('), close = line.rfind(')');
  // An empty read, from a process already gone, has no parentheses and ends here.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  int ppid = -1;
  // For "42 (a) b) S 7 ..." comm is "a) b" and the scan starts at " S 7", giving state S and
  // parent 7.
  if (sscanf(line.c_str() + close + 1, " %c %d", &s.state, &ppid) != 2) return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  return s;
}

pid_t parent_of(pid_t pid) {
  auto s = proc_stat(pid);
  return s ? s->ppid : -1;
}

bool running(pid_t pid) {
  auto s = proc_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

std::set<pid_t> child_pids() {
  std::set<pid_t> out;
  const pid_t self = getpid();
  each_process([&](pid_t pid) {
    if (parent_of(pid) == self) out.insert(pid);
  });
  return out;
}

std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  // The kernel's name is already cut, so a longer `name` must be cut too or it would never match:
  // "abcdefghijklmnopq" is compared as "abcdefghijklmno".
  const std::string_view cut = name.substr(0, 15);
  each_process([&](pid_t pid) {
    auto s = proc_stat(pid);
    if (s && s->ppid == self && std::string_view(s->comm).substr(0, cut.size()) == cut) out.push_back(pid);
  });
  return out;
}

std::vector<pid_t> processes_mentioning(std::string_view needle) {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  each_process([&](pid_t pid) {
    if (pid == self) return;
    std::string base = "/proc/" + std::to_string(pid);
    // The arguments are separated by NUL bytes, so a needle with a blank matches within one
    // argument, not across two.
    std::string cmd = slurp(base + "/cmdline");
    char exe[4096];
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) cmd.append(exe, static_cast<size_t>(n));
    if (cmd.find(needle) != std::string::npos) found.push_back(pid);
  });
  return found;
}

std::vector<std::pair<int, std::string>> fd_targets(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    // readlink adds no NUL, hence the explicit length below; a target over 255 bytes is cut.
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // The descriptor was closed after it was listed.
    if (n < 0) continue;
    out.emplace_back(atoi(e->d_name), std::string(target, static_cast<size_t>(n)));
  }
  closedir(d);
  return out;
}

std::string status_field(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string head = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) == 0) return line.substr(head.size());
  }
  return {};
}

uint64_t status_kib(pid_t pid, std::string_view name) {
  // strtoull skips the leading blanks and stops at the unit: "\t  1234 kB" gives 1234, and a
  // missing field's "" gives 0.
  return std::strtoull(status_field(pid, name).c_str(), nullptr, 10);
}

}  // namespace trovanel::testing_support
