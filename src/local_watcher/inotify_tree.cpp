// The inotify layer. After start, the watch tables belong to the watcher's
// thread alone; the only state the destroying thread touches is the stop
// flag and the wake-up descriptor, both of which live as long as the
// thread holds the shared state. No locks.
//
// Why the tables are keyed three ways: inotify names events by watch
// descriptor (by_wd_); renames and removals name a directory by path, and
// must drop every watch below it (by_path_, ordered so a subtree is one
// range); and a directory reached twice (symbolic links, cycles) is
// watched once, under the first path found (by_inode_).
#include "local_watcher/inotify_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "boundary/boundary.h"
#include "local_watcher/paths.h"
#include "sys/fd.h"
#include "sys/io.h"

namespace trovanel::local_watcher {

const char* const kThreadName = "local-watcher";

namespace detail {
namespace {

// Open and close are not changes, so they are not asked for: fewer events
// means the kernel queue overflows later. IN_EXCL_UNLINK: an unlinked file
// that stays open is no longer in the tree. IN_ONLYDIR: a name replaced by
// a file between the look and the watch is not watched.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                IN_ONLYDIR;

constexpr size_t kReadBufferBytes = 256 * 1024;

// Errors that mean the name went away (or never was a directory) between
// the event and our look at it: not a failure, its removal is reported.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool is_at_or_below(const std::string& path, const std::string& top) {
  if (path.compare(0, top.size(), top) != 0) return false;
  return path.size() == top.size() || top.back() == '/' || path[top.size()] == '/';
}

int stat_retry(const char* path, struct stat* st) {
  return sys::retry_eintr([&] { return ::stat(path, st); });
}

}  // namespace

using InodeKey = std::pair<dev_t, ino_t>;

class TreeState {
 public:
  TreeState(std::string root, TreeSink sink) : root_(std::move(root)), sink_(std::move(sink)) {}
  TreeState(const TreeState&) = delete;
  TreeState& operator=(const TreeState&) = delete;

  bool open_descriptors() {
    inotify_fd_ = sys::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_fd_.valid()) return false;
    wake_fd_ = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake_fd_.valid();
  }

  // On the starting thread, before the watcher's thread exists.
  bool watch_root() { return walk(root_, false, false) && by_path_.count(root_) != 0; }

  void request_stop() {
    stopping_.store(true, std::memory_order_relaxed);
    // A full counter already wakes the thread, so a failure needs nothing.
    uint64_t one = 1;
    (void)sys::retry_eintr([&] { return ::write(wake_fd_.get(), &one, sizeof one); });
  }

  // The flag lives in the shared state: the starter may return (and its
  // stack go) before notify_one has finished touching it.
  void mark_named() {
    named_.store(true);
    named_.notify_one();
  }
  void wait_named() { named_.wait(false); }

  void run();

 private:
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void emit(TreeEventKind kind, std::vector<std::string> paths) {
    sink_(TreeEvent{kind, std::move(paths)});
  }
  void emit_rescan() { emit(TreeEventKind::kRescan, {root_}); }

  void handle(const inotify_event& ev);
  void watch_if_directory(const std::string& path, std::string_view name, bool known_dir);
  bool walk(const std::string& top, bool report, bool revisit_known);
  void record(int wd, const std::string& path, InodeKey key);
  void drop_watch(int wd, bool tell_kernel);
  void drop_subtree(const std::string& top);
  void resync();

  struct Watch {
    std::string path;
    InodeKey key;
  };

  const std::string root_;
  TreeSink sink_;
  sys::Fd inotify_fd_;
  sys::Fd wake_fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> named_{false};
  std::unordered_map<int, Watch> by_wd_;
  std::map<std::string, int> by_path_;
  std::map<InodeKey, int> by_inode_;
};

