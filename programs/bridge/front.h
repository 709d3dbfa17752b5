// The bridge front: JSON request lines in, frames to the helper, answer
// lines out. Requests are numbered and run at once, answers leave in the
// order they complete.
//
// A file/read larger than protocol::kWholeAnswerBytes is streamed: its
// answer line goes to stdout piece by piece as the chunks arrive, one such
// line at a time, in the order their reads were announced. The helper gets
// credit for such a read only when its line holds stdout, and each chunk's
// credit goes back once the chunk is written, so the bridge holds a few
// chunks of one file however many large reads are in flight.
//
// Locks: one lock per pending request (its partial answer), then stream_mu_
// (who holds stdout, who waits), then mu_ (the pending table, the request
// count, the deadlines) or the output's lock, one at a time; a pending
// request's lock is never taken with stream_mu_ or mu_ held.
// Mirror builds have locks of their own, taken under a pending request's.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "bridge/channel.h"
#include "bridge/mirror_build.h"
#include "bridge/options.h"
#include "bridge/output.h"
#include "helper/identity.h"
#include "json/json.h"

namespace trovanel::bridge {

// The methods the bridge answers, as requests name them (the handshake's
// capabilities list them too).
enum class Method { kPing, kDispatch, kList, kRead, kStat, kWrite, kMirror, kWatchStart, kWatchPoll, kWatchStop };
struct MethodInfo {
  Method method;
  std::string_view name;
};
std::span<const MethodInfo> methods();

class Front : public FrameHandler {
 public:
  Front(const BridgeOptions& options, int out_fd);
  ~Front() override;  // closes the channel first
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  void attach(std::unique_ptr<Channel> channel);

  // Asks the helper who it runs as; nullopt (and *error) when it does not
  // answer in time or its stream ends.
  std::optional<helper::Identity> identify(std::chrono::milliseconds wait, std::string* error);

  // One request line, without its line ending. Blocks while too many
  // requests wait for the helper.
  void handle_line(std::string_view line);

  // Answers id_json (a JSON string literal) with bad_request: a line that
  // cannot be served but whose id is known.
  void refuse(const std::string& id_json, std::string_view message);

  // Blocks until every request taken has been answered and written, or the
  // helper's stream ended, or stdout broke.
  void drain();

  bool helper_ended();
  std::string helper_end_reason();
  Output& output() { return *out_; }

  void on_frame(protocol::Frame frame) override;
  void on_helper_end(const std::string& why) override;

  // Readable once the helper's stream has ended: a reader of the host's
  // input polls it beside that input.
  int end_fd() const { return end_pipe_[0]; }

 private:
  struct Pending;
  void dispatch(const json::Value& request, const std::string& id_json, std::string_view lifted_body,
                bool has_lifted, int depth, std::optional<uint64_t> timeout_ms);
  void set_deadline(Pending& p, std::optional<uint64_t> timeout_ms);
  // Gives up requests past their deadline: cancels them at the helper and
  // answers "timeout".
  void expire_loop();
  // The request's number; 0 when the helper has ended, the request
  // answered already and nothing is to be sent.
  uint64_t register_pending(std::shared_ptr<Pending> p);
  void answer(uint64_t request, std::string line);
  void answer_now(std::string line);
  void error_now(const std::string& id_json, protocol::Code code, std::string_view message);
  void send(protocol::Frame f, bool bulk = false);
  void credit(uint64_t request, uint32_t n);
  void start_mirror(const json::Object& params, const std::string& id_json,
                    std::optional<uint64_t> timeout_ms);
  void handle_frame(const std::shared_ptr<Pending>& sp, protocol::Frame& f);
  // A read's end or failure; with its lock held.
  void finish_read(Pending& p, std::string tail);
  void fail_read(Pending& p, protocol::Code code, std::string_view message);
  // Removes a request from the pending table (its answer is given).
  void settle(uint64_t request);
  // The road of a streamed read, with its lock held: it asks for stdout,
  // takes it, gives it back, or leaves the queue to be answered whole.
  void want_stream(const std::shared_ptr<Pending>& p);
  void start_streaming(Pending& p);
  void end_streamed(Pending& p, std::string tail);
  void leave_stream_queue(Pending& p);
  // With no request's lock held: hands stdout to the next streamed read.
  void promote_next();
  // Ends the line being streamed, if any, as an error: its chunks will
  // never come.
  void abandon_streamer(std::string_view why);
  // Gives a request up with an error answer (its pending entry is gone).
  void give_up(const std::shared_ptr<Pending>& p, protocol::Code code, std::string_view message);

  BridgeOptions options_;
  std::unique_ptr<Output> out_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<CreatorPool> creators_;  // made on the first mirror
  std::mutex creators_mu_;
  int end_pipe_[2] = {-1, -1};

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  uint64_t next_request_ = 1;                                       // guarded by mu_
  bool helper_ended_ = false;                                       // guarded by mu_
  std::string end_reason_;                                          // guarded by mu_
  size_t with_deadline_ = 0;  // guarded by mu_: pending requests that have one (at least)
  bool stopping_ = false;                                           // guarded by mu_
  std::mutex stream_mu_;
  std::shared_ptr<Pending> streamer_;                 // guarded by stream_mu_: holds stdout, or is about to
  std::deque<std::shared_ptr<Pending>> stream_queue_;  // guarded by stream_mu_: waiting for stdout, in order
  std::condition_variable timer_cv_;
  std::thread timer_;
};

}  // namespace trovanel::bridge
