// The engine's state, shared by the files that make up the engine: the
// work pool (sys::WorkQueue), credit and the pumps of streams (credits.cpp),
// the read and list streams (streams.cpp), writes (writes.cpp), mirror jobs
// (mirror_jobs.cpp) and the dispatch (engine.cpp).
//
// Lock order: State::mu, then the pool's. A MirrorJob's own lock is taken
// without mu held. The sink is always called with no lock held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "helper/engine.h"
#include "helper/walk.h"
#include "helper/watch.h"
#include "protocol/protocol.h"
#include "sys/fd.h"
#include "sys/work_queue.h"
#include "text/hash.h"

namespace trovanel::helper {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

inline Frame frame(Kind kind, uint64_t request, std::string payload = {}) {
  return Frame{kind, request, std::move(payload)};
}

inline Frame error_frame(uint64_t request, Code code, std::string_view message) {
  return frame(Kind::kError, request, protocol::error_payload(code, message));
}

inline std::string metadata_payload(const protocol::Metadata& m) {
  std::string out;
  protocol::Writer w(out);
  protocol::put_metadata(w, m);
  return out;
}

// A stream of Body frames: a file being read, a folder being listed.
class Stream {
 public:
  virtual ~Stream() = default;
  enum class Step { kChunk, kEnd, kError };
  // The next chunk, or the End trailer, or an Error payload.
  virtual Step step(std::string* payload) = 0;

  uint64_t request = 0;
  uint32_t credit = protocol::kStreamWindow;  // guarded by State::mu
  uint32_t in_flight = 0;                     // guarded by State::mu
  bool scheduled = false;                     // guarded by State::mu
  bool cancelled = false;                     // guarded by State::mu
};

struct WriteJob {
  std::string path, temp;
  sys::Fd fd;
  uint8_t flags = 0;
  uint64_t expect_size = 0;
  int64_t expect_mtime = 0;
  uint64_t declared = 0, received = 0;
  bool keep_mode = false;  // a file is replaced: its mode, owner and group are kept
  uint32_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<protocol::OwnerNotKept> owner_not_kept;
  bool failed = false;  // an Error was sent; the rest of the body is dropped
};

struct Engine::State {
  Sink sink;
  EngineConfig config;

  std::mutex mu;
  // Short tasks (a stat, opening a read, finishing a write) and, in its
  // long lane, the pumps of streams. Pumps may take all workers but two,
  // so a short task always finds one even while slow reads run. Posting
  // takes the pool's own lock, which comes after mu.
  std::unique_ptr<sys::WorkQueue> pool;
  bool stopping = false;                                              // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<Stream>> streams;      // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<WriteJob>> writes;     // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<MirrorJob>> mirrors;   // guarded by mu
  std::deque<std::shared_ptr<Stream>> waiting_total;                  // guarded by mu
  uint32_t total_in_flight = 0;                                       // guarded by mu
  struct MirrorThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<MirrorThread> mirror_threads;  // guarded by mu
  uint64_t temp_counter = 0;                // guarded by mu
  // Folders swept for stale temporaries lately, and when.
  text::TextMap<std::chrono::steady_clock::time_point> swept;  // guarded by mu
  std::unique_ptr<WatchTable> watches;  // made with the engine, stopped first

  unsigned max_pumps() const { return config.workers > 2 ? config.workers - 2 : 1; }

  void post(std::function<void()> task) { pool->post(std::move(task)); }
  void post_locked(std::function<void()> task) { pool->post(std::move(task)); }

  // credits.cpp
  bool can_send(const Stream& s) const;
  void maybe_schedule(const std::shared_ptr<Stream>& s);
  void post_pump_locked(const std::shared_ptr<Stream>& s);
  void pump(const std::shared_ptr<Stream>& s, size_t steps);
  void finish_stream_locked(Stream& s);
  void wake_waiting_locked();
  void start_stream(std::shared_ptr<Stream> s);
  bool register_stream(const std::shared_ptr<Stream>& s);
  void credit(uint64_t request, uint32_t n);

  // streams.cpp
  void do_read(uint64_t request, std::string path, uint64_t max_bytes);
  static std::string too_large(std::string_view path, uint64_t size, uint64_t limit);
  void do_list(uint64_t request, std::string path);

  // writes.cpp
  void start_write(uint64_t request, protocol::Reader& r);
  std::string open_temp(WriteJob& job);
  static std::string read_only_refusal(const WriteJob& job);
  static void keep_owner(WriteJob& job);
  void sweep_later(const std::string& dir);
  static std::string make_parents(const std::string& dir);
  static void drop_write(WriteJob& job);
  void write_body(uint64_t request, const std::string& bytes);
  void fail_write(uint64_t request, WriteJob& job, const std::string& message);
  void end_write(uint64_t request);
  void finish_write(uint64_t request, WriteJob& job);

  // mirror_jobs.cpp
  void start_mirror(uint64_t request, protocol::Reader& r);

  // engine.cpp
  void cancel(uint64_t request);
  void do_stat(uint64_t request, std::string path);
  void do_compare(uint64_t request, std::string path, std::string bytes);
  void do_identity(uint64_t request);
  void on_request(uint64_t request, const std::string& payload);
};

}  // namespace trovanel::helper