void TreeState::run() {
  // uint64_t elements: inotify_event needs 4-byte alignment.
  std::vector<uint64_t> storage(kReadBufferBytes / sizeof(uint64_t));
  char* buf = reinterpret_cast<char*>(storage.data());
  pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {inotify_fd_.get(), POLLIN, 0}};
  while (!stopping()) {
    if (sys::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    for (;;) {
      ssize_t n = sys::retry_eintr([&] { return ::read(inotify_fd_.get(), buf, kReadBufferBytes); });
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n && !stopping();) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        handle(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (stopping()) return;
    }
  }
}

void TreeState::handle(const inotify_event& ev) {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) {
    // The notice goes out only once the watches are right again: a host
    // that rescans on it must not miss a change made after its rescan.
    resync();
    emit_rescan();
    return;
  }
  auto it = by_wd_.find(ev.wd);
  if (it == by_wd_.end()) return;  // a watch we dropped; its last events
  if ((ev.mask & IN_IGNORED) != 0) {
    drop_watch(ev.wd, false);
    return;
  }
  const std::string dir = it->second.path;  // a copy: the tables may change
  std::string_view name;
  if (ev.len > 0) name = std::string_view(ev.name, ::strnlen(ev.name, ev.len));

  if (name.empty()) {  // the watched directory itself
    if ((ev.mask & IN_DELETE_SELF) != 0) {
      emit(TreeEventKind::kRemove, {dir});  // IN_IGNORED follows
    } else if ((ev.mask & IN_MOVE_SELF) != 0) {
      // Moved without a rename seen in a watched parent (the root, or a
      // linked directory): its paths are no longer ours.
      emit(TreeEventKind::kModify, {dir});
      drop_subtree(dir);
    } else if ((ev.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
      emit(TreeEventKind::kModify, {dir});
    }
    return;
  }

  std::string path = join(dir, name);
  const bool is_dir = (ev.mask & IN_ISDIR) != 0;
  if ((ev.mask & IN_CREATE) != 0) {
    emit(TreeEventKind::kCreate, {path});
    watch_if_directory(path, name, is_dir);
  } else if ((ev.mask & IN_MOVED_TO) != 0) {
    emit(TreeEventKind::kModify, {path});
    drop_subtree(path);  // whatever was watched under the replaced name
    watch_if_directory(path, name, is_dir);
  } else if ((ev.mask & IN_MOVED_FROM) != 0) {
    emit(TreeEventKind::kModify, {path});
    drop_subtree(path);
  } else if ((ev.mask & IN_DELETE) != 0) {
    emit(TreeEventKind::kRemove, {path});
    drop_subtree(path);  // also a removed link to a directory
  } else if ((ev.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    emit(TreeEventKind::kModify, {path});
  }
}

// A directory that appears is watched first and then read, so that what
// is created in it meanwhile is either seen by the read or reported by the
// new watch; what the read finds is reported as created.
void TreeState::watch_if_directory(const std::string& path, std::string_view name,
                                   bool known_dir) {
  if (component_is_dropped(name)) return;
  if (!known_dir) {
    // Only a symbolic link can still lead to a directory.
    struct stat st;
    if (stat_retry(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  }
  if (!walk(path, true, false)) emit_rescan();
}

// Watches every directory from `top` down. Iterative, and each directory
// is closed before its children are read: a deep tree must not hold a
// descriptor per level. Real directories are walked before the targets of
// links, so a directory reached both ways is known by its own path.
// `report`: emit what is found as created. `revisit_known`: descend into
// directories already watched (to find ones that are not). Returns false
// when a watch could not be added or a directory could not be read.
bool TreeState::walk(const std::string& top, bool report, bool revisit_known) {
  std::vector<std::string> dirs{top};
  std::vector<std::string> links;
  std::set<InodeKey> seen;
  bool ok = true;
  while (!dirs.empty() || !links.empty()) {
    if (stopping()) return ok;
    std::string dir;
    if (!dirs.empty()) {
      dir = std::move(dirs.back());
      dirs.pop_back();
    } else {
      dir = std::move(links.back());
      links.pop_back();
    }
    struct stat st;
    if (stat_retry(dir.c_str(), &st) != 0) {
      if (!vanished(errno)) ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    InodeKey key{st.st_dev, st.st_ino};
    if (!seen.insert(key).second) continue;  // a cycle, or a second way in
    if (by_inode_.count(key) != 0) {
      if (!revisit_known) continue;
    } else {
      int wd = ::inotify_add_watch(inotify_fd_.get(), dir.c_str(), kWatchMask);
      if (wd < 0) {
        if (!vanished(errno)) ok = false;
        continue;
      }
      if (by_wd_.count(wd) != 0) {
        // Replaced by a directory already watched since the look.
        if (!revisit_known) continue;
      } else {
        record(wd, dir, key);
      }
    }

    int dfd = sys::retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd < 0) {
      if (!vanished(errno)) ok = false;
      continue;
    }
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      ok = false;
      continue;
    }
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      std::string path = join(dir, name);
      const bool dropped = component_is_dropped(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN && !dropped) {
        struct stat lst;
        if (::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(lst.st_mode)) type = DT_DIR;
          if (S_ISLNK(lst.st_mode)) type = DT_LNK;
        }
      }
      if (!dropped && type == DT_DIR) dirs.push_back(path);
      if (!dropped && type == DT_LNK) links.push_back(path);
      if (report) found.push_back(std::move(path));
    }
    ::closedir(d);
    if (report && !found.empty()) emit(TreeEventKind::kCreate, std::move(found));
  }
  return ok;
}

