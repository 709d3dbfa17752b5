// A lost link and the next one: what waits is kept, repeated on the new
// link, and a write whose answer was lost is found out before it is sent
// again.
#include <algorithm>

#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

void Front::on_link_end(uint64_t gen, const std::string& why) {
  std::function<void(const std::string&)> lost;
  {
    std::lock_guard lock(link_mu_);
    if (gen != gen_) return;  // a link on trial, or one replaced already
    lost = relink_;
    if (lost) linked_.store(false);
  }
  if (!lost) {
    end_session(Code::kHelperFailed, why, "the helper ended before answering: " + why);
    return;
  }
  reset_for_repeat(why);
  lost(why);
}

void Front::enable_relink(std::function<void(const std::string&)> lost) {
  std::lock_guard lock(link_mu_);
  relink_ = std::move(lost);
  keep_bodies_.store(relink_ != nullptr);
}

void Front::reset_for_repeat(const std::string& why) {
  // The watches that would have told of changes while the link is down
  // end with it: nothing read ahead before is trusted. A read-ahead walked
  // again on the new link takes a new ticket below, after this.
  prefetch_.touch_below("/");
  std::vector<std::shared_ptr<Pending>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, p] : pending_)
      if (!p->internal()) all.push_back(p);
  }
  std::vector<std::shared_ptr<Pending>> cut;
  for (auto& sp : all) {
    Pending& p = *sp;
    std::lock_guard lock(p.mu);
    switch (p.op) {
      case Op::kRead:
        if (p.road == Pending::Road::kStreaming) {
          // Its line's start is on stdout: a repeat would be a second
          // answer under the same id.
          fail_read(p, Code::kLinkLost,
                    "the link to the helper was lost after this answer's line had begun (" + why +
                        "); read it again");
          break;
        }
        if (p.road == Pending::Road::kDone) break;
        if (p.road == Pending::Road::kWaiting) leave_stream_queue(p);
        p.road = Pending::Road::kWhole;
        p.line = std::string();
        p.b64 = text::Base64Appender();
        p.body_bytes = 0;
        p.has_body = false;
        p.helper_waits = false;
        p.held = 0;
        p.stream.reset();
        break;
      case Op::kList:
        p.entries = {};
        p.entries_json_bytes = 0;
        break;
      case Op::kMirror:
        // Walked again on the new link, by a build that also counts what
        // this walk created; one not sent yet simply goes there.
        if (p.sent_gen.load() != 0 && p.ticket) p.ticket->renew();
        if (p.sent_gen.load() != 0 && !p.mirror) {
          // prefetch: sent again whole; what the lost walk kept is gone.
          p.files_prefetched = 0;
          p.bytes_prefetched = 0;
        } else if (p.sent_gen.load() != 0) {
          std::string error;
          auto next = p.mirror->walk_again(&error);
          if (next) {
            p.mirror = std::move(next);
          } else {
            p.mirror_error = error;
            cut.push_back(sp);
          }
        }
        break;
      case Op::kWatchPoll:
        // Sent again to the watch that stands for it on the new link
        // (restart_watches), whose first answer is the whole present state.
        p.line = std::string();
        break;
      case Op::kWrite:
        p.rs_started = false;
        p.rs_bytes = 0;
        p.rs_sha.reset();
        break;
      default:
        break;
    }
  }
  for (auto& p : cut) {
    bool was_pending;
    {
      std::lock_guard lock(mu_);
      was_pending = pending_.erase(p->request) > 0;
    }
    if (!was_pending) continue;
    give_up(p, Code::kLinkLost,
            "the link to the helper was lost while the mirror ran (" + why +
                "), and its root could not be opened again to walk it again: " + p->mirror_error);
  }
  cv_.notify_all();
}

Front::Replay Front::relink(std::unique_ptr<Channel> channel, const LinkHandler& handler) {
  Replay r;
  Channel* c = channel.get();
  const uint64_t g = handler.gen();
  std::string end_why;
  bool ended;
  {
    std::lock_guard lock(link_mu_);
    if (channel_) retired_.push_back(std::move(channel_));
    channel_ = std::move(channel);
    live_ = c;
    gen_ = g;
    linked_.store(true);
    ended = take_untold_end_locked(g, &end_why);
  }
  std::vector<std::shared_ptr<Pending>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, p] : pending_)
      if (!p->internal()) all.push_back(p);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->request < b->request; });
  for (auto& sp : all) {
    Pending& p = *sp;
    WatchBook::Failure failure;
    if ((p.op == Op::kWatchPoll || p.op == Op::kWatchStop) &&
        watches_.state(p.watch_host, &failure) == WatchBook::State::kFailed) {
      answer_failed_watch(p, failure);
      continue;
    }
    if (p.op == Op::kWrite) {
      // Under its lock: the read that finds a write out and the write sent
      // again after it must never both be on one link.
      std::lock_guard lock(p.mu);
      uint64_t s = p.sent_gen.load();
      if (s >= g || !p.sent_gen.compare_exchange_strong(s, g)) continue;
      if (s == 0) {
        send_request_frames(*c, p);
        ++r.repeated;
        continue;
      }
      p.resolving.store(true);
      p.rs_started = false;
      p.rs_bytes = 0;
      std::string payload = request_payload(Op::kRead);
      protocol::Writer w(payload);
      w.bytes(p.path);
      w.varint(options_.max_body_bytes);
      c->send(Frame{Kind::kRequest, p.request, std::move(payload)}, false);
      ++r.resolving;
      continue;
    }
    uint64_t s = p.sent_gen.load();
    bool won = false;
    while (s < g && !(won = p.sent_gen.compare_exchange_weak(s, g))) {
    }
    if (!won) continue;
    send_request_frames(*c, p);
    ++r.repeated;
  }
  promote_next();
  // The new link died between its trial and now: what was just sent there
  // is reset for the next one, as for any lost link.
  if (ended) on_link_end(g, end_why);
  return r;
}

