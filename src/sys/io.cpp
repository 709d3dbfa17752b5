#include "sys/io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "sys/fd.h"

namespace trovanel::sys {

std::optional<OsError> write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return OsError::last();
    if (n == 0) return OsError{0};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<OsError> set_mtime(int fd, int64_t mtime_ns) noexcept {
  int64_t sec = mtime_ns / 1000000000;
  int64_t nsec = mtime_ns % 1000000000;
  if (nsec < 0) {  // before 1970: the nanoseconds part must not be negative
    nsec += 1000000000;
    --sec;
  }
  struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  if (::futimens(fd, times) != 0) return OsError::last();
  return std::nullopt;
}

void start_writeback(int fd, uint64_t offset, uint64_t len) noexcept {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

size_t skip_written(struct iovec* iov, size_t count, size_t n) noexcept {
  size_t at = 0;
  while (at < count && n >= iov[at].iov_len) n -= iov[at++].iov_len;
  // The write ended inside piece `at`: with lengths 3 and 5, n = 4 leaves the second piece one
  // byte further on, 4 long.
  if (n > 0) {
    iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
    iov[at].iov_len -= n;
  }
  while (at < count && iov[at].iov_len == 0) ++at;
  return at;
}

std::optional<OsError> writev_all(int fd, struct iovec* iov, size_t count) noexcept {
  // Skipping 0 bytes passes leading empty pieces, so an all-empty list succeeds here instead of
  // getting a 0 from writev that reads as an error.
  size_t at = skip_written(iov, count, 0);
  while (at < count) {
    const int pieces = static_cast<int>(std::min<size_t>(count - at, IOV_MAX));
    ssize_t n = retry_eintr([&] { return ::writev(fd, iov + at, pieces); });
    if (n < 0) return OsError::last();
    if (n == 0) return OsError{0};
    at += skip_written(iov + at, count - at, static_cast<size_t>(n));
  }
  return std::nullopt;
}

bool read_whole_file(const std::string& path, std::string* out) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> current_directory() {
  // PATH_MAX does not bound it: a directory may lie deeper than any one
  // call can name. Past a mebibyte something else is wrong.
  constexpr size_t kMaxBytes = size_t{1} << 20;
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer was too small; doubling from 256 makes the last try at exactly
    // kMaxBytes.
    if (errno != ERANGE || buf.size() >= kMaxBytes) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace trovanel::sys
