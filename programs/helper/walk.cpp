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

#include <atomic>
#include <cerrno>
#include <thread>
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

struct Item {
  uint64_t id;
  std::string rel;
};

class Walk {
 public:
  Walk(MirrorJob& job, const Sink& sink, int root_fd)
      : job_(job), sink_(sink), root_fd_(root_fd), defer_(job.defer.begin(), job.defer.end()) {
    stack_.push_back({0, ""});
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
        if (batch.raw_size() >= protocol::kListingBatchBytes) send(batch, found, true);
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
      if (type == DT_REG && job_.stamps && stated) {
        batch.file(name, static_cast<uint64_t>(st.st_size), metadata_of(st).mtime_ns);
      } else if (type == DT_REG) {
        batch.file(name);
      } else {
        uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        bool deferred = defer_.count(std::string(name)) != 0;
        batch.dir(name, id, deferred);
        if (!deferred) found.push_back({id, item.rel.empty() ? std::string(name) : item.rel + "/" + std::string(name)});
      }
      // A huge folder goes out in several batches, each with its section.
      if (batch.raw_size() >= 2 * protocol::kListingBatchBytes) {
        send(batch, found, true);
        section_open = false;
      }
    }
    ::closedir(d);
  }

  std::string display(const std::string& rel) const {
    return rel.empty() ? job_.root : job_.root + "/" + rel;
  }

  MirrorJob& job_;
  const Sink& sink_;
  int root_fd_;
  std::unordered_set<std::string> defer_;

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
