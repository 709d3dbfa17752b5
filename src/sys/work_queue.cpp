/*
 * Workers started by the constructor loop in run(), sleeping on cv_ until a post or stop() gives
 * them something to do. stop() drains in two phases: stopping_ lets idle workers leave, and
 * stopped_ closes the lanes after the join.
 */
#include "sys/work_queue.h"

#include <algorithm>

#include "boundary/boundary.h"

namespace trovanel::sys {

// Threads 0 becomes 1; with 4 threads, a long_cap of 0 or 9 becomes 4. The cap is thus at least 1,
// so long tasks can run.
WorkQueue::WorkQueue(unsigned threads, unsigned long_cap)
    : threads_count_(std::max(1u, threads)),
      long_cap_(long_cap == 0 ? std::max(1u, threads) : std::min(long_cap, std::max(1u, threads))) {
  threads_.reserve(threads_count_);
  for (unsigned i = 0; i < threads_count_; ++i) threads_.emplace_back([this] { boundary::guard([&] { run(); }); });
}

WorkQueue::~WorkQueue() { stop(); }

void WorkQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    short_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkQueue::post_long(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    long_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool WorkQueue::runnable_locked() const { return !short_.empty() || (!long_.empty() && long_running_ < long_cap_); }

void WorkQueue::stop() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  // Set only after the join, so tasks still draining can post follow-up work that a worker will
  // pick up.
  stopped_ = true;
  short_.clear();
  long_.clear();
}

void WorkQueue::run() {
  for (;;) {
    std::function<void()> task;
    bool is_long = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || runnable_locked(); });
      if (!short_.empty()) {
        task = std::move(short_.front());
        short_.pop_front();
      } else if (!long_.empty() && long_running_ < long_cap_) {
        task = std::move(long_.front());
        long_.pop_front();
        is_long = true;
        ++long_running_;
      } else {
        // Stopping with nothing runnable: what waits in the long lane
        // belongs to cancelled work.
        long_.clear();
        return;
      }
    }
    task();
    if (is_long) {
      {
        std::lock_guard lock(mu_);
        --long_running_;
      }
      // A waiter woken by post_long while the cap was full went back to sleep, and this thread may
      // take a short task next, so the freed slot is announced again.
      cv_.notify_one();
    }
  }
}

}  // namespace trovanel::sys
