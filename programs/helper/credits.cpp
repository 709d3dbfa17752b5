// Credit: what each stream, and all of them together, may have in flight,
// and the pumps that send while it allows.
#include "helper/engine_state.h"

#include <algorithm>
#include <cstdint>

namespace trovanel::helper {

// Under mu: whether the stream may send one more frame now.
bool Engine::State::can_send(const Stream& s) const {
  if (s.cancelled || s.credit == 0) return false;
  return s.in_flight == 0 || total_in_flight < protocol::kTotalWindow;
}

// Under mu: schedules the stream's pump when it may send.
void Engine::State::maybe_schedule(const std::shared_ptr<Stream>& s) {
  if (s->scheduled || !can_send(*s)) return;
  s->scheduled = true;
  post_pump_locked(s);
}

void Engine::State::post_pump_locked(const std::shared_ptr<Stream>& s) {
  pool->post_long([this, s] { pump(s, SIZE_MAX); });
}

// Sends what credit allows, at most `steps` frames here; the rest goes on
// as a pump task.
void Engine::State::pump(const std::shared_ptr<Stream>& s, size_t steps) {
  std::string payload;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (s->cancelled) {
        finish_stream_locked(*s);
        return;
      }
      if (!can_send(*s)) {
        s->scheduled = false;
        if (s->credit > 0) waiting_total.push_back(s);
        return;
      }
      if (steps-- == 0) {
        post_pump_locked(s);  // still scheduled
        return;
      }
      --s->credit;
      ++s->in_flight;
      ++total_in_flight;
    }
    Stream::Step step = s->step(&payload);
    if (step == Stream::Step::kChunk) {
      sink(frame(Kind::kBody, s->request, std::move(payload)), true);
      payload = std::string();
      continue;
    }
    {
      std::lock_guard lock(mu);
      finish_stream_locked(*s);
    }
    sink(frame(step == Stream::Step::kEnd ? Kind::kEnd : Kind::kError, s->request,
               std::move(payload)),
         true);
    return;
  }
}

// Under mu: the stream is over; what it had in flight no longer counts.
void Engine::State::finish_stream_locked(Stream& s) {
  total_in_flight -= std::min(total_in_flight, s.in_flight);
  s.in_flight = 0;
  s.cancelled = true;
  streams.erase(s.request);
  wake_waiting_locked();
}

void Engine::State::wake_waiting_locked() {
  while (!waiting_total.empty() && total_in_flight < protocol::kTotalWindow) {
    auto w = std::move(waiting_total.front());
    waiting_total.pop_front();
    maybe_schedule(w);
  }
}

// Called from a short task: a small file or folder (one chunk, then the
// End) is served right there; a larger one continues as a pump.
void Engine::State::start_stream(std::shared_ptr<Stream> s) {
  if (register_stream(s)) pump(s, 2);
}

// Makes the stream known to credit and cancel, as scheduled: whoever
// registers it runs its first pump.
bool Engine::State::register_stream(const std::shared_ptr<Stream>& s) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  streams[s->request] = s;
  s->scheduled = true;
  return true;
}

void Engine::State::credit(uint64_t request, uint32_t n) {
  std::shared_ptr<MirrorJob> job;
  {
    std::lock_guard lock(mu);
    auto it = streams.find(request);
    if (it != streams.end()) {
      auto& s = it->second;
      uint32_t back = std::min(n, s->in_flight);
      s->in_flight -= back;
      total_in_flight -= std::min(total_in_flight, back);
      s->credit += n;
      maybe_schedule(s);
      wake_waiting_locked();
      return;
    }
    auto m = mirrors.find(request);
    if (m != mirrors.end()) job = m->second;
  }
  if (job) job->add_credit(n);
}

}  // namespace trovanel::helper
