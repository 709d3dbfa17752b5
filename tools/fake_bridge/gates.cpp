// Locks: g_count_mu, g_out_mu and g_hold_mu are each taken alone.
#include "gates.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "config.h"
#include "stalls.h"

namespace trovanel::fake_bridge {
namespace {

std::mutex g_out_mu;
std::mutex g_count_mu;
long g_held = 0;       // guarded by g_count_mu
long g_max_held = 0;   // guarded by g_count_mu

// Answers due at once for the lines of one read go out in one write, as a
// bridge under load would send them.
std::string g_immediate;  // only touched by the request loop's thread
long g_immediate_count = 0;

struct Held {
  Clock::time_point due;
  std::string answer;
};

std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
std::deque<Held> g_delayed;         // guarded by g_hold_mu; due times ascend
std::vector<std::string> g_batch;   // guarded by g_hold_mu
Clock::time_point g_batch_touched;  // guarded by g_hold_mu
bool g_input_done = false;          // guarded by g_hold_mu

// A request stops counting as held before its answer is written: once the
// host has the answer it may send the next request at once.
void send_answer(const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(g_count_mu);
    --g_held;
  }
  // In pieces: a large answer is not copied again just to add its ending.
  std::lock_guard<std::mutex> lock(g_out_mu);
  write_all(1, g_cfg.extra_before);
  write_answer(1, answer);
  write_all(1, g_cfg.line_end);
}

void flush_batch_locked(std::vector<std::string>& out) {
  out.swap(g_batch);
  if (g_cfg.order == "reverse") {
    std::reverse(out.begin(), out.end());
  } else {
    static std::mt19937 rng(std::random_device{}());
    std::shuffle(out.begin(), out.end(), rng);
  }
}

}  // namespace

void note_received() {
  std::lock_guard<std::mutex> lock(g_count_mu);
  ++g_held;
  if (g_held > g_max_held) {
    g_max_held = g_held;
    if (!g_cfg.inflight_file.empty()) {
      std::string tmp = g_cfg.inflight_file + ".tmp";
      {
        std::ofstream f(tmp, std::ios::trunc);
        f << g_max_held;
      }
      rename(tmp.c_str(), g_cfg.inflight_file.c_str());
    }
  }
}

void queue_immediate(const std::string& answer) {
  g_immediate += g_cfg.extra_before;
  g_immediate += answer;
  g_immediate += g_cfg.line_end;
  ++g_immediate_count;
}

void flush_immediate() {
  if (g_immediate.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_count_mu);
    g_held -= g_immediate_count;
  }
  g_immediate_count = 0;
  {
    std::lock_guard<std::mutex> lock(g_out_mu);
    write_all(1, g_immediate);
  }
  g_immediate.clear();
}

void holder_loop() {
  std::unique_lock<std::mutex> lock(g_hold_mu);
  for (;;) {
    std::vector<std::string> ready;
    auto now = Clock::now();
    while (!g_delayed.empty() && g_delayed.front().due <= now) {
      ready.push_back(std::move(g_delayed.front().answer));
      g_delayed.pop_front();
    }
    if (!g_batch.empty() && (g_input_done || (g_cfg.batch_ms > 0 &&
                                              now - g_batch_touched >=
                                                  std::chrono::milliseconds(g_cfg.batch_ms)))) {
      std::vector<std::string> b;
      flush_batch_locked(b);
      for (auto& a : b) ready.push_back(std::move(a));
    }
    if (!ready.empty()) {
      lock.unlock();
      for (const auto& a : ready) send_answer(a);
      lock.lock();
      continue;
    }
    if (g_input_done && g_delayed.empty() && g_batch.empty()) return;
    auto wake = now + std::chrono::hours(1);
    if (!g_delayed.empty()) wake = std::min(wake, g_delayed.front().due);
    if (!g_batch.empty() && g_cfg.batch_ms > 0) {
      wake = std::min(wake, g_batch_touched + std::chrono::milliseconds(g_cfg.batch_ms));
    }
    g_hold_cv.wait_until(lock, wake);
  }
}

void dispatch_answer(std::string answer, Clock::time_point arrived) {
  if (hold_for_answer_gate(answer, send_answer)) return;
  if (!g_cfg.order.empty()) {
    std::vector<std::string> full;
    {
      std::lock_guard<std::mutex> lock(g_hold_mu);
      g_batch.push_back(std::move(answer));
      g_batch_touched = Clock::now();
      if (g_batch.size() >= g_cfg.batch) flush_batch_locked(full);
    }
    g_hold_cv.notify_all();
    for (const auto& a : full) send_answer(a);
    return;
  }
  if (g_cfg.delay_ms > 0) {
    {
      std::lock_guard<std::mutex> lock(g_hold_mu);
      g_delayed.push_back({arrived + std::chrono::milliseconds(g_cfg.delay_ms), std::move(answer)});
    }
    g_hold_cv.notify_all();
    return;
  }
  if (answer.size() > (size_t{1} << 20)) {
    // Large answers go out on their own rather than through the batch.
    flush_immediate();
    send_answer(answer);
    return;
  }
  queue_immediate(answer);
}

void input_done() {
  {
    std::lock_guard<std::mutex> lock(g_hold_mu);
    g_input_done = true;
  }
  g_hold_cv.notify_all();
}

}  // namespace trovanel::fake_bridge
