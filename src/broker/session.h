// The process-wide registry of bridges and the per-bridge state.
//
// Lock order, outermost first:
//   open lock -> registry lock -> child lock
//   registry lock -> handshake lock;  registry lock -> stderr lock
// The pending, stdin and slot locks are leaves: each is taken alone, never
// while holding another broker lock and never around one. The `closed` flag
// of a session is an atomic rather than a state lock: every request reads
// it, and a lock there would make concurrent requests queue. The registry
// and child locks are reader-writer locks for the same reason: lookups and
// "still running?" probes share them, inserts, removals and reaping take
// them alone.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker/adaptive_mutex.h"
#include "broker/fd.h"
#include "broker/process.h"
#include "text/hash.h"

namespace trovanel::broker {

// One request awaiting its answer, shared by the map and the waiting thread.
class PendingSlot {
 public:
  enum class State { kWaiting, kAnswered, kFailed };

  // Sets the state once; false (and nothing changes) when the slot no
  // longer waits. The waiter is not woken yet: see wake_group.
  bool settle(State state, std::string text);
  // Wakes the waiters of settled slots.
  static void wake_group(std::vector<std::shared_ptr<PendingSlot>> group);
  // Records the outcome of writing the request's line (0, or the errno of
  // the failed write, -1: the pipe accepted no bytes) and when it ended.
  void set_written(int error, std::chrono::steady_clock::time_point at);
  // Waits until the line is written and then until the state is set or
  // `wait` has passed since the write ended. Sets `write_error` when the
  // write failed (the state is then not to be used); else returns the state
  // and, when set, moves the text out. Never returns before the line is
  // written: the writer reads it from the caller's memory.
  State wait(std::chrono::milliseconds wait, std::string& text, int& write_error);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kWaiting;  // guarded by mu_
  std::string text_;               // guarded by mu_
  int sleepers_ = 0;               // guarded by mu_: threads asleep on cv_
  // Settled slots this slot's waiter wakes in turn. guarded by mu_
  std::vector<std::shared_ptr<PendingSlot>> relay_;
  enum class Write { kQueued, kDone, kFailed };
  Write write_ = Write::kQueued;                       // guarded by mu_
  int write_error_ = 0;                                // guarded by mu_
  std::chrono::steady_clock::time_point written_at_;   // guarded by mu_
  bool wants_write_notice_ = false;                    // guarded by mu_
  // Set with state_ (under mu_), read without it by a spinning waiter.
  std::atomic<bool> settled_{false};
};

using PendingMap = text::TextMap<std::shared_ptr<PendingSlot>>;

inline constexpr size_t kStderrRingLines = 100;

class BridgeSession {
 public:
  BridgeSession(std::string key, Child child, Fd stdin_write)
      : session_key(std::move(key)), child_(std::move(child)), stdin_(std::move(stdin_write)) {}

  const std::string session_key;

  // closed: not usable for requests (Starting, Ended, reset).
  bool closed();
  void set_closed(bool closed);

  // Non-blocking wait on the child; kFailed once reset took it.
  WaitResult try_wait();
  // Takes the child out and kills and reaps it (nothing if already taken).
  void kill_child();

  std::optional<std::string> handshake();
  void set_handshake(std::string line);

  void append_stderr_line(std::string line);
  // The last 10 stderr lines joined by LF, cut from the front to at most
  // `limit` bytes at a character boundary.
  std::string stderr_tail(uint64_t limit);
  size_t stderr_line_count();

  // Registers (or replaces) the slot of a request id.
  void add_pending(const std::string& id, std::shared_ptr<PendingSlot> slot);
  // Removes whatever slot is registered under the id; returns it.
  std::shared_ptr<PendingSlot> take_pending(std::string_view id);
  // Marks the session closed, empties the pending map and fails every slot
  // still waiting with the end-of-output message.
  void end_requests();

  // Queues the line and, when it lacks one, a LF, to be written as one unit
  // among concurrent writers; the outcome reaches the slot (set_written).
  // The line must stay valid until the slot has it.
  void write_line(std::string_view line, std::shared_ptr<PendingSlot> slot);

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

  struct QueuedLine {
    std::string_view line;
    std::shared_ptr<PendingSlot> slot;
  };
  void write_batch();

  // Whoever queues a line while no one writes becomes the writer: it writes
  // what is queued, and what was queued meanwhile, until the queue is empty.
  // One write(2) then carries many requests, and the other senders neither
  // sleep on a lock nor make a system call.
  AdaptiveMutex stdin_mu_;
  std::vector<QueuedLine> stdin_queue_;  // guarded by stdin_mu_
  bool stdin_writing_ = false;           // guarded by stdin_mu_
  // Used only by the one writer of the moment (kept to reuse their memory).
  Fd stdin_;
  std::vector<QueuedLine> batch_;
  std::vector<struct iovec> iov_;
  std::vector<size_t> ends_;
};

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
