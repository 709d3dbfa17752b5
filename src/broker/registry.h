// The process-wide registry of bridges, by session key.
//
// Lock order, outermost first: open lock -> registry lock -> a session's
// own locks (see session.h). The registry lock is a reader-writer lock:
// lookups share it, inserts and removals take it alone.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker/session.h"
#include "text/hash.h"

namespace trovanel::broker {

class SessionRegistry {
 public:
  std::mutex open_mu;  // serialises whole open calls, handshake wait included

  std::shared_ptr<BridgeSession> find(std::string_view key);
  // Registers the session, replacing any entry under its key.
  void insert(std::shared_ptr<BridgeSession> session);
  // Removes and returns the entry of the key.
  std::shared_ptr<BridgeSession> remove(std::string_view key);
  std::vector<std::string> keys();

  // Runs f(session or nullptr) with the registry lock held, for the
  // inspection calls whose inner locks nest under it.
  template <class F>
  auto with_locked(std::string_view key, F&& f) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = bridges_.find(key);
    return f(it == bridges_.end() ? nullptr : it->second.get());
  }

 private:
  std::shared_mutex mu_;
  text::TextMap<std::shared_ptr<BridgeSession>> bridges_;  // guarded by mu_
};

// Created on first use, never destroyed: detached readers may still use
// their sessions while the host exits.
SessionRegistry& registry();

}  // namespace trovanel::broker
