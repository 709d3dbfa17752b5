// The reading of a bridge's answers, done by the threads that wait for them.
//
// The reader alone keeps each request's turn at reading, under its lock
// (mu_): who leads (leader_; the watcher leads as null) and who follows
// (followers_, each marked in its Turn, which the waiting thread holds but
// only the reader touches). A request's turn goes through these states:
//
//    +------------------- enlist, no one leads -------------------+
//    |                                                            v
//  [off] --enlist, another leads--> [following] --release:--> [leading]
//    ^ ^                                 |      picks it         | |
//    | |                                 |                       | | lead: reads and
//    | +--leave; or release drops it, ---+                       | | routes lines
//    |    already settled                                        | | until its own
//    |                                                           | | answer, its
//    +--leave: its answer came, its time is up, or its line -----+ | time or the
//       is to be taken back; release hands the lead on             | end; stays
//       (or the watcher arms itself again a quiet spell later)     +-+ leading
//
// A follower that release picks is told through PendingSlot::give_lead,
// the bell that ends its sleep; its next enlist finds it leads. The slot
// never holds any of the turn's state itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/line_reader.h"
#include "broker/pending_slot.h"
#include "sys/fd.h"

namespace trovanel::broker {

class BridgeSession;

// A lone request should cost what a raw pipe costs: the bridge's answer
// wakes the thread that waits for it, and no other. So the bridge's output
// is read by the requesting threads themselves (leader and followers): a
// waiting thread that finds no one reading becomes the leader and reads,
// routing every line to its slot by id; the others sleep until their answer
// is routed to them or the lead is handed to them. A leader whose own
// answer came, or whose deadline passed, hands the lead to a follower.
//
// Whenever no request waits, the session's watcher thread reads what the
// bridge writes anyway (late answers, the end of output, a line that is not
// UTF-8), so a bridge is seen to end without a request. While requests
// come, it stays off the output, and no answer wakes it.
//
// The lock (mu_) is a leaf: slot locks are taken only after it is released.
// Who holds the lead owns the line reader; the lead passes under mu_.
class AnswerReader {
 public:
  // Every descriptor the reading needs, taken before the bridge is started:
  // a host at its descriptor limit gets a failed open, not a session that
  // would need one more descriptor later, at a moment it cannot say so.
  struct Fds {
    sys::Fd ended;
    sys::Fd write_news;
    sys::Fd timer;
    sys::Fd epoll;
  };
  // The errno of the first descriptor that could not be had, or 0.
  static int take_fds(Fds& fds);

  AnswerReader(BridgeSession& session, Fds fds);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Puts the bridge's output in the watcher's set, not yet armed; right
  // after the start, so that a failure is the open's. The errno, or 0.
  int watch_output(int fd);
  // Takes the reader that read the handshake, with what it buffered
  // beyond. Before any request can come.
  void install(std::unique_ptr<LineReader> lines);
  // Starts the watcher, which holds the session until it ends.
  void start_watcher(std::shared_ptr<BridgeSession> session);
  // Wakes a leader in its wait and ends the watcher: the session ended and
  // every slot was failed. Once called, stays so.
  void wake_for_end();

  // One request's turn at reading, held by its waiting thread from its
  // first enlist to its last leave (which must come before it goes), and
  // read and written only by the reader, under the reader's lock.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<PendingSlot> slot) : slot_(std::move(slot)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    PendingSlot& slot() const { return *slot_; }

   private:
    friend class AnswerReader;
    const std::shared_ptr<PendingSlot> slot_;
    bool following_ = false;  // guarded by the reader's mu_
  };

  // For a waiting request: true when it now leads (or already did); else
  // it is listed as a follower, to be handed the lead
  // (PendingSlot::give_lead).
  bool enlist(Turn& turn);
  // The leader reads and routes lines until its own slot is settled, the
  // time is `until`, or the output ended. It keeps the lead.
  void lead(Turn& turn, Clock::time_point until);
  // The request stops waiting: off the followers, or, when it leads, the
  // lead goes to a follower still waiting (or to no one).
  void leave(Turn& turn);

 private:
  void watch();
  // Reads and routes lines; with `own`, waits for more until it is settled
  // or `until`; without, only reads what is there.
  void pump(PendingSlot* own, Clock::time_point until);
  void release();
  // Whether the watcher is woken by output (true) or only by its end.
  void arm_watcher(bool on);
  // Hands a long line's body to its request's sink as it arrives.
  void on_long_line(std::string_view line, bool fresh);

  BridgeSession& session_;
  sys::Fd ended_;  // an eventfd, readable once the session ended
  sys::Fd write_news_;  // an eventfd: a leader's line failed to go out
  sys::Fd timer_;  // a timerfd: wakes the watcher a quiet spell after a disarming
  sys::Fd epoll_;  // the watcher's: output, ended_ and timer_
  int out_fd_ = -1;

  std::mutex mu_;
  bool active_ = false;                // guarded by mu_: someone leads
  const PendingSlot* leader_ = nullptr;  // guarded by mu_: null for the watcher
  std::vector<Turn*> followers_;  // guarded by mu_
  // Whether the watcher is to be woken by output; it arms itself again a
  // quiet spell after the last leader left (idle_since_).
  bool armed_ = true;             // guarded by mu_
  Clock::time_point idle_since_;  // guarded by mu_

  // Owned by who leads.
  std::unique_ptr<LineReader> lines_;
  std::string line_;
  std::vector<std::shared_ptr<PendingSlot>> settled_;
  // The sink of the long line being read, and where its body begins.
  std::shared_ptr<BodySink> stream_;
  size_t stream_at_ = 0;
  bool finished_ = false;  // the output ended, or a line was not UTF-8
  // The last leader found its answer already there when it came to wait.
  bool answers_early_ = false;
};

}  // namespace trovanel::broker
