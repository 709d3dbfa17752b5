// The pending table: requests numbered, sent once per link, answered once.
#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"
#include "protocol/frame_io.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

void Front::send_request_frames(Channel& c, const Pending& p) {
  if (p.op == Op::kWatchPoll || p.op == Op::kWatchStop) {
    // Translated at each send: the watch behind the host's id is another
    // one on each link.
    c.send(Frame{Kind::kRequest, p.request, watches_.to_helper(p.payload)}, false);
    return;
  }
  c.send(Frame{Kind::kRequest, p.request, p.payload}, false);
  if (p.op != Op::kWrite || !p.write_body) return;
  const std::string& body = *p.write_body;
  for (size_t at = 0; at < body.size(); at += protocol::kChunkBytes)
    c.send(Frame{Kind::kBody, p.request, body.substr(at, protocol::kChunkBytes)}, true);
  c.send(Frame{Kind::kEnd, p.request, {}}, true);
}

void Front::claim_and_send(Pending& p) {
  Channel* c;
  uint64_t g;
  {
    std::lock_guard lock(link_mu_);
    c = live_;
    g = gen_;
  }
  if (c == nullptr || !linked_.load()) return;
  uint64_t unsent = 0;
  if (!p.sent_gen.compare_exchange_strong(unsent, g == 0 ? 1 : g)) return;
  send_request_frames(*c, p);
}

uint64_t Front::submit(const std::shared_ptr<Pending>& p) {
  uint64_t n = register_pending(p);
  if (n == 0) return 0;
  claim_and_send(*p);
  return n;
}

uint64_t Front::register_pending(std::shared_ptr<Pending> p) {
  std::unique_lock lock(mu_);
  uint64_t n = next_request_++;
  p->request = n;
  if (helper_ended_ && !p->internal()) {
    // The sweep of end_session is over: answer here, or never.
    std::string why = end_reason_;
    Code code = end_code_;
    lock.unlock();
    if (p->op == Op::kCompare) {
      std::lock_guard plock(p->mu);
      settle_compare(*p, false);
      return 0;
    }
    answer_now(error_line(p->id_json, code, "the helper has ended: " + why));
    return 0;
  }
  pending_[n] = std::move(p);
  return n;
}

void Front::answer(uint64_t request, std::string line) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request);
    if (it == pending_.end()) return;  // answered already
    p = std::move(it->second);
    pending_.erase(it);
  }
  // A line on stdout already is this request's answer: it ends itself, as
  // an error when it must (abandon_streamer, give_up), and no second line
  // may follow under the same id.
  if (!p->line_open.load()) out_->push(std::move(line));
  cv_.notify_all();
}

void Front::answer_now(std::string line) { out_->push(std::move(line)); }

void Front::settle(uint64_t request) {
  {
    std::lock_guard lock(mu_);
    pending_.erase(request);
  }
  cv_.notify_all();
}

void Front::give_up(const std::shared_ptr<Pending>& p, Code code, std::string_view message) {
  {
    std::lock_guard lock(p->mu);
    if (p->op == Op::kCompare) {
      settle_compare(*p, false);
    } else if (p->op != Op::kRead) {
      answer_now(error_line(p->id_json, code, message));
    } else if (p->road == Pending::Road::kStreaming) {
      fail_read(*p, code, message);
    } else if (p->road != Pending::Road::kDone) {
      if (p->road == Pending::Road::kWaiting) leave_stream_queue(*p);
      p->line = std::string();
      p->road = Pending::Road::kDone;
      answer_now(error_line(p->id_json, code, message));
    }
  }
  promote_next();
}

bool Front::answered_as_ended(const std::string& id_json) {
  std::unique_lock lock(mu_);
  if (!helper_ended_) return false;
  Code code = end_code_;
  std::string why = end_reason_;
  lock.unlock();
  error_now(id_json, code, "the helper has ended: " + why);
  return true;
}

void Front::error_now(const std::string& id_json, Code code, std::string_view message) {
  answer_now(error_line(id_json, code, message));
}

}  // namespace trovanel::bridge_program
