// The two roads to a helper.
#include "bridge/channel.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "boundary/boundary.h"
#include "helper/engine.h"
#include "protocol/frame_io.h"

namespace trovanel::bridge {
namespace {

// Carries frames between the front and a helper, either an engine in this process or a process
// behind two descriptors. EngineChannel passes frames on directly, ignores bulk and never calls
// on_helper_end. LinkChannel queues outgoing frames in a writer, while a thread of its own reads
// incoming ones and reports the end of the stream. In both, the destructor calls close, so the
// handler must outlive the channel.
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
  LinkChannel(HelperLink link, FrameHandler& handler)
      : link_(std::move(link)), handler_(handler),
        writer_(link_.write_fd),
        reader_([this] { boundary::guard([&] { read_loop(); }); }) {}
  ~LinkChannel() override { close(); }

  void send(protocol::Frame frame, bool bulk) override { writer_.send(std::move(frame), bulk); }

  // Safe to repeat: a second caller waits for the first and returns. It must not be called from a
  // handler call, which runs on reader_, since it joins that thread.
  void close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    writer_.stop();  // what is queued is written first
    ::close(link_.write_fd);
    link_.write_fd = -1;
    // The helper ends at the end of its input, and its stdout with it; a
    // process that does not go within a few seconds is killed, so its
    // stdout closes all the same.
    if (link_.child_pid > 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool reaped = false;
      while (!reaped && std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(link_.child_pid, nullptr, WNOHANG);
        // An error other than EINTR also ends the wait, because there is then no child left to
        // wait for.
        reaped = r == link_.child_pid || (r < 0 && errno != EINTR);
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!reaped) {
        ::kill(link_.child_pid, SIGKILL);
        while (::waitpid(link_.child_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      link_.child_pid = -1;
    }
    reader_.join();
    // The read descriptor is closed only after the join, since read_loop uses it until then.
    link_.close_fds();
  }

 private:
  void read_loop() {
    protocol::FrameReader reader(link_.read_fd);
    protocol::Frame f;
    std::string error;
    for (;;) {
      auto status = reader.next(f, &error);
      if (status == protocol::FrameReader::Status::kFrame) {
        handler_.on_frame(std::move(f));
        // The frame was moved from, so it gets a fresh value before the reader fills it again.
        f = protocol::Frame{};
        continue;
      }
      handler_.on_helper_end(status == protocol::FrameReader::Status::kEnd
                                 ? std::string("the helper's stream ended")
                                 : "the helper's stream broke: " + error);
      return;
    }
  }

  HelperLink link_;
  FrameHandler& handler_;
  protocol::FrameWriter writer_;
  // Declared after link_, handler_ and writer_ because members are built in this order and the
  // thread may use those three at once.
  std::thread reader_;
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace

std::unique_ptr<Channel> make_engine_channel(FrameHandler& handler) {
  return std::make_unique<EngineChannel>(handler);
}

std::unique_ptr<Channel> make_link_channel(HelperLink link, FrameHandler& handler) {
  return std::make_unique<LinkChannel>(std::move(link), handler);
}

}  // namespace trovanel::bridge