void TreeState::record(int wd, const std::string& path, InodeKey key) {
  auto old = by_path_.find(path);
  if (old != by_path_.end() && old->second != wd) drop_watch(old->second, true);
  by_wd_[wd] = Watch{path, key};
  by_path_[path] = wd;
  by_inode_[key] = wd;
}

void TreeState::drop_watch(int wd, bool tell_kernel) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  // The kernel may have dropped it already (the directory is gone); the
  // error then says nothing we need.
  if (tell_kernel) (void)::inotify_rm_watch(inotify_fd_.get(), wd);
  auto p = by_path_.find(it->second.path);
  if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
  auto k = by_inode_.find(it->second.key);
  if (k != by_inode_.end() && k->second == wd) by_inode_.erase(k);
  by_wd_.erase(it);
}

void TreeState::drop_subtree(const std::string& top) {
  std::vector<int> wds;
  for (auto it = by_path_.lower_bound(top);
       it != by_path_.end() && it->first.compare(0, top.size(), top) == 0; ++it) {
    if (is_at_or_below(it->first, top)) wds.push_back(it->second);
  }
  for (int wd : wds) drop_watch(wd, true);
}

// After an overflow the tables may describe a tree that is gone: drop the
// watches whose path no longer leads to their directory, then walk the
// whole tree again for directories without one.
void TreeState::resync() {
  std::vector<int> stale;
  for (const auto& [wd, w] : by_wd_) {
    struct stat st;
    if (stat_retry(w.path.c_str(), &st) != 0 || InodeKey{st.st_dev, st.st_ino} != w.key) {
      stale.push_back(wd);
    }
  }
  for (int wd : stale) drop_watch(wd, true);
  walk(root_, false, true);  // a failure here is covered by the notice that follows
}

}  // namespace detail

TreeWatcher::TreeWatcher(std::shared_ptr<detail::TreeState> state) : state_(std::move(state)) {}

std::unique_ptr<TreeWatcher> TreeWatcher::start(const std::string& root, TreeSink sink) {
  auto state = std::make_shared<detail::TreeState>(root, std::move(sink));
  if (!state->open_descriptors() || !state->watch_root()) return nullptr;
  // Named so that a look at the process shows which threads are ours; start
  // returns once the name is on, so no thread of ours goes unnamed.
  std::thread([state] {
    boundary::guard([&] {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      state->mark_named();
      state->run();
    });
  }).detach();
  state->wait_named();
  return std::make_unique<TreeWatcher>(std::move(state));
}

TreeWatcher::~TreeWatcher() { state_->request_stop(); }

}  // namespace trovanel::local_watcher
