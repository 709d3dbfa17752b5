// The SSH road to the helper: the ssh command, the child process, the
// bootstrap exchange and the copy of ssh's standard error.
//
// Locks: SshStderr::mu only (leaf).
#include "bridge/ssh_connect.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "boundary/boundary.h"
#include "protocol/protocol.h"
#include "sys/os_error.h"
#include "text/utf8.h"
#include "sys/fd.h"
#include "sys/io.h"

extern char** environ;

namespace trovanel::bridge {

// The bootstrap's text, from bootstrap.sh at build time.
extern const char kBootstrapScript[];

namespace {

constexpr std::string_view kBootstrapPrefix = "TROVANEL-BOOTSTRAP ";
// One line of the bootstrap or of the banner.
constexpr size_t kLineLimit = 16 * 1024;
// The bootstrap tries at most three folders; one more is a confused remote.
constexpr int kUploadLimit = 4;
constexpr size_t kKeptSshLines = 10;
// The bootstrap's notes an install failure repeats in its message.
constexpr size_t kKeptNotes = 8;
// What the remote printed last before giving up, for the message.
constexpr size_t kKeptNoiseLines = 3;
// Longest ssh stderr line copied whole; the rest is cut, so one write(2)
// stays one line in the library's tail.
constexpr size_t kStderrLineLimit = 2000;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string code_text(protocol::Code c) { return std::string(protocol::code_info(c).text); }

struct SshStderr {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> last;  // guarded by mu
  bool ended = false;            // guarded by mu
};

void write_all_stderr(std::string_view line) { (void)sys::write_all(STDERR_FILENO, line); }

// Copies ssh's standard error to ours, a line at a time and as valid UTF-8
// (the library stops reading a bridge's stderr at the first bad byte), and
// keeps the last lines for the error message of a failed connect.
void copy_ssh_stderr(int fd, const std::shared_ptr<SshStderr>& st) {
  std::string pending;
  char buf[4096];
  auto emit = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kStderrLineLimit) raw = raw.substr(0, kStderrLineLimit);
    std::string line = text::to_text_lossy(raw);
    write_all_stderr((starts_with(line, "ssh: ") ? "" : "ssh: ") + line + "\n");
    std::lock_guard lock(st->mu);
    st->last.push_back(std::move(line));
    if (st->last.size() > kKeptSshLines) st->last.pop_front();
  };
  for (;;) {
    ssize_t n = sys::retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kStderrLineLimit) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending);
  close(fd);
  std::lock_guard lock(st->mu);
  st->ended = true;
  st->cv.notify_all();
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A revision goes into the bootstrap and into folder names: keep it to
// characters that mean nothing to a shell or a path.
bool plain_revision(std::string_view rev) {
  if (rev.empty() || rev.size() > 64 || rev[0] == '.' || rev[0] == '-') return false;
  for (char c : rev) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A key that looks like an option is refused outright, not merely put
// behind "--": it is a mistake or an attack either way. A blank or a control
// character is never part of a destination.
bool plain_destination(std::string_view d) {
  if (d.empty() || d[0] == '-') return false;
  for (unsigned char c : d) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program as execve needs it: a name is looked up in PATH here, before
// fork, where allocating is still allowed.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  const char* path = getenv("PATH");
  std::string_view dirs = path != nullptr && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    std::string cand = std::string(d.empty() ? "." : d) + "/" + name;
    if (is_executable_file(cand)) return cand;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

bool read_whole_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = sys::retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// What ends a wait while connecting besides the awaited descriptor: the
// host closing the bridge's input (nobody is left to serve) and the
// connect's own deadline.
struct Watch {
  int host_fd = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // While the helper is uploaded, bytes the remote takes push the deadline
  // back to this much from then: a slow link may take its time with a few
  // MiB, a remote that takes nothing may not.
  std::optional<std::chrono::milliseconds> upload_patience;
};
enum class Io { kOk, kEnd, kHostGone, kDeadline };

// Waits until fd is ready for `events`. The host's input is polled for its
// hang-up alone: requests the host may already have written stay unread
// for the front.
Io wait_ready(int fd, short events, const Watch& w) {
  for (;;) {
    int timeout = -1;
    if (w.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Io::kDeadline;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {w.host_fd, POLLRDHUP, 0}};
    int n = sys::retry_eintr([&] { return ::poll(fds, w.host_fd >= 0 ? 2 : 1, timeout); });
    if (n < 0) return Io::kEnd;
    if (w.host_fd >= 0 && fds[1].revents != 0) return Io::kHostGone;
    if (fds[0].revents != 0) return Io::kOk;
  }
}

// Writes everything to the non-blocking fd, reporting a closed pipe as kEnd
// instead of dying of SIGPIPE: the signal is blocked for this thread
// meanwhile and a SIGPIPE the write raised is taken back before unblocking.
Io write_all(int fd, std::string_view data, Watch& w) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  Io result = Io::kOk;
  while (!data.empty()) {
    ssize_t n = sys::retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (w.deadline && w.upload_patience) {
        w.deadline = std::max(*w.deadline, std::chrono::steady_clock::now() + *w.upload_patience);
      }
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      if ((result = wait_ready(fd, POLLOUT, w)) != Io::kOk) break;
      continue;
    }
    if (n < 0 && errno == EPIPE && !was_pending) {
      timespec zero{0, 0};
      sys::retry_eintr([&] { return sigtimedwait(&pipe_set, nullptr, &zero); });
    }
    result = Io::kEnd;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends: ssh's stdin, stdout, stderr
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// fork + execve with the parent-death signal set in the child. Only
// async-signal-safe calls between fork and exec. Returns 0 or an errno.
int spawn_ssh(const std::string& program, const std::vector<std::string>& argv, Child* c) {
  int in[2], out[2], err[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0) return errno;
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return e;
  }
  if (pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return e;
  }
  // Room for a few body chunks in each direction: fewer wake-ups of ssh
  // and of the frame reader for every large file. Best effort.
  for (int fd : {in[1], out[0]}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the bridge: the library ends bridges with SIGKILL, which
    // leaves no chance to end ssh from here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A session of its own: no controlling terminal to prompt on, and a
    // terminal's ^C reaches the host, not ssh behind its back.
    setsid();
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    execve(program.c_str(), args.data(), environ);
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  int fork_errno = pid < 0 ? errno : 0;
  for (int fd : {in[0], out[1], err[1], report[1]}) close(fd);
  int child_errno = 0;
  if (pid > 0) {
    ssize_t n = sys::retry_eintr([&] { return read(report[0], &child_errno, sizeof child_errno); });
    if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = 0;
  }
  close(report[0]);
  if (pid < 0 || child_errno != 0) {
    if (pid > 0) (void)sys::retry_eintr([&] { return waitpid(pid, nullptr, 0); });
    for (int fd : {in[1], out[0], err[0]}) close(fd);
    return pid < 0 ? fork_errno : child_errno;
  }
  c->pid = pid;
  c->in = in[1];
  c->out = out[0];
  c->err = err[0];
  return 0;
}

// Waits for ssh to end (it does soon after its output ends), killing it
// after `patience`; returns the wait status, or -1 when it had to be killed.
int reap(pid_t pid, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    pid_t r = sys::retry_eintr([&] { return waitpid(pid, &status, WNOHANG); });
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  (void)sys::retry_eintr([&] { return waitpid(pid, nullptr, 0); });
  return -1;
}

std::string joined_last_lines(const std::shared_ptr<SshStderr>& st, std::chrono::milliseconds wait) {
  std::unique_lock lock(st->mu);
  // A ControlPersist master keeps ssh's stderr open after ssh itself has
  // gone; the lines that matter are there by then.
  st->cv.wait_for(lock, wait, [&] { return st->ended; });
  std::string out;
  for (const auto& l : st->last) {
    if (l.empty()) continue;
    if (!out.empty()) out += " / ";
    out += l;
  }
  return out;
}

// What ssh's last words mean for the person reading the error, and whether
// trying again later may help: a refused key, a changed host key or a bad
// configuration stays wrong until someone acts. The first row found wins.
struct SshFailure {
  std::string_view says;
  bool retryable;
  std::string_view hint;
};
constexpr std::string_view kFixConfig = "check the ssh configuration";
constexpr SshFailure kSshFailures[] = {
    {"Temporary failure in name resolution", true, "the name service did not answer"},
    {"Permission denied", false,
     "the bridge cannot answer password or passphrase prompts: log in with a key the server "
     "accepts (an ssh agent, or IdentityFile in the ssh configuration)"},
    {"Host key verification failed", false,
     "the host's key is not in known_hosts or does not match it: connect once with ssh to check "
     "and accept it"},
    {"Too many authentication failures", false,
     "too many keys were offered: set IdentitiesOnly and IdentityFile for this host"},
    {"Could not resolve hostname", false, "check the host name or its Host entry"},
    {"Bad owner or permissions", false, "ssh refuses a file others may write: fix its permissions"},
    {"Bad configuration option", false, kFixConfig},
    {"Unsupported option", false, kFixConfig},
    {"no argument after keyword", false, kFixConfig},
    {"No such file or directory", false, "a file the ssh configuration names is missing"},
    {"Connection refused", true, "nothing listens there: is sshd running on that port?"},
    {"timed out", true, "the host did not answer in time"},
    {"No route to host", true, "the network does not reach the host"},
    {"Network is unreachable", true, "the network does not reach the host"},
};

const SshFailure* ssh_failure_of(const std::string& last) {
  for (const SshFailure& f : kSshFailures) {
    if (last.find(f.says) != std::string::npos) return &f;
  }
  return nullptr;
}

// One line from ssh's (non-blocking) stdout, read a byte at a time: what
// follows the banner are the helper's frames and must stay in the pipe for
// the frame reader. kEnd at the end of the stream (a last line without LF
// is returned first); a line over `limit` is returned cut, with *cut set.
Io read_line(int fd, size_t limit, std::string* line, bool* cut, const Watch& w) {
  line->clear();
  *cut = false;
  for (;;) {
    char c;
    ssize_t n = sys::retry_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0 && errno == EAGAIN) {
      if (Io r = wait_ready(fd, POLLIN, w); r != Io::kOk) return r;
      continue;
    }
    if (n <= 0) return line->empty() ? Io::kEnd : Io::kOk;
    if (c == '\n') return Io::kOk;
    if (line->size() >= limit) {
      *cut = true;
      return Io::kOk;
    }
    line->push_back(c);
  }
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Where a connect stands, for the messages of one that did not finish.
enum class Stage { kLogin, kBootstrap, kInstall, kStart };

std::string stage_text(Stage s, const std::string& destination, const std::string& install_dir) {
  switch (s) {
    case Stage::kLogin:
      return "connecting and logging in to " + destination;
    case Stage::kBootstrap:
      return "checking " + destination + " and looking for the helper there";
    case Stage::kInstall:
      return "installing the helper in " + destination + ":" + install_dir;
    case Stage::kStart:
      return "starting the helper on " + destination;
  }
  return {};
}

// The script as sent: without its comment lines, blank lines and
// indentation, about half its size. The whole bootstrap then fits in the
// first window of a TCP connection (ten segments, about 14 KB, also after
// the idle of a kept master connection): no round trip waits for the rest.
const std::string& compact_script() {
  static const std::string compact = [] {
    std::string out;
    std::string_view rest = kBootstrapScript;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      size_t text = line.find_first_not_of(" \t");
      if (text == std::string_view::npos || line[text] == '#') continue;
      out.append(line.substr(text));
      out += '\n';
    }
    return out;
  }();
  return compact;
}

// The bootstrap as sent: the values it needs, then the script.
std::string bootstrap_script(std::string_view revision, std::string_view sha256_hex, size_t size, size_t gz_size,
                             std::string_view helper_dir) {
  std::string s;
  s += "tb_rev=" + shell_quote(revision) + "\n";
  s += "tb_sha=" + shell_quote(sha256_hex) + "\n";
  s += "tb_size=" + std::to_string(size) + "\n";
  s += "tb_gz_size=" + std::to_string(gz_size) + "\n";
  s += "tb_dir=" + shell_quote(helper_dir) + "\n";
  s += compact_script();
  return s;
}

// The helper binary beside this program: <dir>/trovanel-helper, then
// <dir>/../libexec/trovanel/trovanel-helper (the installed layout), where
// <dir> holds `self`. Empty when neither exists.
std::string find_helper_binary(const std::string& self) {
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = self.substr(0, slash);
  for (std::string cand : {dir + "/trovanel-helper", dir + "/../libexec/trovanel/trovanel-helper"}) {
    if (is_executable_file(cand)) return cand;
  }
  return {};
}

// The size of the gzip form of the helper built beside it
// (trovanel-helper.gz), or 0 when there is none or it holds another binary:
// gzip's trailer ends with the CRC-32 and the size (mod 2^32) of what it
// holds, both little-endian. Only the trailer is read here.
uint64_t compressed_helper_size(const std::string& gz_path, uint32_t crc, uint64_t size) {
  sys::Fd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 18) return 0;
  unsigned char head[2], tail[8];
  if (::pread(fd.get(), head, 2, 0) != 2 || ::pread(fd.get(), tail, 8, st.st_size - 8) != 8) return 0;
  auto le32 = [&](int at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | tail[at + i];
    return v;
  };
  if (head[0] != 0x1f || head[1] != 0x8b || le32(0) != crc || le32(4) != static_cast<uint32_t>(size & 0xffffffffu)) {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::optional<CarriedHelper> describe_helper(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  TROVANEL_CHECK(md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1, "SHA-256 unavailable in libcrypto");
  uLong crc = crc32(0L, Z_NULL, 0);
  CarriedHelper h;
  h.path = path;
  std::vector<unsigned char> buf(256 * 1024);
  for (;;) {
    ssize_t n = sys::retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    h.size += static_cast<uint64_t>(n);
  }
  if (h.size == 0) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  TROVANEL_CHECK(EVP_DigestFinal_ex(md.get(), digest, &len) == 1, "SHA-256 unavailable in libcrypto");
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    h.sha += kHex[digest[i] >> 4];
    h.sha += kHex[digest[i] & 15];
  }
  h.gz_size = compressed_helper_size(path + ".gz", static_cast<uint32_t>(crc), h.size);
  return h;
}

namespace {

// Exactly `size` bytes of `path` for an upload the bootstrap announced with
// that size: a file that changed since is cut or padded, and its hash then
// fails there, rather than leaving the remote's reader waiting.
std::string upload_bytes(const std::string& path, uint64_t size) {
  std::string bytes;
  if (!read_whole_file(path, &bytes)) bytes.clear();
  bytes.resize(static_cast<size_t>(size), '\0');
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  TROVANEL_CHECK(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) == 1,
                 "SHA-256 unavailable in libcrypto");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The ControlPath for connection reuse, or "" when no socket can be made
// (`note` then says why). A Unix socket's path holds at most
// sizeof(sun_path) - 1 bytes, and ssh first binds the master to the path
// plus "." and 16 random characters before renaming it into place, so ssh's
// own "%C" (40 characters) leaves the folder only 49. Past that the socket is
// named by a 16-character hash of what picks the connection here (this
// machine's name, so a folder shared over NFS never hands one machine's
// socket to another; the destination; the ssh configuration file), which
// leaves the folder 73. Past that the socket goes to a short private folder
// of this user's ($XDG_RUNTIME_DIR/trovanel-ssh, else /tmp/trovanel-ssh-UID),
// the long folder's name in its hash; and when even that is too long or is
// not this user's alone, the connection is made without reuse.
constexpr size_t kControlPathLongest = sizeof(sockaddr_un::sun_path) - 1 - (1 + 16);
constexpr size_t kControlHashLength = 16;

std::string control_path(const BridgeOptions& opts, const std::string& destination,
                         std::string* note) {
  const std::string& folder = opts.ssh_control;
  if (folder.size() + 1 + 40 <= kControlPathLongest) return folder + "/%C";
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string id = std::string(host) + '\0' + destination + '\0' + opts.ssh_config;
  if (folder.size() + 1 + kControlHashLength <= kControlPathLongest) {
    return folder + "/" + sha256_hex(id).substr(0, kControlHashLength);
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string fallback = runtime != nullptr && runtime[0] == '/'
                                   ? std::string(runtime) + "/trovanel-ssh"
                                   : "/tmp/trovanel-ssh-" + std::to_string(geteuid());
  const std::string path = fallback + "/" + sha256_hex(id + '\0' + folder).substr(0, kControlHashLength);
  const std::string too_long = "the ssh connection folder " + folder + " is too long for a Unix socket";
  if (path.size() > kControlPathLongest) {
    *note = too_long + ", and so is " + fallback + ": connecting without connection reuse";
    return "";
  }
  struct stat st {};
  if ((mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) || lstat(fallback.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *note = too_long + ", and " + fallback +
            " cannot be made a folder of this user's alone: connecting without connection reuse";
    return "";
  }
  *note = too_long + ": its sockets are in " + fallback;
  return path;
}

// -T: no terminal, so the stream is 8-bit clean; -e none: no escape
// character either, whatever the user's configuration says.
std::vector<std::string> ssh_command(const BridgeOptions& opts, const std::string& destination,
                                     const std::string& control) {
  std::vector<std::string> argv = {opts.ssh_program,
                                   "-T",
                                   "-e",
                                   "none",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ConnectTimeout=20",
                                   "-o",
                                   "ServerAliveInterval=5",
                                   "-o",
                                   "ServerAliveCountMax=3"};
  if (!opts.ssh_config.empty()) {
    argv.push_back("-F");
    argv.push_back(opts.ssh_config);
  }
  if (!control.empty()) {
    argv.push_back("-o");
    argv.push_back("ControlMaster=auto");
    argv.push_back("-o");
    argv.push_back("ControlPath=" + control);
    argv.push_back("-o");
    argv.push_back("ControlPersist=300");
  }
  argv.push_back("--");
  argv.push_back(destination);
  argv.push_back("sh");
  return argv;
}

}  // namespace

std::variant<HelperLink, ConnectError> connect_over_ssh(
    const BridgeOptions& opts, const std::string& destination, const std::string& revision,
    const std::function<void(std::string_view)>& progress, int host_fd, bool may_upload) {
  if (!plain_destination(destination)) {
    return ConnectError{code_text(protocol::Code::kSshFailed),
                        "\"" + text::to_text_lossy(destination) +
                            "\" is not an ssh destination (empty, starting with '-', or holding "
                            "blanks or control characters)",
                        false};
  }
  if (!plain_revision(revision)) {
    return ConnectError{code_text(protocol::Code::kHelperRevisionUnavailable),
                        "\"" + text::to_text_lossy(revision) +
                            "\" is not a helper revision (letters, digits and . _ + - only)",
                        false};
  }
  // The carried helper: uploaded when the remote lacks it.
  std::optional<CarriedHelper> carried;
  if (may_upload && revision == protocol::kHelperRevision) {
    const std::string helper_path = find_helper_binary(self_path());
    if (!helper_path.empty()) carried = describe_helper(helper_path);
    if (!carried) {
      progress("no trovanel-helper beside this bridge: the remote machine must already have revision " +
               revision);
    }
  }
  const std::string program = resolve_program(opts.ssh_program);
  if (program.empty()) {
    return ConnectError{code_text(protocol::Code::kSshFailed),
                        "the ssh program \"" + opts.ssh_program +
                            "\" was not found or is not executable (set TROVANEL_BRIDGE_SSH)",
                        false};
  }
  std::string control;
  if (!opts.ssh_control.empty()) {
    if (mkdir(opts.ssh_control.c_str(), 0700) != 0 && errno != EEXIST) {
      return ConnectError{code_text(protocol::Code::kSshFailed),
                          "cannot create the ssh connection folder " + opts.ssh_control + ": " +
                              sys::os_error_text(errno),
                          false};
    }
    std::string note;
    control = control_path(opts, destination, &note);
    if (!note.empty()) progress(note);
  }
  const std::vector<std::string> argv = ssh_command(opts, destination, control);
  progress("connecting to " + destination + " with " + program);
  Child child;
  if (int e = spawn_ssh(program, argv, &child); e != 0) {
    return ConnectError{code_text(protocol::Code::kSshFailed), "cannot start " + program + ": " + sys::os_error_text(e), true};
  }
  auto st = std::make_shared<SshStderr>();
  {
    int err_fd = child.err;
    child.err = -1;
    std::thread([err_fd, st] { boundary::guard([&] { copy_ssh_stderr(err_fd, st); }); }).detach();
  }

  Watch watch;
  watch.host_fd = host_fd;
  if (opts.connect_timeout_ms > 0) {
    watch.deadline = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::min<uint64_t>(opts.connect_timeout_ms, uint64_t{1} << 40));
  }
  // Non-blocking until the banner, so that no read or write outlasts the
  // deadline or the host; the frame reader and writer get them blocking.
  set_blocking(child.in, false);
  set_blocking(child.out, false);

  std::optional<ConnectError> said;  // what the bootstrap reported
  Stage stage = Stage::kLogin;
  std::string install_dir;
  bool upload_stalled = false;
  Io io = write_all(child.in,
                    carried ? bootstrap_script(revision, carried->sha, carried->size, carried->gz_size, opts.helper_dir)
                            : bootstrap_script(revision, "", 0, 0, opts.helper_dir),
                    watch);
  size_t noise = 0;
  int uploads = 0;
  std::vector<std::string> notes;  // why folders were passed over
  std::deque<std::string> last_noise;
  std::string line;
  bool cut = false;
  while (io == Io::kOk && (io = read_line(child.out, kLineLimit, &line, &cut, watch)) == Io::kOk) {
    // Only the helper the bootstrap started may speak the banner: a login
    // script that prints one is noise like any other.
    if (stage == Stage::kStart && starts_with(line, protocol::kBannerMagic) &&
        line.size() > protocol::kBannerMagic.size() && line[protocol::kBannerMagic.size()] == ' ' &&
        !cut) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!set_blocking(child.in, true) || !set_blocking(child.out, true)) {
        said = ConnectError{code_text(protocol::Code::kSshFailed),
                            "cannot set up the pipes to ssh: " + sys::os_error_text(errno), true};
        break;
      }
      progress("helper started on " + destination);
      HelperLink link;
      link.read_fd = child.out;
      link.write_fd = child.in;
      link.child_pid = child.pid;
      link.banner_line = std::move(line);
      return link;
    }
    if (!starts_with(line, kBootstrapPrefix) || cut) {
      noise += line.size() + 1;
      if (noise > protocol::kBannerSearchLimit) {
        said = ConnectError{code_text(protocol::Code::kSshFailed),
                            "the remote login on " + destination + " printed more than " +
                                std::to_string(protocol::kBannerSearchLimit / 1024) +
                                " KiB before the helper started; check its login scripts",
                            false};
        break;
      }
      if (!line.empty()) {
        std::string text = text::to_text_lossy(line.substr(0, kStderrLineLimit));
        progress("remote: " + text);
        // A login that refuses to run commands (nologin) says why here.
        last_noise.push_back(std::move(text));
        if (last_noise.size() > kKeptNoiseLines) last_noise.pop_front();
      }
      continue;
    }
    std::string_view msg = std::string_view(line).substr(kBootstrapPrefix.size());
    std::string_view word = msg.substr(0, msg.find(' '));
    std::string_view rest = word.size() < msg.size() ? msg.substr(word.size() + 1) : "";
    if (word == "start") {
      stage = Stage::kBootstrap;
    } else if (word == "note") {
      progress("remote: " + text::to_text_lossy(rest));
      if (notes.size() < kKeptNotes) notes.push_back(text::to_text_lossy(rest));
    } else if (word == "run") {
      stage = Stage::kStart;
      progress("starting helper " + text::to_text_lossy(rest) + " on " + destination);
    } else if (carried && (word == "upload" || (word == "upload-gz" && carried->gz_size > 0)) &&
               uploads < kUploadLimit) {
      ++uploads;
      stage = Stage::kInstall;
      install_dir = text::to_text_lossy(rest);
      const bool compressed = word == "upload-gz";
      progress("installing helper " + revision + " (" + std::to_string(carried->size) + " bytes" +
               (compressed ? ", " + std::to_string(carried->gz_size) + " compressed" : std::string()) + ") in " +
               destination + ":" + install_dir);
      watch.upload_patience = std::chrono::milliseconds(std::min<uint64_t>(opts.connect_timeout_ms, uint64_t{1} << 40));
      io = write_all(child.in,
                     compressed ? upload_bytes(carried->path + ".gz", carried->gz_size)
                                : upload_bytes(carried->path, carried->size),
                     watch);
      upload_stalled = io == Io::kDeadline;
      watch.upload_patience.reset();
    } else if (word == "error") {
      std::string_view code = rest.substr(0, rest.find(' '));
      std::string_view why = code.size() < rest.size() ? rest.substr(code.size() + 1) : "";
      // The bootstrap names only these three; anything else is its fault.
      auto known = protocol::code_of_text(code);
      bool from_bootstrap = known == protocol::Code::kUnsupportedRemote ||
                            known == protocol::Code::kHelperInstallFailed ||
                            known == protocol::Code::kHelperRevisionUnavailable;
      said = ConnectError{from_bootstrap ? std::string(code)
                                         : code_text(protocol::Code::kHelperInstallFailed),
                          text::to_text_lossy(why) + " (on " + destination + ")", false};
    } else {
      said = ConnectError{code_text(protocol::Code::kHelperInstallFailed),
                          "the remote bootstrap on " + destination + " said something unexpected: " +
                              text::to_text_lossy(line.substr(0, 200)),
                          false};
      break;
    }
  }
  const std::string where = stage_text(stage, destination, install_dir);
  if (io == Io::kHostGone || io == Io::kDeadline) {
    // Nobody to serve, or no more patience: ssh and whatever it started in
    // its session go now, without the grace a failing ssh gets below.
    kill(-child.pid, SIGKILL);
    kill(child.pid, SIGKILL);
    close_fd(child.in);
    close_fd(child.out);
    reap(child.pid, std::chrono::milliseconds(0));
    std::string last = joined_last_lines(st, std::chrono::milliseconds(500));
    std::string tail = last.empty() ? std::string() : "; ssh printed: " + last;
    if (io == Io::kHostGone) {
      return ConnectError{code_text(protocol::Code::kSshFailed),
                          "the host closed the bridge's input while " + where + "; ssh was stopped" + tail,
                          true};
    }
    const std::string ms = std::to_string(opts.connect_timeout_ms);
    return ConnectError{code_text(protocol::Code::kSshFailed),
                        (upload_stalled ? "the remote took none of the helper's upload for " + ms
                                        : "no helper within " + ms) +
                            " ms (TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS), still " + where + tail,
                        true};
  }
  // No banner: gather why, with ssh gone.
  close_fd(child.in);
  close_fd(child.out);
  int status = reap(child.pid, std::chrono::seconds(5));
  std::string last = joined_last_lines(st, std::chrono::seconds(2));
  if (said) {
    if (said->code == code_text(protocol::Code::kHelperInstallFailed)) {
      for (const auto& n : notes) said->message += "; " + n;
    }
    if (said->code == code_text(protocol::Code::kHelperRevisionUnavailable)) {
      said->message += "; this bridge carries revision " + std::string(protocol::kHelperRevision);
    }
    if (!last.empty() && said->code != code_text(protocol::Code::kUnsupportedRemote) &&
        said->code != code_text(protocol::Code::kHelperRevisionUnavailable)) {
      said->message += "; ssh printed: " + last;
    }
    return *said;
  }
  int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string tail = last.empty() ? std::string("ssh printed nothing") : "ssh printed: " + last;
  const SshFailure* f = ssh_failure_of(last);
  std::string hint = f != nullptr ? std::string(f->hint) + "; " : std::string();
  if (code == 255 && stage == Stage::kLogin) {
    return ConnectError{code_text(protocol::Code::kSshFailed),
                        "ssh could not connect to " + destination + " (exit 255): " + hint + tail,
                        f == nullptr || f->retryable};
  }
  if (code == 255) {
    // The bootstrap ran, so ssh did connect: its 255 here is a remote
    // shell killed by a signal, or a connection lost on the way.
    return ConnectError{code_text(protocol::Code::kSshFailed),
                        "the remote shell on " + destination + " ended while " + where +
                            " (ssh exit 255: the shell was killed or the connection was lost): " + hint +
                            tail,
                        f == nullptr || f->retryable};
  }
  std::string how = code >= 0 ? "exit " + std::to_string(code) : std::string("killed");
  std::string printed;
  for (const auto& l : last_noise) printed += (printed.empty() ? "; the remote printed: " : " / ") + l;
  std::string when = stage == Stage::kLogin ? std::string("before the helper started") : "while " + where;
  return ConnectError{code_text(protocol::Code::kSshFailed),
                      "the remote session on " + destination + " ended " + when + " (" + how + "); " + tail +
                          printed,
                      code < 0};
}

}  // namespace trovanel::bridge
