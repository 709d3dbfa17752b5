// The bridge's stdout: whole answer lines, written in order by one writer at
// a time, so lines never interleave, with a bound on what waits unwritten.
//
// A short line pushed while nothing is queued or being written is written by
// the pushing thread itself when stdout takes it without blocking (waking the
// writer thread costs tens of microseconds); everything else goes through
// the writer thread, so a pusher never waits on a host that reads slowly.
//
// One lock (mu_), never held while writing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace trovanel::bridge {

class Output {
 public:
  Output(int fd, size_t bound);
  ~Output();  // writes what is queued, then joins
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A whole line, LF included.
  void push(std::string line);
  // Blocks while more than the bound waits unwritten: a host that stops
  // reading stops the bridge taking more work instead of growing it.
  void wait_for_room();
  // Blocks until everything pushed is written (or writing failed).
  void flush();
  bool failed();

 private:
  void run();
  // Writes line at once if fd_ takes it without blocking; false (nothing
  // written) otherwise.
  bool try_write_now(const std::string& line, bool* ok);
  void fail_locked();  // with mu_ held
  int fd_;
  size_t bound_;
  std::mutex mu_;
  std::condition_variable cv_;        // work for the writer
  std::condition_variable room_cv_;   // the queue shrank
  std::deque<std::string> lines_;     // guarded by mu_
  size_t queued_bytes_ = 0;           // guarded by mu_: including the line being written
  bool stop_ = false;                 // guarded by mu_
  bool failed_ = false;               // guarded by mu_
  bool writing_ = false;              // guarded by mu_: a thread is writing to fd_
  std::thread thread_;
};

}  // namespace trovanel::bridge
