// trovanel-bridge over a delayed link, against plain OpenSSH doing the same
// work in the same run. scripts/bench-wan builds the link (two network
// namespaces joined through a delaying wire) and starts this program once
// per round trip, inside the server's namespace: it starts the private sshd
// there (tests/support/sshd.h) listening on the server's address, moves
// itself into the client's namespace, and from there times
//  - opening a session (first use with the helper's upload, the helper
//    installed, over a kept master connection) against `ssh HOST true`
//    (fresh, and over a master);
//  - mirroring 10,000 files in 1,000 folders against `ssh HOST find -printf`
//    piped into a creator of empty files;
//  - hydrating the 2,000 files of two names (4 workers in batches of 16;
//    8 in batches of 64; 32 in batches of 256) after a plain mirror, and
//    the demo's road: a mirror that reads those names ahead, then
//    hydration with its settings (8 workers, batches of 64), against
//    `ssh HOST tar c | tar x` of the same files;
//  - one small open and one 64 MiB open against `ssh HOST cat` over a master;
//  - bridge/ping against the link's own TCP round trip (and a line echoed
//    by `ssh HOST cat`).
// Durations are the fastest of --reps runs (noise only adds time); round
// trips are medians of many samples.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 10;
constexpr int kFiles = kFolders * kFilesPerFolder;
// Two of each folder's ten names are hydrated eagerly: 2,000 files.
const char* const kHotNames[] = {"notes.md", "config.yaml"};
constexpr int kHotFiles = kFolders * 2;
constexpr size_t kSmallest = 100, kLargest = 20 << 10;
constexpr size_t kBigFile = 64u << 20;
constexpr uint64_t kTimeoutMs = 600000;
const char kHost[] = "wan-host";

struct Options {
  std::string client_netns, server_addr;
  int rtt_ms = 0;
  int reps = 3;
  int pings = 40;
  // The steps to time (connect, mirror, hydration, opens, pings); all when
  // empty. The hydration needs the mirror.
  std::string steps;
};

Options g_opt;
std::unique_ptr<ts::SshServer> g_sshd;
std::string g_base, g_remote, g_local, g_rev, g_baseline_config, g_control, g_bridge_control;
std::string g_env_json;
std::string g_names;
uint64_t g_hot_bytes = 0, g_all_bytes = 0;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "wan_measure: %s\n", why.c_str());
  trovanel_broker_shutdown_all();
  // The folder stays for a look (scripts/bench-wan removes its whole work
  // folder in any case); the sshd dies with this process.
  if (g_sshd) (void)g_sshd.release();
  std::exit(1);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + path);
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

void fresh_dir(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  make_dir(path);
}

using trovanel::bench::Child;

Child spawn(const std::vector<std::string>& argv, bool want_stdin, int out_fd = -1) {
  Child c = trovanel::bench::spawn_child(argv, want_stdin, out_fd);
  if (c.pid < 0) die("cannot start " + argv[0]);
  return c;
}

int wait_for(pid_t pid) { return trovanel::bench::wait_child(pid); }

void run_or_die(const std::vector<std::string>& argv, int out_fd = STDERR_FILENO) {
  Child c = spawn(argv, false, out_fd);
  if (wait_for(c.pid) != 0) die(argv[0] + " " + (argv.size() > 1 ? argv.back() : "") + " failed");
}

