// Every wire text of the broker family, spelled once: outcome kinds and the
// messages a host sees.
#pragma once

#include <string_view>

#include "broker/request.h"
#include "text/enum_table.h"

namespace trovanel::broker {

enum class OpenKind {
  kOpened,
  kReused,
  kSpawnFailed,
  kHandshakeTimeout,
  kProcessDied,
  kHandshakeInvalidJson,
};

inline constexpr std::string_view kOpenKindNames[] = {
    "opened", "reused", "spawn_failed", "handshake_timeout", "process_died",
    "handshake_invalid_json",
};

inline constexpr std::string_view kRequestKindNames[] = {
    "response",  // kResponse
    "timeout",   // kTimeout
    "broken_pipe",
    "session_missing",
};

static_assert(text::one_row_per_enumerator(kOpenKindNames, OpenKind::kHandshakeInvalidJson));
static_assert(text::one_row_per_enumerator(kRequestKindNames, RequestKind::kSessionMissing));

inline std::string_view name_of(OpenKind k) { return kOpenKindNames[static_cast<int>(k)]; }
inline std::string_view name_of(RequestKind k) { return kRequestKindNames[static_cast<int>(k)]; }

// The failure of every request still waiting when a bridge's output ends or
// the bridge is reset.
inline constexpr std::string_view kEndOfOutputMessage =
    "Disconnected: bridge stdout ended before a response arrived (local_bridge or SSH "
    "session_helper may have exited). Reconnect the workspace.";
inline constexpr std::string_view kNotActiveMessage =
    "session is not Active (reset or already terminated)";
inline constexpr std::string_view kExitedWithCodeMessage = "bridge process exited with code ";
inline constexpr std::string_view kExitedMessage = "bridge process exited";
inline constexpr std::string_view kStdinWriteFailedMessage = "stdin write failed: ";
inline constexpr std::string_view kExitCodeSuffixOpen = " (exit code ";
inline constexpr std::string_view kEmptyHandshakeMessage = "empty handshake line";

inline constexpr std::string_view kDispatchDebugVariable = "TROVANEL_BROKER_DISPATCH_DEBUG";

}  // namespace trovanel::broker
