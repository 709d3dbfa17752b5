// The read-ahead cache.
#include "bridge_program/prefetch_cache.h"

namespace trovanel::bridge_program {

namespace {

// Keeps bodies read ahead until one read takes them, and refuses those that may be stale. Tickets
// and touches draw numbers from the same counter, so a touch numbered above a ticket happened
// after that request began. A request calls begin, then put for its bodies, then end; a put after
// end finds no ticket and keeps nothing. Age counts from begin, not from a body's arrival.
bool at_or_below(std::string_view path, std::string_view root) {
  // The test below would look for a slash after "/" and so miss "/a".
  if (root == "/") return true;
  // The character after the root must be a slash: "/srv/a/b" is below "/srv/a", "/srv/ab" is not.
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::string join_below(std::string_view root, std::string_view rel) {
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out.append(rel);
  return out;
}

uint64_t PrefetchCache::begin() {
  std::lock_guard lock(mu_);
  uint64_t t = ++clock_;
  active_.emplace(t, Clock::now());
  return t;
}

void PrefetchCache::end(uint64_t ticket) {
  std::lock_guard lock(mu_);
  active_.erase(ticket);
  // Touches only matter to bodies of requests still under way.
  if (active_.empty()) {
    touched_.clear();
    touched_below_.clear();
  } else {
    // The map is ordered, so this is the lowest ticket. With tickets 3 and 7 active, touch 5 is
    // kept for ticket 3; once 3 ends it can refuse nothing and goes.
    uint64_t oldest = active_.begin()->first;
    std::erase_if(touched_, [&](const auto& t) { return t.second < oldest; });
    std::erase_if(touched_below_, [&](const auto& t) { return t.second < oldest; });
  }
}

bool PrefetchCache::put(uint64_t ticket, std::string path, const protocol::Metadata& m, std::string_view body) {
  if (!enabled()) return false;
  std::lock_guard lock(mu_);
  auto a = active_.find(ticket);
  if (a == active_.end()) return false;
  // Ticket 4 with touch 5 is refused, as the body may predate the change; touch 3 came before the
  // request and does no harm.
  if (auto t = touched_.find(path); t != touched_.end() && t->second > ticket) return false;
  for (const auto& [root, when] : touched_below_)
    if (when > ticket && at_or_below(path, root)) return false;
  Clock::time_point now = Clock::now();
  if (a->second + ttl_ <= now) return false;
  if (bytes_ + body.size() > kCapacityBytes) prune_locked(now);
  // The old entry goes before the second capacity check so its bytes are not counted twice. It
  // stays gone even if the new body does not fit.
  if (auto old = entries_.find(path); old != entries_.end()) drop_locked(old);
  if (bytes_ + body.size() > kCapacityBytes) return false;
  bytes_ += body.size();
  entries_.emplace(std::move(path), Entry{m, std::string(body), a->second});
  return true;
}

std::optional<PrefetchCache::Entry> PrefetchCache::take(const std::string& path) {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  Clock::time_point now = Clock::now();
  if (now >= next_prune_) prune_locked(now);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  bool young = it->second.since + ttl_ > now;
  std::optional<Entry> out;
  // Counted before the move, which may leave the body empty. The entry is erased even when too old
  // to be given.
  bytes_ -= it->second.body.size();
  if (young) out = std::move(it->second);
  entries_.erase(it);
  return out;
}

void PrefetchCache::touch(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(path); it != entries_.end()) drop_locked(it);
  // Without an active ticket no body is on its way that this touch could refuse.
  if (!active_.empty()) touched_[path] = ++clock_;
}

void PrefetchCache::touch_below(const std::string& root) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken first, because dropping the entry invalidates its iterator.
    auto next = std::next(it);
    if (at_or_below(it->first, root)) drop_locked(it);
    it = next;
  }
  if (!active_.empty()) touched_below_.emplace_back(root, ++clock_);
}

void PrefetchCache::note_watch(uint64_t watch_id, std::string root) {
  std::lock_guard lock(mu_);
  watch_roots_[watch_id] = std::move(root);
}

std::optional<std::string> PrefetchCache::watch_root(uint64_t watch_id) {
  std::lock_guard lock(mu_);
  auto it = watch_roots_.find(watch_id);
  if (it == watch_roots_.end()) return std::nullopt;
  return it->second;
}

void PrefetchCache::forget_watch(uint64_t watch_id) {
  std::lock_guard lock(mu_);
  watch_roots_.erase(watch_id);
}

void PrefetchCache::drop_locked(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.body.size();
  entries_.erase(it);
}

void PrefetchCache::prune_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.since + ttl_ <= now) drop_locked(it);
    it = next;
  }
  next_prune_ = now + ttl_;
}

}  // namespace trovanel::bridge_program