// The baselines' ssh; over_master rides the baselines' master connection,
// else it makes a connection of its own.
std::vector<std::string> ssh_argv(bool over_master, const std::vector<std::string>& remote_command) {
  std::vector<std::string> argv = {"ssh", "-F", g_baseline_config, "-T", "-o", "BatchMode=yes"};
  if (over_master) argv.insert(argv.end(), {"-o", "ControlPath=" + g_control});
  argv.emplace_back(kHost);
  argv.insert(argv.end(), remote_command.begin(), remote_command.end());
  return argv;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The fastest of --reps runs of `body`; `prepare` runs untimed before each.
double fastest(const std::function<void()>& body, const std::function<void()>& prepare = [] {}) {
  double best = 0;
  for (int i = 0; i < g_opt.reps; ++i) {
    prepare();
    auto t0 = Clock::now();
    body();
    double s = seconds_since(t0);
    if (i == 0 || s < best) best = s;
  }
  return best;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// ---- the library --------------------------------------------------------

std::string env_json(const std::vector<std::pair<std::string, std::string>>& extra) {
  json::Array env;
  env.emplace_back(json::Array{json::Value("TROVANEL_BRIDGE_SSH_CONFIG"), json::Value(g_sshd->client_config())});
  for (const auto& [k, v] : extra) env.emplace_back(json::Array{json::Value(k), json::Value(v)});
  return json::write(json::Value(std::move(env)));
}

// Opens the session and insists on a handshake (a bridge that could not
// reach its helper answers with an error envelope instead).
void open_session(const std::string& env) {
  std::string out(1 << 16, '\0');
  char hs[8192];
  int32_t rc = trovanel_broker_open_session(kHost, TROVANEL_BRIDGE_PROGRAM, g_rev.c_str(), env.c_str(), 120000,
                                            out.data(), out.size());
  auto outcome = json::parse(out.c_str());
  const std::string_view* line = outcome ? outcome->get_string("handshake_json") : nullptr;
  if (rc != 0 || line == nullptr || trovanel_bridge_extract_handshake(std::string(*line).c_str(), hs, sizeof hs) != 0) {
    char tail[4096];
    trovanel_broker_stderr_tail(kHost, 4000, tail, sizeof tail);
    die(std::string("cannot open ") + kHost + ": " + out.c_str() + "\n" + tail);
  }
}

std::string request(const std::string& id, const std::string& line) {
  std::string out(1 << 16, '\0');
  int32_t rc = trovanel_broker_request(kHost, id.c_str(), line.c_str(), kTimeoutMs, out.data(), out.size());
  if (rc != 0) die("request " + id + " failed: " + std::to_string(rc));
  auto outcome = json::parse(out.c_str());
  const std::string_view* response = outcome ? outcome->get_string("response") : nullptr;
  if (response == nullptr) die("no answer to " + id + ": " + out.c_str());
  return std::string(*response);
}

void open_file(const std::string& remote, const std::string& local, uint64_t max_bytes) {
  std::string out(4096, '\0');
  int32_t rc = trovanel_file_open_transaction(kHost, remote.c_str(), local.c_str(), max_bytes, 8192, 0, kTimeoutMs,
                                              out.data(), out.size());
  if (rc != 0 || std::string(out.c_str()).find("\"outcome\":\"OK\"") == std::string::npos) {
    die("open of " + remote + " failed: " + out.c_str());
  }
}

// ---- the trees ------------------------------------------------------------

// The same pseudo-random sizes and bytes every run: sizes spread evenly on
// a log scale between kSmallest and kLargest (most source files are small),
// printable text (the open's binary test must let it through).
void generate_trees() {
  uint64_t state = 0x2545f4914f6cdd1dULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string root = g_remote + "/tree";
  make_dir(root);
  std::string body;
  const double span = std::log(static_cast<double>(kLargest) / kSmallest);
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = root + "/pkg" + std::to_string(d / 100) + "/mod" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      double u = static_cast<double>(next() % 1000000) / 1e6;
      size_t size = static_cast<size_t>(static_cast<double>(kSmallest) * std::exp(u * span));
      body.resize(size);
      for (size_t i = 0; i < size; ++i) body[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + next() % 26);
      std::string name = f < 2 ? kHotNames[f] : "part" + std::to_string(f) + ".py";
      make_file(dir + "/" + name, body);
      g_all_bytes += size;
      if (f < 2) g_hot_bytes += size;
    }
  }
  std::string big(kBigFile, '\0');
  for (size_t i = 0; i < kBigFile; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  make_file(g_remote + "/big.txt", big);
  for (const char* n : kHotNames) {
    if (!g_names.empty()) g_names += '\x1f';
    g_names += n;
  }
}

// ---- the link's own round trip ------------------------------------------

// A TCP echo on the server's address: the listening socket is made before
// this process leaves the server's namespace, so it stays there.
int g_echo_listener = -1;
int g_echo_port = 0;

void listen_echo() {
  g_echo_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (g_echo_listener < 0 || ::inet_pton(AF_INET, g_opt.server_addr.c_str(), &a.sin_addr) != 1 ||
      ::bind(g_echo_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_echo_listener, 4) != 0) {
    die("cannot listen on " + g_opt.server_addr + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(g_echo_listener, reinterpret_cast<sockaddr*>(&a), &len);
  g_echo_port = ntohs(a.sin_port);
  std::thread([] {
    for (;;) {
      int c = ::accept4(g_echo_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c] {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          if (::write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
}

int connect_echo() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_echo_port));
  ::inet_pton(AF_INET, g_opt.server_addr.c_str(), &a.sin_addr);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot reach the TCP echo");
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Writes one line and reads it back whole.
void echo_line(int in, int out) {
  static const char line[] = "{\"id\":\"ping\",\"method\":\"bridge/ping\",\"params\":{}}\n";
  if (::write(in, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) die("echo write");
  char buf[256];
  size_t got = 0;
  while (got < sizeof line - 1) {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) die("echo read");
    got += static_cast<size_t>(n);
  }
}

// ---- the table ------------------------------------------------------------

struct Row {
  std::string step, baseline;
  double ours_s, base_s;
};
std::vector<Row> g_rows;

void row(std::string step, double ours_s, std::string baseline, double base_s) {
  g_rows.push_back({std::move(step), std::move(baseline), ours_s, base_s});
}

// One line of progress per step: a run at 50 ms takes minutes.
void progress(const char* what) { std::fprintf(stderr, "  measuring %s ...\n", what); }

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 0.1 ? "%.2f ms" : "%.0f ms", s * 1e3);
  return buf;
}

void print_table(double link_rtt_s) {
  std::printf("\n== round trip %d ms (the link's TCP round trip: median %s); fastest of %d runs, round trips "
              "median of %d\n",
              g_opt.rtt_ms, ms(link_rtt_s).c_str(), g_opt.reps, g_opt.pings);
  std::printf("%-46s %10s  %-46s %10s %7s\n", "step", "ours", "baseline", "time", "ratio");
  for (const Row& r : g_rows) {
    std::printf("%-46s %10s  %-46s %10s %7.2f\n", r.step.c_str(), ms(r.ours_s).c_str(), r.baseline.c_str(),
                ms(r.base_s).c_str(), r.base_s > 0 ? r.ours_s / r.base_s : 0.0);
  }
  std::fflush(stdout);
}

// ---- the steps ------------------------------------------------------------

void measure_connect() {
  progress("connect");
  int round = 0;
  const std::string fresh_env = env_json({});
  open_session(fresh_env);  // the helper installed, outside the timing
  trovanel_broker_reset(kHost);
  double first = fastest(
      [&] { open_session(env_json({{"TROVANEL_BRIDGE_HELPER_DIR", g_base + "/first-use-" + std::to_string(round++)}})); },
      [] { trovanel_broker_reset(kHost); });
  trovanel_broker_reset(kHost);
  double installed = fastest([&] { open_session(fresh_env); }, [] { trovanel_broker_reset(kHost); });
  trovanel_broker_reset(kHost);
  const std::string master_env = env_json({{"TROVANEL_BRIDGE_SSH_CONTROL", g_bridge_control}});
  open_session(master_env);  // the master, outside the timing
  double reopen = fastest([&] { open_session(master_env); }, [] { trovanel_broker_reset(kHost); });
  trovanel_broker_reset(kHost);
  double ssh_fresh = fastest([] { run_or_die(ssh_argv(false, {"true"})); });
  double ssh_master = fastest([] { run_or_die(ssh_argv(true, {"true"})); });
  row("connect, first use (helper upload)", first, "fresh `ssh true`", ssh_fresh);
  row("connect, helper installed", installed, "fresh `ssh true`", ssh_fresh);
  row("connect over a kept master", reopen, "`ssh true` over a master", ssh_master);
}

std::string mirror_line(const std::string& local, bool read_ahead) {
  // The demo's read-ahead: the names it hydrates, default bounds.
  std::string prefetch = read_ahead ? R"(,"prefetch":{"names":[")" + std::string(kHotNames[0]) + R"(",")" +
                                          kHotNames[1] + R"("]})"
                                    : "";
  return R"({"id":"mirror","method":"mirror","params":{"remote_root":)" + json::quote(g_remote + "/tree") +
         R"(,"local_root":)" + json::quote(local) + R"(,"entry_limit":0,"failure_budget":0,"defer":[])" + prefetch +
         "}}";
}

