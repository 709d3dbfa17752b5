// How a file/read's answer leaves.
//
// A file's bytes come from the helper in chunks and are turned into base64
// as they arrive. A small file's answer is built whole, in a line whose room
// is reserved once from the size the helper announced, each chunk's credit
// going back as soon as it is encoded. A large file's answer is streamed
// (front.h): each chunk becomes a piece of the line on stdout, and its credit
// goes back once that piece is written. The window a streamed line starts
// with grows by one each time a chunk finds stdout idle, waiting for it:
// then the chunks in flight do not fill the link (a long round trip, a fast
// link), and one more is granted, up to protocol::kMaxStreamWindow. While
// the host reads slower than the link brings, pieces queue and it stays.
#include <functional>
#include <utility>

#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

void Front::want_stream(const std::shared_ptr<Pending>& p) {
  p->road = Pending::Road::kWaiting;
  {
    std::lock_guard lock(stream_mu_);
    if (streamer_) {
      stream_queue_.push_back(p);
      return;
    }
    streamer_ = p;
  }
  start_streaming(*p);
}

void Front::start_streaming(Pending& p) {
  p.road = Pending::Road::kStreaming;
  p.stream = out_->begin_stream();
  p.line_open.store(true);
  const uint64_t n = p.request;
  std::function<void()> written;
  if (p.held > 0) written = [this, n, k = p.held] { credit(n, k); };
  p.held = 0;
  // Its `ok` is written last, when it is known (see read_head).
  std::string line = std::exchange(p.line, std::string());
  const std::string whole = read_head(p.id_json, true);
  if (line.compare(0, whole.size(), whole) == 0) line.replace(0, whole.size(), read_head(p.id_json, false));
  out_->push_piece(*p.stream, std::move(line), std::move(written));
  // Chunks read before its turn (held) were granted already, from the
  // start's window.
  p.window = protocol::kStreamWindow;
  if (p.helper_waits) credit(n, protocol::kStreamWindow);
}

void Front::end_streamed(Pending& p, std::string tail) {
  out_->end_stream(*p.stream, std::move(tail));
  p.line_open.store(false);
  p.stream.reset();
  p.road = Pending::Road::kDone;
  std::lock_guard lock(stream_mu_);
  if (streamer_.get() == &p) streamer_.reset();
}

void Front::leave_stream_queue(Pending& p) {
  p.road = Pending::Road::kWhole;
  std::lock_guard lock(stream_mu_);
  if (streamer_.get() == &p) streamer_.reset();  // its turn had come, but not its line
  std::erase_if(stream_queue_, [&](const std::shared_ptr<Pending>& q) { return q.get() == &p; });
}

void Front::promote_next() {
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard lock(stream_mu_);
      if (streamer_ || stream_queue_.empty()) return;
      next = std::move(stream_queue_.front());
      stream_queue_.pop_front();
      streamer_ = next;
    }
    std::lock_guard lock(next->mu);
    bool live;
    {
      // A helper that is gone sends no chunk: its line would never end.
      std::lock_guard l(mu_);
      live = !helper_ended_ && linked_.load() && pending_.count(next->request) > 0;
    }
    if (live && next->road == Pending::Road::kWaiting) {
      start_streaming(*next);
      return;
    }
    std::lock_guard l(stream_mu_);
    if (streamer_ == next) streamer_.reset();
  }
}

void Front::abandon_streamer(std::string_view why) {
  std::shared_ptr<Pending> s;
  {
    std::lock_guard lock(stream_mu_);
    s = streamer_;
  }
  if (!s) return;
  std::lock_guard lock(s->mu);
  if (s->road == Pending::Road::kStreaming) fail_read(*s, Code::kHelperFailed, why);
}

void Front::finish_read(Pending& p, std::string tail) {
  if (p.road == Pending::Road::kStreaming) {
    std::string last;
    p.b64.finish(last);
    last += tail;
    last += streamed_read_ok_end();
    end_streamed(p, std::move(last));
    settle(p.request);
    return;
  }
  if (p.road == Pending::Road::kWaiting) leave_stream_queue(p);  // all of it came before its turn
  p.b64.finish(p.line);
  p.line += tail;
  p.line += kWholeReadEnd;
  p.road = Pending::Road::kDone;
  answer(p.request, std::move(p.line));
}

void Front::fail_read(Pending& p, Code code, std::string_view message) {
  switch (p.road) {
    case Pending::Road::kDone:
      return;
    case Pending::Road::kStreaming: {
      // The line's start is on stdout already: it ends as valid JSON with
      // the body cut and closed, no metadata, and an error beside the result.
      end_streamed(p, streamed_read_error_end(code, message));
      settle(p.request);
      return;
    }
    case Pending::Road::kWaiting:
      leave_stream_queue(p);
      [[fallthrough]];
    case Pending::Road::kWhole:
      p.line = std::string();
      p.road = Pending::Road::kDone;
      answer(p.request, error_line(p.id_json, code, message));
      return;
  }
}

}  // namespace trovanel::bridge_program
