// Owns the reading of a bridge's stdout after the handshake: the lead among
// the waiting threads, the watcher that reads while no one waits, the
// routing of each line to its slot by id and the dispatch trace.
#include "broker/answer_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "boundary/boundary.h"
#include "broker/handoff.h"
#include "broker/messages.h"
#include "broker/session.h"
#include "json/json.h"
#include "sys/io.h"
#include "wire/names.h"

namespace trovanel::broker {

namespace {

// ---- the dispatch trace ---------------------------------------------------

bool tracing() { return getenv(kDispatchDebugVariable.data()) != nullptr; }

// A trace line that cannot be written is lost: the trace is for a person
// watching, never a reason to fail a request.
void trace(const std::string& line) { (void)sys::write_all(2, line); }

// The id in double quotes, escaped the way a debug print would show it.
std::string debug_quoted(std::string_view id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Routes one answer line; returns the slot it settled, to be woken.
std::shared_ptr<PendingSlot> dispatch(BridgeSession& session, std::string& line, json::PlainSpan plain) {
  const bool traced = tracing();
  if (traced) trace("[broker.dispatch] enter line_len=" + std::to_string(line.size()) + "\n");
  // Judged as JSON without building it: an answer may be tens of MiB.
  json::ParseError error;
  std::optional<std::string> id;
  if (!json::check_with_member(line, "id", &id, &error, plain)) {
    if (traced) {
      trace("[broker.dispatch] parse FAILED line_len=" + std::to_string(line.size()) +
            " err=" + error.text + "\n");
    }
    return nullptr;
  }
  if (!id) {
    if (traced) trace("[broker.dispatch] no string id, dropping\n");
    return nullptr;
  }
  auto slot = session.take_pending(*id);
  at_handoff(Handoff::kSettling);
  if (traced) {
    trace("[broker.dispatch] id=" + debug_quoted(*id) +
          " slot_present=" + (slot ? "true" : "false") + "\n");
  }
  if (slot && slot->settle(PendingSlot::State::kAnswered, std::move(line))) return slot;
  return nullptr;
}

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// Answers can be tens of MiB on one line, read in large blocks (the pipe is
// asked for the same size, see process.cpp).
constexpr size_t kAnswerBlock = size_t{1} << 20;
// The most settled answers woken together; a steady stream of answers that
// never leaves the buffer empty must not hold back the first ones for long.
constexpr size_t kWakeBatch = 256;
// A dropped huge line must not pin its memory until the next one: a line
// buffer grown past this is given back.
constexpr size_t kKeptLineCapacity = size_t{4} << 20;

// How long the watcher stays off the output after the last request stopped
// reading it. Requests that follow each other closer than this never touch
// the watcher's arming (two system calls each); output that comes while no
// request waits is read at most this much later.
constexpr auto kQuiet = std::chrono::milliseconds(20);

// A wait for output shorter than this did not sleep: the output was there.
// Far below any sleep and wake-up, far above a poll that finds data ready.
constexpr auto kNoSleep = std::chrono::microseconds(2);

constexpr uint64_t kOutputTag = 1;
constexpr uint64_t kEndedTag = 2;
constexpr uint64_t kTimerTag = 3;

enum class Woken { kOutputOrTime, kEnded, kNews };

// Waits until `fd` is readable or `ended` is, or until `until`; and, when
// `news` is not -1, until that eventfd is, which is then emptied.
Woken wait_readable(int fd, int ended, int news, Clock::time_point until) {
  struct pollfd fds[3] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}, {news, POLLIN, 0}};
  struct timespec ts;
  struct timespec* timeout = nullptr;
  if (until != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    timeout = &ts;
  }
  int n = sys::retry_eintr([&] { return ::ppoll(fds, news >= 0 ? 3 : 2, timeout, nullptr); });
  if (n <= 0) return Woken::kOutputOrTime;
  if ((fds[1].revents & POLLIN) != 0) return Woken::kEnded;
  if (news >= 0 && (fds[2].revents & POLLIN) != 0) {
    uint64_t count;
    (void)sys::retry_eintr([&] { return ::read(news, &count, sizeof count); });
    return Woken::kNews;
  }
  return Woken::kOutputOrTime;
}

}  // namespace

int AnswerReader::take_fds(Fds& fds) {
  fds.ended = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fds.ended.valid()) return errno;
  fds.write_news = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fds.write_news.valid()) return errno;
  fds.epoll = sys::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fds.epoll.valid()) return errno;
  fds.timer = sys::Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fds.timer.valid()) return errno;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kEndedTag;
  if (::epoll_ctl(fds.epoll.get(), EPOLL_CTL_ADD, fds.ended.get(), &ev) != 0) return errno;
  ev.data.u64 = kTimerTag;
  if (::epoll_ctl(fds.epoll.get(), EPOLL_CTL_ADD, fds.timer.get(), &ev) != 0) return errno;
  return 0;
}

AnswerReader::AnswerReader(BridgeSession& session, Fds fds)
    : session_(session),
      ended_(std::move(fds.ended)),
      write_news_(std::move(fds.write_news)),
      timer_(std::move(fds.timer)),
      epoll_(std::move(fds.epoll)) {}

