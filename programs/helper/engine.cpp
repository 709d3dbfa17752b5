// The helper's engine.
//
// Lock order: State::mu, then nothing. A MirrorJob's own lock is taken
// without mu held. The sink is always called with no lock held.
#include "helper/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "boundary/boundary.h"
#include "helper/fs.h"
#include "helper/identity.h"
#include "helper/temp_names.h"
#include "helper/walk.h"
#include "helper/watch.h"
#include "protocol/listing.h"
#include "sys/os_error.h"
#include "sys/io.h"
#include "text/hash.h"

namespace trovanel::helper {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

namespace {

Frame frame(Kind kind, uint64_t request, std::string payload = {}) {
  return Frame{kind, request, std::move(payload)};
}

Frame error_frame(uint64_t request, Code code, std::string_view message) {
  return frame(Kind::kError, request, protocol::error_payload(code, message));
}

std::string metadata_payload(const protocol::Metadata& m) {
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

class ReadStream : public Stream {
 public:
  ReadStream(int fd, uint64_t max_bytes, std::string path)
      : fd_(fd), max_bytes_(max_bytes), path_(std::move(path)) {}
  ~ReadStream() override { ::close(fd_); }

  Step step(std::string* payload) override {
    payload->resize(protocol::kChunkBytes);
    ssize_t n = sys::retry_eintr(
        [&] { return ::pread(fd_, payload->data(), payload->size(), static_cast<off_t>(offset_)); });
    if (n < 0) {
      *payload = protocol::error_payload(Code::kFileReadFailed, os_failure("read", path_, errno));
      return Step::kError;
    }
    if (n == 0) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) {
        *payload = protocol::error_payload(Code::kFileReadFailed, os_failure("fstat", path_, errno));
        return Step::kError;
      }
      *payload = metadata_payload(metadata_of(st));
      return Step::kEnd;
    }
    offset_ += static_cast<uint64_t>(n);
    if (offset_ > max_bytes_) {
      // It grew while being read: never send a body cut at the limit.
      *payload = protocol::error_payload(
          Code::kFileTooLarge, path_ + " grew to more than " + std::to_string(max_bytes_) +
                                   " bytes while being read (at least " + std::to_string(offset_) +
                                   " bytes), over the body limit of " + std::to_string(max_bytes_) +
                                   " bytes");
      return Step::kError;
    }
    payload->resize(static_cast<size_t>(n));
    return Step::kChunk;
  }

 private:
  int fd_;
  uint64_t max_bytes_;
  std::string path_;
  uint64_t offset_ = 0;
};

// dir/list entries: name, u8 kind, varint size, i64 mtime_ns.
class ListStream : public Stream {
 public:
  ListStream(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~ListStream() override { ::closedir(dir_); }

  Step step(std::string* payload) override {
    payload->clear();
    protocol::Writer w(*payload);
    int dfd = ::dirfd(dir_);
    while (payload->size() < protocol::kChunkBytes / 4) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) {
          *payload = protocol::error_payload(Code::kFileReadFailed, os_failure("readdir", path_, errno));
          return Step::kError;
        }
        if (payload->empty()) return Step::kEnd;
        return Step::kChunk;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      protocol::Metadata m = metadata_of(st);
      w.bytes(name);
      w.u8(static_cast<uint8_t>(m.kind));
      w.varint(m.size_bytes);
      w.i64(m.mtime_ns);
    }
    return Step::kChunk;
  }

 private:
  DIR* dir_;
  std::string path_;
};

constexpr auto kSweepInterval = std::chrono::minutes(1);
constexpr size_t kSweptFolders = 4096;

struct WriteJob {
  std::string path, temp;
  int fd = -1;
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

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Whether the mode bits deny this process writing the file. The bits
// decide, not access(2): root may write anything, yet a save as root should
// still stop at a file its owner marked read-only, so for root only a file
// that no class may write is read-only; for anyone else the class that
// applies (owner, group, others) decides. ACLs are not read.
bool read_only_for_us(const struct stat& st) {
  constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
  uid_t euid = ::geteuid();
  if (euid == 0) return (st.st_mode & kAnyWrite) == 0;
  if (st.st_uid == euid) return (st.st_mode & S_IWUSR) == 0;
  if (in_group(st.st_gid)) return (st.st_mode & S_IWGRP) == 0;
  return (st.st_mode & S_IWOTH) == 0;
}

std::string octal_mode(uint32_t mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) out.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  return out;
}

}  // namespace

