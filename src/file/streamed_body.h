// A large file's body decoded and written while its answer line arrives.
//
// Once the line is whole, decoding and writing 64 MiB took longer than
// the last part of the transfer (and on a fast link, about a tenth of the
// open), though nothing but the order of the work required it. The reading
// thread hands the body's text to this sink as it comes (broker/body_sink.h):
// whole groups of base64 that cannot be the final one are decoded at once
// and written by a thread of the sink's own into the temporary file the
// atomic write makes, the same one the transaction would make afterwards.
// The answer is then judged as before, whole: the rest of the body is
// decoded, every guard applies, and only then is the temporary file either
// renamed over the destination or removed. A refused answer leaves the
// destination and its folder as they were (a sink is made only where the
// folder exists, so the write's creation of missing folders never runs
// early).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/body_sink.h"
#include "file/atomic_write.h"

namespace trovanel::file {

struct OpenRequest;

class StreamedBody final : public broker::BodySink {
 public:
  // Text decoded per piece, and the room a piece is given; a read of the
  // answer pipe brings at most about a quarter of it, so a piece is written
  // per few reads.
  static constexpr size_t kPieceText = size_t{4} << 20;
  static constexpr size_t kPieceRoom = kPieceText / 4 * 3 + 4;
  // Takes nothing where the destination's folder does not exist yet.
  static std::shared_ptr<StreamedBody> make(const OpenRequest& r);
  explicit StreamedBody(const OpenRequest& r);
  ~StreamedBody() override;
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  void arrived(size_t offset, std::string_view body) override;
  size_t plain_bytes() const override { return consumed(); }

  // For the transaction, once the answer is settled (no more arrives).
  // The body's offset in the line and the text bytes taken (0: none).
  size_t offset() const;
  size_t consumed() const;
  // Whether a zero byte lies in the first `n` bytes taken (n at most the
  // request's binary_sniff_bytes).
  bool zero_within(uint64_t n) const;
  // The rest of the bytes are `rest`: writes them after what was taken,
  // sets the modification time, and renames the file over the destination.
  PlaceholderWrite commit(std::string_view rest, std::optional<int64_t> mtime_ns);
  // Removes the temporary file and leaves the destination as it is; also
  // what a sink that is not committed does when it goes.
  void abandon();

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  enum class Verdict { kNone, kCommit, kAbandon };

  void take(size_t offset, std::string_view body);  // mu_ held
  void write_all_pieces();
  std::optional<OsError> fill(int fd);
  void finish(Verdict v, std::string_view rest, std::optional<int64_t> mtime_ns);

  const std::string path_;
  const std::optional<Placeholder> placeholder_;
  const uint64_t sniff_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;       // guarded by mu_: no more is taken
  size_t offset_ = 0;         // guarded by mu_
  size_t consumed_ = 0;       // guarded by mu_: text bytes taken
  size_t decoded_ = 0;        // guarded by mu_: bytes they decode to
  uint64_t first_zero_ = UINT64_MAX;  // guarded by mu_: within the sniff
  std::deque<Piece> queue_;   // guarded by mu_: decoded, not yet written
  size_t queued_ = 0;         // guarded by mu_: their bytes
  std::vector<Piece> spare_;  // guarded by mu_: written, for reuse
  Verdict verdict_ = Verdict::kNone;  // guarded by mu_
  std::string_view rest_;             // guarded by mu_
  std::optional<int64_t> mtime_ns_;   // guarded by mu_
  PlaceholderWrite result_;           // written by the writer before it ends
  std::thread writer_;
};

}  // namespace trovanel::file