AnswerReader::~AnswerReader() = default;

int AnswerReader::watch_output(int fd) {
  // One-shot, and armed only once the handshake's reader is installed.
  struct epoll_event ev = {};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = kOutputTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
  out_fd_ = fd;
  return 0;
}

void AnswerReader::install(std::unique_ptr<LineReader> lines) {
  lines->grow(kAnswerBlock);
  lines->watch_long_lines([this](std::string_view line, bool fresh) { on_long_line(line, fresh); });
  int flags = ::fcntl(out_fd_, F_GETFL);
  if (flags >= 0) ::fcntl(out_fd_, F_SETFL, flags | O_NONBLOCK);
  lines_ = std::move(lines);
  // One-shot: the watcher is woken once per arming, so output that it
  // leaves to a leader does not wake it again and again. Re-arming a
  // descriptor already in the set takes nothing new.
  arm_watcher(true);
}

void AnswerReader::start_watcher(std::shared_ptr<BridgeSession> session) {
  std::thread([session = std::move(session)]() mutable {
    boundary::guard([&] { session->answers().watch(); });
    session.reset();
  }).detach();
}

// The eventfd only counts: a write cannot fail short of a counter near
// 2^64, and it is never read, so it stays readable.
void AnswerReader::wake_for_end() {
  uint64_t one = 1;
  (void)sys::retry_eintr([&] { return ::write(ended_.get(), &one, sizeof one); });
}

// A requester's disarming and the watcher's arming may land in either
// order: at worst the watcher is armed while a leader reads, is woken once
// for output the leader reads, and finds the lead taken. The watcher never
// believes itself armed when it is not: whoever disarms first records it.
void AnswerReader::arm_watcher(bool on) {
  struct epoll_event ev = {};
  ev.events = (on ? EPOLLIN : 0u) | EPOLLONESHOT;
  ev.data.u64 = kOutputTag;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, out_fd_, &ev);
}

bool AnswerReader::enlist(Turn& turn) {
  bool disarm;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_) {
      if (leader_ == turn.slot_.get()) return true;
      if (!turn.following_) {
        turn.following_ = true;
        followers_.push_back(&turn);
      }
      return false;
    }
    active_ = true;
    leader_ = turn.slot_.get();
    disarm = armed_;
    armed_ = false;
  }
  if (disarm) {
    arm_watcher(false);
    // The watcher sleeps until woken: this timer wakes it to arm itself
    // again once the requests stop.
    struct itimerspec once = {};
    once.it_value.tv_nsec = std::chrono::nanoseconds(kQuiet).count();
    (void)::timerfd_settime(timer_.get(), 0, &once, nullptr);
  }
  return true;
}

void AnswerReader::leave(Turn& turn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (turn.following_) {
      auto it = std::find(followers_.begin(), followers_.end(), &turn);
      if (it != followers_.end()) followers_.erase(it);
      turn.following_ = false;
      return;
    }
    if (!active_ || leader_ != turn.slot_.get()) return;
  }
  release();
}

// Called by the leader: the lead goes to the most recent follower still
// waiting (the likeliest to be warm in a cache), else to no one.
void AnswerReader::release() {
  std::shared_ptr<PendingSlot> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!followers_.empty()) {
      Turn* f = followers_.back();
      followers_.pop_back();
      f->following_ = false;
      if (!f->slot_->settled()) {
        next = f->slot_;
        break;
      }
    }
    if (next) {
      leader_ = next.get();
    } else {
      // The watcher arms itself again once no one has read for a while.
      active_ = false;
      leader_ = nullptr;
      idle_since_ = Clock::now();
    }
  }
  if (next) {
    at_handoff(Handoff::kLeadPassing);
    next->give_lead();
  }
}

// Only the two heads the bridge writes for a streamed read are known: a
// line of any other shape is simply delivered whole, as every line is.
namespace {

// The bridge's heads of a read's answer, up to the body's first symbol.
struct StreamedHeads {
  std::string open, plain, with_ok;
  StreamedHeads() {
    auto q = [](std::string_view name) { return "\"" + std::string(name) + "\":"; };
    open = "{" + q(wire::member::kId) + "\"";
    plain = "," + q(wire::member::kResult) + "{" + q(wire::param::kBodyB64) + "\"";
    with_ok = "," + q(wire::member::kOk) + "true" + plain;
  }
};

}  // namespace

void AnswerReader::on_long_line(std::string_view line, bool fresh) {
  if (fresh) {
    stream_.reset();
    static const StreamedHeads heads;
    if (!line.starts_with(heads.open)) return;
    const size_t close = line.find('"', heads.open.size());
    if (close == std::string_view::npos) return;
    const std::string_view id = line.substr(heads.open.size(), close - heads.open.size());
    if (id.find('\\') != std::string_view::npos) return;  // escaped: not one of ours
    const std::string_view after = line.substr(close + 1);
    size_t at = 0;
    for (const std::string& head : {std::cref(heads.plain), std::cref(heads.with_ok)}) {
      if (after.starts_with(head)) at = close + 1 + head.size();
    }
    if (at == 0) return;
    auto slot = session_.find_pending(id);
    if (!slot || !slot->body_sink()) return;
    stream_ = slot->body_sink();
    stream_at_ = at;
  }
  if (stream_) stream_->arrived(stream_at_, line.substr(stream_at_));
}

