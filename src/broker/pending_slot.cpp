// Owns the wait for one answer: the slot's state, the brief spin before
// sleeping, and the relay that spreads the wake-ups of a burst of answers
// over the woken threads.
#include "broker/pending_slot.h"

#include <algorithm>

#include "broker/stdin_writer.h"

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
    head.cv_.notify_all();
    next += 1 + give;
    if (!handed && !share.empty()) wake_group(std::move(share));
  }
}

namespace {

// At most this many waiters in the whole process spin at a time, so that
// many waiting threads never take CPU from the readers that serve them.
constexpr int kMaxSpinners = 1;
// About one fast bridge round trip: a quick answer is then taken without
// the waiter being put to sleep and woken again.
constexpr auto kSpinFor = std::chrono::microseconds(100);
std::atomic<int> g_spinners{0};

void spin_until_settled(const std::atomic<bool>& settled, Clock::time_point deadline) {
  if (g_spinners.fetch_add(1, std::memory_order_acquire) >= kMaxSpinners) {
    g_spinners.fetch_sub(1, std::memory_order_release);
    return;
  }
  auto until = std::min(deadline, Clock::now() + kSpinFor);
  for (int i = 0; !settled.load(std::memory_order_acquire); ++i) {
    if ((i & 63) == 63 && Clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  g_spinners.fetch_sub(1, std::memory_order_release);
}

}  // namespace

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
    // A waiter asleep for its answer needs no word of a write that went
    // well: its answer deadline only moves later. Unless it waits for the
    // write itself or the answer is already here.
    wake = sleepers_ > 0 && (error != 0 || wants_write_notice_ || state_ != State::kWaiting);
  }
  if (wake) cv_.notify_all();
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

PendingSlot::State PendingSlot::wait(StdinWriter& writer, Clock::time_point write_deadline,
                                     std::chrono::milliseconds wait, std::string& text,
                                     int& write_error) {
  write_error = 0;
  spin_until_settled(settled_, write_deadline);
  std::vector<std::shared_ptr<PendingSlot>> relay;
  Clock::time_point answer_deadline{};
  bool counted_from_write = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!relay_.empty()) {
      relay.swap(relay_);
      lock.unlock();
      wake_group(std::move(relay));
      relay.clear();
      lock.lock();
      continue;
    }
    if (write_ == Write::kFailed) {
      write_error = write_error_;
      return State::kWaiting;
    }
    Clock::time_point until;
    if (write_ == Write::kDone) {
      if (!counted_from_write) {
        answer_deadline = deadline_after(written_at_, wait);
        counted_from_write = true;
      }
      if (state_ != State::kWaiting || Clock::now() >= answer_deadline) break;
      until = answer_deadline;
    } else if (state_ == State::kWaiting && Clock::now() < write_deadline) {
      // The line is not out yet. An answer cannot come before it is (a
      // well-behaved bridge), so a write that ends well needs no wake-up.
      until = write_deadline;
    } else if (write_ == Write::kDetached) {
      // Given up, or ended by a reset, with the line half written: the
      // writer finishes it from its own copy (or drops it when the session
      // ends). The bridge never sees it spliced to another line.
      break;
    } else {
      // Given up or ended with the line queued: take it back, unless a
      // writer has it in hand; that writer reports within one write that
      // cannot block.
      unsigned news = write_news_;
      lock.unlock();
      bool withdrawn = writer.withdraw(this);
      lock.lock();
      if (withdrawn) break;
      if (write_news_ != news) continue;
      wants_write_notice_ = true;
      ++sleepers_;
      cv_.wait(lock, [&] { return write_news_ != news || !relay_.empty(); });
      --sleepers_;
      continue;
    }
    ++sleepers_;
    cv_.wait_until(lock, until);
    --sleepers_;
  }
  State state = state_;
  if (state != State::kWaiting) text = std::move(text_);
  return state;
}

}  // namespace trovanel::broker
