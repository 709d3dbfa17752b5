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
// The read-ahead cache's lock comes last, under any of these; it calls out
// to nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <vector>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "bridge_program/channel.h"
#include "bridge_program/mirror_build.h"
#include "bridge_program/options.h"
#include "bridge_program/output.h"
#include "bridge_program/prefetch_cache.h"
#include "bridge_program/watch_book.h"
#include "helper/identity.h"
#include "json/json.h"
#include "sys/fd.h"

namespace trovanel::bridge_program {

// The methods the bridge answers, as requests name them (the handshake's
// capabilities list them too).
enum class Method {
  kPing,
  kDispatch,
  kList,
  kRead,
  kStat,
  kWrite,
  kMirror,
  kPrefetch,
  kWatchStart,
  kWatchPoll,
  kWatchStop
};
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

  // The handler a link's channel reports to, one per link: frames go to
  // the front, the end of a link that is not (or no longer) the attached
  // one sets `ended` and nothing more.
  class LinkHandler : public FrameHandler {
   public:
    LinkHandler(Front& front, uint64_t gen) : front_(front), gen_(gen) {}
    void on_frame(protocol::Frame frame) override { front_.on_frame(std::move(frame)); }
    void on_helper_end(const std::string& why) override;
    uint64_t gen() const { return gen_; }
    std::atomic<bool> ended{false};

   private:
    friend class Front;
    Front& front_;
    uint64_t gen_;
    // A link's stream can end before the link is attached: the end is kept
    // and told when it is, exactly once.
    bool finished_ = false;   // guarded by front_.link_mu_
    bool told_ = false;       // guarded by front_.link_mu_
    std::string why_;         // guarded by front_.link_mu_
  };
  LinkHandler& next_handler();

  // gen: the LinkHandler's generation the channel reports to (0 for one
  // that reports to the front itself).
  void attach(std::unique_ptr<Channel> channel, uint64_t gen = 0);
  // With link_mu_ held, gen_ just set to gen: whether gen's link ended
  // before that, untold; *why then says how.
  bool take_untold_end_locked(uint64_t gen, std::string* why);

  // Asks the helper who it runs as; nullopt (and *error) when it does not
  // answer in time or its stream ends. via: a link not attached yet (a
  // reconnect checks who it reached before anything is repeated there).
  std::optional<helper::Identity> identify(std::chrono::milliseconds wait, std::string* error,
                                           Channel* via = nullptr, const LinkHandler* via_handler = nullptr);
  // Before attach: the helper sends its identity unasked (its banner lists
  // protocol::kIdentityFirstCapability), and the next identify() without
  // `via` waits for that instead of asking.
  void expect_pushed_identity();

  // Once set, a lost link keeps what waits: requests stay pending, `lost`
  // is called (from the link's reader; it must not block) and relink()
  // later repeats them on a new link.
  void enable_relink(std::function<void(const std::string&)> lost);
  struct Replay {
    size_t repeated = 0;   // requests sent again (or for the first time)
    size_t resolving = 0;  // writes whose fate is being found out
  };
  // Starts every watch the host holds again on a new link not attached
  // yet (`via`, reporting to `handler`), so that the host's polls go on
  // under the ids it has. False (and *error) when that link does not answer
  // in time or ends; a watch the helper refuses to start (its root gone)
  // is no failure: its polls are answered with the refusal. *count: the
  // watches started again.
  bool restart_watches(Channel& via, const LinkHandler& handler, std::chrono::milliseconds wait, std::string* error,
                       size_t* count);
  // Attaches a new link (reporting to `handler`) and sends on it every
  // request that waits, as docs/protocol.md describes.
  Replay relink(std::unique_ptr<Channel> channel, const LinkHandler& handler);
  // Closes the links that were replaced or lost (their helpers reaped).
  void close_lost_links();
  // The session is over: every request waiting gets `code`, later ones
  // too, and the host's input reader is woken.
  void end_session(protocol::Code code, const std::string& why, const std::string& message);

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
  void on_link_end(uint64_t gen, const std::string& why);

