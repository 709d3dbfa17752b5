// The mirror walk.
//
// Folders wait on a stack (depth first keeps it short); each walker lists
// one folder at a time into its own batch. Subfolders found go on the
// stack only once the batch that names them has been sent, so the bridge
// always learns of a folder before its content. A walker sends its batch
// when it is full, or as soon as the stack is empty so idle walkers get
// the subfolders it holds.
#include "helper/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <unordered_set>

#include "boundary/boundary.h"
#include "helper/fs.h"
#include "protocol/listing.h"
#include "sys/fd.h"
#include "sys/io.h"

namespace trovanel::helper {

bool MirrorJob::take_credit() {
  std::unique_lock lock(mu_);
  if (!primed_) {
    credit_ += protocol::kMirrorWindow;
    primed_ = true;
  }
  cv_.wait(lock, [&] { return cancelled_ || credit_ > 0; });
  if (cancelled_) return false;
  --credit_;
  return true;
}

void MirrorJob::add_credit(uint32_t n) {
  {
    std::lock_guard lock(mu_);
    credit_ += n;
  }
  cv_.notify_all();
}

void MirrorJob::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cancelled_flag_.store(true);
  }
  cv_.notify_all();
}

namespace {

// Budget shared by the walkers: bytes are taken before a body is read and
// given back when it is not sent.
class Budget {
 public:
  explicit Budget(uint64_t total) : left_(total) {}
  bool take(uint64_t n) {
    uint64_t left = left_.load(std::memory_order_relaxed);
    while (left >= n)
      if (left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed)) return true;
    return false;
  }
  void give_back(uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> left_;
};

// Reads a regular file at `name` in dir_fd (links not followed) for
// read-ahead. nullopt when it is no regular file, is larger than `cap`,
// does not fit the budget, or changed while it was read: the host then
// reads it as usual, so nothing here is a failure.
std::optional<std::pair<protocol::Metadata, std::string>> read_ahead(int dir_fd, const char* name, uint64_t cap,
                                                                      Budget& budget) {
  // Looked at before it is opened: opening a device or a FIFO can have
  // effects of its own.
  struct stat first {};
  if (::fstatat(dir_fd, name, &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode) ||
      static_cast<uint64_t>(first.st_size) > cap)
    return std::nullopt;
  sys::Fd fd(sys::retry_eintr(
      [&] { return ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) return std::nullopt;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  auto size = static_cast<uint64_t>(before.st_size);
  if (size > cap || !budget.take(size)) return std::nullopt;
  std::string body(size + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = sys::retry_eintr([&] { return ::read(fd.get(), body.data() + got, body.size() - got); });
    if (n <= 0 || (got += static_cast<size_t>(n)) == body.size()) break;
  }
  struct stat after {};
  if (got != size || ::fstat(fd.get(), &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    budget.give_back(size);
    return std::nullopt;
  }
  body.resize(size);
  return std::pair{metadata_of(after), std::move(body)};
}

struct Item {
  uint64_t id;
  std::string rel;
};

class Walk {
 public:
  Walk(MirrorJob& job, const Sink& sink, int root_fd)
      : job_(job),
        sink_(sink),
        root_fd_(root_fd),
        defer_(job.defer.begin(), job.defer.end()),
        names_(job.prefetch_names.begin(), job.prefetch_names.end()),
        budget_(job.max_total_bytes) {
    if (!job.bodies_only || !names_.empty()) stack_.push_back({0, ""});
  }

  // The paths asked for by name, before the walk: their bodies go out in
  // batches of their own.
  void read_paths() {
    protocol::ListingBuilder batch;
    std::vector<Item> none;
    for (const auto& rel : job_.prefetch_paths) {
      if (job_.cancelled() || stopped()) return;
      auto slash = rel.rfind('/');
      std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
      std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      if (name.empty() || name == "." || name == "..") continue;
      sys::Fd dfd(open_dir_beneath(root_fd_, dir, false));
      if (!dfd.valid()) continue;
      add_body(batch, none, dfd.get(), rel, name.c_str());
    }
    if (!batch.empty()) send(batch, none, false);
  }

  void walker() {
    protocol::ListingBuilder batch;
    std::vector<Item> found;
    bool active = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) {
        lock.unlock();
        // Entries already counted as scanned must still reach the bridge
        // after a truncation; after a cancel nothing more is sent.
        if (!batch.empty() && !job_.cancelled()) send(batch, found, false);
        lock.lock();
        break;
      }
      if (!stack_.empty()) {
        Item item = std::move(stack_.back());
        stack_.pop_back();
        if (!active) {
          active = true;
          ++busy_;
        }
        lock.unlock();
        list(item, batch, found);
        if (batch.raw_size() >= batch.send_at()) send(batch, found, true);
        lock.lock();
        continue;
      }
      if (!batch.empty() || !found.empty()) {
        lock.unlock();
        send(batch, found, true);
        lock.lock();
        continue;
      }
      if (active) {
        active = false;
        --busy_;
      }
      if (busy_ == 0) break;
      cv_.wait(lock);
    }
    if (active) --busy_;
    lock.unlock();
    cv_.notify_all();
  }

  protocol::MirrorSummary summary() const {
    return {pruned_.load(), skipped_.load(), truncated_.load()};
  }

 private:
  // Sends the batch under the mirror's credit, then hands out the folders
  // it named.
  void send(protocol::ListingBuilder& batch, std::vector<Item>& found, bool release) {
    if (!batch.empty()) {
      std::string payload = batch.finish(job_.compress);
      if (!job_.take_credit()) {
        stop();
        found.clear();
        return;
      }
      sink_(protocol::Frame{protocol::Kind::kListing, job_.request, std::move(payload)}, true);
    }
    if (!release) return;
    {
      std::lock_guard lock(mu_);
      if (!stop_)
        for (auto& f : found) stack_.push_back(std::move(f));
    }
    found.clear();
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      halted_.store(true);
    }
    cv_.notify_all();
  }

  bool stopped() const { return halted_.load(std::memory_order_relaxed); }

  void list(const Item& item, protocol::ListingBuilder& batch, std::vector<Item>& found) {
    sys::Fd fd(open_dir_beneath(root_fd_, item.rel, false));
    DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
    if (d != nullptr) fd.release();  // the DIR owns it now
    if (d == nullptr) {
      int err = errno;
      fd.reset();
      batch.failure(item.id, "", os_failure("opendir", display(item.rel), err));
      return;
    }
    bool section_open = false;
    for (;;) {
      if (job_.cancelled() || stopped()) break;
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) batch.failure(item.id, "", os_failure("readdir", display(item.rel), errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git" || name == "__extern") {
        pruned_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      unsigned char type = e->d_type;
      struct stat st {};
      bool stated = false;
      // A refresh compares each file's size and time with the mirror's, so
      // files are looked at; a plain mirror takes the type from the entry.
      if (type == DT_UNKNOWN || (type == DT_REG && job_.stamps)) {
        if (sys::retry_eintr([&] { return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW); }) != 0)
          continue;  // gone since it was listed
        stated = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      uint64_t n = scanned_.fetch_add(1, std::memory_order_relaxed);
      if (job_.entry_limit != 0 && n >= job_.entry_limit) {
        truncated_.store(true);
        stop();
        break;
      }
      if (type != DT_DIR && type != DT_REG) {
        // Links (never followed) and devices: scanned, not laid down.
        skipped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!section_open) {
        batch.section(item.id);
        section_open = true;
      }
      if (type == DT_REG) {
        if (!job_.bodies_only) {
          if (job_.stamps && stated) {
            batch.file(name, static_cast<uint64_t>(st.st_size), metadata_of(st).mtime_ns);
          } else {
            batch.file(name);
          }
        }
        if (!names_.empty() && names_.count(std::string(name)) != 0) {
          std::string rel = item.rel.empty() ? std::string(name) : item.rel + "/" + std::string(name);
          if (add_body(batch, found, ::dirfd(d), rel, e->d_name)) section_open = false;
        }
      } else {
        uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        bool deferred = defer_.count(std::string(name)) != 0;
        batch.dir(name, id, deferred);
        if (!deferred) found.push_back({id, item.rel.empty() ? std::string(name) : item.rel + "/" + std::string(name)});
      }
      // A huge folder goes out in several batches, each with its section.
      if (batch.raw_size() >= std::max(batch.send_at(), 2 * protocol::kListingBatchBytes)) {
        send(batch, found, true);
        section_open = false;
      }
    }
    ::closedir(d);
  }

  // A file's body as a Body record; a batch that would grow past its size
  // with it goes first, so no batch passes a frame. True when a batch was
  // sent (the folder's section must then be opened again).
  bool add_body(protocol::ListingBuilder& batch, std::vector<Item>& found, int dir_fd, const std::string& rel,
                const char* name) {
    auto got = read_ahead(dir_fd, name, job_.max_file_bytes, budget_);
    if (!got) return false;
    bool sent = false;
    if (!batch.empty() && batch.raw_size() + got->second.size() > protocol::kPrefetchFileCap) {
      send(batch, found, true);
      sent = true;
    }
    batch.body(rel, got->first, got->second);
    return sent;
  }

  std::string display(const std::string& rel) const {
    return rel.empty() ? job_.root : job_.root + "/" + rel;
  }

  MirrorJob& job_;
  const Sink& sink_;
  int root_fd_;
  std::unordered_set<std::string> defer_;
  std::unordered_set<std::string> names_;
  Budget budget_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> stack_;  // guarded by mu_
  unsigned busy_ = 0;        // guarded by mu_: walkers holding work
  bool stop_ = false;        // guarded by mu_

  std::atomic<uint64_t> next_id_{1}, scanned_{0}, pruned_{0}, skipped_{0};
  std::atomic<bool> truncated_{false};
  std::atomic<bool> halted_{false};  // stop_, readable without mu_
};

}  // namespace

void run_mirror(MirrorJob& job, const Sink& sink, unsigned walkers) {
  sys::Fd root_fd(::open(job.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid() || !valid_absolute_path(job.root)) {
    int err = errno;
    root_fd.reset();
    auto code = valid_absolute_path(job.root) ? protocol::Code::kFileReadFailed : protocol::Code::kInvalidPath;
    std::string message = valid_absolute_path(job.root) ? os_failure("opendir", job.root, err)
                                                        : "not an absolute path: " + job.root;
    sink(protocol::Frame{protocol::Kind::kError, job.request, protocol::error_payload(code, message)}, false);
    return;
  }
  Walk walk(job, sink, root_fd.get());
  if (job.prefetch) walk.read_paths();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < walkers; ++i)
    threads.emplace_back([&walk] { boundary::guard([&] { walk.walker(); }); });
  walk.walker();
  for (auto& t : threads) t.join();
  root_fd.reset();
  if (job.cancelled()) return;
  sink(protocol::Frame{protocol::Kind::kEnd, job.request, protocol::summary_payload(walk.summary())}, true);
}

}  // namespace trovanel::helper
