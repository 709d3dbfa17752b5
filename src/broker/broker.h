// The broker family's core: opening, inspecting and ending bridge sessions.
// Requests are in request.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/messages.h"
#include "broker/process.h"
#include "json/json.h"

namespace trovanel::broker {

struct OpenOutcome {
  OpenKind kind;
  std::string handshake_json;    // kOpened, kReused
  std::string error;             // kSpawnFailed, kHandshakeInvalidJson
  std::string raw;               // kHandshakeInvalidJson
  std::string stderr_tail;       // kHandshakeTimeout, kProcessDied
  std::optional<int> exit_code;  // kProcessDied: set when it exited normally
};

// The pairs of an environment JSON argument: absent or blank (after
// trimming) means none; otherwise an array of [name, value] string pairs.
// nullopt when unusable.
std::optional<EnvPairs> parse_env_json(std::optional<std::string_view> env_json);

// Starts (or reuses) the bridge of the key and waits for its handshake.
// One open at a time across all keys.
OpenOutcome open_session(std::string_view session_key, std::string_view program,
                         std::string_view helper_revision, const EnvPairs& env,
                         std::chrono::milliseconds timeout);

// Removes the key's bridge, fails its waiting requests, kills and reaps it.
bool reset_session(std::string_view session_key);
// Resets every bridge registered at the call; returns how many were removed.
uint64_t shutdown_all();

bool is_active(std::string_view session_key);
// The stored handshake line, or empty.
std::string handshake_line(std::string_view session_key);
// The stderr tail of the key's bridge (limit 0 means 800), or empty.
std::string stderr_tail(std::string_view session_key, uint64_t limit);

inline constexpr uint64_t kDefaultTailLimit = 800;

// The outcome objects as the host receives them.
json::Value to_json(const OpenOutcome& outcome);
// The outcome as the export writes it: one JSON object.
std::string write_outcome(const RequestOutcome& outcome);

// A host's timeout in milliseconds as a duration that cannot overflow a
// deadline (anything beyond ten years waits ten years).
std::chrono::milliseconds timeout_from_ms(uint64_t ms);

}  // namespace trovanel::broker
