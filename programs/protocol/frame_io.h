// Frames over descriptors: the banner, a buffered frame reader, and a writer
// thread with two lanes.
#pragma once

#include <sys/uio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "sys/queued_writer.h"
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
// never waits on a slow peer. The lanes, the thread and that fast path are
// sys::QueuedWriter's; a frame is its header and its payload.
class FrameWriter {
 public:
  explicit FrameWriter(int fd);

  // Writes what is queued, then joins; later frames are dropped.
  // Idempotent.
  void stop() { out_.stop(); }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void send(Frame f, bool bulk);
  bool failed() { return out_.failed(); }

 private:
  sys::QueuedWriter out_;  // stopped when it goes
};

// The non-waiting write that FrameWriter and the bridge's stdout share.
using sys::write_now;
using sys::WriteNow;

}  // namespace trovanel::protocol
