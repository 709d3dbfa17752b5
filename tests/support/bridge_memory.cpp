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
#include "sys/fd.h"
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

// Reads one LF-ended line into `line` (the LF dropped), with `buf` keeping
// what was read past it; false at the end or after `deadline`.
bool next_line(int fd, std::string& buf, std::string& line,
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
    if (n < 0 && errno == EINTR) n = 0;
    if (n < 0 || (n == 0 && (p.revents & POLLIN))) {
      buf.resize(at);
      return false;
    }
    buf.resize(at + static_cast<size_t>(n));
  }
}

}  // namespace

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
  if (::pipe2(in, O_CLOEXEC) != 0) return {"no pipe", 0};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {"no pipe", 0};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, bridge.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  sys::Fd to(in[1]), from(out[0]);
  if (rc != 0) return {"cannot start " + bridge + ": " + std::strerror(rc), 0};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::string buf, line;
  if (!next_line(from.get(), buf, line, deadline) || line.find("\"ok\":true") == std::string::npos) {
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
    if (sys::write_all(to.get(), requests)) run.failure = "cannot write the requests";
    std::this_thread::sleep_for(pause);
    const std::string body_key = "\"body_b64\":\"";
    while (run.failure.empty() && !waiting.empty()) {
      if (!next_line(from.get(), buf, line, deadline)) {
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
  }
  run.peak_kib = vm_hwm_kib(pid);
  to.reset();
  // The bridge ends with its input; one that does not is killed.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return run;
}

}  // namespace trovanel::testing_support
