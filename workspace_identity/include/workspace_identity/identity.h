// The workspace identity record and the cache key derived from it: a stable
// 16-hex-digit name for a workspace's local cache, the same in every process
// and on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace workspace_identity {

struct WorkspaceIdentity {
  std::string target;                    // as given, never normalised
  std::string remote_root;               // normalised
  std::optional<std::string> qualifier;  // absent differs from empty
};

// Normalises the root; keeps target and qualifier as they are.
WorkspaceIdentity make_identity(std::string_view target, std::string_view remote_root,
                                std::optional<std::string_view> qualifier);

// The bytes that are hashed: target, 0xFF, root, 0xFF, the qualifier's
// presence as a little-endian 64-bit 0 or 1, then (when present) the
// qualifier and 0xFF. 0xFF never occurs in UTF-8, so it ends each text
// unambiguously without length prefixes.
std::string identity_message(const WorkspaceIdentity& id);

// SipHash-1-3 of the message under the all-zero key.
uint64_t identity_digest(const WorkspaceIdentity& id);

// The digest as 16 lowercase hexadecimal digits, most significant first.
std::string hex16(uint64_t v);

// hex16(identity_digest(make_identity(...))).
std::string workspace_cache_key(std::string_view target, std::string_view remote_root,
                                std::optional<std::string_view> qualifier);

}  // namespace workspace_identity
