// One request awaiting its answer, and the map of them per bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/body_sink.h"
#include "text/hash.h"

namespace trovanel::broker {

using Clock = std::chrono::steady_clock;

// base + wait, or the clock's end when that would overflow.
Clock::time_point deadline_after(Clock::time_point base, std::chrono::milliseconds wait);

// Shared by the pending map, the waiting thread, the answer reader and the
// stdin writer, and knows none of them: they call it, never the reverse
// (the waiting thread's steps between them are send_request's, see
// request.cpp). Its lock is a leaf: it is never held while another broker
// lock is taken.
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

  // The waiting thread's wait, one step at a time: the slot says what is
  // to be done next, the waiter does it with the reader or the writer and
  // tells the slot how it went. The write may take until `write_deadline`;
  // once the line is out, the answer is awaited for `wait`, counted from
  // the end of the write.
  struct WaitTimes {
    Clock::time_point write_deadline;
    std::chrono::milliseconds wait;
    Clock::time_point answer_deadline{};  // set once the line is out
    bool counted_from_write = false;
  };
  struct Step {
    // kEnd: the wait is over, with `state` (its text moved out when set).
    // kWriteFailed: the write failed with `write_error`. kAwait: take a
    // turn at reading until `until`, then after_turn. kWithdraw: off the
    // turns, take the line back from the writer, then after_withdraw.
    enum class Kind { kEnd, kWriteFailed, kAwait, kWithdraw };
    Kind kind;
    State state = State::kWaiting;
    int write_error = 0;
    Clock::time_point until{};
    unsigned news = 0;  // the write's reports seen when the step was chosen
  };
  // First hands on the wake-ups this slot was given to relay.
  Step next_step(WaitTimes& times, std::string& text);
  // After enlisting for `step`: a leader has read until its answer or its
  // time; a follower sleeps until its answer, the lead, wake-ups to relay
  // or news of the write come, or until the step's time.
  void after_turn(bool led, const Step& step);
  // After looking for the line in the writer's queue: taken back, the wait
  // is over (its state, the text moved out when set); else a writer has
  // it in hand, and this waits for its report.
  std::optional<State> after_withdraw(bool withdrawn, const Step& step, std::string& text);

  // Set before the slot is registered, read by the answer reader.
  void set_body_sink(std::shared_ptr<BodySink> sink) { body_sink_ = std::move(sink); }
  const std::shared_ptr<BodySink>& body_sink() const { return body_sink_; }

 private:
  State take_outcome(std::string& text);

  std::shared_ptr<BodySink> body_sink_;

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