  // Readable once the helper's stream has ended: a reader of the host's
  // input polls it beside that input.
  int end_fd() const { return end_read_.get(); }
  // 0 when the front could take what it needs, else the errno of what it
  // could not.
  int start_error() const { return pipe_error_; }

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
  // register_pending, then the request's frames on the link, unless the
  // link is down (relink() sends them) or another thread sent them.
  uint64_t submit(const std::shared_ptr<Pending>& p);
  void claim_and_send(Pending& p);
  void send_request_frames(Channel& c, const Pending& p);
  // What waits keeps waiting for the next link: partial answers dropped,
  // streamed lines and mirrors under way ended with link_lost.
  void reset_for_repeat(const std::string& why);
  // A write's fate on a new link (frames of the read that finds it out);
  // with its lock held.
  void resolve_frame(Pending& p, protocol::Frame& f);
  void resolve_decide(Pending& p, const protocol::Metadata& m);
  void resend_write(Pending& p);
  // The answer to a poll or stop of a watch that could not be started
  // again on a new link (a stop forgets it).
  std::string failed_watch_line(protocol::Op op, uint64_t host_id, const std::string& id_json,
                                const WatchBook::Failure& failure);
  void answer_failed_watch(Pending& p, const WatchBook::Failure& failure);
  void answer(uint64_t request, std::string line);
  void answer_now(std::string line);
  void error_now(const std::string& id_json, protocol::Code code, std::string_view message);
  // Once the helper has ended, answers with the end's code and is true.
  bool answered_as_ended(const std::string& id_json);
  void send(protocol::Frame f, bool bulk = false);
  void credit(uint64_t request, uint32_t n);
  // mirror, and prefetch (read-ahead without laying anything down).
  void start_mirror(const json::Object& params, const std::string& id_json,
                    std::optional<uint64_t> timeout_ms, bool prefetch_only = false);
  // Asks the helper whether the file at path holds exactly bytes; done is
  // called once, false also when the helper could not be asked.
  void compare_remote(const std::string& path, const std::string& bytes, std::function<void(bool)> done);
  // Calls an internal request's done once, whoever ends it.
  static void settle_compare(Pending& p, bool same);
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
  // link_mu_ guards the attached link: it is held only to read or swap
  // these, never while sending or with another lock taken under it.
  std::mutex link_mu_;
  std::unique_ptr<Channel> channel_;                       // guarded by link_mu_
  Channel* live_ = nullptr;                                // guarded by link_mu_
  uint64_t gen_ = 0;                                       // guarded by link_mu_
  std::vector<std::unique_ptr<Channel>> retired_;          // guarded by link_mu_: lost, kept until closed
  std::vector<std::unique_ptr<LinkHandler>> handlers_;    // guarded by link_mu_
  std::function<void(const std::string&)> relink_;        // guarded by link_mu_
  std::atomic<bool> linked_{true};
  std::atomic<bool> keep_bodies_{false};  // writes keep their body until answered
  WatchBook watches_;
  std::unique_ptr<CreatorPool> creators_;  // made on the first mirror
  std::mutex creators_mu_;
  sys::Fd end_read_, end_write_;  // a byte on it says the helper's stream ended
  int pipe_error_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::shared_ptr<Pending> pushed_identity_;                        // guarded by mu_
  uint64_t next_request_ = 1;                                       // guarded by mu_
  bool helper_ended_ = false;                                       // guarded by mu_
  std::string end_reason_;                                          // guarded by mu_
  protocol::Code end_code_ = protocol::Code::kHelperFailed;         // guarded by mu_
  size_t with_deadline_ = 0;  // guarded by mu_: pending requests that have one (at least)
  bool stopping_ = false;                                           // guarded by mu_
  std::mutex stream_mu_;
  std::shared_ptr<Pending> streamer_;                 // guarded by stream_mu_: holds stdout, or is about to
  std::deque<std::shared_ptr<Pending>> stream_queue_;  // guarded by stream_mu_: waiting for stdout, in order
  PrefetchCache prefetch_;
  std::condition_variable timer_cv_;
  std::thread timer_;
};

}  // namespace trovanel::bridge_program
