// The stalls of stalls.h.
#include "stalls.h"

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/io.h"

// Slows or blocks the bridge's pipes as environment variables ask, leaving the bytes themselves
// unchanged. A read waits for its gate file, then pauses, then takes a capped number of bytes.
// Answers held for their own gate collect in a list under g_gate_mu until one detached thread sees
// the file and passes them to the caller's send function.
extern char** environ;

namespace trovanel::fake_bridge {

namespace {

// Taken during static initialisation, before main runs; a later getppid() that differs means the
// parent has gone and this process was reparented.
const pid_t g_parent = getppid();

long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  // An empty value counts as unset, while text with no leading number yields 0, not the fallback.
  return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

// Waits until the path exists; the bridge ends when its parent does.
void wait_for_file(const char* path) {
  while (access(path, F_OK) != 0) {
    if (getppid() != g_parent) _exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::mutex g_gate_mu;
std::vector<std::string> g_gated;  // guarded by g_gate_mu
bool g_gate_open = false;          // guarded by g_gate_mu
bool g_gate_watched = false;       // guarded by g_gate_mu

}  // namespace

void start_pipe_holder() {
  const char* pid_file = getenv("FAKE_BRIDGE_PIPE_HOLDER_PID_FILE");
  if (pid_file == nullptr) return;
  // A fresh program rather than a fork: forking a threaded (and possibly
  // sanitised) process is not safe. It inherits the three pipes.
  char sleep_name[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) _exit(71);
  std::string tmp = std::string(pid_file) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << pid;
  }
  // The rename puts the pid file in place whole, so a test polling for the path never reads a
  // partly written number.
  rename(tmp.c_str(), pid_file);
}

ssize_t read_requests(int fd, char* buf, size_t cap) {
  static const char* gate = getenv("FAKE_BRIDGE_STDIN_GATE_FILE");
  static const long chunk = env_long("FAKE_BRIDGE_READ_CHUNK", 0);
  static const long pause_ms = env_long("FAKE_BRIDGE_READ_PAUSE_MS", 0);
  if (gate != nullptr) wait_for_file(gate);
  if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  if (chunk > 0 && cap > static_cast<size_t>(chunk)) cap = static_cast<size_t>(chunk);
  return sys::retry_eintr([&] { return ::read(fd, buf, cap); });
}

void write_answer(int fd, const std::string& answer) {
  static const long chunk = env_long("FAKE_BRIDGE_WRITE_CHUNK", 0);
  static const long pause_ms = env_long("FAKE_BRIDGE_WRITE_PAUSE_MS", 0);
  if (chunk <= 0) {
    if (sys::write_all(fd, answer)) _exit(70);  // the host went away
    return;
  }
  // With a chunk of 4, a 10-byte answer goes out as 4, 4 and 2 bytes, with a pause before the
  // second and third.
  for (size_t done = 0; done < answer.size(); done += static_cast<size_t>(chunk)) {
    if (done > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    if (sys::write_all(fd, std::string_view(answer).substr(done, static_cast<size_t>(chunk)))) _exit(70);
  }
}

bool hold_for_answer_gate(std::string& answer, void (*send)(const std::string&)) {
  static const char* gate = getenv("FAKE_BRIDGE_ANSWER_GATE_FILE");
  if (gate == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_gate_mu);
  // Once the gate has opened, answers take the caller's ordinary route again.
  if (g_gate_open) return false;
  g_gated.push_back(std::move(answer));
  if (!g_gate_watched) {
    g_gate_watched = true;
    std::thread([send] {
      wait_for_file(gate);
      std::vector<std::string> held;
      {
        std::lock_guard<std::mutex> lock(g_gate_mu);
        g_gate_open = true;
        held.swap(g_gated);
      }
      // Sent after g_gate_mu is released, so slow writes do not block callers checking the gate.
      for (const auto& a : held) send(a);
    }).detach();
  }
  return true;
}

}  // namespace trovanel::fake_bridge