void AnswerReader::lead(Turn& turn, Clock::time_point until) { pump(turn.slot_.get(), until); }

void AnswerReader::pump(PendingSlot* own, Clock::time_point until) {
  auto wake_settled = [&] {
    if (!settled_.empty()) {
      PendingSlot::wake_group(std::move(settled_));
      settled_.clear();
    }
  };
  // A leader usually comes before its answer (the bridge runs on another
  // CPU): it waits first rather than making a read that finds the pipe
  // empty. When the bridge runs on the writer's CPU, it answers before the
  // writer gets to wait; while that lasts, the read comes first and the
  // wait is saved. One read that finds nothing turns it back.
  bool wait_first = own != nullptr && !answers_early_;
  bool first_read = own != nullptr;
  // A leader whose line another thread is still writing waits on the output
  // for its answer; should that write fail, no answer comes, and the writer
  // says so through `news`.
  int news = -1;
  if (own != nullptr && !own->line_out()) {
    own->watch_write(write_news_.get());
    news = write_news_.get();
  }
  auto done = [&] { return own != nullptr && (own->settled() || own->write_failed()); };
  while (!finished_) {
    if (done() && !lines_->has_buffered_line()) break;
    if (wait_first && !lines_->has_buffered_line()) {
      const Clock::time_point before = Clock::now();
      if (before >= until) break;
      const Woken w = wait_readable(out_fd_, ended_.get(), news, until);
      if (w == Woken::kEnded) break;
      if (w == Woken::kNews) continue;
      answers_early_ = Clock::now() - before < kNoSleep;
    }
    wait_first = false;
    ReadStatus s = lines_->next_line(line_);
    if (first_read) {
      first_read = false;
      if (s == ReadStatus::kAgain && lines_->would_block()) answers_early_ = false;
    }
    if (s == ReadStatus::kLine) {
      // The body a sink took is base64 symbols: not read again here.
      json::PlainSpan plain;
      if (stream_) plain = {stream_at_, stream_at_ + stream_->plain_bytes()};
      stream_.reset();
      strip_line_end(line_);
      if (!line_.empty()) {
        if (auto slot = dispatch(session_, line_, plain)) {
          // The leader's own slot needs no wake-up: it is not asleep.
          if (slot.get() != own) settled_.push_back(std::move(slot));
        }
      }
      if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
      if (settled_.size() >= kWakeBatch) wake_settled();
      continue;
    }
    if (s == ReadStatus::kAgain) {
      wake_settled();
      if (own == nullptr) {
        if (lines_->would_block()) break;  // all that is there was read
        continue;
      }
      if (done() || Clock::now() >= until) break;
      if (lines_->would_block() && wait_readable(out_fd_, ended_.get(), news, until) == Woken::kEnded) break;
      continue;
    }
    // The end of the output, a failed read, or a line that is not UTF-8:
    // nothing more is read, and every request still waiting fails.
    // The descriptor stays open until the session goes: a leader that just
    // gave up the lead may still be arming the watcher on it.
    finished_ = true;
    stream_.reset();
    wake_settled();
    lines_->drop_buffers();
    std::string().swap(line_);
    session_.end_requests(false);
  }
  if (news >= 0) own->watch_write(-1);
  wake_settled();
}

void AnswerReader::watch() {
  // The handshake's reader may hold lines already: served before any wait.
  bool output = true;
  for (;;) {
    if (output) {
      bool mine = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!active_) {
          active_ = true;
          leader_ = nullptr;
          mine = true;
        }
      }
      // While a leader reads, the output is its to read.
      if (mine) {
        pump(nullptr, Clock::time_point::min());
        release();
      }
    }
    int timeout_ms = -1;
    bool arm = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!armed_) {
        const auto now = Clock::now();
        if (!active_ && now - idle_since_ >= kQuiet) {
          armed_ = arm = true;
        } else {
          auto left = active_ ? kQuiet : idle_since_ + kQuiet - now;
          timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
          if (timeout_ms < 1) timeout_ms = 1;
        }
      }
    }
    if (arm) arm_watcher(true);
    struct epoll_event evs[3];
    int n = sys::retry_eintr([&] { return ::epoll_wait(epoll_.get(), evs, 3, timeout_ms); });
    output = false;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kEndedTag) return;
      if (evs[i].data.u64 == kTimerTag) {
        uint64_t expirations;
        (void)sys::retry_eintr([&] { return ::read(timer_.get(), &expirations, sizeof expirations); });
        continue;
      }
      output = true;
    }
    if (output) {
      // One-shot: the kernel disarmed it in waking us.
      std::lock_guard<std::mutex> lock(mu_);
      armed_ = false;
    }
  }
}

}  // namespace trovanel::broker
