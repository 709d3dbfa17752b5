// Owns the identity record, its hashed message and the cache key.
#include "workspace_identity/identity.h"

#include "workspace_identity/remote_root_pathlib.h"
#include "workspace_identity/siphash.h"

namespace workspace_identity {

namespace {
constexpr char kEnd = '\xff';
}

WorkspaceIdentity make_identity(std::string_view target, std::string_view remote_root,
                                std::optional<std::string_view> qualifier) {
  WorkspaceIdentity id;
  id.target = std::string(target);
  id.remote_root = normalize_remote_root(remote_root);
  if (qualifier) id.qualifier = std::string(*qualifier);
  return id;
}

std::string identity_message(const WorkspaceIdentity& id) {
  std::string m;
  m.reserve(id.target.size() + id.remote_root.size() + 11 +
            (id.qualifier ? id.qualifier->size() : 0));
  m += id.target;
  m += kEnd;
  m += id.remote_root;
  m += kEnd;
  // The marker is a whole little-endian word so that an absent and an
  // empty qualifier can never produce the same bytes.
  const uint64_t marker = id.qualifier ? 1 : 0;
  for (int i = 0; i < 8; ++i) m += static_cast<char>((marker >> (8 * i)) & 0xff);
  if (id.qualifier) {
    m += *id.qualifier;
    m += kEnd;
  }
  return m;
}

uint64_t identity_digest(const WorkspaceIdentity& id) {
  // A fixed zero key: the key names a cache directory, so it must not
  // change between runs.
  return siphash13(0, 0, identity_message(id));
}

std::string hex16(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kDigits[v & 0xf];
    v >>= 4;
  }
  return s;
}

std::string workspace_cache_key(std::string_view target, std::string_view remote_root,
                                std::optional<std::string_view> qualifier) {
  return hex16(identity_digest(make_identity(target, remote_root, qualifier)));
}

}  // namespace workspace_identity
