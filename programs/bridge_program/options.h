// trovanel-bridge's options: the command line the library gives it and the
// TROVANEL_BRIDGE_* variables of its environment (the open call's
// environment overrides reach it there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trovanel::bridge_program {

struct BridgeOptions {
  std::string host;             // --host: "local" or an ssh destination
  std::string helper_revision;  // --helper-revision
  bool persistent = false;      // --persistent (the only mode there is)

  std::string ssh_program = "ssh";         // TROVANEL_BRIDGE_SSH
  std::string ssh_config;                  // TROVANEL_BRIDGE_SSH_CONFIG ("" none)
  std::string helper_dir;                  // TROVANEL_BRIDGE_HELPER_DIR ("" default)
  uint64_t max_body_bytes = 268435456;     // TROVANEL_BRIDGE_MAX_BODY_BYTES
  std::string ssh_control;                 // TROVANEL_BRIDGE_SSH_CONTROL ("" off)
  uint64_t connect_timeout_ms = 60000;     // TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS (0 none)
  uint64_t heartbeat_ms = 5000;            // TROVANEL_BRIDGE_HEARTBEAT_MS (0 none)
  uint64_t reconnect_window_ms = 300000;   // TROVANEL_BRIDGE_RECONNECT_WINDOW_MS (0 off)
  uint64_t prefetch_ttl_ms = 30000;        // TROVANEL_BRIDGE_PREFETCH_TTL_MS (0 off)
};

// One environment option, as --help lists it.
struct EnvOption {
  std::string_view name;
  std::string_view help;
};
const std::vector<EnvOption>& env_options();

enum class Action { kRun, kVersion, kHelp, kUsageError, kBadOption };
struct Parsed {
  Action action = Action::kRun;
  BridgeOptions options;
  std::string error;  // kUsageError, kBadOption: what is wrong
};
// Reads argv and the environment (through getenv).
Parsed parse_options(int argc, const char* const* argv);

std::string version_line();  // "trovanel-bridge VERSION helper-revision REV"
std::string help_text();

}  // namespace trovanel::bridge_program
