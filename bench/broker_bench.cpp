// Request round trips over one bridge (the scripted bridge, echoing):
// (a) latency of one request at a time through the library against the same
//     bytes written to and read back from the same kind of child over plain
//     pipes, without the library;
// (b) throughput with 1, 8 and 64 host threads sending at once.
// The summary after the table gives the ratios measured in this run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/test_bridge.h"
#include "trovanel/trovanel.h"

namespace {

namespace ts = trovanel::testing_support;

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

void open_echo_bridge() {
  trovanel_broker_reset(kKey);
  ts::BridgeOpen r = ts::open_bridge_session(kKey, {}, 20000, ts::kFakeBridge, "bench");
  if (!r.opened()) {
    std::fprintf(stderr, "open failed: %d %s\n", r.rc, r.outcome.c_str());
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
  std::unique_ptr<ts::RawBridge> bridge = ts::start_raw_bridge();
  if (!bridge) std::abort();
  const int in = bridge->to_bridge.get();
  const int out = bridge->from_bridge.get();
  if (busy) fcntl(out, F_SETFL, O_NONBLOCK);
  std::vector<char> buf(1 << 16);
  auto read_line = [&]() {
    size_t got = 0;
    for (;;) {
      ssize_t r = read(out, buf.data() + got, buf.size() - got);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
      if (buf[got - 1] == '\n') return;
    }
  };
  std::string line = request_line("lat") + "\n";
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    read_line();
    auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Percentiles p = percentiles(samples);
  state.counters["p50_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  into = p;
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  trovanel::bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::map<int, double> throughput;  // threads -> requests per second
  for (int threads : {1, 8, 64}) {
    double rate = reporter.counter("BM_Throughput/threads:" + std::to_string(threads), "items_per_second");
    if (rate > 0) throughput[threads] = rate;
  }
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
  for (const auto& [threads, rate] : throughput) {
    std::printf("  %2d threads: %.0f requests/s\n", threads, rate);
  }
  if (throughput.count(1) && throughput.count(64)) {
    std::printf("  64 vs 1    : %.2fx  (goal: >= 4x)\n", throughput[64] / throughput[1]);
  }
  return 0;
}
