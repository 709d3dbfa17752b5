/*
 * Drives the test bridge either through the library's exported open and reset calls or as a bare
 * child on two pipes. BridgeSessions builds a key, records it and opens under it, then resets the
 * recorded keys on destruction. The raw route hands the child over only after its handshake has
 * been read.
 */
#include "support/test_bridge.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "json/json.h"
#include "support/spawn.h"
#include "sys/io.h"
#include "trovanel/trovanel.h"

namespace trovanel::testing_support {

std::string env_json(const BridgeEnv& env) {
  json::Array pairs;
  for (const auto& [name, value] : env) pairs.emplace_back(json::Array{json::Value(name), json::Value(value)});
  return json::write(json::Value(std::move(pairs)));
}

bool BridgeOpen::opened() const {
  if (rc != 0) return false;
  auto v = json::parse(outcome);
  const std::string_view* kind = v ? v->get_string("kind") : nullptr;
  return kind != nullptr && *kind == "opened";
}

BridgeOpen open_bridge_session(const std::string& key, const BridgeEnv& env, uint64_t timeout_ms,
                               const char* program, const char* revision) {
  std::string e = env_json(env);
  std::string buf(1 << 16, '\0');
  BridgeOpen r;
  r.rc = trovanel_broker_open_session(key.c_str(), program, revision, e.c_str(), timeout_ms,
                                      buf.data(), buf.size());
  if (r.rc == 0) r.outcome = buf.c_str();
  return r;
}

BridgeSessions::~BridgeSessions() {
  for (const std::string& k : keys_) trovanel_broker_reset(k.c_str());
}

std::string BridgeSessions::open(std::string_view prefix, const BridgeEnv& env, std::string* failure) {
  // Shared by all holders in the process, and atomic so holders on different threads get different
  // numbers; prefix "files" in process 4242 gives "files-4242-1" first.
  static std::atomic<int> counter{0};
  std::string key = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  BridgeOpen r = open_as(key, env);
  if (r.opened()) return key;
  if (failure != nullptr) *failure = "open gave " + std::to_string(r.rc) + " " + r.outcome;
  return {};
}

BridgeOpen BridgeSessions::open_as(const std::string& key, const BridgeEnv& env) {
  // Recorded before the open, so a key whose open fails is reset too.
  keys_.push_back(key);
  return open_bridge_session(key, env);
}

RawBridge::~RawBridge() {
  // The default pid of -1 must not reach kill(), where it means every process the caller may
  // signal.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    (void)sys::retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
  }
}

std::unique_ptr<RawBridge> start_raw_bridge(const BridgeEnv& env) {
  SpawnOptions options;
  options.env = env_assignments(env);
  Spawned child =
      spawn_with_pipes({kFakeBridge, "--host", "raw", "--helper-revision", "rev-1", "--persistent"}, options);
  if (!child.started()) return nullptr;
  auto raw = std::make_unique<RawBridge>();
  // Set before the handshake is read, so that the early return below kills and reaps the child.
  raw->pid = child.pid;
  raw->to_bridge = std::move(child.in);
  raw->from_bridge = std::move(child.out);
  std::string handshake;
  if (!read_bridge_line(raw->from_bridge.get(), handshake)) return nullptr;
  return raw;
}

bool read_bridge_line(int fd, std::string& line) {
  line.clear();
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = sys::retry_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n <= 0) return false;
    line.append(chunk, static_cast<size_t>(n));
    // Only the chunk's last byte is tested: a 100000-byte line may come as 65536 bytes without a
    // final LF, and the loop then reads on.
    if (chunk[n - 1] == '\n') return true;
  }
}

}  // namespace trovanel::testing_support
