// The atomic file replacement: a temporary sibling written in full, then
// renamed over the destination.
//
// The temporary file is created exclusively and without following symbolic
// links. Its name is predictable (it is formed from the destination's name
// and the clock), so anyone who can write the directory could otherwise
// plant a link there and have the content written wherever it points; and
// two writers that read the same nanosecond would share one file. When the
// name is taken we move on to a later reading instead.
//
// Hydration replaces a placeholder only while it is still the empty file it
// was. The new file is swapped in with an atomic exchange of the two names,
// and what came out is checked afterwards: the same file (device and inode)
// and still empty, or the exchange is undone by renaming it back. What is
// left open:
//   - a write through a descriptor opened on the placeholder before the
//     exchange that lands after the check goes into the old file, which is
//     then removed;
//   - while an exchange is being undone (two system calls), opening the
//     path gives the fetched file, and a write into it is removed with it;
//   - on a file system that cannot exchange names, the check comes right
//     before a plain rename, and an edit between the two is replaced.
#include "file/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sys/fd.h"
#include "sys/io.h"
#include "text/fit_name.h"

namespace trovanel::file {
namespace {

// Enough to step past any plausible run of taken names, few enough that a
// directory full of them cannot hold a writer for long.
constexpr int kMaxNameAttempts = 1000;

bool is_directory(const std::string& path) {
  struct stat st;
  return sys::retry_eintr([&] { return ::stat(path.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
}

// The directory part of a path, "" when there is none. Trailing "/" of the
// directory part go, except for the root itself.
std::string_view parent_of(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return dir;
}

// Creates dir and its missing ancestors (0777 before the umask); existing
// directories are fine, whoever made them and whenever.
std::optional<OsError> create_directories(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
  int err = errno;
  if (err != ENOENT) {
    if (is_directory(dir)) return std::nullopt;
    return OsError{err};
  }
  std::string_view parent = parent_of(dir);
  if (parent.empty() || parent == dir) return OsError{err};
  if (auto e = create_directories(std::string(parent))) return e;
  if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
  err = errno;
  if (is_directory(dir)) return std::nullopt;
  return OsError{err};
}

}  // namespace

uint64_t realtime_nanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

DestinationParts split_destination(std::string_view path) {
  DestinationParts parts;
  // Trailing "/" and "." name the same entry as the path without them.
  std::string_view p = path;
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 1 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  size_t slash = p.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view dir = parent_of(p);
  if (p.find_first_not_of('/') == std::string_view::npos || p == ".") {
    dir = {};  // the root (or the current directory) has no parent
    last = {};
  }
  parts.directory = dir.empty() ? "." : std::string(dir);
  // ".." and the root name no entry of their own to take a name from.
  parts.name = last.empty() || last == "." || last == ".." ? "atomic" : std::string(last);
  return parts;
}

std::string temporary_name(std::string_view name, uint64_t nanos) {
  std::string tail = ".atomic-" + std::to_string(nanos) + ".part";
  // A name near the limit would make the temporary's too long to create:
  // then it stands for the name in a shortened form.
  std::string t = ".";
  t += text::fit_name(name, text::kNameMax - 1 - tail.size());
  t += tail;
  return t;
}

namespace {

struct Temporary {
  std::string path;
  std::optional<OsError> error;
};

// Creates the destination's directories and a temporary sibling holding
// what fill wrote, closed.
Temporary write_temporary(const DestinationParts& parts, const Fill& fill,
                          const std::function<uint64_t()>& clock) {
  Temporary t;
  if ((t.error = create_directories(parts.directory))) return t;
  sys::Fd fd;
  uint64_t nanos = 0;
  for (int attempt = 0;; ++attempt) {
    uint64_t reading = clock();
    // A fresh reading that is no later (a coarse or stepped-back clock)
    // would only meet the same name again.
    nanos = attempt == 0 || reading > nanos ? reading : nanos + 1;
    t.path = parts.directory;
    t.path += '/';
    t.path += temporary_name(parts.name, nanos);
    fd = sys::Fd(sys::retry_eintr([&] {
      return ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }));
    if (fd.valid()) break;
    if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) {
      t.error = OsError::last();
      return t;
    }
  }
  if ((t.error = fill(fd.get()))) {
    ::unlink(t.path.c_str());
    return t;
  }
  // A failing close can be the first report of a lost write (NFS, quota):
  // such a file must not replace the destination. EINTR leaves the
  // descriptor closed on Linux and says nothing about the data.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    t.error = OsError::last();
    ::unlink(t.path.c_str());
  }
  return t;
}

bool is_placeholder(const char* path, const Placeholder& p) {
  struct stat st;
  return sys::retry_eintr([&] { return ::stat(path, &st); }) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == 0 && st.st_dev == p.dev && st.st_ino == p.ino;
}

Fill fill_with(std::string_view bytes) {
  return [bytes](int fd) { return sys::write_all(fd, bytes); };
}

std::optional<OsError> write_over(std::string_view path, const Fill& fill,
                                  const std::function<uint64_t()>& clock) {
  Temporary temp = write_temporary(split_destination(path), fill, clock);
  if (temp.error) return temp.error;
  std::string dest(path);
  if (::rename(temp.path.c_str(), dest.c_str()) != 0) {
    OsError err = OsError::last();
    ::unlink(temp.path.c_str());
    return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Placeholder> empty_placeholder(const std::string& path) {
  struct stat st;
  if (sys::retry_eintr([&] { return ::stat(path.c_str(), &st); }) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return std::nullopt;
  return Placeholder{st.st_dev, st.st_ino};
}

std::optional<OsError> atomic_write_with_clock(std::string_view path, std::string_view bytes,
                                               const std::function<uint64_t()>& clock) {
  return write_over(path, fill_with(bytes), clock);
}

std::optional<OsError> atomic_write_filled(std::string_view path, const Fill& fill) {
  return write_over(path, fill, realtime_nanos);
}

PlaceholderWrite replace_placeholder(std::string_view path, std::string_view bytes,
                                     const Placeholder& placeholder) {
  return replace_placeholder_filled(path, fill_with(bytes), placeholder);
}

PlaceholderWrite replace_placeholder_filled(std::string_view path, const Fill& fill,
                                            const Placeholder& placeholder) {
  PlaceholderWrite result;
  Temporary temp = write_temporary(split_destination(path), fill, realtime_nanos);
  if (temp.error) {
    result.error = temp.error;
    return result;
  }
  std::string dest(path);
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    // temp now names what the path held a moment ago.
    if (is_placeholder(temp.path.c_str(), placeholder)) {
      ::unlink(temp.path.c_str());
      return result;
    }
    // Not ours to replace: put it back, over the fetched file.
    if (::rename(temp.path.c_str(), dest.c_str()) != 0) {
      // It stays under the temporary name rather than be removed.
      result.error = OsError::last();
      return result;
    }
    result.changed = true;
    return result;
  }
  int err = errno;
  if (err == ENOENT) {
    result.changed = true;  // the user removed it
  } else if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // This file system cannot exchange names.
    if (!is_placeholder(dest.c_str(), placeholder)) {
      result.changed = true;
    } else if (::rename(temp.path.c_str(), dest.c_str()) == 0) {
      return result;
    } else {
      result.error = OsError::last();
    }
  } else {
    result.error = OsError{err};
  }
  ::unlink(temp.path.c_str());
  return result;
}

std::optional<OsError> atomic_write(std::string_view path, std::string_view bytes) {
  return atomic_write_with_clock(path, bytes, realtime_nanos);
}

}  // namespace trovanel::file