void mirror_into(const std::string& local, bool read_ahead = false) {
  std::string answer = request("mirror", mirror_line(local, read_ahead));
  if (read_ahead && answer.find("\"files_prefetched\":" + std::to_string(kHotFiles)) == std::string::npos)
    die("the mirror did not read the " + std::to_string(kHotFiles) + " files ahead: " + answer.substr(0, 2000));
  std::string out(1 << 16, '\0');
  if (trovanel_bridge_parse_mirror_result(answer.c_str(), out.data(), out.size()) != 0) {
    die("mirror failed: " + answer.substr(0, 2000));
  }
  auto report = json::parse(out.c_str());
  const json::Value* made = report ? report->get("file_placeholders_created") : nullptr;
  auto n = made != nullptr ? made->to_int64() : std::nullopt;
  if (!n || *n != kFiles) die(std::string("wrong mirror: ") + out.c_str());
}

size_t find_into(const std::string& local) {
  Child c = spawn(ssh_argv(true, {"find", g_remote + "/tree", "-mindepth", "1", "-printf", "'%y %P\\n'"}), false);
  size_t entries = trovanel::bench::find_listing_into(c.out, local, true, [] {});
  ::close(c.out);
  if (wait_for(c.pid) != 0) die("ssh find failed");
  return entries;
}