struct Engine::State {
  Sink sink;
  EngineConfig config;

  std::mutex mu;
  std::condition_variable work_cv;
  // Short tasks (a stat, opening a read, finishing a write) and the pumps
  // of streams. Pumps may take all workers but two, so a short task always
  // finds one even while slow reads run.
  std::deque<std::function<void()>> tasks;                            // guarded by mu
  std::deque<std::function<void()>> pumps;                            // guarded by mu
  unsigned pumps_running = 0;                                         // guarded by mu
  bool stopping = false;                                              // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<Stream>> streams;      // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<WriteJob>> writes;     // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<MirrorJob>> mirrors;   // guarded by mu
  std::deque<std::shared_ptr<Stream>> waiting_total;                  // guarded by mu
  uint32_t total_in_flight = 0;                                       // guarded by mu
  std::vector<std::thread> workers;
  struct MirrorThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<MirrorThread> mirror_threads;  // guarded by mu
  uint64_t temp_counter = 0;                // guarded by mu
  // Folders swept for stale temporaries lately, and when.
  text::TextMap<std::chrono::steady_clock::time_point> swept;  // guarded by mu
  std::unique_ptr<WatchTable> watches;  // made with the engine, stopped first

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
    }
    work_cv.notify_one();
  }

  unsigned max_pumps() const { return config.workers > 2 ? config.workers - 2 : 1; }

  void worker() {
    boundary::guard([&] {
      for (;;) {
        std::function<void()> task;
        bool is_pump = false;
        {
          std::unique_lock lock(mu);
          work_cv.wait(lock, [&] {
            return stopping || !tasks.empty() || (!pumps.empty() && pumps_running < max_pumps());
          });
          if (!tasks.empty()) {
            task = std::move(tasks.front());
            tasks.pop_front();
          } else if (!pumps.empty() && pumps_running < max_pumps()) {
            task = std::move(pumps.front());
            pumps.pop_front();
            is_pump = true;
            ++pumps_running;
          } else {
            // Stopping with nothing runnable: queued pumps belong to
            // cancelled streams.
            pumps.clear();
            return;
          }
        }
        task();
        if (is_pump) {
          {
            std::lock_guard lock(mu);
            --pumps_running;
          }
          work_cv.notify_one();
        }
      }
    });
  }

  // Under mu: whether the stream may send one more frame now.
  bool can_send(const Stream& s) const {
    if (s.cancelled || s.credit == 0) return false;
    return s.in_flight == 0 || total_in_flight < protocol::kTotalWindow;
  }

  // Under mu: schedules the stream's pump when it may send.
  void maybe_schedule(const std::shared_ptr<Stream>& s) {
    if (s->scheduled || !can_send(*s)) return;
    s->scheduled = true;
    post_pump_locked(s);
  }

  void post_pump_locked(const std::shared_ptr<Stream>& s) {
    pumps.push_back([this, s] { pump(s, SIZE_MAX); });
    work_cv.notify_one();
  }

  // Sends what credit allows, at most `steps` frames here; the rest goes on
  // as a pump task.
  void pump(const std::shared_ptr<Stream>& s, size_t steps) {
    std::string payload;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (s->cancelled) {
          finish_stream_locked(*s);
          return;
        }
        if (!can_send(*s)) {
          s->scheduled = false;
          if (s->credit > 0) waiting_total.push_back(s);
          return;
        }
        if (steps-- == 0) {
          post_pump_locked(s);  // still scheduled
          return;
        }
        --s->credit;
        ++s->in_flight;
        ++total_in_flight;
      }
      Stream::Step step = s->step(&payload);
      if (step == Stream::Step::kChunk) {
        sink(frame(Kind::kBody, s->request, std::move(payload)), true);
        payload = std::string();
        continue;
      }
      {
        std::lock_guard lock(mu);
        finish_stream_locked(*s);
      }
      sink(frame(step == Stream::Step::kEnd ? Kind::kEnd : Kind::kError, s->request,
                 std::move(payload)),
           true);
      return;
    }
  }

  // Under mu: the stream is over; what it had in flight no longer counts.
  void finish_stream_locked(Stream& s) {
    total_in_flight -= std::min(total_in_flight, s.in_flight);
    s.in_flight = 0;
    s.cancelled = true;
    streams.erase(s.request);
    wake_waiting_locked();
  }

  void wake_waiting_locked() {
    while (!waiting_total.empty() && total_in_flight < protocol::kTotalWindow) {
      auto w = std::move(waiting_total.front());
      waiting_total.pop_front();
      maybe_schedule(w);
    }
  }

  // Called from a short task: a small file or folder (one chunk, then the
  // End) is served right there; a larger one continues as a pump.
  void start_stream(std::shared_ptr<Stream> s) {
    if (register_stream(s)) pump(s, 2);
  }

  // Makes the stream known to credit and cancel, as scheduled: whoever
  // registers it runs its first pump.
  bool register_stream(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    streams[s->request] = s;
    s->scheduled = true;
    return true;
  }

  void credit(uint64_t request, uint32_t n) {
    std::shared_ptr<MirrorJob> job;
    {
      std::lock_guard lock(mu);
      auto it = streams.find(request);
      if (it != streams.end()) {
        auto& s = it->second;
        uint32_t back = std::min(n, s->in_flight);
        s->in_flight -= back;
        total_in_flight -= std::min(total_in_flight, back);
        s->credit += n;
        maybe_schedule(s);
        wake_waiting_locked();
        return;
      }
      auto m = mirrors.find(request);
      if (m != mirrors.end()) job = m->second;
    }
    if (job) job->add_credit(n);
  }

  void cancel(uint64_t request) {
    watches->cancel(request);
    std::shared_ptr<MirrorJob> job;
    std::shared_ptr<WriteJob> write;
    {
      std::lock_guard lock(mu);
      auto it = streams.find(request);
      if (it != streams.end()) {
        it->second->cancelled = true;
        // A pump that is not running would never see the flag.
        if (!it->second->scheduled) finish_stream_locked(*it->second);
      }
      auto m = mirrors.find(request);
      if (m != mirrors.end()) job = m->second;
      auto w = writes.find(request);
      if (w != writes.end()) {
        write = w->second;
        writes.erase(w);
      }
    }
    if (job) job->cancel();
    if (write) drop_write(*write);
  }

  // ---- operations ----

  void do_stat(uint64_t request, std::string path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      sink(error_frame(request, Code::kFileReadFailed, os_failure("lstat", path, errno)), false);
      return;
    }
    sink(frame(Kind::kResult, request, metadata_payload(metadata_of(st))), false);
  }

  // Result: metadata, u8 has_body; Body frames follow only when it is 1.
  void do_read(uint64_t request, std::string path, uint64_t max_bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      sink(error_frame(request, Code::kFileReadFailed, os_failure("lstat", path, errno)), false);
      return;
    }
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        sink(error_frame(request, Code::kFileTooLarge, too_large(path, st.st_size, max_bytes)), false);
        return;
      }
      // O_NONBLOCK: a FIFO swapped in since lstat must not block the open.
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        sink(error_frame(request, Code::kFileReadFailed, os_failure("open", path, errno)), false);
        return;
      }
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        if (::lstat(path.c_str(), &st) != 0) {
          sink(error_frame(request, Code::kFileReadFailed, os_failure("lstat", path, errno)), false);
          return;
        }
      }
    }
    std::shared_ptr<ReadStream> s;
    if (fd >= 0) {
      s = std::make_shared<ReadStream>(fd, max_bytes, path);
      s->request = request;
      // The bridge streams a large answer only when stdout is its: until
      // then it grants no credit, and nothing of this file is read ahead.
      if (static_cast<uint64_t>(st.st_size) > protocol::kWholeAnswerBytes) s->credit = 0;
      // Known before the Result goes: the bridge's first credit may come
      // back at once (in process, from inside the sink).
      if (!register_stream(s)) s.reset();
    }
    std::string out = metadata_payload(metadata_of(st));
    out.push_back(s ? 1 : 0);
    sink(frame(Kind::kResult, request, std::move(out)), false);
    if (s) pump(s, 2);
  }

  static std::string too_large(std::string_view path, uint64_t size, uint64_t limit) {
    return std::string(path) + " is " + std::to_string(size) +
           " bytes, more than the body limit of " + std::to_string(limit) + " bytes";
  }

  void do_list(uint64_t request, std::string path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      sink(error_frame(request, Code::kFileReadFailed, os_failure("opendir", path, err)), false);
      return;
    }
    auto s = std::make_shared<ListStream>(d, path);
    s->request = request;
    start_stream(std::move(s));
  }

  void do_identity(uint64_t request) {
    sink(frame(Kind::kResult, request, identity_payload(local_identity())), false);
  }

  // ---- write: temporary beside the target, body, then fsync and rename ----

  void start_write(uint64_t request, protocol::Reader& r) {
    auto job = std::make_shared<WriteJob>();
    job->path = std::string(r.bytes());
    job->flags = r.u8();
    job->expect_size = r.varint();
    job->expect_mtime = r.i64();
    job->declared = r.varint();
    if (!r.done()) {
      sink(error_frame(request, Code::kBadRequest, "malformed write request"), false);
      return;
    }
    // Refused before the body is taken; checked again before the rename.
    Code code = Code::kFileReadOnly;
    std::string fail = read_only_refusal(*job);
    if (fail.empty()) {
      code = Code::kFileWriteFailed;
      fail = open_temp(*job);
    }
    std::lock_guard lock(mu);
    if (!fail.empty()) {
      job->failed = true;
      writes[request] = job;  // swallows the body that is on its way
      post_locked([this, request, code, fail] { sink(error_frame(request, code, fail), false); });
      return;
    }
    writes[request] = job;
  }

  void post_locked(std::function<void()> task) {
    tasks.push_back(std::move(task));
    work_cv.notify_one();
  }

  // "" on success, else the failure message.
  std::string open_temp(WriteJob& job) {
    if (!valid_absolute_path(job.path) || job.path.back() == '/') return "not a file path: " + job.path;
    size_t slash = job.path.rfind('/');
    std::string dir = slash == 0 ? "/" : job.path.substr(0, slash);
    std::string name = job.path.substr(slash + 1);
    if (name == "." || name == "..") return "not a file path: " + job.path;
    if (job.flags & protocol::kWriteCreateParents) {
      std::string fail = make_parents(dir);
      if (!fail.empty()) return fail;
    }
    struct stat st {};
    if (::lstat(job.path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return job.path + " is a directory";
      if (S_ISLNK(st.st_mode)) return job.path + " is a symbolic link; it is not replaced";
      if (!S_ISREG(st.st_mode)) return job.path + " is not a regular file";
      job.keep_mode = true;
      job.mode = st.st_mode & 07777;
      job.uid = st.st_uid;
      job.gid = st.st_gid;
    }
    sweep_later(slash == 0 ? "/" : dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint64_t n;
      {
        std::lock_guard lock(mu);
        n = ++temp_counter;
      }
      job.temp = (slash == 0 ? std::string() : dir) + "/" + temp_name(name, ::getpid(), n);
      job.fd = ::open(job.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (job.fd >= 0) return "";
      if (errno != EEXIST) return os_failure("create", job.temp, errno);
    }
    return "no free temporary name beside " + job.path;
  }

  // Why the target is not replaced, or "" when it may be: nothing there,
  // not a regular file (open_temp refuses those), `force`, or bits that let
  // this process write it.
  static std::string read_only_refusal(const WriteJob& job) {
    if ((job.flags & protocol::kWriteForce) != 0 || !valid_absolute_path(job.path)) return "";
    struct stat st {};
    if (::lstat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_only_for_us(st)) return "";
    return job.path + " is read-only (mode " + octal_mode(st.st_mode & 07777) +
           "); it is replaced only with force";
  }

  // Gives the temporary the replaced file's owner and group where this
  // process may (root may; a member of the group may keep the group), and
  // records what it could not keep for the answer. The set-user-ID or
  // set-group-ID bit of an owner or group not kept is dropped, as chown(2)
  // drops it: a save never makes a program run as the one who saved it.
  static void keep_owner(WriteJob& job) {
    struct stat st {};
    if (!job.keep_mode || ::fstat(job.fd, &st) != 0) return;
    if (st.st_uid == job.uid && st.st_gid == job.gid) return;
    if (::fchown(job.fd, job.uid, job.gid) == 0) return;
    int err = errno;
    if (st.st_gid != job.gid && ::fchown(job.fd, static_cast<uid_t>(-1), job.gid) == 0) st.st_gid = job.gid;
    protocol::OwnerNotKept o;
    o.previous_uid = job.uid;
    o.previous_gid = job.gid;
    o.uid = st.st_uid;
    o.gid = st.st_gid;
    o.message = os_failure("chown", job.path, err) + "; the new file belongs to " + std::to_string(o.uid) +
                ":" + std::to_string(o.gid) + " instead of " + std::to_string(o.previous_uid) + ":" +
                std::to_string(o.previous_gid);
    if (o.uid != o.previous_uid) job.mode &= ~static_cast<uint32_t>(S_ISUID);
    if (o.gid != o.previous_gid) job.mode &= ~static_cast<uint32_t>(S_ISGID);
    job.owner_not_kept = std::move(o);
  }

  // Removes, now and then, what writers that died left in a folder: at
  // most once a minute per folder, on a worker, beside the write.
  void sweep_later(const std::string& dir) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      auto it = swept.find(dir);
      if (it != swept.end() && now - it->second < kSweepInterval) return;
      if (swept.size() >= kSweptFolders) swept.clear();
      swept[dir] = now;
    }
    post([dir] { remove_stale_temporaries(dir, ::getpid()); });
  }

  static std::string make_parents(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : dir + " is not a directory";
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string fail = make_parents(dir.substr(0, slash));
      if (!fail.empty()) return fail;
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return os_failure("mkdir", dir, errno);
    return "";
  }

  static void drop_write(WriteJob& job) {
    if (job.fd >= 0) {
      ::close(job.fd);
      ::unlink(job.temp.c_str());
      job.fd = -1;
    }
  }

  void write_body(uint64_t request, const std::string& bytes) {
    std::shared_ptr<WriteJob> job;
    {
      std::lock_guard lock(mu);
      auto it = writes.find(request);
      if (it == writes.end()) return;
      job = it->second;
    }
    if (job->failed) return;
    job->received += bytes.size();
    if (job->received > job->declared) return;
    if (auto e = sys::write_all(job->fd, bytes)) {
      // A write that takes nothing is a full disk.
      fail_write(request, *job, os_failure("write", job->temp, e->code != 0 ? e->code : ENOSPC));
    }
  }

  void fail_write(uint64_t request, WriteJob& job, const std::string& message) {
    drop_write(job);
    job.failed = true;
    sink(error_frame(request, Code::kFileWriteFailed, message), false);
  }

  void end_write(uint64_t request) {
    std::shared_ptr<WriteJob> job;
    {
      std::lock_guard lock(mu);
      auto it = writes.find(request);
      if (it == writes.end()) return;
      job = it->second;
      writes.erase(it);
    }
    if (job->failed) return;
    post([this, request, job] { finish_write(request, *job); });
  }

  void finish_write(uint64_t request, WriteJob& job) {
    if (job.received != job.declared) {
      fail_write(request, job, "body of " + std::to_string(job.received) + " bytes, " +
                                   std::to_string(job.declared) + " announced");
      return;
    }
    // The owner first: a chown clears the set-id bits the chmod then sets.
    keep_owner(job);
    if (job.keep_mode && ::fchmod(job.fd, job.mode) != 0) {
      fail_write(request, job, os_failure("chmod", job.temp, errno));
      return;
    }
    if (::fsync(job.fd) != 0) {
      fail_write(request, job, os_failure("fsync", job.temp, errno));
      return;
    }
    // The stamp check comes last, right before the rename: the window in
    // which another writer can slip in is as short as it can be made.
    if (job.flags & protocol::kWriteHasExpect) {
      struct stat cur {};
      if (::lstat(job.path.c_str(), &cur) != 0) {
        int err = errno;
        drop_write(job);
        sink(error_frame(request, Code::kWriteConflict,
                         "the remote file changed since it was read: " +
                             os_failure("lstat", job.path, err)),
             false);
        return;
      }
      protocol::Metadata m = metadata_of(cur);
      if (m.size_bytes != job.expect_size || m.mtime_ns != job.expect_mtime) {
        drop_write(job);
        sink(error_frame(request, Code::kWriteConflict,
                         "the remote file changed since it was read: it now has size_bytes " +
                             std::to_string(m.size_bytes) + " and mtime_ns " +
                             std::to_string(m.mtime_ns) + " (expected size_bytes " +
                             std::to_string(job.expect_size) + ", mtime_ns " +
                             std::to_string(job.expect_mtime) + ")"),
             false);
        return;
      }
    }
    if (std::string refusal = read_only_refusal(job); !refusal.empty()) {
      drop_write(job);
      sink(error_frame(request, Code::kFileReadOnly, refusal), false);
      return;
    }
    struct stat st {};
    if (::fstat(job.fd, &st) != 0) {
      fail_write(request, job, os_failure("fstat", job.temp, errno));
      return;
    }
    // Known before the rename, so no watch can look at the new file first.
    watches->note_own_write(job.path, metadata_of(st));
    if (::rename(job.temp.c_str(), job.path.c_str()) != 0) {
      fail_write(request, job, os_failure("rename", job.path, errno));
      return;
    }
    ::close(job.fd);
    job.fd = -1;
    std::string out = metadata_payload(metadata_of(st));
    if (job.owner_not_kept) {
      protocol::Writer w(out);
      protocol::put_owner_not_kept(w, *job.owner_not_kept);
    }
    sink(frame(Kind::kResult, request, std::move(out)), false);
  }

  // ---- mirror ----

  void start_mirror(uint64_t request, protocol::Reader& r) {
    auto job = std::make_shared<MirrorJob>();
    job->request = request;
    job->root = std::string(r.bytes());
    job->entry_limit = r.varint();
    job->compress = (r.u8() & protocol::kMirrorCompress) != 0;
    uint64_t n = r.varint();
    for (uint64_t i = 0; i < n && r.ok(); ++i) job->defer.emplace_back(r.bytes());
    if (!r.done()) {
      sink(error_frame(request, Code::kBadRequest, "malformed mirror request"), false);
      return;
    }
    std::lock_guard lock(mu);
    if (stopping) return;
    mirrors[request] = job;
    // A finished walk leaves only its thread object behind, reaped here
    // before a new one is added (its thread no longer needs mu); the rest
    // are joined by the destructor.
    std::erase_if(mirror_threads, [](MirrorThread& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    mirror_threads.push_back({std::thread([this, job, done] {
                                boundary::guard([&] {
                                  run_mirror(*job, sink, config.walkers);
                                  {
                                    std::lock_guard l(mu);
                                    mirrors.erase(job->request);
                                  }
                                  done->store(true);
                                });
                              }),
                              done});
  }

  void on_request(uint64_t request, const std::string& payload) {
    protocol::Reader r(payload);
    auto op = static_cast<Op>(r.u8());
    switch (op) {
      case Op::kPing: {
        std::string out;
        protocol::Writer(out).bytes(protocol::kHelperRevision);
        sink(frame(Kind::kResult, request, std::move(out)), false);
        return;
      }
      case Op::kIdentity:
        post([this, request] { do_identity(request); });
        return;
      case Op::kStat:
      case Op::kRead:
      case Op::kList: {
        std::string path(r.bytes());
        uint64_t max_bytes = op == Op::kRead ? r.varint() : 0;
        if (!r.done()) break;
        if (!valid_absolute_path(path)) {
          sink(error_frame(request, Code::kInvalidPath, "not an absolute path: " + path), false);
          return;
        }
        if (op == Op::kStat) post([this, request, path] { do_stat(request, path); });
        if (op == Op::kRead) post([this, request, path, max_bytes] { do_read(request, path, max_bytes); });
        if (op == Op::kList) post([this, request, path] { do_list(request, path); });
        return;
      }
      case Op::kWrite:
        start_write(request, r);
        return;
      case Op::kMirror:
        start_mirror(request, r);
        return;
      case Op::kWatchStart:
        // The first scan of a large tree takes a while: not on this thread.
        post([this, request, payload] {
          protocol::Reader wr(payload);
          wr.u8();
          watches->start(request, wr);
        });
        return;
      case Op::kWatchPoll:
        watches->poll(request, r);
        return;
      case Op::kWatchStop:
        post([this, request, payload] {
          protocol::Reader wr(payload);
          wr.u8();
          watches->stop(request, wr);
        });
        return;
    }
    sink(error_frame(request, Code::kBadRequest, "malformed request"), false);
  }
};

Engine::Engine(Sink sink, EngineConfig config) : s_(std::make_unique<State>()) {
  s_->sink = std::move(sink);
  s_->config = config;
  s_->watches = std::make_unique<WatchTable>([state = s_.get()](Frame f) { state->sink(std::move(f), false); });
  if (s_->config.workers == 0) s_->config.workers = 1;
  if (s_->config.walkers == 0) s_->config.walkers = 1;
  for (unsigned i = 0; i < s_->config.workers; ++i) s_->workers.emplace_back([this] { s_->worker(); });
}

Engine::~Engine() { stop(); }

void Engine::stop() {
  std::vector<std::shared_ptr<MirrorJob>> jobs;
  std::vector<std::shared_ptr<WriteJob>> writes;
  std::vector<State::MirrorThread> mirror_threads;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
    workers.swap(s_->workers);
  }
  s_->watches->stop_all();
  {
    std::lock_guard lock(s_->mu);
    for (auto& [id, job] : s_->mirrors) jobs.push_back(job);
    for (auto& [id, w] : s_->writes) writes.push_back(w);
    s_->writes.clear();
    for (auto& [id, st] : s_->streams) st->cancelled = true;
  }
  for (auto& j : jobs) j->cancel();
  s_->work_cv.notify_all();
  for (auto& t : workers) t.join();
  {
    std::lock_guard lock(s_->mu);
    mirror_threads.swap(s_->mirror_threads);
  }
  for (auto& t : mirror_threads) t.thread.join();
  for (auto& w : writes) State::drop_write(*w);
  std::lock_guard lock(s_->mu);
  s_->streams.clear();
  s_->waiting_total.clear();
}

void Engine::submit(Frame f) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
  }
  switch (f.kind) {
    case Kind::kRequest:
      s_->on_request(f.request, f.payload);
      return;
    case Kind::kBody:
      s_->write_body(f.request, f.payload);
      return;
    case Kind::kEnd:
      s_->end_write(f.request);
      return;
    case Kind::kCredit: {
      protocol::Reader r(f.payload);
      uint32_t n = r.u32();
      if (r.done()) s_->credit(f.request, n);
      return;
    }
    case Kind::kCancel:
      s_->cancel(f.request);
      return;
    default:
      return;  // frames the helper never receives; a bridge bug, not ours to crash on
  }
}

std::vector<std::string> Engine::capabilities() {
  return {"bridge/ping", "file/read", "file/stat", "file/write", "dir/list", "mirror", "identity", "watch"};
}

}  // namespace trovanel::helper
