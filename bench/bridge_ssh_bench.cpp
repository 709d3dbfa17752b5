// trovanel-bridge over loopback SSH (a private sshd, tests/support/sshd.h),
// measured against plain OpenSSH doing the same work in the same run:
//  - mirror 100,000 entries in 10,000 folders, against `ssh HOST find ROOT
//    -printf` piped into a single-threaded program creating the same folders
//    and empty files (also: bytes per entry on the wire, and the listing
//    alone, into a mirror that already holds everything);
//  - open a 64 MiB file through trovanel_file_open_transaction, against
//    `ssh HOST cat FILE > local`;
//  - hydrate 2,000 small files with 8 workers, against `ssh HOST tar c | tar x`;
//  - bridge/ping round trips, against a line echoed by `ssh HOST cat`
//    (medians, all timed by turns); also against the same echo passed
//    through a relay process (the least any design with a process between
//    the host and ssh can cost) and against a ping written straight to a
//    second bridge's pipes (what the library itself adds);
//  - opening a session (helper installed, first use, reconnect over a
//    kept master connection), against `ssh HOST true` (fresh, or over a
//    master for the reconnect);
//  - peak resident memory of the bridge and the helper while a 64 MiB read
//    and 64 small reads are in flight.
// The baselines' ssh commands share one master connection (ControlMaster),
// so they pay no key exchange per run: they are compared on their data path
// alone, as the bridge's long-lived session is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "json/json.h"
#include "support/sshd.h"
#include "trovanel/trovanel.h"

extern char** environ;

namespace {

namespace json = trovanel::json;
namespace ts = trovanel::testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMirrorFolders = 10000;
constexpr int kMirrorFilesPerFolder = 9;  // 10,000 folders + 90,000 files
constexpr int kMirrorEntries = kMirrorFolders * (kMirrorFilesPerFolder + 1);
constexpr size_t kBigFile = 64u << 20;
constexpr int kHydrateFiles = 2000;
constexpr int kHydrateNames = 10;  // per folder, h0.txt .. h9.txt
constexpr size_t kSmallFile = 1024;
constexpr uint64_t kTimeoutMs = 600000;
const char kKey[] = "trovanel-sshd";

std::unique_ptr<ts::SshServer> g_sshd;
std::string g_base, g_remote, g_local, g_rev, g_env_json;
std::string g_baseline_config, g_control;
std::vector<std::string> g_placeholders;
std::string g_hydrate_names;
std::map<std::string, std::vector<double>> g_samples;  // ns per round trip

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bridge_ssh_bench: %s\n", why.c_str());
  trovanel_broker_shutdown_all();
  std::exit(1);
}

void make_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) die("cannot write " + path);
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + path);
}

// The baselines' ssh: the fixture's host through the shared master.
std::vector<std::string> ssh_argv(std::vector<std::string> remote_command) {
  std::vector<std::string> argv = {"ssh", "-F", g_baseline_config, "-T", "-o", "BatchMode=yes",
                                   "-o", "ControlPath=" + g_control, kKey};
  argv.insert(argv.end(), remote_command.begin(), remote_command.end());
  return argv;
}

using trovanel::bench::Child;

Child spawn(const std::vector<std::string>& argv, bool want_stdin, int out_fd = -1) {
  Child c = trovanel::bench::spawn_child(argv, want_stdin, out_fd);
  if (c.pid < 0) die("cannot start " + argv[0]);
  return c;
}

int wait_for(pid_t pid) { return trovanel::bench::wait_child(pid); }

// Bytes a process has read and written through system calls so far (for
// ssh: the encrypted stream from the socket, the clear stream to its pipe).
struct Io {
  uint64_t rchar = 0, wchar = 0;
};
Io io_of(pid_t pid) {
  Io io;
  std::string text = ts::read_file("/proc/" + std::to_string(pid) + "/io");
  std::sscanf(text.c_str(), "rchar: %lu\nwchar: %lu", &io.rchar, &io.wchar);
  return io;
}

