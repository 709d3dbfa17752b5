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
// The queue, its writer thread and that fast path are sys::QueuedWriter's;
// stdout is its one lane, and written bodies are recycled, as an answer line
// may be a whole file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "sys/queued_writer.h"

namespace trovanel::bridge_program {

class Output {
 public:
  using Stream = sys::QueuedWriter::Stream;  // a line being streamed

  Output(int fd, size_t bound);
  ~Output() = default;  // writes what is queued (not past a streamed line never ended), then joins
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A whole line, LF included.
  void push(std::string line) { out_.push(0, {}, std::move(line), true); }
  // A line that comes in pieces: its place in the order is taken now.
  std::shared_ptr<Stream> begin_stream() { return out_.begin_stream(0); }
  // The next piece of the line; `written` runs on the writer thread once the
  // piece is written (not when stdout failed). True when stdout stood idle
  // waiting for it: the line is at the head, nothing of it was left to
  // write, and no write was under way.
  bool push_piece(Stream& s, std::string bytes, std::function<void()> written = {}) {
    return out_.push_piece(s, std::move(bytes), std::move(written));
  }
  // The last piece, LF included; the lines behind it may go.
  void end_stream(Stream& s, std::string bytes) { out_.end_stream(s, std::move(bytes)); }
  // Blocks while more than the bound waits unwritten: a host that stops
  // reading stops the bridge taking more work instead of growing it. It does
  // not block while stdout waits for the next piece of a streamed line, as
  // only more work can bring that.
  void wait_for_room() { out_.wait_for_room(); }
  // Blocks until everything pushed is written (or writing failed).
  void flush() { out_.flush(); }
  bool failed() { return out_.failed(); }

 private:
  sys::QueuedWriter out_;
};

}  // namespace trovanel::bridge_program
