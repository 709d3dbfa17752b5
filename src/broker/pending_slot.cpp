// Owns one request's slot: its state, the reports of its line's write,
// the steps of the wait for its answer, and the relay that spreads the
// wake-ups of a burst of answers over the woken threads.
#include "broker/pending_slot.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "broker/handoff.h"
#include "sys/io.h"

namespace trovanel::broker {

bool PendingSlot::settle(State state, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kWaiting) return false;
  state_ = state;
  text_ = std::move(text);
  settled_.store(true, std::memory_order_release);
  return true;
}

// Waking a sleeping thread is the costly part of an answer. When a burst of
// answers settles many slots at once, the reader wakes only some of them
// and hands each woken waiter a share of the rest to wake in turn, so the
// wake-ups run in parallel on the woken threads (log2 n rounds) instead of
// one after another on the reader. A share is only handed to a slot whose
// waiter is asleep in it (it will see the share before it returns);
// otherwise the waker keeps it.
void PendingSlot::wake_group(std::vector<std::shared_ptr<PendingSlot>> group) {
  size_t next = 0;
  while (next < group.size()) {
    PendingSlot& head = *group[next];
    size_t rest = group.size() - next - 1;
    size_t give = (rest + 1) / 2;
    std::vector<std::shared_ptr<PendingSlot>> share(
        std::make_move_iterator(group.begin() + static_cast<ptrdiff_t>(next + 1)),
        std::make_move_iterator(group.begin() + static_cast<ptrdiff_t>(next + 1 + give)));
    bool handed = false;
    {
      std::lock_guard<std::mutex> lock(head.mu_);
      if (head.sleepers_ > 0 && !share.empty()) {
        for (auto& s : share) head.relay_.push_back(std::move(s));
        handed = true;
      }
    }
    at_handoff(Handoff::kWaking);
    head.cv_.notify_all();
    next += 1 + give;
    if (!handed && !share.empty()) wake_group(std::move(share));
  }
}

Clock::time_point deadline_after(Clock::time_point base, std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds::zero()) return base;
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - base)) {
    return Clock::time_point::max();
  }
  return base + wait;
}

void PendingSlot::set_written(int error, Clock::time_point at) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_ = error == 0 ? Write::kDone : Write::kFailed;
    write_error_ = error;
    written_at_ = at;
    ++write_news_;
    (error == 0 ? line_out_ : write_failed_).store(true);
    // The leader's wait on the output holds no lock: told under this one,
    // so the fd is still the leader's.
    if (error != 0 && write_watch_ >= 0) {
      uint64_t one = 1;
      (void)sys::retry_eintr([&] { return ::write(write_watch_, &one, sizeof one); });
    }
    // A waiter asleep for its answer needs no word of a write that went
    // well: its answer deadline only moves later. Unless it waits for the
    // write itself or the answer is already here.
    wake = sleepers_ > 0 && (error != 0 || wants_write_notice_ || state_ != State::kWaiting);
  }
  if (wake) cv_.notify_all();
}

void PendingSlot::watch_write(int eventfd) {
  std::lock_guard<std::mutex> lock(mu_);
  write_watch_ = eventfd;
}

void PendingSlot::set_detached() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_ = Write::kDetached;
    ++write_news_;
    wake = sleepers_ > 0 && wants_write_notice_;
  }
  if (wake) cv_.notify_all();
}

void PendingSlot::set_requeued() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++write_news_;
    wake = sleepers_ > 0 && wants_write_notice_;
  }
  if (wake) cv_.notify_all();
}

void PendingSlot::give_lead() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lead_given_ = true;
    wake = sleepers_ > 0;
  }
  if (wake) cv_.notify_all();
}

PendingSlot::State PendingSlot::take_outcome(std::string& text) {
  if (state_ != State::kWaiting) text = std::move(text_);
  return state_;
}

PendingSlot::Step PendingSlot::next_step(WaitTimes& times, std::string& text) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!relay_.empty()) {
    std::vector<std::shared_ptr<PendingSlot>> relay;
    relay.swap(relay_);
    lock.unlock();
    wake_group(std::move(relay));
    lock.lock();
  }
  Step step{};
  if (write_ == Write::kFailed) {
    step.kind = Step::Kind::kWriteFailed;
    step.write_error = write_error_;
    return step;
  }
  step.news = write_news_;
  if (write_ == Write::kDone) {
    if (!times.counted_from_write) {
      times.answer_deadline = deadline_after(written_at_, times.wait);
      times.counted_from_write = true;
    }
    if (state_ != State::kWaiting || Clock::now() >= times.answer_deadline) {
      step.kind = Step::Kind::kEnd;
      step.state = take_outcome(text);
      return step;
    }
    step.kind = Step::Kind::kAwait;
    step.until = times.answer_deadline;
    return step;
  }
  if (state_ == State::kWaiting && Clock::now() < times.write_deadline) {
    // The line is not out yet. Its answer cannot come before it is (a
    // well-behaved bridge), but others' can, and someone must read them.
    step.kind = Step::Kind::kAwait;
    step.until = times.write_deadline;
    return step;
  }
  if (write_ == Write::kDetached) {
    // Given up, or ended by a reset, with the line half written: the
    // writer finishes it from its own copy (or drops it when the session
    // ends). The bridge never sees it spliced to another line.
    step.kind = Step::Kind::kEnd;
    step.state = take_outcome(text);
    return step;
  }
  // Given up or ended with the line queued: take it back, unless a writer
  // has it in hand; that writer reports within one write that cannot
  // block. Meanwhile the output is left to others: off the lead and the
  // followers, this slot is handed no lead.
  step.kind = Step::Kind::kWithdraw;
  return step;
}

void PendingSlot::after_turn(bool led, const Step& step) {
  std::unique_lock<std::mutex> lock(mu_);
  if (led) {
    lead_given_ = false;
    return;
  }
  if (state_ != State::kWaiting || !relay_.empty() || lead_given_ || write_news_ != step.news) return;
  ++sleepers_;
  cv_.wait_until(lock, step.until);
  --sleepers_;
}

std::optional<PendingSlot::State> PendingSlot::after_withdraw(bool withdrawn, const Step& step,
                                                              std::string& text) {
  std::unique_lock<std::mutex> lock(mu_);
  lead_given_ = false;
  if (withdrawn) return take_outcome(text);
  if (write_news_ != step.news) return std::nullopt;
  wants_write_notice_ = true;
  ++sleepers_;
  cv_.wait(lock, [&] { return write_news_ != step.news || !relay_.empty(); });
  --sleepers_;
  return std::nullopt;
}

}  // namespace trovanel::broker