pid_t bridge_ssh_pid() {
  auto pids = ts::processes_mentioning(g_sshd->client_config());
  if (pids.size() != 1) die("expected one ssh behind the bridge, found " + std::to_string(pids.size()));
  return pids[0];
}

// The answer line of one request; `cap` must hold the outcome (asking
// again would repeat the request).
std::string request(const std::string& key, const std::string& id, const std::string& line,
                    size_t cap = 1 << 16) {
  std::string out(cap, '\0');
  int32_t rc = trovanel_broker_request(key.c_str(), id.c_str(), line.c_str(), kTimeoutMs, out.data(), out.size());
  if (rc != 0) die("request " + id + " failed: " + std::to_string(rc));
  auto outcome = json::parse(out.c_str());
  const std::string_view* response = outcome ? outcome->get_string("response") : nullptr;
  if (response == nullptr) die("no answer to " + id + ": " + out.c_str());
  return std::string(*response);
}

// Opens a session and insists on a handshake (a bridge that could not
// reach its helper answers with an error envelope instead).
void open_session(const std::string& key, const std::string& env_json) {
  std::string out(1 << 16, '\0');
  char hs[8192];
  int32_t rc = trovanel_broker_open_session(key.c_str(), TROVANEL_BRIDGE_PROGRAM, g_rev.c_str(), env_json.c_str(),
                                            120000, out.data(), out.size());
  auto outcome = json::parse(out.c_str());
  const std::string_view* line = outcome ? outcome->get_string("handshake_json") : nullptr;
  if (rc != 0 || line == nullptr || trovanel_bridge_extract_handshake(std::string(*line).c_str(), hs, sizeof hs) != 0) {
    char tail[4096];
    trovanel_broker_stderr_tail(key.c_str(), 4000, tail, sizeof tail);
    die("cannot open " + key + ": " + out.c_str() + "\n" + tail);
  }
}

// ---- mirror -------------------------------------------------------------

void generate_mirror_tree() {
  const std::string root = g_remote + "/tree";
  make_dir(root);
  // 100 top folders of 99 subfolders each (plus the top ones): 10,000.
  int made = 0;
  for (int top = 0; top < 100 && made < kMirrorFolders; ++top) {
    std::string t = root + "/pkg" + std::to_string(top);
    make_dir(t);
    ++made;
    for (int f = 0; f < kMirrorFilesPerFolder; ++f) make_file(t + "/m" + std::to_string(f) + ".py", "");
    for (int sub = 0; sub < 99 && made < kMirrorFolders; ++sub) {
      std::string s = t + "/sub" + std::to_string(sub);
      make_dir(s);
      ++made;
      for (int f = 0; f < kMirrorFilesPerFolder; ++f) make_file(s + "/module_" + std::to_string(f) + ".py", "");
    }
  }
}

std::string mirror_line(const std::string& local) {
  return R"({"id":"mirror","method":"mirror","params":{"remote_root":)" + json::quote(g_remote + "/tree") +
         R"(,"local_root":)" + json::quote(local) + R"(,"entry_limit":0,"failure_budget":0,"defer":[]}})";
}

int64_t member(const std::string& report, const char* name) {
  auto v = json::parse(report);
  const json::Value* m = v ? v->get(name) : nullptr;
  auto i = m != nullptr ? m->to_int64() : std::nullopt;
  return i ? *i : -1;
}

std::string mirror_report(const std::string& answer) {
  std::string out(1 << 16, '\0');
  if (trovanel_bridge_parse_mirror_result(answer.c_str(), out.data(), out.size()) != 0) {
    die("mirror failed: " + answer.substr(0, 2000));
  }
  return out.c_str();
}

