// trovanel-bridge's reconnects over loopback SSH (a private sshd,
// tests/support/sshd.h), against plain OpenSSH in the same run:
//  - from the link's loss to the first answer on the new link (ssh behind
//    the bridge killed, a bridge/ping sent at once; the host is reachable
//    all along, so the link is back the moment a new one is made, and the
//    whole time is the bridge's), against a fresh `ssh HOST true`; and with
//    TROVANEL_BRIDGE_SSH_CONTROL, over the master connection the bridge
//    keeps (the helper killed: the master outlives its clients), against
//    `ssh HOST true` over a master; and after an outage of 3 s (sshd's
//    listener stopped: the attempt under way waits in its queue), from the
//    listener's return (medians of 10 each);
//  - requests lost or answered twice across forced drops under load: 32
//    requests always in flight (bridge/ping, file/stat, file/read of 64 KiB
//    checked byte for byte, dir/list, file/write of a file of its own
//    checked at the end), the ssh behind the bridge killed again each time
//    the link is back, after a random pause of up to 30 ms. Each answer
//    line is counted under its id on the bridge's own stdout (no library in
//    between, so a second answer would show). 20 drops by default;
//    `reconnect_bench --drops=1000` for the long run.
// Other arguments (those scripts/bench passes to every benchmark) are
// ignored.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "json/json.h"
#include "support/bridge_process.h"
#include "support/sshd.h"
#include "support/support.h"
#include "text/base64.h"

namespace {

namespace json = trovanel::json;
namespace ts = trovanel::testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr int kFiles = 64;
constexpr size_t kFileBytes = 64u << 10;
constexpr size_t kWriteBytes = 4u << 10;
constexpr size_t kInFlight = 32;

std::unique_ptr<ts::SshServer> g_sshd;
std::string g_rev;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "reconnect_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string patterned(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The ssh the bridge started (with a master, the client, not the master
// it forked off).
pid_t ssh_of(pid_t bridge) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ts::read_file(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ssh)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == bridge)
      return std::stoi(name);
  }
  return -1;
}

struct Bridge {
  std::unique_ptr<ts::BridgeProcess> process;
  std::string log;
};

Bridge start_bridge(const std::string& name, std::vector<std::string> env) {
  Bridge b;
  b.log = g_sshd->dir() + "/" + name + ".err";
  env.push_back("TROVANEL_BRIDGE_SSH_CONFIG=" + g_sshd->client_config());
  env.push_back("TROVANEL_TEST_LOG=" + b.log);
  b.process = ts::BridgeProcess::start("/bin/sh",
                                       {"-c", "exec \"$0\" \"$@\" 2>>\"$TROVANEL_TEST_LOG\"", TROVANEL_BRIDGE_PROGRAM,
                                        "--host", ts::SshServer::kAlias, "--helper-revision", g_rev, "--persistent"},
                                       env);
  if (!b.process) die("cannot start the bridge");
  auto hs = b.process->line();
  if (!hs || hs->find("\"ok\":true") == std::string::npos) die("no handshake: " + hs.value_or("<none>"));
  return b;
}

// Waits until the bridge's stderr says the link came back `n` times.
bool wait_back(const Bridge& b, size_t n, std::chrono::seconds wait = std::chrono::seconds(120)) {
  return ts::wait_until([&] { return count_of(ts::read_file(b.log), "is back after") >= n; }, wait);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The last line of the bridge's stderr that says the link is back.
std::string last_back_line(const Bridge& b) {
  std::string log = ts::read_file(b.log);
  size_t at = log.rfind("is back after");
  if (at == std::string::npos) return {};
  size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// How a round loses the link: the ssh behind the bridge killed; over a
// master, the helper killed instead (that ssh is only a client of the
// master, which holds the session's streams and would go on serving the
// old link for a while); or an outage: sshd's listener stopped, the ssh
// killed, and the listener let go again 3 s later.
enum class Loss { kKillSsh, kKillHelper, kOutage };

// From the loss (for an outage, from the listener's return) to the answer
// of a ping sent at once, ms.
std::vector<double> reconnect_times(const std::string& name, const std::vector<std::string>& env, Loss loss) {
  const bool kill_helper = loss == Loss::kKillHelper;
  Bridge b = start_bridge(name, env);
  std::vector<double> out;
  int off_the_old_link = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<pid_t> victims;
    if (!ts::wait_until([&] {
          victims = kill_helper ? ts::processes_mentioning(g_sshd->remote_cache())
                                : std::vector<pid_t>{ssh_of(b.process->pid())};
          return !victims.empty() && victims[0] > 0;
        }))
      die("nothing to kill behind the bridge");
    if (loss == Loss::kOutage) ::kill(g_sshd->pid(), SIGSTOP);
    auto t0 = Clock::now();
    for (pid_t p : victims) ::kill(p, SIGKILL);
    const std::string id = "p" + std::to_string(i);
    if (!b.process->send(R"({"id":")" + id + R"(","method":"bridge/ping"})")) die("the bridge's input broke");
    if (loss == Loss::kOutage) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      t0 = Clock::now();
      ::kill(g_sshd->pid(), SIGCONT);
    }
    auto line = b.process->line();
    if (!line || line->find("\"pong\":true") == std::string::npos) die("no pong: " + line.value_or("<none>"));
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!wait_back(b, static_cast<size_t>(i) + 1)) die("the link did not come back:\n" + ts::read_file(b.log));
    // The ping waited for the new link, and was sent there.
    if (last_back_line(b).find(": 1 requests sent again") == std::string::npos) ++off_the_old_link;
  }
  if (off_the_old_link > 0)
    std::fprintf(stderr, "reconnect_bench: %s: %d pings answered before the loss took effect\n", name.c_str(),
                 off_the_old_link);
  b.process->finish(std::chrono::seconds(10));
  return out;
}

