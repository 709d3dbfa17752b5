// One descriptor written by many threads: items queued in lanes, written in
// order within each lane by one writer thread, never interleaved, with a
// bound on what waits unwritten.
//
// An item is pushed whole (a short prefix, such as a frame header, and a
// body), or streamed: its place in its lane is taken first, its pieces come
// as they are made, and it ends with a last piece. Items pushed behind it in
// its lane wait for it; once its first piece is written it holds the
// descriptor to its last, so no lane cuts into it. A piece may carry a
// callback run once its bytes are written.
//
// Waking the writer thread costs tens of microseconds when it sleeps, so a
// short item pushed while nothing is queued or being written may be written
// by the pushing thread itself, but only when the descriptor takes it whole
// without blocking (write_now): a pusher never waits on a slow reader.
//
// After a failed write every item is dropped, later ones are refused, and
// failed() is true: a descriptor that failed once is not written again.
//
// One lock (mu_), a leaf, never held while writing or running a callback.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trovanel::sys {

// Writes iov (at most PIPE_BUF bytes in all, which a pipe takes whole or
// not at all) if fd takes it without blocking: one system call where the
// kernel can be asked not to wait (RWF_NOWAIT), else a poll first.
// `nowait_works` belongs to the writer of fd, true to begin with: it is
// cleared for good the first time the kernel refuses the flag on fd (before
// Linux 5.x for pipes, or on a terminal), and the poll then stands in for
// it. Per descriptor, so a terminal on stderr does not cost a pipe its
// single call.
enum class WriteNow { kWritten, kWouldBlock, kFailed };
WriteNow write_now(int fd, iovec* iov, size_t count, std::atomic<bool>& nowait_works);

class QueuedWriter {
 public:
  static constexpr size_t kMaxLanes = 2;
  static constexpr size_t kMaxPrefix = 16;

  struct Options {
    // Lane 0 goes first: each round takes from the lanes in order.
    size_t lanes = 1;
    // Items or pieces one round may take from each lane: a low lane's
    // large items then hold a higher lane up for a few at most.
    std::array<size_t, kMaxLanes> lane_take = {SIZE_MAX, SIZE_MAX};
    // Items or pieces that leave in one write, in all.
    size_t batch = 64;
    // Bytes that may wait unwritten before wait_for_room blocks.
    size_t bound = SIZE_MAX;
    // Written bodies go to sys::recycle_big_buffer rather than the
    // allocator.
    bool recycle_written = false;
  };

  struct Stream;  // an item being streamed

  // Does not own fd. The writer thread starts at once, so a push never pays
  // for starting it.
  QueuedWriter(int fd, Options options);
  ~QueuedWriter();  // stop()
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Writes what is queued (not past a streamed item never ended), then
  // joins; later items are dropped. Idempotent.
  void stop();

  // A whole item: `prefix` (at most kMaxPrefix bytes) then `body`. With
  // `may_write_now` it is written by the calling thread when the writer is
  // idle, the item is at most PIPE_BUF bytes and fd takes it at once.
  void push(size_t lane, std::string_view prefix, std::string body, bool may_write_now);
  // An item that comes in pieces: its place in the lane is taken now.
  std::shared_ptr<Stream> begin_stream(size_t lane);
  // The next piece; `written` runs on the writer thread once the piece is
  // written (not when writing failed). True when the descriptor stood idle
  // waiting for it: the item is at the head of its lane, nothing of it was
  // left to write, and no write was under way.
  bool push_piece(Stream& s, std::string bytes, std::function<void()> written = {});
  // The last piece; the items behind it may go.
  void end_stream(Stream& s, std::string bytes);

  // Blocks while more than the bound waits unwritten. It does not block
  // while a lane waits for a streamed item's next piece, as only more work
  // can bring that.
  void wait_for_room();
  // Blocks until everything pushed is written (or writing failed).
  void flush();
  bool failed();

 private:
  struct Piece {
    std::string bytes;
    std::function<void()> written;
  };
  struct Item {
    std::array<char, kMaxPrefix> prefix;
    uint8_t prefix_size = 0;
    std::string body;                // a whole item, when stream is null
    std::shared_ptr<Stream> stream;  // a streamed item
    size_t size() const { return prefix_size + body.size(); }
  };
  // A taken item or piece, until it is written.
  struct Taken {
    std::array<char, kMaxPrefix> prefix;
    uint8_t prefix_size = 0;
    std::string body;
  };
  void run();
  void fail_locked();  // with mu_ held
  // With mu_ held: whether the writer has something it may write now.
  bool ready_locked() const;
  // With mu_ held: a lane waits for a streamed item's next piece.
  bool starved_locked() const;
  bool empty_locked() const;

  const int fd_;
  const Options options_;
  std::atomic<bool> nowait_works_{true};  // see write_now
  std::mutex mu_;
  std::condition_variable cv_;       // work for the writer
  std::condition_variable room_cv_;  // the queue shrank, or a lane waits for a piece
  std::array<std::deque<Item>, kMaxLanes> lanes_;  // guarded by mu_
  size_t queued_bytes_ = 0;  // guarded by mu_: including the bytes being written
  bool stop_ = false;        // guarded by mu_
  bool failed_ = false;      // guarded by mu_
  bool writing_ = false;     // guarded by mu_: a thread is writing to fd_
  // Guarded by mu_: the streamed item the writer has begun and not ended.
  const Stream* open_ = nullptr;
  bool joined_ = false;      // guarded by join_mu_
  std::mutex join_mu_;
  std::thread thread_;
};

struct QueuedWriter::Stream {
  std::deque<QueuedWriter::Piece> pieces;  // guarded by QueuedWriter::mu_
  bool ended = false;                      // guarded by QueuedWriter::mu_
  size_t lane = 0;
};

}  // namespace trovanel::sys
