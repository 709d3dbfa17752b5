// A fixed set of threads that run posted tasks, for the pools that only
// want work done in the order it came: the helper's engine, and the
// bridge's creators of mirror entries.
//
// Two lanes, each first in first out. A short task goes before any long one
// that waits; long tasks (a stream pumping a body, which may take seconds)
// hold at most `long_cap` threads at once, so a short task always finds a
// thread soon even while slow reads run.
//
// One lock (mu_), never held while a task runs: a task may post again, and
// a poster may hold locks of its own that tasks take.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trovanel::sys {

class WorkQueue {
 public:
  // threads: at least one is started. long_cap: 0 lets long tasks take
  // every thread.
  explicit WorkQueue(unsigned threads, unsigned long_cap = 0);
  ~WorkQueue();  // stop()
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> task);
  void post_long(std::function<void()> task);

  // Runs what is queued, then joins; tasks posted later are dropped. Long
  // tasks still queued when nothing else can run are dropped too: whoever
  // stops the queue has already cancelled the work they would do. A task
  // must not call it. Idempotent.
  void stop();

  unsigned threads() const { return threads_count_; }

 private:
  void run();
  // With mu_ held: whether a thread may take a task now.
  bool runnable_locked() const;

  const unsigned threads_count_;
  const unsigned long_cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> short_;  // guarded by mu_
  std::deque<std::function<void()>> long_;   // guarded by mu_
  unsigned long_running_ = 0;                // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_: joined
  std::mutex join_mu_;                       // one stop() joins
  std::vector<std::thread> threads_;         // guarded by join_mu_ after the start
};

}  // namespace trovanel::sys
