// Temporary names and the sweep of stale ones.
#include "helper/temp_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "sys/fd.h"
#include "sys/io.h"
#include "text/fit_name.h"

namespace trovanel::helper {

namespace {

// Writes the making process's PID into each temporary's name and later reads it back to decide
// whether the file may go. The parser undoes the builder from the right end, because the stem in
// front can hold any text. The sweep runs the name test first, then type, owner and age, and asks
// about the process last; a failed check leaves the file in place.
constexpr std::string_view kMarker = ".trovanel-";
constexpr std::string_view kSuffix = ".tmp";

// Decimal digits without a leading zero, at most max_digits of them.
std::optional<uint64_t> number(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits || (s[0] == '0' && s.size() > 1)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::string temp_name(std::string_view target_name, pid_t pid, uint64_t n) {
  std::string tail(kMarker);
  tail += std::to_string(pid);
  tail += '-';
  tail += std::to_string(n);
  tail += kSuffix;
  std::string out = ".";
  // The stem gets what the leading dot and the tail leave: PID 42 and counter 7 make an 18-byte
  // tail, so 236 of 255 bytes remain.
  out += text::fit_name(target_name, text::kNameMax - 1 - tail.size());
  out += tail;
  return out;
}

std::optional<pid_t> temp_name_pid(std::string_view name) {
  // The 3 is the least between marker and suffix: one PID digit, the dash, one counter digit.
  if (name.size() < 1 + 1 + kMarker.size() + 3 + kSuffix.size() || name[0] != '.' ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  name.remove_suffix(kSuffix.size());
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || !number(name.substr(dash + 1), 20)) return std::nullopt;
  name = name.substr(0, dash);
  // Searched from the right, since the target's own name may contain the marker too.
  size_t marker = name.rfind(kMarker);
  // The stem between the dot and the marker is never empty.
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  auto pid = number(name.substr(marker + kMarker.size()), 10);
  // kill() takes 0 and negative values as process groups, so neither may come out of the cast.
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

size_t remove_stale_temporaries(const std::string& dir, pid_t own_pid) {
  sys::Fd fd(sys::retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return 0;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return 0;
  int dfd = fd.release();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uid_t me = ::geteuid();
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    auto pid = temp_name_pid(e->d_name);
    if (!pid || *pid == own_pid) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    // A modification time ahead of the clock (another machine's) is young.
    if (st.st_mtim.tv_sec > now.tv_sec ||
        now.tv_sec - st.st_mtim.tv_sec < std::chrono::seconds(kStaleAge).count())
      continue;
    // Signal 0 delivers nothing and only tests existence; EPERM still means a live process.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace trovanel::helper