void Front::close_lost_links() {
  std::vector<std::unique_ptr<Channel>> gone;
  {
    std::lock_guard lock(link_mu_);
    if (!linked_.load() && channel_) {
      live_ = nullptr;
      retired_.push_back(std::move(channel_));
    }
    gone = std::move(retired_);
    retired_.clear();
  }
  for (auto& c : gone) c->close();
  // Kept: a sender may still hold the pointer it read.
  std::lock_guard lock(link_mu_);
  for (auto& c : gone) retired_.push_back(std::move(c));
}

void Front::resolve_frame(Pending& p, Frame& f) {
  if (f.kind == Kind::kError) {
    auto e = protocol::parse_error_payload(f.payload);
    const bool missing = e && e->code == Code::kFileReadFailed &&
                         e->message.find("No such file or directory") != std::string::npos;
    // A write that was to create the file and did not: nothing is there
    // to replace twice.
    if (missing && !p.has_expect) {
      resend_write(p);
      return;
    }
    answer(p.request,
           error_line(p.id_json, Code::kWriteConflict,
                      "the link was lost before the write's answer came, and the target cannot be checked on the "
                      "new link (" +
                          (e ? e->message : std::string("a malformed error")) + "); nothing was written again"));
    return;
  }
  protocol::Reader r(f.payload);
  if (f.kind == Kind::kResult) {
    if (p.rs_started) return;
    protocol::Metadata m = protocol::get_metadata(r);
    bool has_body = r.u8() != 0;
    if (!r.done()) {
      answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    p.rs_started = true;
    p.rs_bytes = 0;
    p.rs_sha = std::make_unique<Sha256>();
    if (!has_body) {
      resolve_decide(p, m);
      return;
    }
    // A large file's chunks wait for a first credit.
    if (m.size_bytes > protocol::kWholeAnswerBytes) credit(p.request, protocol::kStreamWindow);
    return;
  }
  if (!p.rs_started || !p.rs_sha) return;
  if (f.kind == Kind::kBody) {
    p.rs_bytes += f.payload.size();
    p.rs_sha->add(f.payload);
    credit(p.request, 1);
    return;
  }
  if (f.kind == Kind::kEnd) {
    protocol::Metadata m = protocol::get_metadata(r);
    m.size_bytes = p.rs_bytes;
    resolve_decide(p, m);
  }
}

void Front::resolve_decide(Pending& p, const protocol::Metadata& m) {
  const bool regular = m.kind == protocol::FileKind::kRegular;
  std::string digest = p.rs_sha ? p.rs_sha->digest() : std::string();
  p.rs_sha.reset();
  if (regular && p.write_body && m.size_bytes == p.write_body->size() && !digest.empty() &&
      digest == p.write_sha) {
    log_line("the write of " + p.id_json + " had been applied before the link was lost: answered from the file");
    answer(p.request, ok_line(p.id_json, metadata_result(m)));
    return;
  }
  if (p.has_expect && regular && m.size_bytes == p.expect_size && m.mtime_ns == p.expect_mtime) {
    resend_write(p);
    return;
  }
  answer(p.request,
         error_line(p.id_json, Code::kWriteConflict,
                    "the link was lost before the write's answer came; on the new link the target holds neither "
                    "the body sent nor what expect describes: it has size_bytes " +
                        std::to_string(m.size_bytes) + " and mtime_ns " + std::to_string(m.mtime_ns) +
                        "; nothing was written again"));
}

void Front::resend_write(Pending& p) {
  p.resolving.store(false);
  p.rs_started = false;
  Channel* c;
  uint64_t g;
  {
    std::lock_guard lock(link_mu_);
    c = live_;
    g = gen_;
  }
  // Found out on a link that is gone already: the next one finds it out
  // again (sent_gen stays behind it).
  if (c == nullptr || !linked_.load() || p.sent_gen.load() != g) return;
  log_line("the write of " + p.id_json + " had not been applied before the link was lost: sent again");
  send_request_frames(*c, p);
}

}  // namespace trovanel::bridge_program
