// The two roads to a helper.
#include "bridge_program/channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "boundary/boundary.h"
#include "helper/engine.h"
#include "protocol/frame_io.h"
#include "sys/spawn.h"

namespace trovanel::bridge_program {
namespace {

class EngineChannel : public Channel {
 public:
  explicit EngineChannel(FrameHandler& handler)
      : engine_([&handler](protocol::Frame f, bool) { handler.on_frame(std::move(f)); }) {}
  ~EngineChannel() override { close(); }

  void send(protocol::Frame frame, bool) override { engine_.submit(std::move(frame)); }
  void close() override { engine_.stop(); }

 private:
  helper::Engine engine_;
};

class LinkChannel : public Channel {
 public:
  LinkChannel(HelperLink link, FrameHandler& handler, uint64_t heartbeat_ms)
      : link_(std::move(link)), handler_(handler),
        writer_(link_.write_fd.get()),
        heartbeat_(std::chrono::milliseconds(heartbeat_ms)) {
    if (link_.child_pid > 0) child_.emplace(sys::Child::adopt(link_.child_pid));
    last_rx_.store(now_ns());
    reader_ = std::thread([this] { boundary::guard([&] { read_loop(); }); });
    if (heartbeat_ms > 0) watchdog_ = std::thread([this] { boundary::guard([&] { watch_loop(); }); });
  }
  ~LinkChannel() override { close(); }

  void send(protocol::Frame frame, bool bulk) override { writer_.send(std::move(frame), bulk); }

  void close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard l(watch_mu_);
      stop_watch_ = true;
    }
    watch_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    writer_.stop();  // what is queued is written first
    link_.write_fd.reset();
    // The helper ends at the end of its input, and its stdout with it; a
    // process that does not go within a few seconds is killed, so its
    // stdout closes all the same.
    if (child_ && !child_->wait_for(std::chrono::seconds(5))) {
      (void)child_->kill_and_reap(std::chrono::milliseconds(0));
      child_->reap();
    }
    reader_.join();
    link_.read_fd.reset();
  }

 private:
  void read_loop() {
    protocol::FrameReader reader(link_.read_fd.get(), std::move(link_.first_bytes));
    protocol::Frame f;
    std::string error;
    for (;;) {
      auto status = reader.next(f, &error);
      if (status == protocol::FrameReader::Status::kFrame) {
        last_rx_.store(now_ns());
        in_handler_.store(true);
        handler_.on_frame(std::move(f));
        in_handler_.store(false);
        last_rx_.store(now_ns());
        f = protocol::Frame{};
        continue;
      }
      std::string why;
      {
        std::lock_guard l(watch_mu_);
        why = dead_reason_;
      }
      if (why.empty()) {
        why = status == protocol::FrameReader::Status::kEnd ? std::string("the helper's stream ended")
                                                             : "the helper's stream broke: " + error;
      }
      handler_.on_helper_end(why);
      return;
    }
  }

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Silence is judged only while the reader waits for the helper: a frame
  // held in the handler (a host that does not read its answers) stops the
  // helper's output for a good reason.
  void watch_loop() {
    const int64_t beat = std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeat_).count();
    const auto tick = std::max(heartbeat_ / 4, std::chrono::milliseconds(10));
    int64_t ping_at = 0;  // when the unanswered ping went out; 0 for none
    uint64_t pings = 0;
    std::unique_lock lock(watch_mu_);
    while (!stop_watch_) {
      watch_cv_.wait_for(lock, tick);
      if (stop_watch_) return;
      const int64_t now = now_ns();
      const int64_t rx = last_rx_.load();
      if (in_handler_.load() || now - rx < beat) {
        ping_at = 0;
        continue;
      }
      if (ping_at != 0 && rx >= ping_at) ping_at = 0;  // it came
      if (ping_at == 0) {
        ping_at = now;
        lock.unlock();
        writer_.send(protocol::Frame{protocol::Kind::kRequest, kHeartbeatRequestBase + pings++,
                                     std::string(1, static_cast<char>(protocol::Op::kPing))},
                     false);
        lock.lock();
        continue;
      }
      if (now - ping_at < 2 * beat) continue;
      dead_reason_ = "nothing came from the helper for " +
                     std::to_string((now - rx) / 1000000) + " ms, a heartbeat unanswered for " +
                     std::to_string((now - ping_at) / 1000000) + " ms (TROVANEL_BRIDGE_HEARTBEAT_MS " +
                     std::to_string(heartbeat_.count()) + ")";
      // ssh runs in a session of its own: the whole of it goes, stopped or
      // not, and the reader sees the stream end.
      if (child_) child_->kill_group();
      return;
    }
  }

  HelperLink link_;
  // The process behind the link, if any. Only the watchdog signals it, and
  // it is joined before the child is reaped.
  std::optional<sys::Child> child_;
  FrameHandler& handler_;
  protocol::FrameWriter writer_;
  std::chrono::milliseconds heartbeat_;
  std::atomic<int64_t> last_rx_{0};
  std::atomic<bool> in_handler_{false};
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool stop_watch_ = false;   // guarded by watch_mu_
  std::string dead_reason_;   // guarded by watch_mu_
  std::thread reader_;
  std::thread watchdog_;
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace

std::unique_ptr<Channel> make_engine_channel(FrameHandler& handler) {
  return std::make_unique<EngineChannel>(handler);
}

std::unique_ptr<Channel> make_link_channel(HelperLink link, FrameHandler& handler, uint64_t heartbeat_ms) {
  return std::make_unique<LinkChannel>(std::move(link), handler, heartbeat_ms);
}

}  // namespace trovanel::bridge_program
