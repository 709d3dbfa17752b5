// The process-wide registry of local watchers, their change queues and the
// event handler that fills them.
//
// Locks: the registry lock (WatcherRegistry::mu_) and one queue lock per
// watcher (ChangeQueue::mu). Order: registry lock, then a queue lock; no
// code takes the registry lock while holding a queue lock. The event
// handler takes only its own queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local_watcher/inotify_tree.h"

namespace trovanel::local_watcher {

// Shared by the registry entry and the handler on the watcher's thread;
// freed when both have let go.
struct ChangeQueue {
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu; arrival order, duplicates kept
};

// Keeps the paths that pass the filters; a rescan notice queues the root
// as it is, whatever its own name.
class EventHandler {
 public:
  EventHandler(std::string root, std::shared_ptr<ChangeQueue> queue)
      : root_(std::move(root)), queue_(std::move(queue)) {}
  void operator()(TreeEvent&& event) const;

 private:
  std::string root_;
  std::shared_ptr<ChangeQueue> queue_;
};

class WatcherRegistry {
 public:
  // The handle (1, 2, ...), or 0 when root is not an existing directory or
  // the tree cannot be watched. A relative root is made absolute against
  // the current directory first.
  uint64_t start(std::string_view root);

  // Every queued path of the handle, the queue left empty; nullopt for an
  // unknown handle.
  std::optional<std::vector<std::string>> take(uint64_t handle);

  // Puts paths back in front of what arrived since they were taken (if
  // the watcher still exists).
  void put_back(uint64_t handle, std::vector<std::string>&& paths);

  // True when the handle was known; its thread is told to end, not waited for.
  bool stop(uint64_t handle);

 private:
  struct Entry {
    std::unique_ptr<TreeWatcher> watcher;
    std::shared_ptr<ChangeQueue> queue;
  };
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> watchers_;  // guarded by mu_
  std::atomic<uint64_t> next_handle_{1};
};

WatcherRegistry& registry();

// The drained text of a handle: sorted, de-duplicated, joined by 0x1F; nullopt
// for an unknown handle. When the text and its NUL do not fit in out_cap
// (but could be handed back at all), the paths go back to the queue, so that
// asking for the size first loses nothing.
std::optional<std::string> drain(uint64_t handle, size_t out_cap);

}  // namespace trovanel::local_watcher
