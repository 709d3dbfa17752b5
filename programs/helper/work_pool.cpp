// The engine's workers: short tasks first, then the pumps of streams.
#include "helper/engine_state.h"

#include "boundary/boundary.h"

namespace trovanel::helper {

// Runs queued closures on the threads that call worker(). Both queues and pumps_running are
// guarded by mu; a waiting task is taken before a pump, and a pump starts only while fewer than
// max_pumps() run. post() takes mu itself, while post_locked() is for a caller that already holds
// it, as start_write() does.
void Engine::State::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(task));
  }
  work_cv.notify_one();
}

void Engine::State::worker() {
  boundary::guard([&] {
    for (;;) {
      std::function<void()> task;
      bool is_pump = false;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] {
          return stopping || !tasks.empty() || (!pumps.empty() && pumps_running < max_pumps());
        });
        if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        } else if (!pumps.empty() && pumps_running < max_pumps()) {
          task = std::move(pumps.front());
          pumps.pop_front();
          is_pump = true;
          ++pumps_running;
        } else {
          // Stopping with nothing runnable: queued pumps belong to
          // cancelled streams.
          pumps.clear();
          return;
        }
      }
      task();
      if (is_pump) {
        {
          std::lock_guard lock(mu);
          --pumps_running;
        }
        // The freed slot can make a queued pump runnable that waiting workers had to pass over;
        // without this signal it could stay queued.
        work_cv.notify_one();
      }
    }
  });
}

void Engine::State::post_locked(std::function<void()> task) {
  tasks.push_back(std::move(task));
  work_cv.notify_one();
}

}  // namespace trovanel::helper
