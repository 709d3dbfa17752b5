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

class AnswerReader;
class StdinWriter;

using Clock = std::chrono::steady_clock;

// base + wait, or the clock's end when that would overflow.
Clock::time_point deadline_after(Clock::time_point base, std::chrono::milliseconds wait);

// Shared by the pending map and the waiting thread. Its lock is a leaf: it
// is never held while another broker lock is taken.
class PendingSlot : public std::enable_shared_from_this<PendingSlot> {
 public:
  enum class State { kWaiting, kAnswered, kFailed };

  // Sets the state once; false (and nothing changes) when the slot no
  // longer waits. The waiter is not woken yet: see wake_group.
  bool settle(State state, std::string text);
  // Wakes the waiters of settled slots.
  static void wake_group(std::vector<std::shared_ptr<PendingSlot>> group);
  // True once settle succeeded.
  bool settled() const { return settled_.load(std::memory_order_acquire); }

  // What the stdin writer tells the slot about its line. set_written: the
  // line went out whole (error 0) or the write failed (the errno, -1: the
  // pipe accepted no bytes), at `at`. set_detached: the writer keeps the
  // rest of the line in a copy of its own and finishes it later; the
  // caller's memory is no longer used. set_requeued: a writer that had
  // taken the line gave it back to the queue unstarted.
  void set_written(int error, Clock::time_point at);
  void set_detached();
  void set_requeued();
  // The answer reader hands this slot's waiter the lead.
  void give_lead();
  // Read without the lock by the slot's leader: whether the line went out
  // whole, and whether its write failed.
  bool line_out() const { return line_out_.load(); }
  bool write_failed() const { return write_failed_.load(); }
  // The leader waits on the bridge's output for its answer: a failed write
  // is told to it through this eventfd (-1: none) to end that wait. Once
  // the fd is taken back nothing more is written to it, so it need outlive
  // only the watch.
  void watch_write(int eventfd);

  // Waits for the line to go out and then for the answer, reading the
  // bridge's output itself whenever no other thread does (see
  // answer_reader.h). The write may
  // take until `write_deadline`: a line still queued then is taken back
  // from `writer`, one half written is left to the writer's copy, and the
  // state kWaiting (a timeout) is returned. Once the line is out the answer
  // is awaited for `wait`, counted from the end of the write. Sets
  // `write_error` when the write failed (the state is then not to be used);
  // else returns the state and, when set, moves the text out. Never returns
  // while a writer reads the line from the caller's memory.
  State wait(StdinWriter& writer, AnswerReader& reader, Clock::time_point write_deadline,
             std::chrono::milliseconds wait, std::string& text, int& write_error);

 private:
  // Waits as wait() does, with the slot's lock held.
  State wait_locked(std::unique_lock<std::mutex>& lock, StdinWriter& writer, AnswerReader& reader,
                    Clock::time_point write_deadline, std::chrono::milliseconds wait,
                    std::string& text, int& write_error);

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kWaiting;  // guarded by mu_
  std::string text_;               // guarded by mu_
  int sleepers_ = 0;               // guarded by mu_: threads asleep on cv_
  // Settled slots this slot's waiter wakes in turn. guarded by mu_
  std::vector<std::shared_ptr<PendingSlot>> relay_;
  // kQueued: in the writer's queue or in a writer's hands, read from the
  // caller's memory; kDetached: the writer finishes it from its own copy.
  enum class Write { kQueued, kDetached, kDone, kFailed };
  Write write_ = Write::kQueued;  // guarded by mu_
  int write_error_ = 0;           // guarded by mu_
  Clock::time_point written_at_;  // guarded by mu_
  // Counts the writer's reports, so a waiter can tell whether one came
  // while it had the lock released.
  unsigned write_news_ = 0;         // guarded by mu_
  bool wants_write_notice_ = false;  // guarded by mu_
  // The slot's bell for a lead handed to it: the lead itself is the answer
  // reader's to keep (see answer_reader.h); this only ends the sleep.
  bool lead_given_ = false;  // guarded by mu_
  // Set with state_ (under mu_), read without it by the answer reader.
  std::atomic<bool> settled_{false};
  // Set with write_ (under mu_), read without it by the leader.
  std::atomic<bool> line_out_{false};
  std::atomic<bool> write_failed_{false};
  int write_watch_ = -1;  // guarded by mu_
};

using PendingMap = text::TextMap<std::shared_ptr<PendingSlot>>;

}  // namespace trovanel::broker
