// Watches of folder trees (watch.h).
#include "helper/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "boundary/boundary.h"
#include "helper/fs.h"
#include "helper/temp_names.h"
#include "sys/fd.h"
#include "sys/io.h"

namespace trovanel::helper {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::WatchEvent;
using protocol::WatchKind;
using protocol::WatchMode;
using Clock = std::chrono::steady_clock;

namespace {

// A path that moved is looked at again once it has been quiet this long,
// or at the latest after kMergeLongest, so a file written without pause
// still shows.
constexpr auto kMergeQuiet = std::chrono::milliseconds(40);
constexpr auto kMergeLongest = std::chrono::milliseconds(1000);
// Folders without notifications are scanned this often, or less often when
// a scan takes long (ten times its duration).
constexpr auto kScanInterval = std::chrono::milliseconds(1000);
// Events kept per watch; a cursor older than them is answered with the
// whole present state.
constexpr size_t kJournalEvents = 65536;
constexpr uint64_t kDefaultMaxEvents = 10000;
// Event records per Body frame of a poll's answer, in bytes.
constexpr size_t kPollChunkBytes = 256 * 1024;
constexpr auto kOwnWriteMemory = std::chrono::seconds(30);
// Each watch has a thread and a kernel instance of its own (the user's
// instances are few, 128 by default): a session may have this many.
constexpr size_t kMaxWatches = 64;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// Test-only: the most kernel watches one watch takes (TROVANEL_TEST_WATCH_LIMIT),
// so the fallback to scanning can be shown without exhausting the user's limit.
size_t watch_cap() {
  const char* v = std::getenv("TROVANEL_TEST_WATCH_LIMIT");
  if (v == nullptr || *v == '\0') return SIZE_MAX;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<size_t>(n) : SIZE_MAX;
}

struct Entry {
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime = 0;
  ino_t ino = 0;
};

Entry entry_of(const struct stat& st) {
  protocol::Metadata m = metadata_of(st);
  return Entry{S_ISDIR(st.st_mode), m.size_bytes, m.mtime_ns, st.st_ino};
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string_view base_name(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string parent_of(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

bool below(const std::string& path, const std::string& dir) {
  if (dir.empty()) return !path.empty();
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

class Watch {
 public:
  Watch(std::string root, std::vector<std::string> exclude, WatchReply reply)
      : root_(std::move(root)), exclude_(std::move(exclude)), reply_(std::move(reply)), cap_(watch_cap()) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }
  ~Watch() { stop(); }

  // The first scan; "" or why the root cannot be watched.
  std::string open(Code* code) {
    base_ = last_seq_ = dropped_upto_ = first_seq();
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) {
      *code = Code::kFileReadFailed;
      return os_failure("lstat", root_, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      *code = Code::kFileReadFailed;
      return root_ + " is not a folder";
    }
    wake_ = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    inotify_ = sys::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    std::lock_guard lock(mu_);
    watch_dir_locked("");
    std::map<std::string, Entry> fresh;
    scan_into_locked("", fresh, true);
    known_ = std::move(fresh);
    next_scan_ = Clock::now() + kScanInterval;
    return "";
  }

  void run() {
    thread_ = std::thread([this] { boundary::guard([&] { loop(); }); });
  }

  // Polls still waiting are answered with what there is: a host never
  // waits for an answer nobody will give.
  void stop() {
    std::vector<Frame> out;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (const auto& p : polls_) answer_locked(p, out);
      polls_.clear();
    }
    for (auto& f : out) reply_(std::move(f));
    wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  WatchMode mode() {
    std::lock_guard lock(mu_);
    if (scanned_.empty()) return WatchMode::kNotify;
    return wd_path_.empty() ? WatchMode::kScan : WatchMode::kMixed;
  }
  uint64_t watched_folders() {
    std::lock_guard lock(mu_);
    return wd_path_.size();
  }
  uint64_t scanned_folders() {
    std::lock_guard lock(mu_);
    return scanned_.size();
  }

  // False when the watch has stopped meanwhile (nothing was answered).
  bool poll(uint64_t request, uint64_t after, uint64_t wait_ms, uint64_t max_events) {
    std::vector<Frame> out;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      Poll p{request, after, max_events, Clock::now() + std::chrono::milliseconds(wait_ms)};
      if (wait_ms == 0 || ready_locked(p)) {
        answer_locked(p, out);
      } else {
        polls_.push_back(p);
      }
    }
    for (auto& f : out) reply_(std::move(f));
    wake();
    return true;
  }

  void cancel(uint64_t request) {
    std::lock_guard lock(mu_);
    std::erase_if(polls_, [&](const Poll& p) { return p.request == request; });
  }

  void note_own_write(const std::string& path, const protocol::Metadata& m) {
    if (!(path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
          (root_ == "/" || path[root_.size()] == '/')))
      return;
    std::string rel = path.substr(root_ == "/" ? 1 : root_.size() + 1);
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    std::erase_if(own_, [&](const auto& kv) { return kv.second.until < now; });
    own_[rel] = Own{m.size_bytes, m.mtime_ns, now + kOwnWriteMemory};
  }

 private:
  struct Poll {
    uint64_t request;
    uint64_t after;
    uint64_t max_events;
    Clock::time_point deadline;
  };
  struct Dirty {
    Clock::time_point first, last;
  };
  struct Own {
    uint64_t size;
    int64_t mtime;
    Clock::time_point until;
  };

  void wake() {
    uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  }

  std::string abs(const std::string& rel) const {
    if (rel.empty()) return root_;
    return (root_ == "/" ? std::string() : root_) + "/" + rel;
  }

  bool excluded_dir(std::string_view name) const {
    return name == ".git" || name == "__extern" || std::find(exclude_.begin(), exclude_.end(), name) != exclude_.end();
  }

  // Our own write's temporary: it lives for the length of a write and is
  // renamed over its target, which is what the host hears of.
  static bool own_temporary(std::string_view name) {
    auto pid = temp_name_pid(name);
    return pid && *pid == ::getpid();
  }

  // ---- kernel watches ----

  void watch_dir_locked(const std::string& rel) {
    if (!inotify_.valid() || (!path_wd_.count(rel) && wd_path_.size() >= cap_)) {
      scanned_.insert(rel);
      return;
    }
    int wd = ::inotify_add_watch(inotify_.get(), abs(rel).c_str(), kWatchMask);
    if (wd < 0) {
      // ENOSPC: the user's watch limit ran out; the folder is scanned.
      // Others (a folder gone meanwhile, one that cannot be read) are left
      // to the scan too, which finds out which.
      scanned_.insert(rel);
      return;
    }
    auto old = path_wd_.find(rel);
    if (old != path_wd_.end() && old->second != wd) wd_path_.erase(old->second);
    wd_path_[wd] = rel;
    path_wd_[rel] = wd;
    scanned_.erase(rel);
  }

  void unwatch_subtree_locked(const std::string& rel) {
    auto drop = [&](std::map<std::string, int>::iterator it) {
      if (inotify_.valid()) ::inotify_rm_watch(inotify_.get(), it->second);
      wd_path_.erase(it->second);
      return path_wd_.erase(it);
    };
    if (auto it = path_wd_.find(rel); it != path_wd_.end()) drop(it);
    for (auto it = path_wd_.lower_bound(rel + "/"); it != path_wd_.end() && below(it->first, rel);) it = drop(it);
    scanned_.erase(rel);
    for (auto it = scanned_.lower_bound(rel + "/"); it != scanned_.end() && below(*it, rel);) it = scanned_.erase(it);
  }

  // ---- scans and the differences they show ----

  // Everything below rel (not rel itself), folders watched first when
  // `watch` so nothing made after the scan passed them is missed.
  void scan_into_locked(const std::string& rel, std::map<std::string, Entry>& fresh, bool watch) {
    sys::Fd dir_fd(
        sys::retry_eintr([&] { return ::open(abs(rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!dir_fd.valid()) return;
    DIR* d = ::fdopendir(dir_fd.get());
    if (d == nullptr) return;
    // closedir closes it from here on.
    const int fd = dir_fd.release();
    std::vector<std::string> dirs;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || own_temporary(name)) continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode) && excluded_dir(name)) continue;
      std::string child = join(rel, name);
      fresh[child] = entry_of(st);
      if (S_ISDIR(st.st_mode)) dirs.push_back(std::move(child));
    }
    ::closedir(d);
    for (const auto& child : dirs) {
      if (watch && !(scanned_.count(child) && wd_path_.size() >= cap_)) watch_dir_locked(child);
      scan_into_locked(child, fresh, watch);
    }
  }

  // Compares what is known below rel with a fresh scan of it, records the
  // differences and takes the scan as known.
  void reconcile_locked(const std::string& rel, std::map<std::string, Entry>& fresh, bool resync) {
    // Everything below a folder sorts together, right after "folder/".
    auto k = rel.empty() ? known_.begin() : known_.lower_bound(rel + "/");
    auto in_range = [&](const std::map<std::string, Entry>::iterator& it) {
      return it != known_.end() && below(it->first, rel);
    };
    std::vector<std::string> gone;
    auto f = fresh.begin();
    while (in_range(k) || f != fresh.end()) {
      int c = !in_range(k) ? 1 : f == fresh.end() ? -1 : k->first.compare(f->first);
      if (c < 0) {
        gone.push_back(k->first);
        ++k;
      } else if (c > 0) {
        record_locked(f->first, WatchKind::kCreated, &f->second, resync);
        ++f;
      } else {
        const Entry& was = k->second;
        const Entry& now = f->second;
        if (was.is_dir != now.is_dir) {
          record_locked(k->first, WatchKind::kRemoved, nullptr, resync);
          record_locked(f->first, WatchKind::kCreated, &now, resync);
        } else if (!now.is_dir && (was.size != now.size || was.mtime != now.mtime || was.ino != now.ino)) {
          record_locked(f->first, WatchKind::kChanged, &now, resync);
        }
        ++k;
        ++f;
      }
    }
    for (const auto& g : gone) {
      record_locked(g, WatchKind::kRemoved, nullptr, resync);
      known_.erase(g);
      if (path_wd_.count(g) || scanned_.count(g)) unwatch_subtree_locked(g);
    }
    for (auto& [path, e] : fresh) known_[path] = e;
  }

  void record_locked(const std::string& rel, WatchKind kind, const Entry* e, bool resync) {
    WatchEvent ev;
    ev.seq = ++last_seq_;
    ev.path = rel;
    ev.kind = kind;
    if (e != nullptr) {
      ev.flags |= protocol::kEventPresent | (e->is_dir ? protocol::kEventIsDir : 0);
      ev.size_bytes = e->size;
      ev.mtime_ns = e->mtime;
      if (auto own = own_.find(rel); own != own_.end()) {
        if (!e->is_dir && own->second.size == e->size && own->second.mtime == e->mtime) {
          ev.flags |= protocol::kEventSelf;
          own_.erase(own);
        }
      }
    } else if (auto was = known_.find(rel); was != known_.end() && was->second.is_dir) {
      ev.flags |= protocol::kEventIsDir;
    }
    if (resync) ev.flags |= protocol::kEventResync;
    journal_.push_back(std::move(ev));
    while (journal_.size() > kJournalEvents) {
      dropped_upto_ = journal_.front().seq;
      journal_.pop_front();
    }
  }

  // Looks at one path again: the difference between what it was and what
  // it is now, the whole subtree for a folder that appeared.
  void settle_locked(const std::string& rel, int depth = 0) {
    if (rel.empty()) return;
    std::string parent = parent_of(rel);
    if (!parent.empty() && !known_.count(parent) && depth < 64) {
      // Its folder is new too: that folder's scan covers it.
      settle_locked(parent, depth + 1);
      if (known_.count(rel)) return;
    }
    struct stat st {};
    bool there = ::lstat(abs(rel).c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && excluded_dir(base_name(rel))) &&
                 (parent.empty() || known_.count(parent));
    auto was = known_.find(rel);
    if (!there) {
      if (was == known_.end()) return;
      remove_locked(rel);
      return;
    }
    Entry now = entry_of(st);
    if (was != known_.end()) {
      Entry old = was->second;
      if (old.is_dir == now.is_dir && (now.is_dir ? old.ino == now.ino
                                                  : old.size == now.size && old.mtime == now.mtime && old.ino == now.ino)) {
        was->second = now;
        return;
      }
      if (!(old.is_dir || now.is_dir)) {
        was->second = now;
        record_locked(rel, WatchKind::kChanged, &now, false);
        return;
      }
      remove_locked(rel);
    }
    known_[rel] = now;
    record_locked(rel, WatchKind::kCreated, &now, false);
    if (now.is_dir) {
      watch_dir_locked(rel);
      std::map<std::string, Entry> fresh;
      scan_into_locked(rel, fresh, true);
      reconcile_locked(rel, fresh, false);
    }
  }

  // rel and everything known below it are gone.
  void remove_locked(const std::string& rel) {
    std::vector<std::string> gone;
    for (auto it = known_.lower_bound(rel + "/"); it != known_.end() && below(it->first, rel); ++it)
      gone.push_back(it->first);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      record_locked(*it, WatchKind::kRemoved, nullptr, false);
      known_.erase(*it);
    }
    record_locked(rel, WatchKind::kRemoved, nullptr, false);
    known_.erase(rel);
    unwatch_subtree_locked(rel);
  }

  void rescan_locked(const std::string& rel, bool resync) {
    std::map<std::string, Entry> fresh;
    scan_into_locked(rel, fresh, true);
    reconcile_locked(rel, fresh, resync);
  }

  // ---- notifications ----

  void touch_locked(const std::string& rel, Clock::time_point now) {
    auto [it, fresh] = dirty_.try_emplace(rel, Dirty{now, now});
    if (!fresh) it->second.last = now;
  }

  void read_notifications_locked(Clock::time_point now) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = sys::retry_eintr([&] { return ::read(inotify_.get(), buf, sizeof buf); });
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          overflowed_ = true;
          continue;
        }
        auto at = wd_path_.find(ev->wd);
        if (at == wd_path_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          path_wd_.erase(at->second);
          wd_path_.erase(at);
          continue;
        }
        if (ev->len == 0) {
          // The folder itself went or moved: its parent's events say so,
          // and for the root a rescan finds it empty.
          if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && at->second.empty()) overflowed_ = true;
          continue;
        }
        std::string_view name(ev->name);
        if (own_temporary(name)) continue;
        if ((ev->mask & IN_ISDIR) && excluded_dir(name)) continue;
        touch_locked(join(at->second, name), now);
      }
    }
  }

  void loop() {
    for (;;) {
      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(60);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (const auto& [path, d] : dirty_) next = std::min(next, std::min(d.last + kMergeQuiet, d.first + kMergeLongest));
        for (const auto& p : polls_) next = std::min(next, p.deadline);
        if (!scanned_.empty()) next = std::min(next, next_scan_);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.valid() ? inotify_.get() : -1, POLLIN, 0}};
      int timeout = static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 60000));
      (void)sys::retry_eintr([&] { return ::poll(fds, 2, timeout); });
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      std::vector<Frame> out;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        now = Clock::now();
        if (inotify_.valid()) read_notifications_locked(now);
        if (overflowed_) {
          // The kernel dropped notifications: only a rescan tells what
          // changed, and the host is told a rescan happened.
          overflowed_ = false;
          dirty_.clear();
          rescan_locked("", true);
        }
        std::vector<std::string> due;
        for (const auto& [path, d] : dirty_)
          if (now - d.last >= kMergeQuiet || now - d.first >= kMergeLongest) due.push_back(path);
        std::sort(due.begin(), due.end());  // folders before what they hold
        // What went first, so a rename reads as the old name removed, then
        // the new one created.
        struct stat st {};
        std::vector<std::string> present;
        for (const auto& path : due) {
          dirty_.erase(path);
          if (::lstat(abs(path).c_str(), &st) == 0) {
            present.push_back(path);
          } else {
            settle_locked(path);
          }
        }
        for (const auto& path : present) settle_locked(path);
        if (!scanned_.empty() && now >= next_scan_) {
          auto started = Clock::now();
          // The topmost scanned folders stand for everything below them.
          std::vector<std::string> tops;
          for (const auto& s : scanned_)
            if (tops.empty() || !below(s, tops.back())) tops.push_back(s);
          for (const auto& t : tops)
            if (t.empty() || known_.count(t)) rescan_locked(t, false);
          auto took = Clock::now() - started;
          next_scan_ = Clock::now() + std::max<Clock::duration>(kScanInterval, took * 10);
        }
        now = Clock::now();
        for (auto it = polls_.begin(); it != polls_.end();) {
          if (ready_locked(*it) || now >= it->deadline) {
            answer_locked(*it, out);
            it = polls_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& f : out) reply_(std::move(f));
    }
  }

  // ---- polls ----

  // Where a watch's numbers start: the time in microseconds, so a cursor
  // of an earlier watch (another session's, a helper's that died) is below
  // them and reads as stale instead of being taken for one of this watch.
  // Below 2^53, so hosts that read JSON numbers as doubles keep them exact.
  static uint64_t first_seq() {
    static std::mutex mu;
    static uint64_t last = 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::lock_guard lock(mu);
    last = std::max<uint64_t>(last + (uint64_t{1} << 24), static_cast<uint64_t>(us.count()));
    return last;
  }

  // 0 means from the start of the watch.
  uint64_t cursor(uint64_t after) const { return after == 0 ? base_ : after; }

  // A cursor this watch cannot continue from: older than the journal, or
  // one it never gave.
  bool stale_locked(uint64_t after) const {
    after = cursor(after);
    return after < dropped_upto_ || after > last_seq_;
  }

  bool ready_locked(const Poll& p) const { return stale_locked(p.after) || last_seq_ > cursor(p.after); }

  void answer_locked(const Poll& p, std::vector<Frame>& out) {
    std::string chunk;
    protocol::Writer w(chunk);
    auto flush = [&] {
      if (!chunk.empty()) out.push_back(Frame{Kind::kBody, p.request, std::move(chunk)});
      chunk = std::string();
    };
    const uint64_t after = cursor(p.after);
    uint64_t next = after;
    bool resync = false, snapshot = false;
    if (stale_locked(p.after)) {
      // What was dropped cannot be told: the whole present state instead,
      // for the host to compare with what it has.
      resync = snapshot = true;
      next = last_seq_;
      for (const auto& [path, e] : known_) {
        WatchEvent ev;
        ev.seq = last_seq_;
        ev.path = path;
        ev.kind = WatchKind::kCreated;
        ev.flags = protocol::kEventPresent | protocol::kEventResync | (e.is_dir ? protocol::kEventIsDir : 0);
        ev.size_bytes = e.size;
        ev.mtime_ns = e.mtime;
        protocol::put_watch_event(w, ev);
        if (chunk.size() >= kPollChunkBytes) flush();
      }
    } else {
      // Seqs are consecutive: the first one past the cursor is found by
      // subtraction.
      size_t start = journal_.empty() ? 0 : static_cast<size_t>(after + 1 - journal_.front().seq);
      uint64_t taken = 0;
      for (size_t i = start; i < journal_.size() && taken < p.max_events; ++i, ++taken) {
        const WatchEvent& ev = journal_[i];
        if (ev.flags & protocol::kEventResync) resync = true;
        protocol::put_watch_event(w, ev);
        next = ev.seq;
        if (chunk.size() >= kPollChunkBytes) flush();
      }
    }
    flush();
    std::string end;
    protocol::Writer e(end);
    e.varint(next);
    e.u8((resync ? protocol::kPollResync : 0) | (snapshot ? protocol::kPollSnapshot : 0));
    out.push_back(Frame{Kind::kEnd, p.request, std::move(end)});
  }

  std::string root_;
  const std::vector<std::string> exclude_;
  const WatchReply reply_;
  const size_t cap_;
  sys::Fd wake_, inotify_;
  std::thread thread_;

  std::mutex mu_;
  bool stopping_ = false;                            // guarded by mu_
  std::map<std::string, Entry> known_;               // guarded by mu_
  std::unordered_map<int, std::string> wd_path_;     // guarded by mu_
  std::map<std::string, int> path_wd_;               // guarded by mu_
  std::set<std::string> scanned_;                    // guarded by mu_: folders without a kernel watch
  std::unordered_map<std::string, Dirty> dirty_;     // guarded by mu_
  std::unordered_map<std::string, Own> own_;         // guarded by mu_
  std::deque<WatchEvent> journal_;                   // guarded by mu_
  uint64_t base_ = 0;                                // the seq before the first event
  uint64_t last_seq_ = 0;                            // guarded by mu_
  uint64_t dropped_upto_ = 0;                        // guarded by mu_: the last seq no longer kept
  bool overflowed_ = false;                          // guarded by mu_
  Clock::time_point next_scan_;                      // guarded by mu_
  std::vector<Poll> polls_;                          // guarded by mu_
};

