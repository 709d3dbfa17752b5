// Peak memory of a bridge under concurrent large reads.
#include "support/bridge_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "sys/io.h"

extern char** environ;

namespace trovanel::testing_support {
namespace {

uint64_t vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace

bool read_line_before(int fd, std::string& buf, std::string& line,
                      std::chrono::steady_clock::time_point deadline) {
  size_t scanned = 0;
  for (;;) {
    size_t lf = buf.find('\n', scanned);
    if (lf != std::string::npos) {
      line.assign(buf, 0, lf);
      buf.erase(0, lf + 1);
      return true;
    }
    scanned = buf.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    size_t at = buf.size();
    buf.resize(at + (4u << 20));
    ssize_t n = ::read(fd, buf.data() + at, 4u << 20);
    if (n < 0 && errno == EINTR) {
      buf.resize(at);
      continue;
    }
    if (n <= 0) {  // the end, or a broken pipe
      buf.resize(at);
      return false;
    }
    buf.resize(at + static_cast<size_t>(n));
  }
}


BridgeProcess::~BridgeProcess() {
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void BridgeProcess::finish() {
  if (in >= 0) ::close(in);
  in = -1;
  for (int i = 0; pid > 0 && i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<BridgeProcess> start_bridge_process(
    const std::string& bridge, const std::string& key, const std::string& revision,
    const std::vector<std::pair<std::string, std::string>>& env, std::string* why) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [n, v] : env) vars.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {bridge, "--host", key, "--helper-revision", revision, "--persistent"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return nullptr;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    *why = "no pipe";
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto b = std::make_unique<BridgeProcess>();
  int rc = ::posix_spawn(&b->pid, bridge.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  b->in = in[1];
  b->out = out[0];
  if (rc != 0) {
    b->pid = -1;
    *why = "cannot start " + bridge + ": " + std::strerror(rc);
    return nullptr;
  }
  return b;
}

std::string bridge_helper_revision(const std::string& bridge) {
  std::string cmd = bridge + " --version";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  // "trovanel-bridge VERSION helper-revision REV"
  size_t at = out.find("helper-revision ");
  if (at == std::string::npos) return "";
  std::string rev = out.substr(at + 16);
  return rev.substr(0, rev.find_first_of(" \n"));
}

BridgeReadsRun run_concurrent_reads(const std::string& bridge, const std::string& key,
                                    const std::string& revision,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    const std::string& path, const std::string& expected_b64,
                                    int reads, std::chrono::milliseconds pause) {
  BridgeReadsRun run;
  auto b = start_bridge_process(bridge, key, revision, env, &run.failure);
  if (!b) return run;
  const int to = b->in, from = b->out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::string buf, line;
  if (!read_line_before(from, buf, line, deadline) || line.find("\"ok\":true") == std::string::npos) {
    run.failure = "no handshake: " + line.substr(0, 2000);
  } else {
    std::string requests;
    std::set<std::string> waiting;
    for (int i = 0; i < reads; ++i) {
      std::string id = "r" + std::to_string(i);
      waiting.insert(id);
      requests += R"({"id":")" + id + R"(","method":"file/read","params":{"remote_absolute_path":)" +
                  json::quote(path) + "}}\n";
    }
    if (sys::write_all(to, requests)) run.failure = "cannot write the requests";
    std::this_thread::sleep_for(pause);
    const auto reading = std::chrono::steady_clock::now();
    const std::string body_key = "\"body_b64\":\"";
    while (run.failure.empty() && !waiting.empty()) {
      if (!read_line_before(from, buf, line, deadline)) {
        run.failure = "the bridge's output ended with " + std::to_string(waiting.size()) + " answers missing";
        break;
      }
      size_t b = line.find(body_key);
      size_t e = b == std::string::npos ? b : line.find('"', b + body_key.size());
      if (b == std::string::npos || e == std::string::npos) {
        run.failure = "an answer without a body: " + line.substr(0, 2000);
        break;
      }
      const size_t body_size = e - b - body_key.size();
      const bool same = std::string_view(line.data() + b + body_key.size(), body_size) == expected_b64;
      line.erase(b + body_key.size(), body_size);  // what is left is small: parse it
      auto doc = json::parse(line);
      const std::string_view* id = doc ? doc->get_string("id") : nullptr;
      if (id == nullptr || waiting.erase(std::string(*id)) == 0) {
        run.failure = "an answer that is not JSON or names no id waited for: " + line.substr(0, 2000);
        break;
      }
      if (!same) run.failure = "the body of " + std::string(*id) + " is not the file's";
    }
    run.read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - reading).count();
  }
  run.peak_kib = vm_hwm_kib(b->pid);
  b->finish();
  return run;
}

}  // namespace trovanel::testing_support
