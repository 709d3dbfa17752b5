// The test bridge (tools/fake_bridge) as the broker, file and hydration
// suites and the benchmarks start it: the environment argument, the open
// call, and the reset of every session opened when the holder goes. No
// GoogleTest here, so the benchmarks can use it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/fd.h"

namespace trovanel::testing_support {

inline constexpr const char* kFakeBridge = TROVANEL_FAKE_BRIDGE;

// Variables set for the bridge on top of the inherited environment.
using BridgeEnv = std::vector<std::pair<std::string, std::string>>;

// The open call's environment argument: [["NAME","VALUE"],...].
std::string env_json(const BridgeEnv& env);

struct BridgeOpen {
  int32_t rc = 0;       // the open export's result
  std::string outcome;  // the outcome text when rc is 0
  // rc 0 and an outcome of kind "opened".
  bool opened() const;
};

// Opens `program` (the test bridge unless said otherwise) under key.
BridgeOpen open_bridge_session(const std::string& key, const BridgeEnv& env = {},
                               uint64_t timeout_ms = 20000, const char* program = kFakeBridge,
                               const char* revision = "rev-1");

// The sessions of one test or benchmark: each opened under a key of its
// own, and all of them reset when this object goes.
class BridgeSessions {
 public:
  BridgeSessions() = default;
  ~BridgeSessions();
  BridgeSessions(const BridgeSessions&) = delete;
  BridgeSessions& operator=(const BridgeSessions&) = delete;

  // Opens the test bridge with env under a key no other session of this
  // process has had (prefix, process id, a counter); the key, or "" when the
  // open did not give "opened" (`failure` then says what it gave).
  std::string open(std::string_view prefix, const BridgeEnv& env, std::string* failure = nullptr);
  // The same under the given key, which is reset with the others.
  BridgeOpen open_as(const std::string& key, const BridgeEnv& env = {});

 private:
  std::vector<std::string> keys_;
};

// The test bridge started directly on two pipes, with no library in between:
// the benchmarks' baseline. The handshake line is read already.
struct RawBridge {
  pid_t pid = -1;
  sys::Fd to_bridge;    // its stdin
  sys::Fd from_bridge;  // its stdout
  ~RawBridge();  // kills and reaps it
};
// Nullptr when it cannot be started or sends no handshake.
std::unique_ptr<RawBridge> start_raw_bridge(const BridgeEnv& env = {});

// Reads up to and including the next LF. The bridge only ever writes whole
// lines, so nothing after the LF is lost between calls. False at the end.
bool read_bridge_line(int fd, std::string& line);

}  // namespace trovanel::testing_support