WatchTable::WatchTable(WatchReply reply) : reply_(std::move(reply)) {}

WatchTable::~WatchTable() { stop_all(); }

void WatchTable::start(uint64_t request, protocol::Reader& r) {
  std::string root(r.bytes());
  std::vector<std::string> exclude;
  uint64_t n = r.varint();
  for (uint64_t i = 0; i < n && r.ok(); ++i) exclude.emplace_back(r.bytes());
  if (!r.done()) {
    reply_(Frame{Kind::kError, request, protocol::error_payload(Code::kBadRequest, "malformed watch request")});
    return;
  }
  if (!valid_absolute_path(root)) {
    reply_(Frame{Kind::kError, request, protocol::error_payload(Code::kInvalidPath, "not an absolute path: " + root)});
    return;
  }
  uint64_t id = 0;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    full = watches_.size() >= kMaxWatches;
    if (!full) id = next_id_++;
  }
  if (full) {
    reply_(Frame{Kind::kError, request,
                 protocol::error_payload(Code::kBadRequest, "this session has " + std::to_string(kMaxWatches) +
                                                                " watches already, the most it may have")});
    return;
  }
  auto w = std::make_shared<Watch>(root, std::move(exclude), reply_);
  Code code = Code::kFileReadFailed;
  std::string fail = w->open(&code);
  if (!fail.empty()) {
    reply_(Frame{Kind::kError, request, protocol::error_payload(code, fail)});
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    watches_[id] = w;
  }
  w->run();
  std::string out;
  protocol::Writer o(out);
  o.varint(id);
  o.u8(static_cast<uint8_t>(w->mode()));
  o.varint(w->watched_folders());
  o.varint(w->scanned_folders());
  reply_(Frame{Kind::kResult, request, std::move(out)});
}

