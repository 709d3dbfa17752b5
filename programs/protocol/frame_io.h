// Frames over descriptors: the banner, a buffered frame reader, and a writer
// thread with two lanes.
//
// FrameWriter owns one lock (mu_) for its two queues and the "a write is in
// progress" flag; no other lock is taken under it, and it is never held
// while writing.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "sys/read_buffer.h"

namespace trovanel::protocol {

// The banner line (without LF) for this build.
std::string banner_line(const std::vector<std::string>& capabilities);

struct Banner {
  int protocol_version = 0;
  std::string revision;
  std::vector<std::string> capabilities;
};
// nullopt unless the line is "TROVANEL-HELPER <int> <revision> <caps>".
std::optional<Banner> parse_banner(std::string_view line);

// Reads from fd until a line that starts with "TROVANEL-HELPER ", skipping
// whatever precedes it, up to `limit` bytes. The helper writes nothing after
// its banner until it is asked something, so what was read past the line is
// normally empty; it is handed back in `rest` for the frame reader.
struct BannerRead {
  std::string line;   // the banner, without its LF
  std::string rest;   // bytes read after it
  std::string noise;  // the text skipped before it (for error messages)
};
enum class BannerStatus { kFound, kEnded, kTooMuchNoise, kReadError };
BannerStatus read_banner(int fd, size_t limit, BannerRead* out);

// Reads frames from a descriptor it does not own.
class FrameReader {
 public:
  explicit FrameReader(int fd, std::string_view pending = {}) : fd_(fd), buf_(pending) {}
  enum class Status { kFrame, kEnd, kBroken };
  // kEnd: the stream ended cleanly between frames. kBroken: a read error, a
  // header this protocol does not write, or an end inside a frame; `error`
  // says which.
  Status next(Frame& f, std::string* error);

 private:
  static constexpr size_t kReadBytes = 256 * 1024;
  static constexpr size_t kKeptBytes = 4 * kReadBytes;
  bool fill(size_t want, std::string* error, bool* clean_end);
  int fd_;
  sys::ReadBuffer buf_;
};

// Writes frames to a descriptor it does not own, from a thread of its own.
// Frames of the priority lane go before bulk ones (body chunks, listing
// batches), so an answer to a small request never queues behind a large
// body. Order is kept within each lane. After a write error every frame is
// dropped and failed() is true.
//
// Waking the writer thread costs tens of microseconds when it sleeps, so a
// small priority frame sent while nothing is queued or being written is
// written by the sending thread itself, but only when the descriptor can
// take it without blocking: a sender (the reader of the other direction)
// never waits on a slow peer.
class FrameWriter {
 public:
  explicit FrameWriter(int fd);
  ~FrameWriter();  // stop()

  // Writes what is queued, then joins; later frames are dropped.
  // Idempotent.
  void stop();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void send(Frame f, bool bulk);
  bool failed();

 private:
  void run();
  // Under the writing_ flag: writes f at once if fd_ takes it without
  // blocking; false (nothing written) otherwise.
  bool try_write_now(const Frame& f, bool* ok);
  void fail_locked();  // with mu_ held
  int fd_;
  std::atomic<bool> nowait_works_{true};  // see write_now
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> priority_;  // guarded by mu_
  std::deque<Frame> bulk_;      // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  bool failed_ = false;         // guarded by mu_
  bool writing_ = false;        // guarded by mu_: a thread is writing to fd_
  bool joined_ = false;         // guarded by join_mu_
  std::mutex join_mu_;
  std::thread thread_;
};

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

}  // namespace trovanel::protocol
