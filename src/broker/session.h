// The state of one bridge process.
//
// Lock order, outermost first (the registry's own locks come before these,
// see registry.h):
//   registry lock -> child lock;  registry lock -> handshake lock;
//   registry lock -> stderr lock
// The pending, stdin, answer and slot locks are leaves: each is taken alone, never
// while holding another broker lock and never around one. The `closed` flag
// is an atomic rather than a state lock: every request reads it, and a lock
// there would make concurrent requests queue. The child lock is a
// reader-writer lock for the same reason: "still running?" probes share it,
// reaping takes it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "broker/adaptive_mutex.h"
#include "broker/answer_reader.h"
#include "sys/fd.h"
#include "broker/pending_slot.h"
#include "broker/process.h"
#include "broker/stdin_writer.h"

namespace trovanel::broker {

// The bridge's last stderr lines kept in memory, and how many of them a
// tail shows: enough to see why a bridge failed, too few to flood the host.
inline constexpr size_t kStderrRingLines = 100;
inline constexpr size_t kStderrTailLines = 10;

// Every descriptor a session needs beyond the bridge's pipes. Taken before
// the bridge starts, so that running out is the open's failure and nothing
// later in the session's life can fail for want of one.
struct SessionFds {
  AnswerReader::Fds reader;
  sys::Fd writer_wake;

  // The errno of the first that could not be had, or 0.
  int take();
};

class BridgeSession {
 public:
  BridgeSession(std::string key, Child child, sys::Fd stdin_write, SessionFds fds)
      : session_key(std::move(key)),
        child_(std::move(child)),
        stdin_(std::make_shared<StdinWriter>(std::move(stdin_write), std::move(fds.writer_wake))),
        answers_(*this, std::move(fds.reader)) {}
  ~BridgeSession() { stdin_->close(false); }
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  const std::string session_key;

  // closed: not usable for requests (Starting, Ended, reset).
  bool closed();
  void set_closed(bool closed);

  // Non-blocking wait on the child; kFailed once reset took it.
  WaitResult try_wait();
  // Takes the child out, kills it and reaps it (nothing if already taken).
  // Waits about a second at most: a child still running then is reaped by
  // a thread of its own whenever it ends.
  void kill_child();

  std::optional<std::string> handshake();
  void set_handshake(std::string line);

  void append_stderr_line(std::string line);
  // The last kStderrTailLines stderr lines joined by LF, cut from the front
  // to at most `limit` bytes at a character boundary.
  std::string stderr_tail(uint64_t limit);
  size_t stderr_line_count();

  // Registers (or replaces) the slot of a request id.
  void add_pending(const std::string& id, std::shared_ptr<PendingSlot> slot);
  size_t pending_count();
  // Removes whatever slot is registered under the id; returns it.
  std::shared_ptr<PendingSlot> take_pending(std::string_view id);
  // The slot waiting under id, left in the map.
  std::shared_ptr<PendingSlot> find_pending(std::string_view id);
  // Marks the session closed, stops the stdin writer (and with
  // `close_input` closes the bridge's input), empties the pending map,
  // fails every slot still waiting with the end-of-output message and wakes
  // whoever reads the output.
  void end_requests(bool close_input);

  StdinWriter& stdin_writer() { return *stdin_; }
  // Has its own lock, the answer lock, a leaf like the slot locks.
  AnswerReader& answers() { return answers_; }

 private:
  std::atomic<bool> closed_{true};

  std::shared_mutex child_mu_;
  std::optional<Child> child_;  // guarded by child_mu_

  std::mutex handshake_mu_;
  std::optional<std::string> handshake_;  // guarded by handshake_mu_

  std::mutex stderr_mu_;
  std::deque<std::string> stderr_lines_;  // guarded by stderr_mu_

  AdaptiveMutex pending_mu_;
  PendingMap pending_;  // guarded by pending_mu_

  // Has its own lock, the stdin lock; shared with the session's writer.
  const std::shared_ptr<StdinWriter> stdin_;

  AnswerReader answers_;
};

}  // namespace trovanel::broker
