// Request round trips over one bridge (the scripted bridge, echoing):
// (a) latency of one request at a time through the library against the same
//     bytes written to and read back from the same kind of child over plain
//     pipes, without the library;
// (b) throughput with 1, 8 and 64 host threads sending at once.
// The summary after the table gives the ratios measured in this run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "trovanel/trovanel.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* kKey = "bench-host";

std::string request_line(const std::string& id) {
  return "{\"id\":\"" + id + "\",\"method\":\"bench/echo\",\"params\":{\"path\":\"/srv/project/src/main.py\"}}";
}

struct Percentiles {
  double median_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<double>& us) {
  Percentiles p;
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  p.median_us = us[us.size() / 2];
  p.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return p;
}

Percentiles g_library;
Percentiles g_raw;
std::map<int, double> g_throughput;  // threads -> requests per second

void open_echo_bridge() {
  std::vector<char> out(4096);
  trovanel_broker_reset(kKey);
  int32_t rc = trovanel_broker_open_session(kKey, TROVANEL_FAKE_BRIDGE, "bench", "[]", 20000,
                                            out.data(), out.size());
  if (rc != 0 || std::strstr(out.data(), "\"opened\"") == nullptr) {
    std::fprintf(stderr, "open failed: %d %s\n", rc, out.data());
    std::abort();
  }
}

void BM_LibraryRoundTrip(benchmark::State& state) {
  open_echo_bridge();
  std::vector<char> out(1 << 16);
  std::string line = request_line("lat");
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    int32_t rc = trovanel_broker_request(kKey, "lat", line.c_str(), 20000, out.data(), out.size());
    auto t1 = Clock::now();
    if (rc != 0) state.SkipWithError("request failed");
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Percentiles p = percentiles(samples);
  state.counters["p50_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  g_library = p;
  trovanel_broker_reset(kKey);
}

// The same child and bytes over plain pipes: write the line and its LF,
// read until the answer's LF. With `busy` the reader polls a non-blocking
// pipe instead of sleeping in read, as the library's waiter spins briefly:
// the fairer baseline for a library that never sleeps on a fast answer.
void raw_round_trip(benchmark::State& state, bool busy, Percentiles& into) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char prog[] = TROVANEL_FAKE_BRIDGE;
  char* argv[] = {prog, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, prog, &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (busy) fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::vector<char> buf(1 << 16);
  auto read_line = [&]() {
    size_t got = 0;
    for (;;) {
      ssize_t r = read(out[0], buf.data() + got, buf.size() - got);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
      if (buf[got - 1] == '\n') return;
    }
  };
  read_line();  // the handshake
  std::string line = request_line("lat") + "\n";
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    read_line();
    auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Percentiles p = percentiles(samples);
  state.counters["p50_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  into = p;
  close(in[1]);
  close(out[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Percentiles g_raw_busy;
void BM_RawPipeRoundTrip(benchmark::State& state) { raw_round_trip(state, false, g_raw); }
void BM_RawPipeRoundTripPolling(benchmark::State& state) {
  raw_round_trip(state, true, g_raw_busy);
}

void BM_Throughput(benchmark::State& state) {
  if (state.thread_index() == 0) {
    open_echo_bridge();
  }
  // The timing loop starts for all threads together, after this setup.
  std::vector<char> out(1 << 16);
  std::string id = "t" + std::to_string(state.thread_index());
  std::string line = request_line(id);
  long n = 0;
  for (auto _ : state) {
    int32_t rc = trovanel_broker_request(kKey, id.c_str(), line.c_str(), 20000, out.data(),
                                         out.size());
    if (rc != 0) state.SkipWithError("request failed");
    ++n;
  }
  state.SetItemsProcessed(n);
}

}  // namespace

BENCHMARK(BM_RawPipeRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawPipeRoundTripPolling)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LibraryRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Throughput)->Threads(1)->Threads(8)->Threads(64)->MinTime(2.0)->UseRealTime();

namespace {

// Keeps the throughput of each thread count as Google Benchmark reports it.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().rfind("BM_Throughput", 0) == 0 && !r.error_occurred) {
        auto it = r.counters.find("items_per_second");
        // Of repetitions, the best: noise only ever takes throughput away.
        if (it != r.counters.end()) {
          double& best = g_throughput[static_cast<int>(r.threads)];
          if (it->second.value > best) best = it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  trovanel_broker_shutdown_all();
  std::printf("\nround trip, one request at a time (echo bridge):\n");
  std::printf("  raw pipes, blocking read : median %.2f us  p99 %.2f us\n", g_raw.median_us,
              g_raw.p99_us);
  std::printf("  raw pipes, polling read  : median %.2f us  p99 %.2f us\n", g_raw_busy.median_us,
              g_raw_busy.p99_us);
  std::printf("  library                  : median %.2f us  p99 %.2f us\n", g_library.median_us,
              g_library.p99_us);
  if (g_raw.median_us > 0 && g_raw.p99_us > 0) {
    std::printf("  library / blocking raw   : median %.2fx  p99 %.2fx  (goal: <= 1.3x)\n",
                g_library.median_us / g_raw.median_us, g_library.p99_us / g_raw.p99_us);
  }
  if (g_raw_busy.median_us > 0 && g_raw_busy.p99_us > 0) {
    std::printf("  library / polling raw    : median %.2fx  p99 %.2fx\n",
                g_library.median_us / g_raw_busy.median_us, g_library.p99_us / g_raw_busy.p99_us);
  }
  std::printf("throughput over one bridge:\n");
  for (const auto& [threads, rate] : g_throughput) {
    std::printf("  %2d threads: %.0f requests/s\n", threads, rate);
  }
  if (g_throughput.count(1) && g_throughput.count(64) && g_throughput[1] > 0) {
    std::printf("  64 vs 1    : %.2fx  (goal: >= 4x)\n", g_throughput[64] / g_throughput[1]);
  }
  return 0;
}
