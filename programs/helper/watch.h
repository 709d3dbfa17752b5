// Watches of a folder tree for the watch/ operations: kernel notifications
// where they work, scans where they do not, and a bounded journal of the
// differences found, read by cursor.
//
// A watch never reports what the kernel said happened; it reports how the
// tree differs from what it last knew. Notifications only say which paths
// to look at again, a short while after they last moved (the merge window),
// so a save made as write-temporary-then-rename is one "changed" of the
// target and the temporary, gone by then, never shows. A folder that
// appears is watched, then scanned, so what was made in it before its watch
// existed is found; a queue overflow rescans the tree and reports the
// differences with the resync mark; folders the watch limit leaves without
// notifications are scanned periodically.
//
// Threads: each watch has one thread of its own (notifications, the merge
// window, scans, poll deadlines). Locks: WatchTable::mu_, then a Watch's
// mu_; a reply is never sent with a lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/protocol.h"

namespace trovanel::helper {

class Watch;

// Sends one frame of a poll's answer (Body frames of event records, then
// End), from the watch's thread or the caller's.
using WatchReply = std::function<void(protocol::Frame frame)>;

class WatchTable {
 public:
  explicit WatchTable(WatchReply reply);
  ~WatchTable();  // stop_all()
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;

  // The payloads of the watch operations (protocol.h): each answers its
  // request through the reply, at once or, for a poll, once it may.
  void start(uint64_t request, protocol::Reader& r);
  void poll(uint64_t request, protocol::Reader& r);
  void stop(uint64_t request, protocol::Reader& r);
  // A poll given up by the bridge: it gets no answer.
  void cancel(uint64_t request);
  // A file this process has just put in place (file/write): the events
  // that show it with exactly this metadata are marked as its own.
  void note_own_write(const std::string& path, const protocol::Metadata& m);
  void stop_all();

 private:
  WatchReply reply_;
  std::mutex mu_;
  uint64_t next_id_ = 1;                                          // guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;  // guarded by mu_
  bool stopped_ = false;                                          // guarded by mu_
};

}  // namespace trovanel::helper
