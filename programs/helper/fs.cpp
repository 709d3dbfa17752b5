// File-system helpers.
#include "helper/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"

namespace trovanel::helper {

protocol::Metadata metadata_of(const struct stat& st) {
  protocol::Metadata m;
  m.kind = protocol::file_kind_of_mode(st.st_mode);
  // A negative size becomes 0, as the cast to unsigned would turn it into a huge number.
  m.size_bytes = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Widened to 64 bits before multiplying, so a narrower time_t cannot overflow: 2 s and 5 ns give
  // 2000000005.
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  m.mode = st.st_mode & 07777;
  return m;
}

bool valid_absolute_path(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string_view::npos;
}

// The error number is a parameter, not read from errno here, because building the string may
// change errno.
std::string os_failure(std::string_view what, std::string_view path, int err) {
  std::string out(what);
  out += ' ';
  out += path;
  out += ": ";
  out += sys::os_error_text(err);
  return out;
}

namespace {

// Cleared once the kernel says it has no openat2.
std::atomic<bool> g_have_openat2{true};

// Opens each component relative to the folder opened before it, with O_NOFOLLOW at every step, so
// a link anywhere in rel fails the call. For "a/b", "a" is opened O_RDONLY and "b", the last, with
// the caller's flags; empty parts from doubled slashes are skipped.
int open_step_by_step(int root_fd, std::string_view rel, int flags) {
  sys::Fd fd(sys::retry_eintr([&] { return ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return -1;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string part(rel.substr(i, j - i));
    i = j + 1;
    if (part.empty()) continue;
    // Every ".." is refused, even one that would stay below the root, with the error openat2 gives
    // for leaving it.
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    bool last = i >= rel.size();
    sys::Fd next(sys::retry_eintr([&] {
      return ::openat(fd.get(), part.c_str(), (last ? flags : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!next.valid()) {
      // Closing the parent folder may overwrite errno, which the caller needs from the failed
      // openat.
      int err = errno;
      fd.reset();
      errno = err;
      return -1;
    }
    fd = std::move(next);
  }
  // Ownership passes to the caller; without release the destructor would close the descriptor
  // being returned.
  return fd.release();
}

}  // namespace

int open_dir_beneath(int root_fd, std::string_view rel, bool path_only) {
  int flags = path_only ? O_PATH : O_RDONLY;
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // openat2 refuses an empty path, so the root folder itself is asked for as ".".
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    for (;;) {
      long fd = sys::retry_eintr([&] { return ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how); });
      if (fd >= 0) return static_cast<int>(fd);
      // RESOLVE_* lookups may ask to be tried again.
      if (errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;  // an old kernel
      // Relaxed order is enough, since the flag guards no other data; threads that race here all
      // store the same value.
      g_have_openat2.store(false, std::memory_order_relaxed);
      break;
    }
  }
  return open_step_by_step(root_fd, rel, flags);
}

}  // namespace trovanel::helper
