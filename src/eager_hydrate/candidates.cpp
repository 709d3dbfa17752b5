// Owns the candidate search.
//
// The walk is a depth-first stack of (parent depth, name) entries. Besides
// the stack it keeps the chain of directories from the root to the one being
// listed, with one shared path string for the whole chain. A directory is
// opened relative to its parent's descriptor with O_NOFOLLOW, so a directory
// swapped for a symbolic link during the walk is never followed, and paths
// never grow past what the kernel resolves. A parent's descriptor is held
// only while some of its subdirectories still wait on the stack, and at most
// kMaxHeldDirs are held at once: in a very deep tree the shallow ones are
// closed and re-opened later, one component at a time from the nearest held
// ancestor, again with O_NOFOLLOW. Descriptors thus stay bounded however deep
// or wide the tree is, and memory grows with the stack, not with the tree.
#include "eager_hydrate/candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cstring>

#include "sys/io.h"
#include "text/wire.h"

namespace trovanel::eager_hydrate {

namespace {

constexpr size_t kMaxHeldDirs = 48;

int open_dir_at(int parent_fd, const char* name) {
  return sys::retry_eintr([&] {
    return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
}

int open_root(const std::string& root) {
  return sys::retry_eintr([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

bool stat_at(int dir_fd, const char* name, struct stat* st) {
  return sys::retry_eintr([&] { return ::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW); }) == 0;
}

unsigned char type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  return DT_UNKNOWN;  // everything else is ignored alike
}

void append_joined(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

struct Waiting {
  size_t parent;  // depth of the parent in the chain
  std::string name;
};

struct Frame {
  std::string name;    // this directory's own name (empty for the root)
  size_t path_end;     // its path is path_[0, path_end)
  int fd = -1;         // -1 when not held
  DIR* dir = nullptr;  // owns fd when set
  size_t waiting = 0;  // subdirectories of it still on the stack
};

class Walk {
 public:
  Walk(const text::TextSet& names, std::vector<std::string>& out) : names_(names), out_(out) {
    for (const std::string& n : names_) {
      if (n.size() < name_lengths_.size()) name_lengths_.set(n.size());
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    for (Frame& f : chain_) release(f);
  }

  void run(std::string_view root) {
    std::string root_text(root);
    if (root_text.find('\0') != std::string::npos) return;
    int fd = open_root(root_text);
    if (fd < 0) return;
    path_ = std::move(root_text);
    chain_.push_back(Frame{std::string(), path_.size(), fd});
    ++held_;
    list_top();

    while (!stack_.empty()) {
      Waiting next = std::move(stack_.back());
      stack_.pop_back();
      // Everything deeper than the parent is finished: depth-first order.
      while (chain_.size() > next.parent + 1) {
        release(chain_.back());
        chain_.pop_back();
      }
      path_.resize(chain_.back().path_end);
      --chain_.back().waiting;
      int parent_fd = reopen(next.parent);
      int child_fd = parent_fd < 0 ? -1 : open_dir_at(parent_fd, next.name.c_str());
      // The root stays held: re-opening anything below starts from it.
      if (chain_[next.parent].waiting == 0 && next.parent != 0) release(chain_[next.parent]);
      if (child_fd < 0) continue;
      append_joined(path_, next.name);
      chain_.push_back(Frame{std::move(next.name), path_.size(), child_fd});
      ++held_;
      release_shallowest_before(chain_.size() - 1);
      list_top();
    }
  }

 private:
  void release(Frame& f) {
    if (f.dir != nullptr) {
      ::closedir(f.dir);
      --held_;
    } else if (f.fd >= 0) {
      ::close(f.fd);
      --held_;
    }
    f.dir = nullptr;
    f.fd = -1;
  }

  // The descriptor of chain_[depth], opening it again from the nearest held
  // ancestor when it was let go. -1 when some directory on the way is gone.
  int reopen(size_t depth) {
    size_t held = depth;
    while (chain_[held].fd < 0) {
      if (held == 0) return -1;  // the root is held for the whole walk
      --held;
    }
    for (size_t d = held + 1; d <= depth; ++d) {
      int fd = open_dir_at(chain_[d - 1].fd, chain_[d].name.c_str());
      if (fd < 0) return -1;
      chain_[d].fd = fd;
      ++held_;
      // The deepest of the re-opened are the ones the walk needs next.
      release_shallowest_before(d);
    }
    return chain_[depth].fd;
  }

  // Lets go of the shallowest held descriptors below depth `keep` (never
  // the root's) until the count is within the limit.
  void release_shallowest_before(size_t keep) {
    for (size_t d = 1; held_ > kMaxHeldDirs && d < keep; ++d) release(chain_[d]);
  }

  // Lists the directory at the top of the chain once. Its subdirectories go
  // on the stack in listing order, so the one listed last comes off first.
  void list_top() {
    size_t depth = chain_.size() - 1;
    Frame& f = chain_[depth];
    DIR* dir = ::fdopendir(f.fd);
    if (dir == nullptr) {
      release(f);
      return;
    }
    f.dir = dir;
    int dir_fd = f.fd;
    for (;;) {
      dirent* e = ::readdir(dir);
      if (e == nullptr) break;  // the end, or an entry that cannot be read
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t len = std::strlen(name);
      unsigned char type = e->d_type;
      struct stat st;
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (!stat_at(dir_fd, name, &st)) continue;
        have_stat = true;
        type = type_of_mode(st.st_mode);
      }
      if (type == DT_REG) {
        if (!is_wanted(std::string_view(name, len))) continue;
        if (!have_stat && !stat_at(dir_fd, name, &st)) continue;
        // Still a regular file: the entry may have been replaced since it
        // was listed, and an empty directory reports size 0 on some systems.
        if (!S_ISREG(st.st_mode) || st.st_size != 0) continue;
        std::string path = path_;
        append_joined(path, std::string_view(name, len));
        out_.push_back(std::move(path));
      } else if (type == DT_DIR) {
        if (std::string_view(name, len) == text::kExternalCacheFolder) continue;
        stack_.push_back(Waiting{depth, std::string(name, len)});
        ++f.waiting;
      }
    }
    // Only directories with subdirectories still to open need their
    // descriptor; the others are done with.
    if (f.waiting == 0 && depth != 0) release(f);
  }

  bool is_wanted(std::string_view name) const {
    // File names are at most 255 bytes; the length test spares the hash for
    // almost every entry of a large tree.
    if (name.size() >= name_lengths_.size() || !name_lengths_.test(name.size())) return false;
    return names_.find(name) != names_.end();
  }

  const text::TextSet& names_;
  std::vector<std::string>& out_;
  std::bitset<256> name_lengths_;
  std::vector<Waiting> stack_;
  std::vector<Frame> chain_;
  std::string path_;  // the path of chain_.back()
  size_t held_ = 0;   // descriptors open in chain_
};

}  // namespace

text::TextSet split_name_list(std::string_view list) {
  text::TextSet set;
  while (!list.empty()) {
    size_t cut = list.find(text::kListSeparator);
    std::string_view piece = list.substr(0, cut);
    if (!piece.empty()) set.emplace(piece);
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return set;
}

std::vector<std::string> find_hydration_candidates(std::string_view mirror_root,
                                                   const text::TextSet& names) {
  std::vector<std::string> found;
  if (names.empty()) return found;
  Walk walk(names, found);
  walk.run(mirror_root);
  return found;
}

}  // namespace trovanel::eager_hydrate
