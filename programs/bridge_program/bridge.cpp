// trovanel-bridge's core.
#include "bridge_program/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "boundary/boundary.h"
#include "bridge_program/channel.h"
#include "bridge_program/front.h"
#include "bridge_program/leading_id.h"
#include "bridge_program/ssh_connect.h"
#include "helper/engine.h"
#include "json/json.h"
#include "protocol/frame_io.h"
#include "text/utf8.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/read_buffer.h"
#include "sys/os_error.h"

namespace trovanel::bridge_program {
namespace {

constexpr auto kIdentifyWait = std::chrono::seconds(30);

// The capability a bridge that reconnects by itself names beside its
// methods.
constexpr std::string_view kReconnectCapability = "session/reconnect";

std::string handshake_line(const BridgeOptions& options, const helper::Identity& id,
                           const std::string& helper_revision, bool local, bool reconnects) {
  json::Object remote;
  remote.set("arch", json::Value(text::to_text_lossy(id.arch)));
  remote.set("home", json::Value(text::to_text_lossy(id.home)));
  remote.set("os", json::Value(text::to_text_lossy(id.os)));
  remote.set("user", json::Value(text::to_text_lossy(id.user)));
  json::Array caps;
  for (const auto& m : methods()) caps.emplace_back(m.name);
  if (reconnects) caps.emplace_back(kReconnectCapability);
  json::Object h;
  h.set("bridge_version", json::Value(protocol::kBridgeVersion));
  h.set("capabilities", json::Value(std::move(caps)));
  h.set("helper_revision", json::Value(text::to_text_lossy(helper_revision)));
  h.set("host", json::Value(text::to_text_lossy(options.host)));
  h.set("protocol_version", json::Value(protocol::kProtocolVersion));
  h.set("remote", json::Value(std::move(remote)));
  h.set("transport", json::Value(local ? "local" : "ssh"));
  json::Object result;
  result.set("handshake", json::Value(std::move(h)));
  json::Object env;
  env.set("id", json::Value("handshake"));
  env.set("ok", json::Value(true));
  env.set("result", json::Value(std::move(result)));
  return json::write(json::Value(std::move(env))) + "\n";
}

int fail(int out_fd, const ConnectError& e) {
  (void)sys::write_all(out_fd, failure_envelope(e));
  std::string line = "trovanel-bridge: " + e.code + ": " + e.message + "\n";
  (void)sys::write_all(2, line);
  return 1;
}

// What is read of the input once the helper has ended: the lines already
// on their way get their helper_failed answers, a host that keeps writing
// does not keep the bridge.
constexpr size_t kEndDrainBytes = 16u << 20;

// Reads request lines until the input ends or the helper's stream does
// (woken through wake_fd); then takes, without waiting, what the input
// already holds. Lines longer than the largest request the body limit
// allows are skipped whole, answered bad_request when their id can be read
// from their start.
void read_requests(Front& front, const BridgeOptions& options, int in_fd, int wake_fd) {
  const size_t max_line = options.max_body_bytes / 3 * 4 + (8u << 20);
  sys::ReadBuffer buf;
  size_t scanned = 0;
  bool skipping = false;
  bool ending = false;
  size_t taken_at_end = 0;
  constexpr size_t kReadBytes = 1 << 16;
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = sys::retry_eintr([&] { return ::poll(fds, ending ? 1 : 2, ending ? 0 : -1); });
    if (ready < 0) return;
    if (!ending && fds[1].revents != 0) {
      ending = true;
      continue;
    }
    if (ending && (ready == 0 || taken_at_end > kEndDrainBytes)) return;
    long n = buf.read_from(in_fd, kReadBytes);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return;  // the last line without LF is not a whole request
    if (ending) taken_at_end += static_cast<size_t>(n);
    std::string_view held = buf.view();
    size_t start = 0;
    for (;;) {
      size_t nl = held.find('\n', scanned);
      if (nl == std::string_view::npos) {
        scanned = held.size();
        break;
      }
      std::string_view line = held.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (skipping) {
        skipping = false;
      } else if (!line.empty()) {
        front.handle_line(line);
      }
      start = nl + 1;
      scanned = start;
    }
    buf.consume(start);
    scanned -= start;
    if (buf.size() > max_line) {
      if (!skipping) {
        std::string why = "the request line is longer than " + std::to_string(max_line) +
                          " bytes, the most a body of TROVANEL_BRIDGE_MAX_BODY_BYTES (" +
                          std::to_string(options.max_body_bytes) + ") needs";
        auto id = leading_id(buf.view());
        std::string msg = "trovanel-bridge: skipped a request line longer than " +
                          std::to_string(max_line) + " bytes" +
                          (id ? " (id " + *id + ", answered bad_request)" : std::string()) + "\n";
        (void)sys::write_all(2, msg);
        if (id) front.refuse(*id, why);
      }
      skipping = true;
      buf.clear();
      buf.release_if_over(kReadBytes);
      scanned = 0;
    }
  }
}

void log_line(const std::string& text) {
  std::string line = "trovanel-bridge: " + text + "\n";
  (void)sys::write_all(2, line);
}

bool same_identity(const helper::Identity& a, const helper::Identity& b) {
  return a.user == b.user && a.home == b.home && a.os == b.os && a.arch == b.arch && a.machine == b.machine;
}

std::string ms_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Makes the link again when it is lost, from a thread of its own that
// lives as long as the session: ssh dies with the thread that started it.
// Each loss starts a round of attempts, with backoff, until the window
// runs out; the same helper revision must answer, as the same user in the
// same home on the same system, else the session ends.
class Reconnector {
 public:
  // What a lost link tells the reconnector: shared, so that a link that
  // ends while the reconnector goes (its ssh dies with its thread) has
  // something to tell.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;  // guarded by mu
    bool lost = false;  // guarded by mu
    std::string why;    // guarded by mu
    std::chrono::steady_clock::time_point lost_at;  // guarded by mu

