// Start, drain and stop of local watchers.
#include "local_watcher/watcher_registry.h"

#include <sys/stat.h>

#include <iterator>

#include "local_watcher/paths.h"
#include "sys/io.h"

namespace trovanel::local_watcher {

void EventHandler::operator()(TreeEvent&& event) const {
  std::vector<std::string> kept;
  if (event.kind == TreeEventKind::kRescan) {
    kept = std::move(event.paths);
  } else {
    kept.reserve(event.paths.size());
    for (std::string& p : event.paths) {
      if (passes_filters(p, root_)) kept.push_back(std::move(p));
    }
  }
  if (kept.empty()) return;
  std::lock_guard lock(queue_->mu);
  queue_->paths.insert(queue_->paths.end(), std::make_move_iterator(kept.begin()),
                       std::make_move_iterator(kept.end()));
}

uint64_t WatcherRegistry::start(std::string_view root) {
  std::string given(root);
  struct stat st;
  if (sys::retry_eintr([&] { return ::stat(given.c_str(), &st); }) != 0 || !S_ISDIR(st.st_mode)) {
    return 0;
  }

  // The watcher reports absolute paths; the under-root test must see the
  // same form of the root, or a relative root would match nothing.
  std::string cwd;
  if (given.empty() || given[0] != '/') {
    auto c = sys::current_directory();
    if (!c) return 0;
    cwd = std::move(*c);
  }
  std::string absolute = absolute_root(given, cwd);

  auto queue = std::make_shared<ChangeQueue>();
  auto watcher = TreeWatcher::start(absolute, EventHandler(absolute, queue));
  if (!watcher) return 0;

  uint64_t handle = next_handle_.fetch_add(1);
  std::lock_guard lock(mu_);
  watchers_.emplace(handle, Entry{std::move(watcher), std::move(queue)});
  return handle;
}

std::optional<std::vector<std::string>> WatcherRegistry::take(uint64_t handle) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(handle);
  if (it == watchers_.end()) return std::nullopt;
  std::vector<std::string> taken;
  std::lock_guard qlock(it->second.queue->mu);
  taken.swap(it->second.queue->paths);
  return taken;
}

void WatcherRegistry::put_back(uint64_t handle, std::vector<std::string>&& paths) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(handle);
  if (it == watchers_.end()) return;
  std::lock_guard qlock(it->second.queue->mu);
  auto& q = it->second.queue->paths;
  q.insert(q.begin(), std::make_move_iterator(paths.begin()),
           std::make_move_iterator(paths.end()));
}

bool WatcherRegistry::stop(uint64_t handle) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(handle);
  if (it == watchers_.end()) return false;
  watchers_.erase(it);  // wakes the thread; the queue goes with its last holder
  return true;
}

WatcherRegistry& registry() {
  // Never destroyed: watcher threads may still run while the host exits.
  static auto* r = new WatcherRegistry;
  return *r;
}

std::optional<std::string> drain(uint64_t handle, size_t out_cap) {
  auto taken = registry().take(handle);
  if (!taken) return std::nullopt;
  // Sorting and formatting run with no lock held.
  std::string text = sorted_unique_text(*taken);
  size_t needed = text.size() + 1;
  if (needed <= static_cast<size_t>(INT32_MAX) && needed > out_cap) {
    registry().put_back(handle, std::move(*taken));
  }
  return text;
}

}  // namespace trovanel::local_watcher
