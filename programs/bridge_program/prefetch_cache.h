// Bodies read ahead (mirror or prefetch with "prefetch") kept for the
// file/read that follows, so that read needs no round trip of its own.
//
// What a read answered from here shows: the file's content and metadata
// at some moment after the request that read it ahead was made, which is
// at most the time-to-live before the read. An entry answers one read and
// is gone; it is dropped unread when the time-to-live passes, when a
// file/write through this bridge targets its path, or when a watch event
// the bridge passes on names its path (a snapshot: anything below the
// watch's root). A body that arrives after such a drop, from a request made
// before it, is not kept either.
//
// Memory is bounded (kCapacityBytes): a body that does not fit is not kept,
// and its read goes to the remote as before.
//
// Locks: mu_ only, never held while calling out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/protocol.h"

namespace trovanel::bridge_program {

class PrefetchCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kCapacityBytes = 64u << 20;

  struct Entry {
    protocol::Metadata metadata;
    std::string body;
    Clock::time_point since;  // when the request that read it was made
  };

  explicit PrefetchCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}
  bool enabled() const { return ttl_.count() > 0; }

  // A read-ahead request is about to be sent; its bodies are put under the
  // ticket this returns, which end() retires.
  uint64_t begin();
  void end(uint64_t ticket);
  // Keeps a body read for `ticket`; false when it was not kept (full,
  // touched since the request was made, read-ahead off).
  bool put(uint64_t ticket, std::string path, const protocol::Metadata& m, std::string_view body);
  // The entry for path, young enough, removed as it is given.
  std::optional<Entry> take(const std::string& path);
  // The path (or everything at and below it) changed or may have.
  void touch(const std::string& path);
  void touch_below(const std::string& root);

  // Watches: the root a watch id reports relative paths against.
  void note_watch(uint64_t watch_id, std::string root);
  std::optional<std::string> watch_root(uint64_t watch_id);
  void forget_watch(uint64_t watch_id);

 private:
  void drop_locked(std::unordered_map<std::string, Entry>::iterator it);
  void prune_locked(Clock::time_point now);

  const std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  uint64_t bytes_ = 0;                              // guarded by mu_
  uint64_t clock_ = 0;                              // guarded by mu_: tickets and touches in order
  std::map<uint64_t, Clock::time_point> active_;    // guarded by mu_: tickets not ended
  // guarded by mu_: while tickets are active, the last touch of each path
  // (and of each folder touched as a whole), to refuse bodies read before it
  std::unordered_map<std::string, uint64_t> touched_;
  std::vector<std::pair<std::string, uint64_t>> touched_below_;
  Clock::time_point next_prune_{};                   // guarded by mu_
  std::unordered_map<uint64_t, std::string> watch_roots_;  // guarded by mu_
};

// path joined to a root: "/srv" + "a/b" = "/srv/a/b", "/" + "a" = "/a".
std::string join_below(std::string_view root, std::string_view rel);

}  // namespace trovanel::bridge_program