void WatchTable::poll(uint64_t request, protocol::Reader& r) {
  uint64_t id = r.varint();
  uint64_t after = r.varint();
  uint64_t wait_ms = std::min<uint64_t>(r.varint(), 60000);
  uint64_t max_events = r.varint();
  if (!r.done()) {
    reply_(Frame{Kind::kError, request, protocol::error_payload(Code::kBadRequest, "malformed watch poll")});
    return;
  }
  if (max_events == 0) max_events = kDefaultMaxEvents;
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it != watches_.end()) w = it->second;
  }
  // A watch stopped between the lookup and the poll is unknown too.
  if (!w || !w->poll(request, after, wait_ms, max_events)) {
    reply_(Frame{Kind::kError, request,
                 protocol::error_payload(Code::kUnknownWatch, "no watch " + std::to_string(id) + " in this session")});
  }
}

void WatchTable::stop(uint64_t request, protocol::Reader& r) {
  uint64_t id = r.varint();
  if (!r.done()) {
    reply_(Frame{Kind::kError, request, protocol::error_payload(Code::kBadRequest, "malformed watch stop")});
    return;
  }
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it != watches_.end()) {
      w = std::move(it->second);
      watches_.erase(it);
    }
  }
  if (!w) {
    reply_(Frame{Kind::kError, request,
                 protocol::error_payload(Code::kUnknownWatch, "no watch " + std::to_string(id) + " in this session")});
    return;
  }
  w->stop();
  reply_(Frame{Kind::kResult, request, {}});
}

void WatchTable::cancel(uint64_t request) {
  std::vector<std::shared_ptr<Watch>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : watches_) all.push_back(w);
  }
  for (auto& w : all) w->cancel(request);
}

void WatchTable::note_own_write(const std::string& path, const protocol::Metadata& m) {
  std::vector<std::shared_ptr<Watch>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : watches_) all.push_back(w);
  }
  for (auto& w : all) w->note_own_write(path, m);
}

void WatchTable::stop_all() {
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(watches_);
  }
  for (auto& [id, w] : all) w->stop();
}

}  // namespace trovanel::helper
