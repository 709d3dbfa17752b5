// The one reporter of the benchmark programs: Google Benchmark's console
// output, plus the fastest repetition of each benchmark for the summary the
// program prints after it (ours against a baseline from the same run).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/io.h"

extern char** environ;

namespace trovanel::bench {

// A baseline's process (ssh, tar, find...) on pipes.
struct Child {
  pid_t pid = -1;  // -1: it could not be started
  int in = -1, out = -1;
};

// Starts argv (PATH lookup) with stdout on a pipe, or on out_fd when given,
// and stdin on a pipe when want_stdin, else /dev/null.
inline Child spawn_child(const std::vector<std::string>& argv, bool want_stdin, int out_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (want_stdin && ::pipe2(in, O_CLOEXEC) != 0) return {};
  if (out_fd < 0 && ::pipe2(out, O_CLOEXEC) != 0) {
    if (want_stdin) {
      ::close(in[0]);
      ::close(in[1]);
    }
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd >= 0 ? out_fd : out[1], 1);
  if (want_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (out_fd < 0) {
    ::close(out[1]);
    c.out = out[0];
  }
  if (want_stdin) {
    ::close(in[0]);
    c.in = in[1];
  }
  return c;
}

// Its wait status.
inline int wait_child(pid_t pid) {
  int status = 0;
  (void)sys::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  return status;
}

// Keeps, for each benchmark, the best of its repetitions: the least real
// and CPU time and the largest value of each counter. On a shared machine
// noise only ever adds time (and takes rate away). Benchmarks are named by
// function, arguments and thread count ("BM_Apply/8", "BM_Bump/threads:8"),
// without the run options Google Benchmark adds to its own names.
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      Best& b = best_[key_of(r)];
      const double to_ns = benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                           benchmark::GetTimeUnitMultiplier(r.time_unit);
      keep_least(b.real_ns, r.GetAdjustedRealTime() * to_ns);
      keep_least(b.cpu_ns, r.GetAdjustedCPUTime() * to_ns);
      for (const auto& [name, c] : r.counters) {
        auto [it, fresh] = b.counters.emplace(name, c.value);
        if (!fresh && c.value > it->second) it->second = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run (filtered out, or failed).
  double real_ns(const std::string& name) const { return find(name).real_ns; }
  double cpu_ns(const std::string& name) const { return find(name).cpu_ns; }
  double counter(const std::string& name, const std::string& counter) const {
    const Best& b = find(name);
    auto it = b.counters.find(counter);
    return it == b.counters.end() ? 0 : it->second;
  }

 private:
  struct Best {
    double real_ns = 0;
    double cpu_ns = 0;
    std::map<std::string, double> counters;
  };

  static std::string key_of(const Run& r) {
    std::string key = r.run_name.function_name;
    for (const std::string* part : {&r.run_name.args, &r.run_name.threads}) {
      if (!part->empty()) key += "/" + *part;
    }
    return key;
  }
  static void keep_least(double& kept, double t) {
    if (kept == 0 || t < kept) kept = t;
  }
  const Best& find(const std::string& name) const {
    static const Best kNone;
    auto it = best_.find(name);
    return it == best_.end() ? kNone : it->second;
  }

  std::map<std::string, Best> best_;
};

// The single-threaded baseline a mirror is measured against: reads a
// `find -printf '%y %P\n'` listing from `fd` to its end, line by line, and
// with `create` makes each folder ('d') and empty file ('f') under `local`
// on the spot, one at a time. Returns the lines read; `on_read`, when set,
// runs after each read.
template <class OnRead>
size_t find_listing_into(int fd, const std::string& local, bool create, OnRead&& on_read) {
  size_t entries = 0;
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      ++entries;
      if (!create || line.size() < 3) continue;
      std::string path = local + "/" + std::string(line.substr(2));
      if (line[0] == 'd') {
        ::mkdir(path.c_str(), 0755);
      } else if (line[0] == 'f') {
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out >= 0) ::close(out);
      }
    }
    pending.erase(0, start);
    on_read();
  }
  return entries;
}

// Runs the registered benchmarks and prints "ours / baseline" in real time
// for each pair that ran.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           const char* what = "time ratio (ours / baseline; below 1.0 is faster)") {
  benchmark::Initialize(&argc, argv);
  FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%s\n", what);
  for (const auto& [ours, base] : pairs) {
    double a = rep.real_ns(ours), b = rep.real_ns(base);
    if (a > 0 && b > 0) std::printf("  %-44s / %-44s %.3f\n", ours.c_str(), base.c_str(), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace trovanel::bench
