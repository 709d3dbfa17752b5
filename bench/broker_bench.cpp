// Request round trips over one bridge (the scripted bridge, echoing):
// (a) latency of one request at a time through the library against the same
//     bytes written to and read back from the same kind of child over plain
//     pipes, without the library;
// (b) throughput with 1, 8 and 64 host threads sending at once;
// (c) one plain thread taking turns: a library request and a raw-pipe
//     request to copies of the same bridge, so both see the same moment of
//     the machine, and a raw request to a third copy as the control.
// The summary after the table gives the ratios measured in this run, and
// "result NAME VALUE" lines that scripts/bench-broker gathers over runs.
// With --load the program first starts a separate process whose threads
// keep about half the cores busy in short bursts of spinning and sleeping,
// and stops it before exiting: a host beside builds and language servers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <thread>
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

// What the host process (every thread of it, the bridge not included)
// spent over a stretch of requests: CPU time and context switches; and how
// often the requesting thread itself went to sleep, which is where a
// request pays for a wake-up.
struct Usage {
  double cpu_us = 0;
  double voluntary = 0;    // went to sleep (waited for a wake-up)
  double involuntary = 0;  // preempted
  double caller_sleeps = 0;
};

Usage usage_now() {
  rusage self{}, thread{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_THREAD, &thread);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {us(self.ru_utime) + us(self.ru_stime), static_cast<double>(self.ru_nvcsw),
          static_cast<double>(self.ru_nivcsw), static_cast<double>(thread.ru_nvcsw)};
}

Usage per_request(const Usage& before, const Usage& after, double n) {
  if (n <= 0) return {};
  return {(after.cpu_us - before.cpu_us) / n, (after.voluntary - before.voluntary) / n,
          (after.involuntary - before.involuntary) / n,
          (after.caller_sleeps - before.caller_sleeps) / n};
}

void set_usage_counters(benchmark::State& state, const Usage& u) {
  state.counters["cpu_us/req"] = u.cpu_us;
  state.counters["vcsw/req"] = u.voluntary;
  state.counters["caller_sleeps/req"] = u.caller_sleeps;
}

Usage g_library_usage;
Usage g_raw_usage;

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
  const Usage before = usage_now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    int32_t rc = trovanel_broker_request(kKey, "lat", line.c_str(), 20000, out.data(), out.size());
    auto t1 = Clock::now();
    if (rc != 0) state.SkipWithError("request failed");
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  g_library_usage = per_request(before, usage_now(), static_cast<double>(samples.size()));
  set_usage_counters(state, g_library_usage);
  Percentiles p = percentiles(samples);
  state.counters["p50_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  g_library = p;
  trovanel_broker_reset(kKey);
}

// How a raw reader waits for the answer. kBlocking sleeps in read(2).
// kDeadline sleeps in ppoll(2) with a timeout on the pipe and an eventfd,
// then reads the non-blocking pipe: the least any reader must do that gives
// up at a deadline and hears of a session's end, as the library does. kBusy
// polls a non-blocking pipe: the floor for any reader, at the price of a CPU
// kept busy.
enum class RawWait { kBlocking, kDeadline, kBusy };

