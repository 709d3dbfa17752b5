// One request awaiting its answer, and the map of them per bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text/hash.h"

namespace trovanel::broker {

// Shared by the pending map and the waiting thread. Its lock is a leaf: it
// is never held while another broker lock is taken.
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

}  // namespace trovanel::broker
