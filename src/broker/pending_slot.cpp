// Owns the wait for one answer: the slot's state, the brief spin before
// sleeping, and the relay that spreads the wake-ups of a burst of answers
// over the woken threads.
#include "broker/pending_slot.h"

#include <algorithm>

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

void spin_until_settled(const std::atomic<bool>& settled,
                        std::chrono::steady_clock::time_point deadline) {
  if (g_spinners.fetch_add(1, std::memory_order_acquire) >= kMaxSpinners) {
    g_spinners.fetch_sub(1, std::memory_order_release);
    return;
  }
  auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpinFor);
  for (int i = 0; !settled.load(std::memory_order_acquire); ++i) {
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  g_spinners.fetch_sub(1, std::memory_order_release);
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_from(Clock::time_point base, std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds::zero()) return base;
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - base)) {
    return Clock::time_point::max();
  }
  return base + wait;
}

}  // namespace

void PendingSlot::set_written(int error, Clock::time_point at) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_ = error == 0 ? Write::kDone : Write::kFailed;
    write_error_ = error;
    written_at_ = at;
    // A waiter asleep for its answer needs no word of a write that went
    // well, unless it waits for the write itself or the answer is here.
    wake = sleepers_ > 0 && (error != 0 || wants_write_notice_ || state_ != State::kWaiting);
  }
  if (wake) cv_.notify_all();
}

PendingSlot::State PendingSlot::wait(std::chrono::milliseconds wait, std::string& text,
                                     int& write_error) {
  write_error = 0;
  // Until the write ends, the wait counts from now: the answer may come
  // before the writer tells this slot that the line went out.
  Clock::time_point deadline = deadline_from(Clock::now(), wait);
  spin_until_settled(settled_, deadline);
  std::vector<std::shared_ptr<PendingSlot>> relay;
  State state = State::kWaiting;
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
    if (write_ == Write::kDone) {
      if (!counted_from_write) {
        deadline = deadline_from(written_at_, wait);
        counted_from_write = true;
      }
      if (state_ != State::kWaiting || Clock::now() >= deadline) break;
    }
    ++sleepers_;
    if (write_ == Write::kQueued && Clock::now() >= deadline) {
      wants_write_notice_ = true;
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline);
    }
    --sleepers_;
  }
  state = state_;
  if (state != State::kWaiting) text = std::move(text_);
  return state;
}

}  // namespace trovanel::broker
