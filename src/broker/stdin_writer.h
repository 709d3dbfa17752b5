// The writing of request lines to a bridge's standard input.
#pragma once

#include <sys/uio.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/adaptive_mutex.h"
#include "sys/fd.h"
#include "broker/pending_slot.h"

namespace trovanel::broker {

// Lines of concurrent requests, each written whole and never interleaved,
// and no write that waits for the bridge: the pipe is non-blocking, so a
// bridge that stops reading can hold up no thread past its deadline.
//
// Whoever queues a line while no one writes becomes the writer: it writes
// what is queued, and what was queued meanwhile, while it would be waiting
// for its own answer anyway. One write(2) then carries many requests, and
// the other senders neither sleep on a lock nor make a system call. When
// the pipe is full, or the writing caller has its answer or reaches its
// deadline with lines still queued, the session's writer (a thread started
// the first time that happens) takes over and waits for the pipe.
//
// Owned by shared reference: the session and the session's writer.
class StdinWriter : public std::enable_shared_from_this<StdinWriter> {
 public:
  // Takes the pipe's write end and makes it non-blocking, and the eventfd
  // that wakes the session's writer (see take_wake_fd).
  StdinWriter(sys::Fd fd, sys::Fd wake);

  // The session's writer's wake-up eventfd, taken with the session rather
  // than the first time the pipe fills: a host near its descriptor limit
  // must learn it when it opens, not in the middle of a request. An invalid
  // Fd with errno set when none could be had.
  static sys::Fd take_wake_fd();

  // Queues the line and, when it lacks one, a LF, to go out as one unit;
  // the outcome reaches the slot (set_written, set_detached). The caller
  // may be the one that writes, until about `deadline` at most. The line
  // must stay valid until the slot reports it written, failed or detached,
  // or until withdraw took it back. False when the writer is closed: nothing
  // was queued.
  bool write_line(std::string_view line, std::shared_ptr<PendingSlot> slot,
                  Clock::time_point deadline);

  // Takes the slot's line back out of the queue. False when it is not
  // there: a writer has it in hand (and reports to the slot shortly), or it
  // was already reported.
  bool withdraw(const PendingSlot* slot);

  // Takes no more lines and ends the session's writer; with `close_input`
  // the pipe is closed as soon as no writer uses it, so a bridge that is
  // still running sees the end of its input. Lines still queued stay for
  // their owners to withdraw; a half-written line is dropped.
  void close(bool close_input);

  // On: every writer blocks SIGPIPE around its writes, as on kernels that
  // cannot be asked not to raise it; off: the kernel is asked again.
  static void use_signal_mask_for_testing(bool on);

 private:
  struct QueuedLine {
    std::string_view line;
    std::shared_ptr<PendingSlot> slot;
  };
  enum class Role { kNone, kCaller, kSession };

  void write_as_caller(const PendingSlot* own, Clock::time_point deadline);
  void hand_to_session();
  void wake_session();
  void session_loop();
  bool write_as_session();
  int write_round();
  int write_rest_of_partial(bool nosignal);
  ssize_t write_pieces(const struct iovec* iov, size_t count, bool nosignal);
  void requeue_batch();
  void give_up_role_closed();
  void wait_for(short fd_events);

  AdaptiveMutex mu_;               // the stdin lock; a leaf
  std::vector<QueuedLine> queue_;  // guarded by mu_
  Role role_ = Role::kNone;        // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool close_input_ = false;       // guarded by mu_
  bool session_started_ = false;   // guarded by mu_
  // Never closed before the object goes: close() and hand-offs wake the
  // session's writer through it.
  const sys::Fd wake_;

  // Used only by the holder of the role (kept to reuse their memory). The
  // role passes under mu_, which orders one holder's use before the next.
  sys::Fd fd_;
  std::vector<QueuedLine> batch_;
  std::vector<struct iovec> iov_;
  std::vector<size_t> ends_;
  // The rest of a line a writer had begun when the pipe filled, copied so
  // its owner may leave; written before anything else. Non-empty only while
  // the session's writer holds the role.
  std::string partial_;
  size_t partial_done_ = 0;
  std::shared_ptr<PendingSlot> partial_slot_;
  // The writing caller's own line, and whether it is out.
  const PendingSlot* own_ = nullptr;
  bool own_out_ = false;
};

}  // namespace trovanel::broker
