// The front's life: its links, the end of a helper's stream, the end of
// the session, and the routing of frames to the requests they answer.
#include "bridge_program/front.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "boundary/boundary.h"
#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"
#include "sys/io.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

namespace {

// Unwritten answers past this make the bridge stop taking helper output.
constexpr size_t kOutputBound = 64u << 20;

}  // namespace

void log_line(std::string_view text) {
  std::string line = "trovanel-bridge: ";
  line += text;
  line += '\n';
  (void)sys::write_all(2, line);
}

Front::Front(const BridgeOptions& options, int out_fd)
    : options_(options),
      out_(std::make_unique<Output>(out_fd, kOutputBound)),
      prefetch_(std::chrono::milliseconds(options.prefetch_ttl_ms)) {
  // A bridge started with next to no descriptors to spare says so and
  // ends (see ready()) rather than aborting.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    pipe_error_ = errno;
  } else {
    end_read_ = sys::Fd(ends[0]);
    end_write_ = sys::Fd(ends[1]);
  }
  timer_ = std::thread([this] { boundary::guard([&] { expire_loop(); }); });
}

Front::~Front() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
  // No frame arrives once the channel is closed; the creators still
  // running and the stdout writer's callbacks may send credits, which a
  // closed channel drops. A sender may hold the pointer it read before
  // live_ was cleared, so the channel itself goes only after them.
  close_lost_links();
  std::unique_ptr<Channel> c;
  {
    std::lock_guard lock(link_mu_);
    c = std::move(channel_);
    live_ = nullptr;
  }
  if (c) c->close();
  abandon_streamer("the bridge stopped before the answer was complete");
  creators_.reset();
  out_->flush();
  // The writer hands credits to the channel: it goes first.
  out_.reset();
  c.reset();
  end_read_.reset();
  end_write_.reset();
}

void Front::attach(std::unique_ptr<Channel> channel, uint64_t gen) {
  std::string why;
  bool ended;
  {
    std::lock_guard lock(link_mu_);
    channel_ = std::move(channel);
    live_ = channel_.get();
    gen_ = gen;
    ended = take_untold_end_locked(gen, &why);
  }
  if (ended) on_link_end(gen, why);
}

bool Front::take_untold_end_locked(uint64_t gen, std::string* why) {
  if (gen == 0 || gen > handlers_.size()) return false;
  LinkHandler& h = *handlers_[gen - 1];
  if (!h.finished_ || h.told_) return false;
  h.told_ = true;
  *why = h.why_;
  return true;
}

Front::LinkHandler& Front::next_handler() {
  std::lock_guard lock(link_mu_);
  handlers_.push_back(std::make_unique<LinkHandler>(*this, handlers_.size() + 1));
  return *handlers_.back();
}

void Front::LinkHandler::on_helper_end(const std::string& why) {
  bool current;
  {
    std::lock_guard lock(front_.link_mu_);
    finished_ = true;
    why_ = why;
    current = front_.gen_ == gen_;
    if (current) told_ = true;
  }
  // A link on trial, or one not attached yet: attach() or relink() tells
  // its end once it is the front's.
  if (current) front_.on_link_end(gen_, why);
  ended.store(true);
}

// A frame for a link that is down goes nowhere: whatever it served is sent
// again, whole, on the next one.
void Front::send(Frame f, bool bulk) {
  Channel* c;
  {
    std::lock_guard lock(link_mu_);
    c = live_;
  }
  if (c != nullptr && linked_.load()) c->send(std::move(f), bulk);
}

void Front::credit(uint64_t request, uint32_t n) {
  std::string p;
  protocol::Writer(p).u32(n);
  send(Frame{Kind::kCredit, request, std::move(p)});
}

bool Front::helper_ended() {
  std::lock_guard lock(mu_);
  return helper_ended_;
}

std::string Front::helper_end_reason() {
  std::lock_guard lock(mu_);
  return end_reason_;
}

void Front::on_helper_end(const std::string& why) {
  uint64_t gen;
  {
    std::lock_guard lock(link_mu_);
    gen = gen_;
  }
  on_link_end(gen, why);
}

void Front::end_session(Code code, const std::string& why, const std::string& message) {
  // Everything in flight is answered before the bridge goes, so a host
  // never waits out its own timeout for a request nobody serves any more.
  // A request registered later finds helper_ended_ set and is answered by
  // register_pending; answer() drops whatever comes after this.
  std::vector<std::shared_ptr<Pending>> orphans;
  {
    std::lock_guard lock(mu_);
    helper_ended_ = true;
    end_reason_ = why;
    end_code_ = code;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->internal()) {  // identify() and restart_watches() report it
        ++it;
        continue;
      }
      orphans.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
  }
  // give_up ends a line already begun on stdout rather than adding a
  // second answer under its id, and takes a read waiting for its turn out
  // of the queue.
  for (auto& p : orphans) give_up(p, code, message);
  abandon_streamer(why);
  cv_.notify_all();
  char c = 1;
  (void)sys::retry_eintr([&] { return ::write(end_write_.get(), &c, 1); });
}

void Front::drain() {
  std::unique_lock lock(mu_);
  while (!pending_.empty() && !helper_ended_) {
    lock.unlock();
    if (out_->failed()) return;
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  lock.unlock();
  out_->flush();
}

void Front::expect_pushed_identity() {
  auto p = std::make_shared<Pending>();
  p->op = Op::kIdentity;
  p->id_json = "\"handshake\"";
  p->request = protocol::kPushedIdentityRequest;
  std::lock_guard lock(mu_);
  pending_[p->request] = p;
  pushed_identity_ = std::move(p);
}

std::optional<helper::Identity> Front::identify(std::chrono::milliseconds wait, std::string* error,
                                                Channel* via, const LinkHandler* via_handler) {
  std::shared_ptr<Pending> p;
  if (via == nullptr) {
    std::lock_guard lock(mu_);
    p = std::exchange(pushed_identity_, nullptr);
  }
  uint64_t n = protocol::kPushedIdentityRequest;
  if (!p) {
    p = std::make_shared<Pending>();
    p->op = Op::kIdentity;
    p->id_json = "\"handshake\"";
    n = register_pending(p);
    if (via != nullptr) {
      via->send(Frame{Kind::kRequest, n, request_payload(Op::kIdentity)}, false);
    } else {
      send(Frame{Kind::kRequest, n, request_payload(Op::kIdentity)});
    }
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(p->mu);
  while (!p->done) {
    if (via_handler != nullptr ? via_handler->ended.load() : helper_ended()) {
      *error = via_handler != nullptr ? std::string("the new link's helper stream ended") : helper_end_reason();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the helper did not say who it runs as within " + std::to_string(wait.count()) + " ms";
      break;
    }
    p->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  {
    std::lock_guard l(mu_);
    pending_.erase(n);
  }
  if (p->identity) return p->identity;
  if (error->empty()) *error = p->error;
  return std::nullopt;
}

void Front::on_frame(Frame f) {
  out_->wait_for_room();
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(f.request);
    if (it == pending_.end()) return;  // answered, or cut short, already
    p = it->second;
  }
  {
    std::lock_guard lock(p->mu);
    handle_frame(p, f);
  }
  promote_next();
}

}  // namespace trovanel::bridge_program