    void lose(const std::string& reason) {
      {
        std::lock_guard lock(mu);
        lost = true;
        why = reason;
        lost_at = std::chrono::steady_clock::now();
      }
      cv.notify_all();
    }
  };

  Reconnector(const BridgeOptions& options, Front& front, std::string revision, helper::Identity identity)
      : options_(options), front_(front), revision_(std::move(revision)), identity_(std::move(identity)),
        sig_(std::make_shared<Signal>()) {
    // Without it (no descriptor left) a connect under way when the bridge
    // stops runs to its own deadline.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      abort_read_ = sys::Fd(ends[0]);
      abort_write_ = sys::Fd(ends[1]);
    }
    thread_ = std::thread([this] { boundary::guard([&] { run(); }); });
  }
  ~Reconnector() {
    {
      std::lock_guard lock(sig_->mu);
      sig_->stop = true;
    }
    sig_->cv.notify_all();
    // A connect under way sees its "host" leave and stops at once.
    abort_write_.reset();
    thread_.join();
  }
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  std::shared_ptr<Signal> signal() const { return sig_; }

 private:
  void run() {
    std::unique_lock lock(sig_->mu);
    for (;;) {
      sig_->cv.wait(lock, [&] { return sig_->stop || sig_->lost; });
      if (sig_->stop) return;
      sig_->lost = false;
      const std::string why = sig_->why;
      const auto lost_at = sig_->lost_at;
      lock.unlock();
      bool go_on = round(why, lost_at);
      lock.lock();
      if (!go_on) return;
    }
  }

  // Sleeps up to d; false when the bridge stops meanwhile.
  bool pause(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(sig_->mu);
    return !sig_->cv.wait_for(lock, d, [&] { return sig_->stop; });
  }
  bool stopping() {
    std::lock_guard lock(sig_->mu);
    return sig_->stop;
  }

  // One loss: true once the link is back, false when the session ended.
  bool round(const std::string& why, std::chrono::steady_clock::time_point lost_at) {
    const auto window = std::chrono::milliseconds(std::min<uint64_t>(options_.reconnect_window_ms, uint64_t{1} << 40));
    const auto deadline = lost_at + window;
    log_line("the link to " + options_.host + " was lost: " + why + "; reconnecting for up to " +
             std::to_string(options_.reconnect_window_ms) + " ms (TROVANEL_BRIDGE_RECONNECT_WINDOW_MS)");
    front_.close_lost_links();
    auto backoff = std::chrono::milliseconds(250);
    std::string last_error;
    for (int attempt = 1;; ++attempt) {
      if (stopping()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        std::string msg = "the link to " + options_.host + " was lost (" + why + ") and not made again within " +
                          std::to_string(options_.reconnect_window_ms) + " ms (TROVANEL_BRIDGE_RECONNECT_WINDOW_MS)" +
                          (last_error.empty() ? std::string() : "; the last attempt: " + last_error);
        log_line(msg + "; the session ends");
        front_.end_session(protocol::Code::kReconnectWindowPassed, msg, msg);
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      BridgeOptions opts = options_;
      uint64_t left_ms = static_cast<uint64_t>(std::max<int64_t>(left.count(), 1));
      opts.connect_timeout_ms = options_.connect_timeout_ms == 0 ? left_ms : std::min(options_.connect_timeout_ms, left_ms);
      auto link = connect_over_ssh(opts, options_.host, revision_, [](std::string_view line) {
        log_line(std::string(line));
      }, abort_read_.get(), /*may_upload=*/false);
      if (stopping()) return false;
      std::string changed;  // why this is not the remote the session began with
      if (auto* e = std::get_if<ConnectError>(&link)) {
        last_error = e->code + ": " + e->message;
        // A refusal (another host key, a helper that is not installed
        // there any more, another system) is no passing trouble.
        if (!e->retryable) changed = last_error;
      } else {
        HelperLink l = std::move(std::get<HelperLink>(link));
        auto banner = protocol::parse_banner(l.banner_line);
        if (!banner || banner->protocol_version != protocol::kProtocolVersion || banner->revision != revision_) {
          changed = "the helper there now says \"" + text::to_text_lossy(l.banner_line) + "\", not revision " + revision_;
        } else {
          Front::LinkHandler& handler = front_.next_handler();
          auto channel = make_link_channel(std::move(l), handler, options_.heartbeat_ms);
          std::string error;
          auto wait = std::min<std::chrono::milliseconds>(kIdentifyWait, std::max(left, std::chrono::milliseconds(1)));
          auto id = front_.identify(wait, &error, channel.get(), &handler);
          size_t watches = 0;
          const bool same = id && same_identity(*id, identity_);
          if (same && front_.restart_watches(*channel, handler, wait, &error, &watches)) {
            auto replay = front_.relink(std::move(channel), handler);
            log_line("the link to " + options_.host + " is back after " +
                     ms_text(std::chrono::steady_clock::now() - lost_at) + " (attempt " + std::to_string(attempt) +
                     "): " + std::to_string(replay.repeated) + " requests sent again, " +
                     std::to_string(replay.resolving) + " writes being checked, " + std::to_string(watches) +
                     " watches started again");
            return true;
          }
          channel->close();
          if (same) {
            last_error = error;
          } else if (id) {
            changed = id->machine != identity_.machine
                          ? "the helper there runs on machine " + text::to_text_lossy(id->machine) +
                                ", the session began on " + text::to_text_lossy(identity_.machine)
                          : "the helper there runs as " + text::to_text_lossy(id->user) + " in " +
                      text::to_text_lossy(id->home) + " on " + text::to_text_lossy(id->os) + "/" +
                      text::to_text_lossy(id->arch) + ", the session began as " + text::to_text_lossy(identity_.user) +
                      " in " + text::to_text_lossy(identity_.home) + " on " + text::to_text_lossy(identity_.os) + "/" +
                      text::to_text_lossy(identity_.arch);
          } else {
            last_error = "the helper did not answer: " + error;
          }
        }
      }
      if (!changed.empty()) {
        std::string msg = "the link to " + options_.host + " was lost (" + why +
                          ") and what answers there now is not what the session began with: " + changed;
        log_line(msg + "; the session ends");
        front_.end_session(protocol::Code::kRemoteChanged, msg, msg);
        return false;
      }
      log_line("reconnect attempt " + std::to_string(attempt) + " to " + options_.host + " failed after " +
               ms_text(std::chrono::steady_clock::now() - lost_at) + ": " + last_error);
      auto sleep = std::min<std::chrono::steady_clock::duration>(backoff, deadline - std::chrono::steady_clock::now());
      if (sleep > std::chrono::steady_clock::duration::zero() && !pause(sleep)) return false;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  const BridgeOptions& options_;
  Front& front_;
  const std::string revision_;
  const helper::Identity identity_;
  sys::Fd abort_read_, abort_write_;
  std::shared_ptr<Signal> sig_;
  std::thread thread_;
};

int serve(const BridgeOptions& options, Front& front, int in_fd, int out_fd, bool local,
          const std::string& helper_revision, bool reconnects = false) {
  std::string error;
  auto id = front.identify(kIdentifyWait, &error);
  if (!id) return fail(out_fd, connect_error(protocol::Code::kHelperFailed, "the helper did not answer: " + error, true));
  // Made before the handshake goes out, so that no loss goes unheard.
  std::unique_ptr<Reconnector> reconnector;
  if (reconnects) {
    reconnector = std::make_unique<Reconnector>(options, front, helper_revision, *id);
    front.enable_relink([sig = reconnector->signal()](const std::string& why) { sig->lose(why); });
  }
  front.output().push(handshake_line(options, *id, helper_revision, local, reconnects));
  read_requests(front, options, in_fd, front.end_fd());
  int code = 0;
  // After the input ended, what is in flight may still wait for a new
  // link, and the session may end meanwhile.
  if (!front.helper_ended()) front.drain();
  if (front.helper_ended()) {
    std::string line = "trovanel-bridge: " + front.helper_end_reason() + "; exiting\n";
    (void)sys::write_all(2, line);
    front.output().flush();
    code = 1;
  }
  // The reconnector goes first: the front's links outlive its attempts. A
  // link lost from here on (its ssh dies with the reconnector's thread)
  // just ends.
  if (reconnector) front.enable_relink(nullptr);
  reconnector.reset();
  return code;
}

// No handshake line: the host reads the reason in the stderr tail of the
// open's process_died.
int cannot_start(int err) {
  std::string line = "trovanel-bridge: cannot start: " + sys::os_error_text(err) + "\n";
  (void)sys::write_all(2, line);
  return 1;
}

// heartbeat_ms: 0 for a helper that is a child of this process (it cannot
// go silent without its stream ending).
int serve_helper_link(const BridgeOptions& options, HelperLink link, int in_fd, int out_fd, uint64_t heartbeat_ms,
                      bool reconnects) {
  auto banner = protocol::parse_banner(link.banner_line);
  if (!banner)
    return fail(out_fd, connect_error(protocol::Code::kHelperFailed,
                                      "the helper's banner is not understood: \"" + link.banner_line + "\"", false));
  if (banner->protocol_version != protocol::kProtocolVersion)
    return fail(out_fd, connect_error(protocol::Code::kHelperRevisionUnavailable,
                                      "the helper speaks protocol " + std::to_string(banner->protocol_version) +
                                          ", this bridge " + std::to_string(protocol::kProtocolVersion),
                                      false));
  Front front(options, out_fd);
  if (front.start_error() != 0) return cannot_start(front.start_error());
  if (std::find(banner->capabilities.begin(), banner->capabilities.end(), protocol::kIdentityFirstCapability) !=
      banner->capabilities.end()) {
    front.expect_pushed_identity();
  }
  Front::LinkHandler& handler = front.next_handler();
  front.attach(make_link_channel(std::move(link), handler, heartbeat_ms), handler.gen());
  return serve(options, front, in_fd, out_fd, false, banner->revision, reconnects);
}

}  // namespace

std::string failure_envelope(const ConnectError& e) {
  json::Object err;
  err.set("code", json::Value(text::to_text_lossy(e.code)));
  err.set("message", json::Value(text::to_text_lossy(e.message)));
  err.set("retryable", json::Value(e.retryable));
  json::Object env;
  env.set("error", json::Value(std::move(err)));
  env.set("id", json::Value("handshake"));
  env.set("ok", json::Value(false));
  env.set("result", json::Value());
  return json::write(json::Value(std::move(env))) + "\n";
}

int serve_link(const BridgeOptions& options, HelperLink link, int in_fd, int out_fd) {
  return serve_helper_link(options, std::move(link), in_fd, out_fd, 0, false);
}

int run_bridge(const BridgeOptions& options, int in_fd, int out_fd) {
  if (options.host == "local") {
    if (options.helper_revision != protocol::kHelperRevision)
      return fail(out_fd, connect_error(protocol::Code::kHelperRevisionUnavailable,
                                        "this bridge carries helper revision " +
                                            std::string(protocol::kHelperRevision) + ", not " +
                                            options.helper_revision +
                                            "; pass the revision that trovanel-bridge --version names",
                                        false));
    Front front(options, out_fd);
    if (front.start_error() != 0) return cannot_start(front.start_error());
    front.attach(make_engine_channel(front));
    return serve(options, front, in_fd, out_fd, true, std::string(protocol::kHelperRevision));
  }
  auto link = connect_over_ssh(options, options.host, options.helper_revision, [](std::string_view line) {
    std::string l = "trovanel-bridge: " + std::string(line) + "\n";
    (void)sys::write_all(2, l);
  }, in_fd);
  if (auto* e = std::get_if<ConnectError>(&link)) return fail(out_fd, *e);
  return serve_helper_link(options, std::move(std::get<HelperLink>(link)), in_fd, out_fd, options.heartbeat_ms,
                           options.reconnect_window_ms > 0);
}

}  // namespace trovanel::bridge_program