// The same child and bytes over plain pipes: write the line and its LF,
// read until the answer's LF.
void raw_round_trip(benchmark::State& state, RawWait wait, Percentiles& into, Usage* usage) {
  std::unique_ptr<ts::RawBridge> bridge = ts::start_raw_bridge();
  if (!bridge) std::abort();
  const int in = bridge->to_bridge.get();
  const int out = bridge->from_bridge.get();
  if (wait != RawWait::kBlocking) fcntl(out, F_SETFL, O_NONBLOCK);
  const int ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) std::abort();
  std::vector<char> buf(1 << 16);
  auto read_line = [&]() {
    size_t got = 0;
    for (;;) {
      if (wait == RawWait::kDeadline) {
        struct pollfd fds[2] = {{out, POLLIN, 0}, {ended, POLLIN, 0}};
        struct timespec timeout = {20, 0};
        if (ppoll(fds, 2, &timeout, nullptr) <= 0) std::abort();
      }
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
  const Usage before = usage_now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    read_line();
    auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (usage) {
    *usage = per_request(before, usage_now(), static_cast<double>(samples.size()));
    set_usage_counters(state, *usage);
  }
  close(ended);
  Percentiles p = percentiles(samples);
  state.counters["p50_us"] = p.median_us;
  state.counters["p99_us"] = p.p99_us;
  into = p;
}

Percentiles g_raw_busy;
Percentiles g_raw_deadline;
Usage g_raw_deadline_usage;
void BM_RawPipeRoundTrip(benchmark::State& state) {
  raw_round_trip(state, RawWait::kBlocking, g_raw, &g_raw_usage);
}
void BM_RawPipeRoundTripDeadline(benchmark::State& state) {
  raw_round_trip(state, RawWait::kDeadline, g_raw_deadline, &g_raw_deadline_usage);
}
void BM_RawPipeRoundTripPolling(benchmark::State& state) {
  raw_round_trip(state, RawWait::kBusy, g_raw_busy, nullptr);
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

// (c) One plain host thread, one request at a time, a library request and a
// raw-pipe request in turn to two copies of the same echo bridge. Fixed
// counts rather than a timed loop: it is one run of a host's own harness.
constexpr int kAlternatingWarmUp = 200;
constexpr int kAlternatingEach = 2000;
constexpr uint64_t kAlternatingTimeoutMs = 30000;

struct Alternating {
  double library_median_us = 0;
  double raw_median_us = 0;
  double control_median_us = 0;  // the second raw bridge
  // The same alternation with no library at all: a raw bridge in the
  // library's place (first of each round), another in the raw one's.
  double pair_first_median_us = 0;
  double pair_second_median_us = 0;
  double library_per_second = 0;  // library requests alone, back to back
  // The library requests whose caller was put to sleep against those
  // answered without it sleeping.
  double slept_share = 0;
  double slept_median_us = 0;
  double awake_median_us = 0;
};
Alternating g_alternating;

void BM_Alternating(benchmark::State& state) {
  const char* key = "bench-alternating";
  trovanel_broker_reset(key);
  ts::BridgeOpen r = ts::open_bridge_session(key, {}, 20000, ts::kFakeBridge, "bench");
  // A second raw bridge is the control: raw against raw shows how far two
  // identical pipes drift apart on this machine at this moment.
  std::unique_ptr<ts::RawBridge> raw = ts::start_raw_bridge();
  std::unique_ptr<ts::RawBridge> control = ts::start_raw_bridge();
  if (!r.opened() || !raw || !control) {
    state.SkipWithError("bridge did not start");
    return;
  }
  std::vector<char> out(1 << 16);
  std::vector<char> raw_buf(1 << 16);
  const std::string line = request_line("alt");
  const std::string raw_line = line + "\n";
  auto raw_request = [&](const ts::RawBridge& to) {
    if (write(to.to_bridge.get(), raw_line.data(), raw_line.size()) !=
        static_cast<ssize_t>(raw_line.size())) {
      return false;
    }
    size_t got = 0;
    for (;;) {
      ssize_t n = read(to.from_bridge.get(), raw_buf.data() + got, raw_buf.size() - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
      if (raw_buf[got - 1] == '\n') return true;
    }
  };
  std::vector<double> library_us, raw_us, control_us;
  library_us.reserve(kAlternatingEach);
  raw_us.reserve(kAlternatingEach);
  control_us.reserve(kAlternatingEach);
  std::vector<double> slept_us, awake_us;  // library requests, by whether the caller slept
  auto caller_sleeps = [] {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
  };
  for (auto _ : state) {
    for (int i = 0; i < kAlternatingWarmUp + kAlternatingEach; ++i) {
      const long sleeps_before = caller_sleeps();
      auto t0 = Clock::now();
      int32_t rc = trovanel_broker_request(key, "alt", line.c_str(), kAlternatingTimeoutMs,
                                           out.data(), out.size());
      auto t1 = Clock::now();
      const bool slept = caller_sleeps() != sleeps_before;
      auto t2 = Clock::now();
      bool raw_ok = raw_request(*raw);
      auto t3 = Clock::now();
      raw_ok = raw_request(*control) && raw_ok;
      auto t4 = Clock::now();
      if (rc != 0 || !raw_ok) {
        state.SkipWithError("request failed");
        break;
      }
      if (i < kAlternatingWarmUp) continue;
      const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
      library_us.push_back(us);
      (slept ? slept_us : awake_us).push_back(us);
      raw_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      control_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
    }
  }
  trovanel_broker_reset(key);
  if (state.error_occurred() || library_us.empty()) return;
  // Fresh bridges, so that the pair starts as the library's bridge and the
  // raw one did.
  raw.reset();
  control.reset();
  std::unique_ptr<ts::RawBridge> first = ts::start_raw_bridge();
  std::unique_ptr<ts::RawBridge> second = ts::start_raw_bridge();
  std::vector<double> first_us, second_us;
  if (first && second) {
    for (int i = 0; i < kAlternatingWarmUp + kAlternatingEach; ++i) {
      auto t0 = Clock::now();
      bool ok = raw_request(*first);
      auto t1 = Clock::now();
      ok = raw_request(*second) && ok;
      auto t2 = Clock::now();
      if (!ok) break;
      if (i < kAlternatingWarmUp) continue;
      first_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      second_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  if (!first_us.empty()) {
    g_alternating.pair_first_median_us = percentiles(first_us).median_us;
    g_alternating.pair_second_median_us = percentiles(second_us).median_us;
  }
  const double library_total = std::accumulate(library_us.begin(), library_us.end(), 0.0);
  g_alternating.library_per_second = library_us.size() / (library_total / 1e6);
  g_alternating.library_median_us = percentiles(library_us).median_us;
  g_alternating.raw_median_us = percentiles(raw_us).median_us;
  g_alternating.control_median_us = percentiles(control_us).median_us;
  g_alternating.slept_share = static_cast<double>(slept_us.size()) / library_us.size();
  g_alternating.slept_median_us = percentiles(slept_us).median_us;
  g_alternating.awake_median_us = percentiles(awake_us).median_us;
  state.counters["lib_p50_us"] = g_alternating.library_median_us;
  state.counters["raw_p50_us"] = g_alternating.raw_median_us;
}

// ---- the background load --------------------------------------------------

// Bursts short enough that the scheduler keeps moving threads on and off
// CPUs, as builds and indexers do, rather than a steady hog it can settle.
constexpr auto kLoadSpin = std::chrono::microseconds(500);
constexpr auto kLoadSleep = std::chrono::microseconds(500);

// One thread per core, each busy half of the time: about half the cores
// busy on average. Never returns; ends with the parent.
[[noreturn]] void run_load() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NAME, "bench-load");  // told apart from the host in perf sched
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) {
    threads.emplace_back([] {
      std::atomic<unsigned> sink{0};
      for (;;) {
        const auto until = Clock::now() + kLoadSpin;
        while (Clock::now() < until) sink.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(kLoadSleep);
      }
    });
  }
  for (;;) pause();
}

// Started before any thread of this process, so the fork is safe.
pid_t start_load() {
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) run_load();
  return pid;
}

void stop_load(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Takes --load out of the arguments; true when it was there.
bool take_load_flag(int& argc, char** argv) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

void print_result(const char* name, double value) {
  if (value > 0) std::printf("result %s %.4f\n", name, value);
}

}  // namespace

BENCHMARK(BM_RawPipeRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawPipeRoundTripDeadline)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawPipeRoundTripPolling)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LibraryRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Throughput)->Threads(1)->Threads(8)->Threads(64)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Alternating)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  const bool loaded = take_load_flag(argc, argv);
  const pid_t load = loaded ? start_load() : -1;
  if (loaded) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it spread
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
  stop_load(load);
  std::printf("\nmachine: %s\n", loaded ? "with background load (half the cores)" : "no added load");
  std::printf("round trip, one request at a time (echo bridge):\n");
  std::printf("  raw pipes, blocking read : median %.2f us  p99 %.2f us\n", g_raw.median_us,
              g_raw.p99_us);
  std::printf("  raw pipes, deadline wait : median %.2f us  p99 %.2f us\n", g_raw_deadline.median_us,
              g_raw_deadline.p99_us);
  std::printf("  raw pipes, polling read  : median %.2f us  p99 %.2f us\n", g_raw_busy.median_us,
              g_raw_busy.p99_us);
  std::printf("  library                  : median %.2f us  p99 %.2f us\n", g_library.median_us,
              g_library.p99_us);
  if (g_raw.median_us > 0 && g_raw.p99_us > 0) {
    std::printf("  library / blocking raw   : median %.2fx  p99 %.2fx  (goals: <= 1.3x, p99 <= 1.5x)\n",
                g_library.median_us / g_raw.median_us, g_library.p99_us / g_raw.p99_us);
  }
  if (g_raw_deadline.median_us > 0 && g_raw_deadline.p99_us > 0) {
    std::printf("  library / deadline raw   : median %.2fx  p99 %.2fx\n",
                g_library.median_us / g_raw_deadline.median_us, g_library.p99_us / g_raw_deadline.p99_us);
    std::printf("  deadline / blocking raw  : median %.2fx  (what waiting with a deadline costs)\n",
                g_raw_deadline.median_us / g_raw.median_us);
  }
  if (g_raw_busy.median_us > 0 && g_raw_busy.p99_us > 0) {
    std::printf("  library / polling raw    : median %.2fx  p99 %.2fx\n",
                g_library.median_us / g_raw_busy.median_us, g_library.p99_us / g_raw_busy.p99_us);
  }
  std::printf("  per request: host CPU (all threads), context switches (voluntary, involuntary),\n"
              "  and sleeps of the requesting thread:\n");
  for (const auto& [name, u] : {std::pair{"raw pipes, blocking read", g_raw_usage},
                                std::pair{"raw pipes, deadline wait", g_raw_deadline_usage},
                                std::pair{"library                 ", g_library_usage}}) {
    std::printf("    %s: %6.2f us CPU  %.2f / %.3f switches  %.2f caller sleeps\n", name, u.cpu_us,
                u.voluntary, u.involuntary, u.caller_sleeps);
  }
  std::printf("throughput over one bridge:\n");
  for (const auto& [threads, rate] : throughput) {
    std::printf("  %2d threads: %.0f requests/s\n", threads, rate);
  }
  if (throughput.count(1) && throughput.count(64)) {
    std::printf("  64 vs 1    : %.2fx  (goal: >= 4x)\n", throughput[64] / throughput[1]);
  }
  const Alternating& alt = g_alternating;
  if (alt.raw_median_us > 0) {
    std::printf("one thread alternating library and raw requests (%d each after %d warm-up):\n",
                kAlternatingEach, kAlternatingWarmUp);
    std::printf("  raw median %.2f us  library median %.2f us  ratio %.2fx  library %.0f requests/s\n",
                alt.raw_median_us, alt.library_median_us, alt.library_median_us / alt.raw_median_us,
                alt.library_per_second);
    if (alt.control_median_us > 0) {
      std::printf("  control, a second raw bridge: median %.2f us, %.2fx the first\n", alt.control_median_us,
                  alt.control_median_us / alt.raw_median_us);
    }
    std::printf("  library requests whose caller slept: %.0f%%, median %.2f us; the others %.2f us\n",
                alt.slept_share * 100, alt.slept_median_us, alt.awake_median_us);
    if (alt.pair_second_median_us > 0) {
      std::printf("  control pair, raw in the library's place: median %.2f us against %.2f us, %.2fx\n",
                  alt.pair_first_median_us, alt.pair_second_median_us,
                  alt.pair_first_median_us / alt.pair_second_median_us);
    }
  }
  if (g_raw.median_us > 0 && g_raw.p99_us > 0) {
    print_result("raw_median_us", g_raw.median_us);
    print_result("library_median_us", g_library.median_us);
    print_result("median_vs_raw", g_library.median_us / g_raw.median_us);
    print_result("p99_vs_raw", g_library.p99_us / g_raw.p99_us);
    print_result("raw_cpu_us_per_req", g_raw_usage.cpu_us);
    print_result("library_cpu_us_per_req", g_library_usage.cpu_us);
    print_result("raw_vcsw_per_req", g_raw_usage.voluntary);
    print_result("library_vcsw_per_req", g_library_usage.voluntary);
    print_result("raw_caller_sleeps_per_req", g_raw_usage.caller_sleeps);
    print_result("library_caller_sleeps_per_req", g_library_usage.caller_sleeps);
  }
  if (g_raw.median_us > 0 && g_raw_deadline.median_us > 0) {
    print_result("deadline_vs_raw", g_raw_deadline.median_us / g_raw.median_us);
    print_result("median_vs_deadline_raw", g_library.median_us / g_raw_deadline.median_us);
    print_result("deadline_raw_cpu_us_per_req", g_raw_deadline_usage.cpu_us);
  }
  if (throughput.count(1) && throughput.count(64)) {
    print_result("threads1_per_s", throughput[1]);
    print_result("threads64_per_s", throughput[64]);
    print_result("threads64_vs_1", throughput[64] / throughput[1]);
  }
  if (alt.raw_median_us > 0) {
    print_result("alt_raw_median_us", alt.raw_median_us);
    print_result("alt_library_median_us", alt.library_median_us);
    print_result("alt_median_vs_raw", alt.library_median_us / alt.raw_median_us);
    if (alt.control_median_us > 0) {
      print_result("alt_control_vs_raw", alt.control_median_us / alt.raw_median_us);
    }
    if (alt.pair_second_median_us > 0) {
      print_result("alt_pair_control", alt.pair_first_median_us / alt.pair_second_median_us);
    }
    print_result("alt_library_per_s", alt.library_per_second);
    std::printf("result alt_caller_slept_share %.4f\n", alt.slept_share);
  }
  return 0;
}
