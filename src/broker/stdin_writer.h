// The writing of request lines to a bridge's standard input.
#pragma once

#include <sys/uio.h>

#include <memory>
#include <string_view>
#include <vector>

#include "broker/adaptive_mutex.h"
#include "sys/fd.h"
#include "broker/pending_slot.h"

namespace trovanel::broker {

// Lines of concurrent requests, each written whole and never interleaved.
// Whoever queues a line while no one writes becomes the writer: it writes
// what is queued, and what was queued meanwhile, until the queue is empty.
// One write(2) then carries many requests, and the other senders neither
// sleep on a lock nor make a system call.
class StdinWriter {
 public:
  explicit StdinWriter(sys::Fd fd) : fd_(std::move(fd)) {}

  // Queues the line and, when it lacks one, a LF, to be written as one unit
  // among concurrent writers; the outcome reaches the slot (set_written).
  // The line must stay valid until the slot has it.
  void write_line(std::string_view line, std::shared_ptr<PendingSlot> slot);

 private:
  struct QueuedLine {
    std::string_view line;
    std::shared_ptr<PendingSlot> slot;
  };
  void write_batch();

  AdaptiveMutex mu_;                 // the stdin lock; a leaf
  std::vector<QueuedLine> queue_;    // guarded by mu_
  bool writing_ = false;             // guarded by mu_
  // Used only by the one writer of the moment (kept to reuse their memory).
  sys::Fd fd_;
  std::vector<QueuedLine> batch_;
  std::vector<struct iovec> iov_;
  std::vector<size_t> ends_;
};

}  // namespace trovanel::broker
