// The shared work queue: long tasks never take the threads short ones need,
// and a stop runs what was queued and nothing posted after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/support.h"
#include "sys/work_queue.h"

namespace trovanel::sys {
namespace {

// A gate tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkQueueTest, LongTasksHoldAtMostTheirCapAndShortOnesStillRun) {
  WorkQueue q(3, 1);
  Gate gate;
  std::atomic<int> long_running{0}, long_most{0}, long_done{0}, short_done{0};
  for (int i = 0; i < 4; ++i)
    q.post_long([&] {
      int now = ++long_running;
      for (int m = long_most.load(); now > m && !long_most.compare_exchange_weak(m, now);) {
      }
      gate.wait();
      --long_running;
      ++long_done;
    });
  // One long task holds one thread at the gate; the other two serve these.
  ASSERT_TRUE(testing_support::wait_until([&] { return long_running.load() == 1; }));
  for (int i = 0; i < 50; ++i) q.post([&] { ++short_done; });
  EXPECT_TRUE(testing_support::wait_until([&] { return short_done.load() == 50; }));
  EXPECT_EQ(long_running.load(), 1);
  gate.open();
  EXPECT_TRUE(testing_support::wait_until([&] { return long_done.load() == 4; }));
  EXPECT_EQ(long_most.load(), 1);
}

TEST(WorkQueueTest, ShortTasksGoBeforeLongOnesThatWait) {
  WorkQueue q(1);
  Gate gate;
  std::mutex mu;
  std::vector<char> order;
  q.post([&] { gate.wait(); });  // holds the only thread while the rest queue
  q.post_long([&] {
    std::lock_guard lock(mu);
    order.push_back('L');
  });
  q.post([&] {
    std::lock_guard lock(mu);
    order.push_back('s');
  });
  gate.open();
  q.stop();
  EXPECT_EQ(order, (std::vector<char>{'s', 'L'}));
}

TEST(WorkQueueTest, StopRunsWhatWasQueuedAndDropsWhatComesAfter) {
  std::atomic<int> ran{0}, chained{0};
  WorkQueue q(2);
  Gate gate;
  q.post([&] { gate.wait(); });
  for (int i = 0; i < 100; ++i)
    q.post([&] {
      ++ran;
      // Work a task posts while the queue stops is still done.
      if (ran.load() == 1) q.post([&] { ++chained; });
    });
  std::thread stopper([&] { q.stop(); });
  gate.open();
  stopper.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(chained.load(), 1);
  q.post([&] { ++ran; });
  q.post_long([&] { ++ran; });
  q.stop();  // idempotent
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace trovanel::sys
