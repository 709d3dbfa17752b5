// The helper's engine: the dispatch of frames to the parts in the files
// named in engine_state.h, and the engine's start and stop.
#include "helper/engine_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "helper/fs.h"
#include "helper/identity.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"
#include "wire/names.h"

namespace trovanel::helper {

// A request id does not say what it belongs to, so watches, streams, mirrors and writes are each
// tried; an id found in none of the three maps changes nothing there. The maps are searched under
// mu, but the jobs found are only noted there and acted on once it is released.
void Engine::State::cancel(uint64_t request) {
  watches->cancel(request);
  std::shared_ptr<MirrorJob> job;
  std::shared_ptr<WriteJob> write;
  {
    std::lock_guard lock(mu);
    auto it = streams.find(request);
    if (it != streams.end()) {
      // A scheduled pump finds the flag on its next pass under mu and finishes the stream itself,
      // so the stream stays in the map until then.
      it->second->cancelled = true;
      // A pump that is not running would never see the flag.
      if (!it->second->scheduled) finish_stream_locked(*it->second);
    }
    auto m = mirrors.find(request);
    if (m != mirrors.end()) job = m->second;
    auto w = writes.find(request);
    if (w != writes.end()) {
      write = w->second;
      // Erased while mu is still held, so a later lookup by this id no longer finds the write; the
      // local shared_ptr keeps the job alive for drop_write.
      writes.erase(w);
    }
  }
  // Outside the block above because a mirror job has its own lock, which must not be taken with mu
  // held.
  if (job) job->cancel();
  if (write) drop_write(*write);
}

// Uses lstat, so a symbolic link is described itself rather than what it points to.
void Engine::State::do_stat(uint64_t request, std::string path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    sink(error_frame(request, Code::kFileReadFailed, os_failure("lstat", path, errno)), false);
    return;
  }
  sink(frame(Kind::kResult, request, metadata_payload(metadata_of(st))), false);
}

// Answers 1 for equal and 0 for everything else: a file that cannot be opened, a link as the last
// component, something other than a regular file, another size or a failed read all give 0, not an
// Error frame.
void Engine::State::do_compare(uint64_t request, std::string path, std::string bytes) {
  sys::Fd fd(sys::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat st {};
  bool same = fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) == bytes.size();
  // One byte more than expected is read, so a file that grew is no match.
  std::string got(same ? bytes.size() + 1 : 0, '\0');
  size_t at = 0;
  // pread may return less than asked, so it loops. With 5 expected bytes the buffer holds 6: an
  // unchanged file gives 5 and then 0, leaving at == 5, while one that grew fills all 6 and fails
  // the size test below.
  while (same && at < got.size()) {
    ssize_t n = sys::retry_eintr([&] { return ::pread(fd.get(), got.data() + at, got.size() - at, static_cast<off_t>(at)); });
    if (n < 0) same = false;
    // End of file is not a failure by itself; a file that shrank since fstat is caught by at
    // differing from the expected size.
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  same = same && at == bytes.size() && std::string_view(got.data(), at) == bytes;
  std::string out;
  protocol::Writer(out).u8(same ? 1 : 0);
  sink(frame(Kind::kResult, request, std::move(out)), false);
}

void Engine::State::do_identity(uint64_t request) {
  sink(frame(Kind::kResult, request, identity_payload(local_identity())), false);
}

// Runs on the thread that called submit, so work that touches the disk is posted to the pool. A
// case that has dealt with its request returns; one whose payload does not parse breaks out to the
// malformed-request answer at the end.
void Engine::State::on_request(uint64_t request, const std::string& payload) {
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
      // Only a read carries a size limit after its path; reading one for stat or list would make
      // done() fail on a well-formed request.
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
    case Op::kCompare: {
      std::string path(r.bytes());
      std::string bytes(r.bytes());
      if (!r.done()) break;
      if (!valid_absolute_path(path)) {
        sink(error_frame(request, Code::kInvalidPath, "not an absolute path: " + path), false);
        return;
      }
      // The lambda is mutable so that the captured strings can be moved on into do_compare; bytes
      // may be a whole file's content.
      post([this, request, path = std::move(path), bytes = std::move(bytes)]() mutable {
        do_compare(request, std::move(path), std::move(bytes));
      });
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
        // The task owns a copy of the payload and reads it afresh, since r refers to a string that
        // may be gone by the time it runs. The first u8 skips the operation byte.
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
  // Reached by an operation byte no case knows and by the breaks above, so such a request still
  // gets an answer.
  sink(error_frame(request, Code::kBadRequest, "malformed request"), false);
}

// The order matters: the sink is in place before the watch table that sends through it, and zero
// counts are raised to 1 before the pool is sized. With 8 workers, pumps may take 6; with 0, there
// is one worker and one pump.
Engine::Engine(Sink sink, EngineConfig config) : s_(std::make_unique<State>()) {
  s_->sink = std::move(sink);
  s_->config = config;
  s_->watches = std::make_unique<WatchTable>([state = s_.get()](Frame f) { state->sink(std::move(f), false); });
  if (s_->config.workers == 0) s_->config.workers = 1;
  if (s_->config.walkers == 0) s_->config.walkers = 1;
  s_->pool = std::make_unique<sys::WorkQueue>(s_->config.workers, s_->max_pumps());
}

Engine::~Engine() { stop(); }

// Shuts down in stages: refuse new work, stop the watches, cancel what runs, stop the pool, join
// the mirror threads, and only then drop writes and clear streams, which running tasks may still
// be using. A second call returns at once, even if the first is still under way.
void Engine::stop() {
  std::vector<std::shared_ptr<MirrorJob>> jobs;
  std::vector<std::shared_ptr<WriteJob>> writes;
  std::vector<State::MirrorThread> mirror_threads;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
  }
  s_->watches->stop_all();
  {
    std::lock_guard lock(s_->mu);
    for (auto& [id, job] : s_->mirrors) jobs.push_back(job);
    for (auto& [id, w] : s_->writes) writes.push_back(w);
    s_->writes.clear();
    // Pumps check this flag under mu before each frame, so a running one ends after the frame it
    // is on.
    for (auto& [id, st] : s_->streams) st->cancelled = true;
  }
  for (auto& j : jobs) j->cancel();
  s_->pool->stop();
  {
    // The threads are swapped out under mu but joined without it: one that still needs mu to
    // finish could never be joined while it is held here.
    std::lock_guard lock(s_->mu);
    mirror_threads.swap(s_->mirror_threads);
  }
  for (auto& t : mirror_threads) t.thread.join();
  for (auto& w : writes) State::drop_write(*w);
  std::lock_guard lock(s_->mu);
  s_->streams.clear();
  s_->waiting_total.clear();
}

// mu is released before the dispatch because the handlers lock it themselves and std::mutex is not
// recursive. A stream that gets past this check as a stop begins is refused by register_stream.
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
      // A credit frame of the wrong length is dropped without an answer.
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
  namespace method = wire::method;
  std::vector<std::string> out;
  for (std::string_view m : {method::kPing, method::kRead, method::kStat, method::kWrite, method::kList, method::kMirror})
    out.emplace_back(m);
  // Helper-level abilities beside the methods: who it runs as, and watches.
  out.emplace_back("identity");
  out.emplace_back("watch");
  return out;
}

}  // namespace trovanel::helper
