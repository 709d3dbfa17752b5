// The bridge's stdout: answer lines, written in order by one writer at a
// time, so lines never interleave, with a bound on what waits unwritten.
//
// A line is pushed whole, or streamed: begun, then given in pieces as its
// parts arrive, then ended. A streamed line holds stdout from its first
// piece to its last; lines pushed meanwhile wait behind it. A piece may
// carry a callback run once its bytes are written, which is how the front
// hands a chunk's credit back only when the chunk has left the process.
//
// A short line pushed while nothing is queued or being written is written by
// the pushing thread itself when stdout takes it without blocking (waking the
// writer thread costs tens of microseconds); everything else goes through
// the writer thread, so a pusher never waits on a host that reads slowly.
//
// One lock (mu_), never held while writing or running a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trovanel::bridge_program {

class Output {
 public:
  struct Stream;  // a line being streamed

  Output(int fd, size_t bound);
  ~Output();  // writes what is queued (not past a streamed line never ended), then joins
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A whole line, LF included.
  void push(std::string line);
  // A line that comes in pieces: its place in the order is taken now.
  std::shared_ptr<Stream> begin_stream();
  // The next piece of the line; `written` runs on the writer thread once the
  // piece is written (not when stdout failed). True when stdout stood idle
  // waiting for it: the line is at the head, nothing of it was left to
  // write, and no write was under way.
  bool push_piece(Stream& s, std::string bytes, std::function<void()> written = {});
  // The last piece, LF included; the lines behind it may go.
  void end_stream(Stream& s, std::string bytes);
  // Blocks while more than the bound waits unwritten: a host that stops
  // reading stops the bridge taking more work instead of growing it. It does
  // not block while stdout waits for the next piece of a streamed line, as
  // only more work can bring that.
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
    std::string line;                // a whole line, when stream is null
    std::shared_ptr<Stream> stream;  // a streamed line
  };
  void run();
  // Writes line at once if fd_ takes it without blocking; false (nothing
  // written) otherwise.
  bool try_write_now(const std::string& line, bool* ok);
  void fail_locked();  // with mu_ held
  // With mu_ held: whether the writer has something it may write now.
  bool head_ready_locked() const;
  // With mu_ held: stdout waits for a streamed line's next piece.
  bool starved_locked() const;
  int fd_;
  std::atomic<bool> nowait_works_{true};  // see protocol::write_now
  size_t bound_;
  std::mutex mu_;
  std::condition_variable cv_;        // work for the writer
  std::condition_variable room_cv_;   // the queue shrank, or stdout waits for a piece
  std::deque<Item> lines_;            // guarded by mu_
  size_t queued_bytes_ = 0;           // guarded by mu_: including the bytes being written
  bool stop_ = false;                 // guarded by mu_
  bool failed_ = false;               // guarded by mu_
  bool writing_ = false;              // guarded by mu_: a thread is writing to fd_
  std::thread thread_;
};

struct Output::Stream {
  std::deque<Output::Piece> pieces;  // guarded by Output::mu_
  bool ended = false;                // guarded by Output::mu_
};

}  // namespace trovanel::bridge_program