std::vector<double> ssh_true_times(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"ssh", "-F", g_sshd->client_config(), "-T", "-o", "BatchMode=yes"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(ts::SshServer::kAlias);
  argv.push_back("true");
  std::vector<double> out;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    auto c = trovanel::bench::spawn_child(argv, false, STDERR_FILENO);
    if (c.pid < 0 || trovanel::bench::wait_child(c.pid) != 0) die("ssh true failed");
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

// ---- drops under load ---------------------------------------------------

struct Sent {
  int kind;  // 0 ping, 1 stat, 2 read, 3 list, 4 write
  int file;
};

void drops_under_load(int drops, const std::string& remote) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(patterned(kFileBytes, static_cast<uint32_t>(i)));
    ts::write_file(remote + "/r" + std::to_string(i), bodies.back());
  }
  fs::create_directories(remote + "/w");
  Bridge b = start_bridge("drops", {});

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Sent> sent;          // guarded by mu
  std::map<uint64_t, int> answers;        // guarded by mu
  std::map<std::string, int> codes;       // guarded by mu
  size_t in_flight = 0, wrong = 0;        // guarded by mu
  std::atomic<bool> stop_sending{false};
  std::atomic<bool> output_ended{false};

  std::thread reader([&] {
    for (;;) {
      auto line = b.process->line(std::chrono::seconds(600));
      if (!line) break;
      auto v = json::parse(*line);
      const std::string_view* id = v ? v->get_string("id") : nullptr;
      std::lock_guard lock(mu);
      if (id == nullptr || id->empty()) {
        ++wrong;
        continue;
      }
      uint64_t n = std::strtoull(std::string(id->substr(1)).c_str(), nullptr, 10);
      if (++answers[n] == 1 && in_flight > 0) --in_flight;
      auto it = sent.find(n);
      const json::Object* err = v->get_object("error");
      if (err != nullptr) {
        const json::Value* code = err->find("code");
        ++codes[code != nullptr && code->is_string() ? std::string(code->as_string()) : "?"];
      } else if (it != sent.end() && it->second.kind == 2) {
        const json::Object* r = v->get_object("result");
        const json::Value* b64 = r != nullptr ? r->find("body_b64") : nullptr;
        auto body = b64 != nullptr && b64->is_string() ? trovanel::text::base64_decode(b64->as_string()) : std::nullopt;
        if (!body || *body != bodies[static_cast<size_t>(it->second.file)]) ++wrong;
      }
      cv.notify_all();
    }
    output_ended = true;
    cv.notify_all();
  });

  std::mt19937 rng(26);
  std::thread writer([&] {
    for (uint64_t n = 1; !stop_sending.load(); ++n) {
      Sent s{static_cast<int>(n % 5), static_cast<int>(n % kFiles)};
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return in_flight < kInFlight || stop_sending.load(); });
        if (stop_sending.load()) break;
        sent[n] = s;
        ++in_flight;
      }
      const std::string id = "\"n" + std::to_string(n) + "\"";
      auto path = [&](const std::string& p) { return R"("params":{"remote_absolute_path":)" + json::quote(p); };
      std::string line;
      switch (s.kind) {
        case 0: line = R"({"id":)" + id + R"(,"method":"bridge/ping"})"; break;
        case 1: line = R"({"id":)" + id + R"(,"method":"file/stat",)" + path(remote + "/r" + std::to_string(s.file)) + "}}"; break;
        case 2: line = R"({"id":)" + id + R"(,"method":"file/read",)" + path(remote + "/r" + std::to_string(s.file)) + "}}"; break;
        case 3: line = R"({"id":)" + id + R"(,"method":"dir/list",)" + path(remote + "/w") + "}}"; break;
        default:
          line = R"({"id":)" + id + R"(,"method":"file/write",)" + path(remote + "/w/" + std::to_string(n)) +
                 R"(,"body_b64":")" + trovanel::text::base64_encode(patterned(kWriteBytes, static_cast<uint32_t>(n))) +
                 "\"}}";
      }
      if (!b.process->send(line)) break;
    }
  });

  const auto began = Clock::now();
  for (int d = 0; d < drops; ++d) {
    if (!wait_back(b, static_cast<size_t>(d))) die("the link did not come back after drop " + std::to_string(d));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 31));
    pid_t ssh = -1;
    if (!ts::wait_until([&] { return (ssh = ssh_of(b.process->pid())) > 0; })) die("no ssh behind the bridge");
    ::kill(ssh, SIGKILL);
    if ((d + 1) % 100 == 0) std::fprintf(stderr, "%d drops\n", d + 1);
  }
  if (!wait_back(b, static_cast<size_t>(drops))) die("the link did not come back after the last drop");
  stop_sending = true;
  cv.notify_all();
  writer.join();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return answers.size() >= sent.size() || output_ended.load(); });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  b.process->close_input();
  reader.join();
  b.process->finish(std::chrono::seconds(30));

  std::lock_guard lock(mu);
  size_t lost = 0, twice = 0, writes_wrong = 0;
  for (const auto& [n, s] : sent) {
    auto it = answers.find(n);
    if (it == answers.end()) ++lost;
    else if (it->second > 1) ++twice;
    if (s.kind == 4 && it != answers.end() &&
        ts::read_file(remote + "/w/" + std::to_string(n)) != patterned(kWriteBytes, static_cast<uint32_t>(n)))
      ++writes_wrong;
  }
  for (const auto& [n, count] : answers)
    if (!sent.count(n)) ++wrong;  // an answer to nothing sent
  std::string code_text;
  for (const auto& [c, k] : codes) code_text += " " + c + " x" + std::to_string(k);
  std::printf("\n%d forced drops under load in %.0f s: %zu requests, %zu lost, %zu answered twice or more "
              "(goal 0 and 0); %zu wrong bodies or stray answers, %zu writes not as sent; errors:%s\n",
              drops, seconds, sent.size(), lost, twice, wrong, writes_wrong, code_text.empty() ? " none" : code_text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int drops = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--drops=", 0) == 0) drops = std::atoi(a.c_str() + 8);
  }
  std::string why;
  g_sshd = ts::SshServer::start(&why);
  if (!g_sshd) die("sshd cannot run here: " + why);
  std::string version;
  ts::run_command({TROVANEL_BRIDGE_PROGRAM, "--version"}, &version);
  size_t at = version.find("helper-revision ");
  if (at == std::string::npos) die("no revision in: " + version);
  g_rev = version.substr(at + 16, version.find_first_of(" \n", at + 16) - at - 16);
  const std::string remote = g_sshd->dir() + "/remote";
  fs::create_directories(remote);

  // The helper installed first, as it is before any reconnect.
  start_bridge("install", {}).process->finish(std::chrono::seconds(10));
  auto fresh = reconnect_times("fresh", {}, Loss::kKillSsh);
  auto outage = reconnect_times("outage", {}, Loss::kOutage);
  auto ssh_true = ssh_true_times({});
  const std::string control = g_sshd->dir() + "/ctl";
  fs::create_directories(control);
  auto mastered = reconnect_times("master", {"TROVANEL_BRIDGE_SSH_CONTROL=" + control}, Loss::kKillHelper);
  const std::string baseline_master = g_sshd->dir() + "/baseline.ctl";
  if (ts::run_command({"ssh", "-F", g_sshd->client_config(), "-o", "BatchMode=yes", "-o", "ControlMaster=yes", "-o",
                       "ControlPersist=yes", "-o", "ControlPath=" + baseline_master, "-fN", ts::SshServer::kAlias}) != 0)
    die("cannot start the baseline's ssh master");
  auto ssh_true_master = ssh_true_times({"-o", "ControlPath=" + baseline_master});
  ts::run_command({"ssh", "-F", g_sshd->client_config(), "-o", "ControlPath=" + baseline_master, "-O", "exit",
                   ts::SshServer::kAlias});

  std::printf("from the link's loss to the first answer on the new link (medians of %d):\n", kRounds);
  const double f = median(fresh), t = median(ssh_true), m = median(mastered), tm = median(ssh_true_master);
  const double o = median(outage);
  std::printf("  reconnect, fresh ssh      / ssh HOST true              %.3f (%.1f ms / %.1f ms; goal <= 1.2)\n",
              f / t, f, t);
  std::printf("  after a 3 s outage        / ssh HOST true              %.3f (%.1f ms from the return / %.1f ms)\n",
              o / t, o, t);
  std::printf("  reconnect, over a master  / ssh HOST true over a master %.3f (%.1f ms / %.1f ms)\n", m / tm, m, tm);
  // The bridge's master outlives it by its ControlPersist.
  for (pid_t p : ts::processes_mentioning(control)) ::kill(p, SIGTERM);
  drops_under_load(drops, remote);
  return 0;
}
