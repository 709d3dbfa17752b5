// Owns the registry of bridges; its lock order is in registry.h.
#include "broker/registry.h"

namespace trovanel::broker {

// Maps session keys to shared sessions; lookups copy the shared_ptr under the lock, so a caller's
// session stays alive even if another thread then removes or replaces its entry.
std::shared_ptr<BridgeSession> SessionRegistry::find(std::string_view key) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = bridges_.find(key);
  return it == bridges_.end() ? nullptr : it->second;
}

void SessionRegistry::insert(std::shared_ptr<BridgeSession> session) {
  // Declared before the lock so it is destroyed after the unlock: if this holds the last
  // reference, the old session's destructor, which closes its stdin writer, runs outside the
  // registry lock.
  std::shared_ptr<BridgeSession> replaced;
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto [it, fresh] = bridges_.try_emplace(session->session_key, session);
  if (!fresh) {
    replaced = std::move(it->second);
    it->second = std::move(session);
  }
}

std::shared_ptr<BridgeSession> SessionRegistry::remove(std::string_view key) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = bridges_.find(key);
  if (it == bridges_.end()) return nullptr;
  auto session = std::move(it->second);
  bridges_.erase(it);
  return session;
}

// Copies the keys, so the result is a snapshot: an entry may be gone by the time the caller looks
// it up.
std::vector<std::string> SessionRegistry::keys() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(bridges_.size());
  for (const auto& [key, session] : bridges_) out.push_back(key);
  return out;
}

SessionRegistry& registry() {
  static auto* r = new SessionRegistry;
  return *r;
}

}  // namespace trovanel::broker