void BM_MirrorSsh(benchmark::State& state) {
  const std::string local = g_local + "/mirror";
  uint64_t wire = 0, frames = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(local, ec);
    make_dir(local);
    pid_t ssh = bridge_ssh_pid();
    Io before = io_of(ssh);
    auto t0 = Clock::now();
    std::string answer = request(kKey, "mirror", mirror_line(local));
    auto t1 = Clock::now();
    Io after = io_of(ssh);
    wire += after.rchar - before.rchar;
    frames += after.wchar - before.wchar;
    std::string report = mirror_report(answer);
    if (member(report, "file_placeholders_created") != kMirrorEntries - kMirrorFolders) {
      state.SkipWithError(("wrong mirror: " + report).c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations()) * kMirrorEntries;
  state.counters["entries_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["wire_B_per_entry"] = static_cast<double>(wire) / n;
  state.counters["stream_B_per_entry"] = static_cast<double>(frames) / n;
}

// The listing alone: everything exists locally already, so nothing is
// created and the walk, the wire and the bridge's checks are what counts.
void BM_MirrorSshListingOnly(benchmark::State& state) {
  const std::string local = g_local + "/mirror";
  request(kKey, "mirror", mirror_line(local));
  for (auto _ : state) {
    auto t0 = Clock::now();
    request(kKey, "mirror", mirror_line(local));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMirrorEntries, benchmark::Counter::kIsRate);
}

// find's listing read line by line; with `create`, each folder and empty
// file made on the spot, one at a time.
size_t find_into(const std::string& local, bool create, uint64_t* stream) {
  Child c = spawn(ssh_argv({"find", g_remote + "/tree", "-mindepth", "1", "-printf", "'%y %P\\n'"}), false);
  Io before = io_of(c.pid);
  size_t entries = trovanel::bench::find_listing_into(c.out, local, create, [&] {
    if (stream != nullptr) *stream = io_of(c.pid).rchar - before.rchar;
  });
  ::close(c.out);
  wait_for(c.pid);
  return entries;
}

void BM_MirrorFindBaseline(benchmark::State& state) {
  const std::string local = g_local + "/baseline";
  uint64_t stream = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(local, ec);
    make_dir(local);
    uint64_t w = 0;
    auto t0 = Clock::now();
    size_t n = find_into(local, true, &w);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    stream += w;
    if (n != static_cast<size_t>(kMirrorEntries)) state.SkipWithError("find listed a different tree");
  }
  const double n = static_cast<double>(state.iterations()) * kMirrorEntries;
  state.counters["entries_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  // What ssh hands over in clear (through the master, so not the wire).
  state.counters["stream_B_per_entry"] = static_cast<double>(stream) / n;
}

void BM_MirrorFindListingOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t n = find_into("", false, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (n != static_cast<size_t>(kMirrorEntries)) state.SkipWithError("find listed a different tree");
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMirrorEntries, benchmark::Counter::kIsRate);
}

// ---- one large file -----------------------------------------------------

void BM_OpenFileSsh(benchmark::State& state) {
  const std::string local = g_local + "/big-ours.txt";
  std::string out(4096, '\0');
  for (auto _ : state) {
    int32_t rc = trovanel_file_open_transaction(kKey, (g_remote + "/big.txt").c_str(), local.c_str(),
                                                kBigFile + 1, 8192, 0, kTimeoutMs, out.data(), out.size());
    if (rc != 0 || std::string(out.c_str()).find("\"outcome\":\"OK\"") == std::string::npos) {
      state.SkipWithError(("open failed: " + std::string(out.c_str())).c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}

void BM_CatBaseline(benchmark::State& state) {
  const std::string local = g_local + "/big-cat.txt";
  for (auto _ : state) {
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c = spawn(ssh_argv({"cat", g_remote + "/big.txt"}), false, fd);
    ::close(fd);
    if (wait_for(c.pid) != 0) state.SkipWithError("ssh cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}

// ---- hydration of small files ------------------------------------------

void generate_hydrate_tree() {
  const std::string remote = g_remote + "/hydrate", local = g_local + "/hydrate";
  make_dir(remote);
  make_dir(local);
  const std::string body(kSmallFile, 'h');
  for (int d = 0; d < kHydrateFiles / kHydrateNames; ++d) {
    std::string rd = remote + "/d" + std::to_string(d), ld = local + "/d" + std::to_string(d);
    make_dir(rd);
    make_dir(ld);
    for (int k = 0; k < kHydrateNames; ++k) {
      std::string name = "/h" + std::to_string(k) + ".txt";
      make_file(rd + name, body);
      make_file(ld + name, "");
      g_placeholders.push_back(ld + name);
    }
  }
  for (int k = 0; k < kHydrateNames; ++k) {
    if (k > 0) g_hydrate_names += '\x1f';
    g_hydrate_names += "h" + std::to_string(k) + ".txt";
  }
}

void BM_HydrateSsh(benchmark::State& state) {
  std::string report(1 << 22, '\0');
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& p : g_placeholders) {
      if (::truncate(p.c_str(), 0) != 0) die("cannot empty " + p);
    }
    state.ResumeTiming();
    int32_t rc = trovanel_eager_hydrate_apply((g_local + "/hydrate").c_str(), kKey, (g_remote + "/hydrate").c_str(),
                                              g_hydrate_names.c_str(), kHydrateFiles, 0, 1 << 20, 8000, 0,
                                              kTimeoutMs, 8, report.data(), report.size());
    if (rc != 0 || std::string(report.c_str()).find("\"failed\":0,") == std::string::npos) {
      state.SkipWithError(("hydration failed: " + std::string(report.c_str()).substr(0, 500)).c_str());
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kHydrateFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TarBaseline(benchmark::State& state) {
  const std::string local = g_local + "/hydrate-tar";
  std::string cmd;
  for (const auto& a : ssh_argv({"tar", "c", "-C", g_remote + "/hydrate", "."})) cmd += "'" + a + "' ";
  cmd += "| tar x -C '" + local + "'";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(local, ec);
    make_dir(local);
    state.ResumeTiming();
    Child c = spawn({"sh", "-c", cmd}, false, STDERR_FILENO);
    if (wait_for(c.pid) != 0) state.SkipWithError("ssh tar failed");
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kHydrateFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- round trips --------------------------------------------------------

// A bare ssh (its own connection, as the bridge has) echoing lines back.
Child g_echo;

// The same through this program started with --relay: one process that
// copies both ways with one poll loop, the least a bridge can do.
Child g_relayed_echo;
// A second bridge to the same host, written to and read from directly: what
// the library itself adds to a round trip.
Child g_bare_bridge;

void bare_bridge_ping() {
  static const char line[] = "{\"id\":\"bare\",\"method\":\"bridge/ping\",\"params\":{}}\n";
  if (::write(g_bare_bridge.in, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) die("bridge write");
  char buf[512];
  for (;;) {
    ssize_t n = ::read(g_bare_bridge.out, buf, sizeof buf);
    if (n <= 0) die("bridge read");
    if (buf[n - 1] == '\n') return;
  }
}

// Only while the round trips are timed: the other benchmarks find the
// library's bridge by its ssh, which must then be the only one.
void start_bare_bridge() {
  ::setenv("TROVANEL_BRIDGE_SSH_CONFIG", g_sshd->client_config().c_str(), 1);
  g_bare_bridge = spawn({TROVANEL_BRIDGE_PROGRAM, "--host", kKey, "--helper-revision", g_rev, "--persistent"}, true);
  ::unsetenv("TROVANEL_BRIDGE_SSH_CONFIG");
  std::string first;
  char c;
  while (::read(g_bare_bridge.out, &c, 1) == 1 && c != '\n') first += c;
  if (first.find("\"ok\":true") == std::string::npos) die("bare bridge: " + first);
}

void stop_bare_bridge() {
  ::close(g_bare_bridge.in);
  ::close(g_bare_bridge.out);
  wait_for(g_bare_bridge.pid);
  g_bare_bridge = Child{};
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ts::processes_mentioning(g_sshd->client_config()).size() > 1) {
    if (Clock::now() > deadline) die("the second bridge's ssh outlived it");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void echo_round_trip(const Child& echo = g_echo) {
  static const char line[] = "{\"id\":\"ping\",\"method\":\"bridge/ping\",\"params\":{}}\n";
  char buf[256];
  if (::write(echo.in, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) die("echo write");
  size_t got = 0;
  while (got < sizeof line - 1) {
    ssize_t n = ::read(echo.out, buf, sizeof buf);
    if (n <= 0) die("echo read");
    got += static_cast<size_t>(n);
  }
}

// Runs argv with pipes and copies stdin to it and its stdout to stdout
// until either side ends.
int relay(const std::vector<std::string>& argv) {
  Child c = spawn(argv, true);
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {c.out, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return 0;
      int to = i == 0 ? c.in : 1;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return 1;
        off += w;
      }
    }
  }
}

// Each iteration times one bridge/ping and one echo, back to back, so both
// see the same load; the figures that count are the medians of each.
void BM_PingSsh(benchmark::State& state) {
  const std::string line = R"({"id":"ping","method":"bridge/ping","params":{}})";
  std::vector<double>& pings = g_samples["ping"];
  std::vector<double>& echoes = g_samples["echo"];
  std::vector<double>& relayed = g_samples["relayed"];
  std::vector<double>& bare = g_samples["bare"];
  std::string out(4096, '\0');
  start_bare_bridge();
  for (auto _ : state) {
    auto t0 = Clock::now();
    int32_t rc = trovanel_broker_request(kKey, "ping", line.c_str(), kTimeoutMs, out.data(), out.size());
    auto t1 = Clock::now();
    echo_round_trip();
    auto t2 = Clock::now();
    echo_round_trip(g_relayed_echo);
    auto t3 = Clock::now();
    bare_bridge_ping();
    auto t4 = Clock::now();
    if (rc != 0 || std::string(out.c_str()).find("pong") == std::string::npos) state.SkipWithError("no pong");
    pings.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    echoes.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    relayed.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
    bare.push_back(std::chrono::duration<double, std::nano>(t4 - t3).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  stop_bare_bridge();
}

// ---- opening a session --------------------------------------------------

// A fresh open: a key exchange, the bootstrap, the helper found installed
// (or, with first_use, uploaded into a new folder each time); with reuse, a
// reconnect over a master connection kept from the first open.
void BM_OpenSsh(benchmark::State& state) {
  const bool first_use = state.range(0) == 1, reuse = state.range(0) == 2;
  const std::string key = "open-probe";
  static bool added = false;
  if (!added) g_sshd->add_host(key, {});
  added = true;
  int round = 0;
  for (auto _ : state) {
    json::Array env;
    env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_SSH_CONFIG"), json::Value(g_sshd->client_config())});
    if (first_use) {
      env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_HELPER_DIR"),
                                   json::Value(g_base + "/first-use-" + std::to_string(round++))});
    }
    if (reuse) env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_SSH_CONTROL"), json::Value(g_base + "/ctl")});
    std::string env_json = json::write(json::Value(std::move(env)));
    if (reuse && round++ == 0) {  // the master, outside the timing
      state.PauseTiming();
      open_session(key, env_json);
      trovanel_broker_reset(key.c_str());
      state.ResumeTiming();
    }
    open_session(key, env_json);
    state.PauseTiming();
    trovanel_broker_reset(key.c_str());
    state.ResumeTiming();
  }
}

// A bare `ssh HOST true`: its key exchange and one session; with over_master
// 1, the session alone, over the baselines' master connection.
void BM_SshTrueBaseline(benchmark::State& state) {
  std::vector<std::string> argv = state.range(0) == 1
                                      ? ssh_argv({"true"})
                                      : std::vector<std::string>{"ssh", "-F", g_baseline_config, "-T", "-o",
                                                                 "BatchMode=yes", kKey, "true"};
  for (auto _ : state) {
    Child c = spawn(argv, false, STDERR_FILENO);
    if (wait_for(c.pid) != 0) state.SkipWithError("ssh true failed");
  }
}

// ---- memory -------------------------------------------------------------

uint64_t peak_rss_kib(pid_t pid) {
  std::string status = ts::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

void measure_peak_memory() {
  const std::string key = "rss-probe";
  g_sshd->add_host(key, {});
  const std::string helper_dir = g_base + "/rss-helpers";
  json::Array env;
  env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_SSH_CONFIG"), json::Value(g_sshd->client_config())});
  env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_HELPER_DIR"), json::Value(helper_dir)});
  open_session(key, json::write(json::Value(std::move(env))));
  pid_t bridge = -1, helper = -1;
  for (pid_t p : ts::processes_mentioning(key)) {
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == fs::canonical(TROVANEL_BRIDGE_PROGRAM).string()) {
      bridge = p;
    }
  }
  auto helpers = ts::processes_mentioning(helper_dir);
  if (!helpers.empty()) helper = helpers[0];
  if (bridge < 0 || helper < 0) die("cannot find the bridge or the helper of " + key);

  std::atomic<size_t> answer_bytes{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::string line = R"({"id":"big","method":"file/read","params":{"remote_absolute_path":)" +
                       json::quote(g_remote + "/big.txt") + "}}";
    answer_bytes = request(key, "big", line, kBigFile / 3 * 4 + (1 << 20)).size();
  });
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      std::string id = "small" + std::to_string(i);
      std::string line = R"({"id":")" + id + R"(","method":"file/read","params":{"remote_absolute_path":)" +
                         json::quote(g_remote + "/hydrate/d" + std::to_string(i) + "/h0.txt") + "}}";
      request(key, id, line);
    });
  }
  for (auto& t : threads) t.join();
  const double mib = 1024.0;
  double b = static_cast<double>(peak_rss_kib(bridge)) / mib, h = static_cast<double>(peak_rss_kib(helper)) / mib;
  double line = static_cast<double>(answer_bytes.load()) / (1 << 20);
  std::printf("\npeak resident memory, a 64 MiB read and 64 small reads in flight (answer line %.1f MiB, "
              "bound 2 x line + 32 MiB = %.1f MiB):\n  bridge %.1f MiB, helper %.1f MiB\n",
              line, 2 * line + 32, b, h);
  trovanel_broker_reset(key.c_str());
}

// ---- report -------------------------------------------------------------


double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

BENCHMARK(BM_MirrorSsh)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_MirrorFindBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_MirrorSshListingOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_MirrorFindListingOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_OpenFileSsh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_CatBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_HydrateSsh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSsh)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SshTrueBaseline)->ArgName("over_master")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PingSsh)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3000);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 2 && std::string(argv[1]) == "--relay") return relay(std::vector<std::string>(argv + 2, argv + argc));
  std::string why;
  g_sshd = ts::SshServer::start(&why);
  if (!g_sshd) die("sshd cannot run here: " + why);
  g_base = g_sshd->dir();
  g_remote = g_base + "/remote";
  g_local = g_base + "/local";
  make_dir(g_remote);
  make_dir(g_local);
  std::string version;
  ts::run_command({TROVANEL_BRIDGE_PROGRAM, "--version"}, &version);
  size_t at = version.find("helper-revision ");
  if (at == std::string::npos) die("no revision in: " + version);
  g_rev = version.substr(at + 16, version.find_first_of(" \n", at + 16) - at - 16);

  // The baselines get a configuration file of their own, so the bridge's
  // ssh is the only process naming the fixture's.
  g_baseline_config = g_base + "/baseline_ssh_config";
  fs::copy_file(g_sshd->client_config(), g_baseline_config);
  g_control = g_base + "/baseline.ctl";
  if (ts::run_command({"ssh", "-F", g_baseline_config, "-o", "BatchMode=yes", "-o", "ControlMaster=yes", "-o",
                       "ControlPersist=yes", "-o", "ControlPath=" + g_control, "-fN", kKey}) != 0) {
    die("cannot start the baselines' ssh master");
  }

  std::fprintf(stderr, "generating %d entries, a 64 MiB file and %d small files in %s ...\n", kMirrorEntries,
               kHydrateFiles, g_base.c_str());
  generate_mirror_tree();
  std::string big(kBigFile, '\0');
  for (size_t i = 0; i < kBigFile; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  make_file(g_remote + "/big.txt", big);
  big.clear();
  big.shrink_to_fit();
  generate_hydrate_tree();

  json::Array env;
  env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_SSH_CONFIG"), json::Value(g_sshd->client_config())});
  g_env_json = json::write(json::Value(std::move(env)));
  open_session(kKey, g_env_json);
  g_echo = spawn({"ssh", "-F", g_baseline_config, "-T", "-o", "BatchMode=yes", kKey, "cat"}, true);
  echo_round_trip();  // its connection is up
  g_relayed_echo = spawn({"/proc/self/exe", "--relay", "ssh", "-F", g_baseline_config, "-T", "-o", "BatchMode=yes", kKey, "cat"}, true);
  echo_round_trip(g_relayed_echo);

  benchmark::Initialize(&argc, argv);
  trovanel::bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime ratio (ours / baseline; below 1.0 is faster)\n");
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_MirrorSsh", "BM_MirrorFindBaseline"},
      {"BM_MirrorSshListingOnly", "BM_MirrorFindListingOnly"},
      {"BM_OpenFileSsh", "BM_CatBaseline"},
      {"BM_HydrateSsh", "BM_TarBaseline"},
  };
  const char* goals[] = {"goal <= 1.0", "listing alone", "goal <= 1.25", "goal <= 2.0"};
  const std::tuple<const char*, const char*, const char*> opens[] = {
      {"BM_OpenSsh/mode:0", "BM_SshTrueBaseline/over_master:0", "open, helper installed"},
      {"BM_OpenSsh/mode:1", "BM_SshTrueBaseline/over_master:0", "open, first use with upload"},
      {"BM_OpenSsh/mode:2", "BM_SshTrueBaseline/over_master:1", "reopen over a kept master"},
  };
  for (const auto& [ours, base, what] : opens) {
    double a = reporter.real_ns(ours), b = reporter.real_ns(base);
    if (a > 0 && b > 0) {
      std::printf("  %-26s / %-26s %.3f (%s; %.0f ms / %.0f ms)\n", ours, base, a / b, what, a / 1e6, b / 1e6);
    }
  }
  for (size_t i = 0; i < std::size(pairs); ++i) {
    double a = reporter.real_ns(pairs[i].first), b = reporter.real_ns(pairs[i].second);
    if (a > 0 && b > 0) std::printf("  %-26s / %-26s %.3f (%s)\n", pairs[i].first, pairs[i].second, a / b, goals[i]);
  }
  double ping = median(g_samples["ping"]), echo = median(g_samples["echo"]);
  if (ping > 0 && echo > 0) {
    std::printf("  %-26s / %-26s %.3f (medians %.1f us / %.1f us, %.1f us added; goal <= 1.2, <= 1 ms added)\n",
                "bridge/ping", "ssh cat echo", ping / echo, ping / 1e3, echo / 1e3, (ping - echo) / 1e3);
  }
  double relayed = median(g_samples["relayed"]);
  if (ping > 0 && relayed > 0 && echo > 0) {
    std::printf("  %-26s / %-26s %.3f (medians %.1f us / %.1f us; the relay alone costs %.2fx the echo)\n",
                "bridge/ping", "echo through a relay", ping / relayed, ping / 1e3, relayed / 1e3, relayed / echo);
  }
  double bare = median(g_samples["bare"]);
  if (ping > 0 && bare > 0 && echo > 0) {
    std::printf("  %-26s / %-26s %.3f (medians %.1f us / %.1f us; the bridge alone costs %.2fx the echo)\n",
                "bridge/ping", "the bridge's own pipes", ping / bare, ping / 1e3, bare / 1e3, bare / echo);
  }
  benchmark::Shutdown();
  for (Child* c : {&g_echo, &g_relayed_echo}) {
    ::close(c->in);
    ::close(c->out);
    wait_for(c->pid);
  }
  trovanel_broker_reset(kKey);
  measure_peak_memory();
  ts::run_command({"ssh", "-F", g_baseline_config, "-o", "ControlPath=" + g_control, "-O", "exit", kKey});
  trovanel_broker_shutdown_all();
  return 0;
}