// Returns the fastest mirror and find, for the hydration's sum.
std::pair<double, double> measure_mirror() {
  progress("the mirror");
  const std::string local = g_local + "/mirror", base = g_local + "/find";
  double ours = fastest([&] { mirror_into(local); }, [&] { fresh_dir(local); });
  const size_t expected = kFiles + kFolders + kFolders / 100;
  double find = fastest(
      [&] {
        if (find_into(base) != expected) die("find listed a different tree");
      },
      [&] { fresh_dir(base); });
  row("mirror, 10,000 files in 1,000 folders", ours, "`ssh find -printf` | create empty files", find);
  return {ours, find};
}

// The placeholders the hydration fills, listed once while they are all
// still empty, and emptied again before each run.
std::vector<std::string> g_placeholders;

void list_placeholders() {
  const std::string local = g_local + "/mirror";
  std::string found(1 << 22, '\0');
  if (trovanel_eager_hydrate_find_candidates(local.c_str(), g_names.c_str(), found.data(), found.size()) != 0) {
    die("cannot list the candidates");
  }
  for (std::string_view rest = found.c_str(); !rest.empty();) {
    size_t cut = rest.find('\x1f');
    g_placeholders.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (g_placeholders.size() != static_cast<size_t>(kHotFiles)) {
    die("expected " + std::to_string(kHotFiles) + " candidates, found " + std::to_string(g_placeholders.size()));
  }
}

void hydrate_once(const std::string& local, uint64_t batch, uint64_t workers) {
  std::string report(1 << 22, '\0');
  int32_t rc = trovanel_eager_hydrate_apply(local.c_str(), kHost, (g_remote + "/tree").c_str(), g_names.c_str(),
                                            batch, 0, 1 << 20, 8192, 0, kTimeoutMs, workers, report.data(),
                                            report.size());
  std::string_view r = report.c_str();
  if (rc != 0 || r.find("\"failed\":0,") == std::string_view::npos ||
      r.find("\"skipped_existing\":0}") == std::string_view::npos) {
    die("hydration failed: " + std::string(report.c_str()).substr(0, 500));
  }
}

// The demo's road: a mirror that reads the hydrated names ahead, then the
// hydration, on a fresh folder each time. Returns both parts of the fastest.
std::pair<double, double> mirror_ahead_and_hydrate() {
  const std::string local = g_local + "/ahead";
  double best_mirror = 0, best_hydrate = 0;
  for (int i = 0; i < g_opt.reps; ++i) {
    fresh_dir(local);
    auto t0 = Clock::now();
    mirror_into(local, true);
    double m = seconds_since(t0);
    auto t1 = Clock::now();
    hydrate_once(local, 64, 8);
    double h = seconds_since(t1);
    if (i == 0 || m + h < best_mirror + best_hydrate) {
      best_mirror = m;
      best_hydrate = h;
    }
  }
  return {best_mirror, best_hydrate};
}

double hydrate(uint64_t batch, uint64_t workers) {
  const std::string local = g_local + "/mirror";
  std::string report(1 << 22, '\0');
  return fastest(
      [&] {
        int32_t rc = trovanel_eager_hydrate_apply(local.c_str(), kHost, (g_remote + "/tree").c_str(),
                                                  g_names.c_str(), batch, 0, 1 << 20, 8192, 0, kTimeoutMs, workers,
                                                  report.data(), report.size());
        // Every placeholder filled: none failed, none found filled already.
        std::string_view r = report.c_str();
        if (rc != 0 || r.find("\"failed\":0,") == std::string_view::npos ||
            r.find("\"skipped_existing\":0}") == std::string_view::npos) {
          die("hydration failed: " + std::string(report.c_str()).substr(0, 500));
        }
      },
      [&] {
        for (const std::string& p : g_placeholders) {
          if (::truncate(p.c_str(), 0) != 0) die("cannot empty " + p);
        }
      });
}

void measure_hydration(std::pair<double, double> mirror) {
  progress("the hydration");
  const std::string local = g_local + "/tar";
  std::string remote = "cd '" + g_remote + "/tree' && find . -type f \\( -name " + kHotNames[0] + " -o -name " +
                       kHotNames[1] + " \\) -print0 | tar c --null -T -";
  std::string cmd;
  for (const auto& a : ssh_argv(true, {remote})) cmd += "'" + a + "' ";
  cmd += "| tar x -C '" + local + "'";
  double tar = fastest([&] { run_or_die({"sh", "-c", cmd}); }, [&] { fresh_dir(local); });
  list_placeholders();
  double demo = hydrate(16, 4);
  double middle = hydrate(64, 8);
  double wide = hydrate(256, 32);
  auto [ahead_mirror, ahead_hydrate] = mirror_ahead_and_hydrate();
  char what[96];
  std::snprintf(what, sizeof what, "`ssh tar c` | `tar x` (%.1f MB)", static_cast<double>(g_hot_bytes) / 1e6);
  row("hydrate 2,000, 4 workers, batches of 16", demo, what, tar);
  row("hydrate 2,000, 8 workers, batches of 64", middle, what, tar);
  row("hydrate 2,000, 32 workers, batches of 256", wide, what, tar);
  row("hydrate 2,000 read ahead (demo: 8 workers, 64)", ahead_hydrate, what, tar);
  row("mirror + hydrate 2,000 (4 workers, 16)", mirror.first + demo, "find pipeline + tar", mirror.second + tar);
  row("mirror reading ahead + hydrate 2,000 (demo)", ahead_mirror + ahead_hydrate, "find pipeline + tar",
      mirror.second + tar);
  row("mirror + hydrate 2,000 (32 workers, 256)", mirror.first + wide, "find pipeline + tar", mirror.second + tar);
}

void measure_opens() {
  progress("the opens");
  const std::string small = g_remote + "/tree/pkg0/mod0/notes.md";
  const std::string big = g_remote + "/big.txt";
  const std::string local = g_local + "/opened";
  // Small ones are one round trip each: medians of many, taken by turns.
  std::vector<double> ours, cat;
  for (int i = 0; i < std::max(g_opt.pings / 4, 5); ++i) {
    auto t0 = Clock::now();
    open_file(small, local, 1 << 20);
    ours.push_back(seconds_since(t0));
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    t0 = Clock::now();
    run_or_die(ssh_argv(true, {"cat", small}), fd);
    cat.push_back(seconds_since(t0));
    ::close(fd);
  }
  char what[64];
  std::snprintf(what, sizeof what, "`ssh cat` over a master (median)");
  row("open one small file (median)", median(ours), what, median(cat));
  double big_ours = fastest([&] { open_file(big, local, kBigFile + 1); });
  double big_cat = fastest([&] {
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    run_or_die(ssh_argv(true, {"cat", big}), fd);
    ::close(fd);
  });
  row("open a 64 MiB file", big_ours, "`ssh cat` over a master", big_cat);
}

double measure_pings() {
  progress("the round trips");
  const std::string line = R"({"id":"ping","method":"bridge/ping","params":{}})";
  std::string out(4096, '\0');
  int tcp = connect_echo();
  Child echo = spawn(ssh_argv(false, {"cat"}), true);
  echo_line(echo.in, echo.out);  // its connection is up
  std::vector<double> pings, tcps, echoes;
  for (int i = 0; i < g_opt.pings; ++i) {
    auto t0 = Clock::now();
    int32_t rc = trovanel_broker_request(kHost, "ping", line.c_str(), kTimeoutMs, out.data(), out.size());
    pings.push_back(seconds_since(t0));
    if (rc != 0 || std::string(out.c_str()).find("pong") == std::string::npos) die("no pong");
    t0 = Clock::now();
    echo_line(tcp, tcp);
    tcps.push_back(seconds_since(t0));
    t0 = Clock::now();
    echo_line(echo.in, echo.out);
    echoes.push_back(seconds_since(t0));
  }
  ::close(tcp);
  ::close(echo.in);
  ::close(echo.out);
  wait_for(echo.pid);
  row("bridge/ping (median)", median(pings), "the link's TCP round trip (median)", median(tcps));
  row("bridge/ping (median)", median(pings), "a line echoed by `ssh cat` (median)", median(echoes));
  return median(tcps);
}

bool wanted(std::string_view step) {
  if (g_opt.steps.empty()) return true;
  std::string_view rest = g_opt.steps;
  while (!rest.empty()) {
    size_t cut = rest.find(',');
    if (rest.substr(0, cut) == step) return true;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return false;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: wan_measure --client-netns PATH --server-addr ADDR --rtt-ms N [--reps N] [--pings N]\n"
               "                   [--steps connect,mirror,hydration,opens,pings]\n"
               "Started inside the server's network namespace by scripts/bench-wan.\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--client-netns") {
      g_opt.client_netns = v;
    } else if (k == "--server-addr") {
      g_opt.server_addr = v;
    } else if (k == "--rtt-ms") {
      g_opt.rtt_ms = std::atoi(v.c_str());
    } else if (k == "--reps") {
      g_opt.reps = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--pings") {
      g_opt.pings = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--steps") {
      g_opt.steps = v;
    } else {
      usage();
    }
  }
  if (argc % 2 == 0 || g_opt.client_netns.empty() || g_opt.server_addr.empty()) usage();

  // In the server's namespace: sshd and the echo listen here.
  std::string why;
  g_sshd = ts::SshServer::start(&why, g_opt.server_addr);
  if (!g_sshd) die("sshd cannot run here: " + why);
  listen_echo();
  // Everything started from here on (ssh, the bridges) is a client across
  // the link. setns moves only the calling thread: the echo's threads stay.
  int ns = ::open(g_opt.client_netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) die("cannot enter " + g_opt.client_netns + ": " + std::strerror(errno));
  ::close(ns);

  g_base = g_sshd->dir();
  g_remote = g_base + "/remote";
  g_local = g_base + "/local";
  make_dir(g_remote);
  make_dir(g_local);
  g_sshd->add_host(kHost, {{"HostName", g_opt.server_addr}});
  std::string version;
  ts::run_command({TROVANEL_BRIDGE_PROGRAM, "--version"}, &version);
  size_t at = version.find("helper-revision ");
  if (at == std::string::npos) die("no revision in: " + version);
  g_rev = version.substr(at + 16, version.find_first_of(" \n", at + 16) - at - 16);
  // The baselines get a configuration file of their own and a master
  // connection of their own, apart from the bridge's.
  g_baseline_config = g_base + "/baseline_ssh_config";
  fs::copy_file(g_sshd->client_config(), g_baseline_config);
  g_control = g_base + "/baseline.ctl";
  // ssh's master socket is named by a 40-digit hash plus a temporary
  // suffix, and a socket's path holds at most 107 bytes: a short folder
  // beside the server's, gone at the end.
  g_bridge_control = fs::path(g_base).parent_path().string() + "/ctl-" + g_base.substr(g_base.size() - 6);
  run_or_die({"ssh", "-F", g_baseline_config, "-o", "BatchMode=yes", "-o", "ControlMaster=yes", "-o",
              "ControlPersist=yes", "-o", "ControlPath=" + g_control, "-fN", kHost});
  generate_trees();
  std::fprintf(stderr, "round trip %d ms: %d files (%.1f MB, the 2,000 named %.1f MB) and a 64 MiB file in %s\n",
               g_opt.rtt_ms, kFiles, static_cast<double>(g_all_bytes) / 1e6, static_cast<double>(g_hot_bytes) / 1e6,
               g_base.c_str());

  if (wanted("connect")) measure_connect();
  open_session(env_json({}));
  if (wanted("mirror") || wanted("hydration")) {
    auto mirror = measure_mirror();
    if (wanted("hydration")) measure_hydration(mirror);
  }
  if (wanted("opens")) measure_opens();
  print_table(wanted("pings") ? measure_pings() : 0.0);

  trovanel_broker_shutdown_all();
  ts::run_command({"ssh", "-F", g_baseline_config, "-o", "ControlPath=" + g_control, "-O", "exit", kHost});
  ts::run_command({"ssh", "-F", g_sshd->client_config(), "-o", "ControlPath=" + g_bridge_control + "/%C", "-O",
                   "exit", kHost});
  std::error_code ec;
  fs::remove_all(g_bridge_control, ec);
  return 0;
}
