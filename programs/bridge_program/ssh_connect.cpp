// The SSH road to the helper: the bootstrap dialogue over the ssh process
// of ssh_process.h, up to the helper's banner.
#include "bridge_program/ssh_connect.h"

#include "bridge_program/ssh_process.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "boundary/boundary.h"
#include "protocol/protocol.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"
#include "text/utf8.h"

extern char** environ;

namespace trovanel::bridge_program {

// The bootstrap's text, from bootstrap.sh at build time.
extern const char kBootstrapScript[];

namespace {

constexpr std::string_view kBootstrapPrefix = "TROVANEL-BOOTSTRAP ";
// One line of the bootstrap or of the banner.
constexpr size_t kLineLimit = 16 * 1024;
// The bootstrap tries at most three folders; one more is a confused remote.
constexpr int kUploadLimit = 4;
// The bootstrap's notes an install failure repeats in its message.
constexpr size_t kKeptNotes = 8;
// What the remote printed last before giving up, for the message.
constexpr size_t kKeptNoiseLines = 3;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string code_text(protocol::Code c) { return std::string(protocol::code_info(c).text); }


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

// ssh's (non-blocking) stdout up to the banner, read in blocks. What was
// read past the banner line are the helper's first frames: they go to the
// frame reader with the link.
struct SshOutput {
  int fd = -1;
  std::string pending;  // read and not yet taken
  size_t at = 0;        // pending's first byte not yet taken
};

// Waits until fd is ready for `events`. The host's input is polled for its
// hang-up alone: requests the host may already have written stay unread
// for the front. With `gather`, what ssh prints meanwhile is read into it
// (the lines of a remote taking an upload sent ahead: where it stands).
Io wait_ready(int fd, short events, const Watch& w, SshOutput* gather = nullptr) {
  constexpr size_t kGatherLimit = 64 * 1024;
  if (gather != nullptr && gather->pending.size() - gather->at >= kGatherLimit) gather = nullptr;
  for (;;) {
    int timeout = -1;
    if (w.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Io::kDeadline;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[3] = {{fd, events, 0}, {w.host_fd, POLLRDHUP, 0}, {gather != nullptr ? gather->fd : -1, POLLIN, 0}};
    int n = sys::retry_eintr([&] { return ::poll(fds, 3, timeout); });
    if (n < 0) return Io::kEnd;
    if (w.host_fd >= 0 && fds[1].revents != 0) return Io::kHostGone;
    if (fds[0].revents != 0) return Io::kOk;
    if (fds[2].revents != 0) {
      char block[16 * 1024];
      ssize_t got = sys::retry_eintr([&] { return ::read(gather->fd, block, sizeof block); });
      if (got > 0) {
        gather->pending.append(block, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        gather = nullptr;  // its end, which read_line meets again after the write
      }
    }
    // More than a remote says while it takes an upload: left in the pipe.
    if (gather != nullptr && gather->pending.size() - gather->at >= kGatherLimit) gather = nullptr;
  }
}

// Writes everything to the non-blocking fd; a closed pipe is kEnd (the
// bridge ignores SIGPIPE, so the write fails with EPIPE). `gather` as for
// wait_ready.
Io write_all(int fd, std::string_view data, Watch& w, SshOutput* gather = nullptr) {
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
      if (Io r = wait_ready(fd, POLLOUT, w, gather); r != Io::kOk) return r;
      continue;
    }
    return Io::kEnd;
  }
  return Io::kOk;
}

// One line from ssh's stdout. kEnd at the end of the stream (a last line
// without LF is returned first); a line over `limit` is returned cut, with
// *cut set.
Io read_line(SshOutput& in, size_t limit, std::string* line, bool* cut, const Watch& w) {
  constexpr size_t kBlockBytes = 16 * 1024;
  line->clear();
  *cut = false;
  for (;;) {
    while (in.at < in.pending.size()) {
      char c = in.pending[in.at++];
      if (c == '\n') return Io::kOk;
      if (line->size() >= limit) {
        *cut = true;
        return Io::kOk;
      }
      line->push_back(c);
    }
    char block[kBlockBytes];
    ssize_t n = sys::retry_eintr([&] { return ::read(in.fd, block, sizeof block); });
    in.pending.assign(block, n > 0 ? static_cast<size_t>(n) : 0);
    in.at = 0;
    if (n < 0 && errno == EAGAIN) {
      if (Io r = wait_ready(in.fd, POLLIN, w); r != Io::kOk) return r;
      continue;
    }
    if (n <= 0) return line->empty() ? Io::kEnd : Io::kOk;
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

// The remote command that starts an installed helper without the
// bootstrap: sshd opens a session with no room for input until its command
// runs, so a bootstrap read from standard input costs a round trip before
// its first byte arrives. This command checks, as the bootstrap would, the
// first helper of the carried revision and hash (tb_sha) in the usual
// places that has a record of its verified state (the bootstrap writes it
// when its hash matched, bootstrap.sh): base, folder, helper and record
// private to the user, the helper's `ls -ldnic --full-time` fields (all but
// the name) those recorded, its --version the revision asked for. Then it
// starts it (--run-from: the helper says "start" and "run" as the bootstrap
// does). Each process it makes costs about a millisecond on every start: it
// makes two (one ls, one --version), everything else is built into sh.
// Else it asks for the bootstrap ("script", with "gzip" when the remote has
// gzip) and reads exactly its `script_bytes` from its input: with dd's
// iflag=fullblock, else a line at a time up to its last line, "tb_main",
// with the shell's `read` (a byte a system call, some milliseconds), neither
// of which takes a byte more. So the bridge sends the helper's upload right
// behind the script, in the same write, without waiting to be asked. (A
// shell reading its script from that input itself would read ahead into the
// upload: dash does.) It is one line inside
// single quotes with no quote, "!", backslash pair or line end of its own,
// so that every login shell (sh, bash, zsh, csh, tcsh, fish) passes it to
// sh unchanged. Empty (no such start) for a helper folder with other
// characters than letters, digits and . _ / ~ + -.
std::string fast_start_command(std::string_view revision, std::string_view sha, std::string_view helper_dir,
                               size_t script_bytes) {
  for (char c : helper_dir) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("._/~+-").find(c) != std::string_view::npos;
    if (!ok) return {};
  }
  std::string p = "tb_rev=";
  p += revision;
  p += ";tb_sha=";
  p += sha;
  p += ";tb_dir=\"";
  p += helper_dir;
  p += "\";";
  // The user's number from the shell's own /proc/self/status (`read` is
  // built in; `id` would be a process); the effective one, as `id -u`.
  p += "set -f;tb_uid=;[ -r /proc/self/status ]&&while read -r tb_k tb_u tb_e tb_x;do "
       "case $tb_k in Uid:)tb_uid=$tb_e;break;;esac;done </proc/self/status;"
       "tb_ok(){ [ \"$3\" = \"$tb_uid\" ]||return 1;"
       "case $2 in \"$1\"*);;*)return 1;;esac;case $2 in ?????w*|????????w*)return 1;;esac;};"
       "tb_fast(){ tb_f=$1/$tb_rev-x86_64-$tb_sha/trovanel-helper;[ -f \"$tb_f\" ]&&[ -f \"$tb_f.verified\" ]||return 1;"
       "tb_l=$(LC_ALL=C ls -ldnic --full-time -- \"$1\" \"${tb_f%/*}\" \"$tb_f\" \"$tb_f.verified\" 2>/dev/null)||return 1;"
       // Split at blanks, not lines (a line end needs a process to spell):
       // ls gives 9 fields and the name for each, so 40 fields are four
       // lines whose names hold no blank; any other count goes the long way.
       "set -- $tb_l;[ $# -eq 40 ]||return 1;"
       "tb_ok d \"$2\" \"$4\"&&tb_ok d \"${12}\" \"${14}\"&&tb_ok - \"${22}\" \"${24}\"&&tb_ok - \"${32}\" \"${34}\"||return 1;"
       "IFS= read -r tb_r <\"$tb_f.verified\"||return 1;"
       "[ \"$tb_r\" = \"${21} ${22} ${23} ${24} ${25} ${26} ${27} ${28} ${29}\" ]||return 1;"
       "tb_v=$(\"$tb_f\" --version 2>/dev/null)||return 1;"
       "case $tb_v in \"trovanel-helper $tb_rev \"*);;*)return 1;;esac;"
       "exec \"$tb_f\" --run-from \"$tb_f\";};"
       "case $tb_dir in \"~/\"*)tb_dir=$HOME/${tb_dir#\"~/\"};;esac;"
       "if [ -n \"$tb_dir\" ];then case $tb_dir in /*)tb_fast \"$tb_dir\";;esac;"
       "else tb_c=${XDG_CACHE_HOME:-${HOME:-}/.cache};case $tb_c in /?*)tb_fast \"$tb_c/trovanel\";;esac;"
       "case ${XDG_RUNTIME_DIR:-} in /?*)tb_fast \"$XDG_RUNTIME_DIR/trovanel\";;esac;"
       "[ -n \"$tb_uid\" ]&&tb_fast \"/tmp/trovanel-$tb_uid\";fi;"
       "tb_z=;command -v gzip >/dev/null 2>&1&&tb_z=\" gzip\";printf \"\\nTROVANEL-BOOTSTRAP script$tb_z\\n\";"
       "tb_s=$(dd bs=";
  p += std::to_string(script_bytes);
  // The line end for the fallback's reads is spelled here, off the fast path.
  p += " count=1 iflag=fullblock 2>/dev/null)||tb_s=;"
       "[ -n \"$tb_s\" ]||{ tb_nl=$(printf \"\\nx\");tb_nl=${tb_nl%x};"
       "while IFS= read -r tb_l;do tb_s=$tb_s$tb_l$tb_nl;[ \"$tb_l\" = tb_main ]&&break;done;};"
       "exec sh -c \"$tb_s\"";
  return "sh -c '" + p + "'";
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

// What follows the bootstrap on the remote's input before it asks for
// anything: nothing, or the helper (compressed or as it is).
enum class Ahead { kNothing, kHelper, kCompressedHelper };

// The bootstrap as sent: the values it needs, then the script.
std::string bootstrap_script(std::string_view revision, std::string_view sha256_hex, size_t size, size_t gz_size,
                             std::string_view helper_dir, Ahead ahead = Ahead::kNothing) {
  std::string s;
  s += "tb_rev=" + shell_quote(revision) + "\n";
  s += "tb_sha=" + shell_quote(sha256_hex) + "\n";
  s += "tb_size=" + std::to_string(size) + "\n";
  s += "tb_gz_size=" + std::to_string(gz_size) + "\n";
  s += "tb_dir=" + shell_quote(helper_dir) + "\n";
  s += std::string("tb_ahead=") +
       (ahead == Ahead::kCompressedHelper ? "gz" : ahead == Ahead::kHelper ? "raw" : "") + "\n";
  s += compact_script();
  return s;
}

// The length of every bootstrap sent ahead of an upload, padded with line
// ends (which the shell skips): what a fast start reads before the upload.
// The script's last line is "tb_main" (bootstrap.sh).
size_t ahead_script_bytes(std::string_view revision, std::string_view sha256_hex, size_t size, size_t gz_size,
                          std::string_view helper_dir) {
  return std::max(bootstrap_script(revision, sha256_hex, size, gz_size, helper_dir, Ahead::kHelper).size(),
                  bootstrap_script(revision, sha256_hex, size, gz_size, helper_dir, Ahead::kCompressedHelper).size());
}

// The helper binary beside this program: <dir>/trovanel-helper, then
// <dir>/../libexec/trovanel/trovanel-helper (the installed layout), where
// <dir> holds `self`. Empty when neither exists.
std::string find_helper_binary(const std::string& self) {
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = self.substr(0, slash);
  for (std::string cand : {dir + "/trovanel-helper", dir + "/../libexec/trovanel/trovanel-helper"}) {
    if (ssh::is_executable_file(cand)) return cand;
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
  if (sys::retry_eintr([&] { return ::pread(fd.get(), head, 2, 0); }) != 2 ||
      sys::retry_eintr([&] { return ::pread(fd.get(), tail, 8, st.st_size - 8); }) != 8) {
    return 0;
  }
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

// The binary's SHA-256 and CRC-32 (the gzip form's check), read from fd.
struct Hashed {
  std::string sha;
  uint32_t crc = 0;
  uint64_t size = 0;
};
std::optional<Hashed> hash_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  TROVANEL_CHECK(md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1, "SHA-256 unavailable in libcrypto");
  uLong crc = crc32(0L, Z_NULL, 0);
  Hashed h;
  std::vector<unsigned char> buf(256 * 1024);
  for (;;) {
    ssize_t n = sys::retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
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
  h.crc = static_cast<uint32_t>(crc);
  return h;
}

// The digest file's one line: "SHA256 CRC32 SIZE MTIME", the last two
// those of the binary it was taken from. The time in whole seconds: an
// install, and the archives of a package, keep no more of it.
std::string digest_line(const Hashed& h, const struct stat& st) {
  char tail[96];
  std::snprintf(tail, sizeof tail, " %08x %llu %lld\n", h.crc, static_cast<unsigned long long>(h.size),
                static_cast<long long>(st.st_mtim.tv_sec));
  return h.sha + tail;
}

// The digest beside the binary, when it speaks of the binary as `st` shows
// it now: the build writes it after the link, and any later rewrite (a new
// build, a copy that does not keep the time) moves the modification time.
std::optional<Hashed> recorded_digest(const std::string& path, const struct stat& st) {
  std::string text;
  if (!sys::read_whole_file(path + ".digest", &text) || text.size() > 256) return std::nullopt;
  char sha[65] = {};
  unsigned crc = 0;
  unsigned long long size = 0;
  long long sec = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%64[0-9a-f] %8x %llu %lld\n%n", sha, &crc, &size, &sec, &used) != 4 ||
      std::strlen(sha) != 64 || static_cast<size_t>(used) != text.size()) {
    return std::nullopt;
  }
  if (size != static_cast<unsigned long long>(st.st_size) || sec != st.st_mtim.tv_sec) return std::nullopt;
  return Hashed{sha, crc, size};
}

}  // namespace

std::optional<CarriedHelper> describe_helper(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  std::optional<Hashed> h = recorded_digest(path, st);
  if (!h) h = hash_file(fd.get());
  if (!h) return std::nullopt;
  CarriedHelper c;
  c.path = path;
  c.sha = std::move(h->sha);
  c.size = h->size;
  c.gz_size = compressed_helper_size(path + ".gz", h->crc, h->size);
  return c;
}

bool write_helper_digest(const std::string& path, const std::string& out) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat before {}, after {};
  if (!fd.valid() || ::fstat(fd.get(), &before) != 0) return false;
  std::optional<Hashed> h = hash_file(fd.get());
  if (!h || ::fstat(fd.get(), &after) != 0 || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || static_cast<uint64_t>(after.st_size) != h->size) {
    // Written while it was read: whatever is there now may be another file.
    return false;
  }
  const std::string tmp = out + ".tmp";
  const std::string line = digest_line(*h, after);
  {
    sys::Fd o(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!o.valid() || sys::write_all(o.get(), line)) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

namespace {

// Exactly `size` bytes of `path` for an upload the bootstrap announced with
// that size: a file that changed since is cut or padded, and its hash then
// fails there, rather than leaving the remote's reader waiting.
std::string upload_bytes(const std::string& path, uint64_t size) {
  std::string bytes;
  if (!sys::read_whole_file(path, &bytes)) bytes.clear();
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
  const std::string program = ssh::resolve_program(opts.ssh_program);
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
  // With the carried helper, an installed copy starts without the bootstrap.
  const size_t script_bytes =
      carried ? ahead_script_bytes(revision, carried->sha, carried->size, carried->gz_size, opts.helper_dir) : 0;
  const std::string fast =
      carried ? fast_start_command(revision, carried->sha, opts.helper_dir, script_bytes) : std::string();
  const std::vector<std::string> argv =
      ssh::ssh_command(opts, destination, control, fast.empty() ? std::string("sh") : fast);
  progress("connecting to " + destination + " with " + program);
  std::optional<ssh::SshProcess> ssh_process;
  if (int e = ssh::spawn_ssh(program, argv, &ssh_process); e != 0) {
    return ConnectError{code_text(protocol::Code::kSshFailed), "cannot start " + program + ": " + sys::os_error_text(e), true};
  }
  ssh::SshProcess& child = *ssh_process;
  const std::shared_ptr<ssh::SshStderr>& st = child.err;

  Watch watch;
  watch.host_fd = host_fd;
  if (opts.connect_timeout_ms > 0) {
    watch.deadline = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::min<uint64_t>(opts.connect_timeout_ms, uint64_t{1} << 40));
  }
  // Non-blocking until the banner, so that no read or write outlasts the
  // deadline or the host; the frame reader and writer get them blocking.
  set_blocking(child.in.get(), false);
  set_blocking(child.out.get(), false);

  std::optional<ConnectError> said;  // what the bootstrap reported
  Stage stage = Stage::kLogin;
  std::string install_dir;
  bool upload_stalled = false;
  int uploads = 0;
  SshOutput ssh_out;
  ssh_out.fd = child.out.get();
  // Whether the upload sent behind the script is compressed; unset when none
  // was sent or the bootstrap has taken it.
  std::optional<bool> ahead_compressed;
  // The helper's bytes for one upload, compressed or not; the patience of
  // an upload holds until `send` has written them.
  auto upload_for = [&](bool compressed) {
    ++uploads;
    watch.upload_patience = std::chrono::milliseconds(std::min<uint64_t>(opts.connect_timeout_ms, uint64_t{1} << 40));
    return compressed ? upload_bytes(carried->path + ".gz", carried->gz_size) : upload_bytes(carried->path, carried->size);
  };
  // A remote that stopped reading (its shell gave up, with the reason on
  // its output, before it took an upload sent ahead) ends no connect here:
  // what it printed is read to its end.
  auto send = [&](std::string_view bytes) {
    Io r = write_all(child.in.get(), bytes, watch, &ssh_out);
    if (watch.upload_patience) {
      upload_stalled = r == Io::kDeadline;
      watch.upload_patience.reset();
    }
    return r == Io::kEnd ? Io::kOk : r;
  };
  auto progress_install = [&](bool compressed) {
    progress("installing helper " + revision + " (" + std::to_string(carried->size) + " bytes" +
             (compressed ? ", " + std::to_string(carried->gz_size) + " compressed" : std::string()) + ") in " +
             destination + ":" + install_dir);
  };
  auto send_bootstrap = [&] {
    return send(carried ? bootstrap_script(revision, carried->sha, carried->size, carried->gz_size, opts.helper_dir)
                        : bootstrap_script(revision, "", 0, 0, opts.helper_dir));
  };
  // For a fast start that found no helper to start: the script and the
  // helper right behind it, in one write. The bootstrap takes that upload
  // for the first folder it installs in and says so ("install FOLDER"); it
  // asks for any later one as usual.
  auto send_bootstrap_and_helper = [&](bool gzip) {
    const bool compressed = gzip && carried->gz_size > 0;
    std::string bytes = bootstrap_script(revision, carried->sha, carried->size, carried->gz_size, opts.helper_dir,
                                         compressed ? Ahead::kCompressedHelper : Ahead::kHelper);
    // Padded before its last line, "tb_main", where the fast start's
    // line-by-line read stops, so that both of its ways take all of it.
    const size_t last = bytes.size() - std::string_view("tb_main\n").size();
    if (bytes.size() < script_bytes) bytes.insert(last, script_bytes - bytes.size(), '\n');
    bytes += upload_for(compressed);
    ahead_compressed = compressed;
    return send(bytes);
  };
  // The fast start asks for the bootstrap when it finds no helper to start.
  bool bootstrap_sent = fast.empty();
  Io io = bootstrap_sent ? send_bootstrap() : Io::kOk;
  size_t noise = 0;
  std::vector<std::string> notes;  // why folders were passed over
  std::deque<std::string> last_noise;
  std::string line;
  bool cut = false;
  while (io == Io::kOk && (io = read_line(ssh_out, kLineLimit, &line, &cut, watch)) == Io::kOk) {
    // Only the helper the bootstrap started may speak the banner: a login
    // script that prints one is noise like any other.
    if (stage == Stage::kStart && starts_with(line, protocol::kBannerMagic) &&
        line.size() > protocol::kBannerMagic.size() && line[protocol::kBannerMagic.size()] == ' ' &&
        !cut) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!set_blocking(child.in.get(), true) || !set_blocking(child.out.get(), true)) {
        said = ConnectError{code_text(protocol::Code::kSshFailed),
                            "cannot set up the pipes to ssh: " + sys::os_error_text(errno), true};
        break;
      }
      progress("helper started on " + destination);
      HelperLink link;
      link.read_fd = std::move(child.out);
      link.write_fd = std::move(child.in);
      link.child_pid = child.child.pid();
      link.banner_line = std::move(line);
      link.first_bytes = ssh_out.pending.substr(ssh_out.at);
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
        std::string text = text::to_text_lossy(line.substr(0, ssh::kStderrLineLimit));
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
    } else if (word == "script" && !bootstrap_sent) {
      bootstrap_sent = true;
      stage = Stage::kBootstrap;
      progress("no helper ready to start on " + destination + ": running the bootstrap");
      io = send_bootstrap_and_helper(rest == "gzip");
    } else if (word == "install" && ahead_compressed) {
      stage = Stage::kInstall;
      install_dir = text::to_text_lossy(rest);
      progress_install(*ahead_compressed);
      ahead_compressed.reset();
    } else if (word == "note") {
      progress("remote: " + text::to_text_lossy(rest));
      if (notes.size() < kKeptNotes) notes.push_back(text::to_text_lossy(rest));
    } else if (word == "run") {
      stage = Stage::kStart;
      progress("starting helper " + text::to_text_lossy(rest) + " on " + destination);
    } else if (carried && !ahead_compressed &&
               (word == "upload" || (word == "upload-gz" && carried->gz_size > 0)) && uploads < kUploadLimit) {
      stage = Stage::kInstall;
      install_dir = text::to_text_lossy(rest);
      const bool compressed = word == "upload-gz";
      progress_install(compressed);
      io = send(upload_for(compressed));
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
  if (io == Io::kHostGone || io == Io::kDeadline) {
    // Where a remote that stopped in the middle of a write said it stood.
    for (size_t at = ssh_out.at, nl; (nl = ssh_out.pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string_view l = std::string_view(ssh_out.pending).substr(at, nl - at);
      for (std::string_view w : {"install ", "upload ", "upload-gz "}) {
        if (starts_with(l, kBootstrapPrefix) && starts_with(l.substr(kBootstrapPrefix.size()), w)) {
          stage = Stage::kInstall;
          install_dir = text::to_text_lossy(l.substr(kBootstrapPrefix.size() + w.size()));
        }
      }
    }
  }
  const std::string where = stage_text(stage, destination, install_dir);
  if (io == Io::kHostGone || io == Io::kDeadline) {
    // Nobody to serve, or no more patience: ssh and whatever it started in
    // its session go now, without the grace a failing ssh gets below.
    child.child.kill_group();
    child.in.reset();
    child.out.reset();
    ssh::reap(child.child, std::chrono::milliseconds(0));
    std::string last = ssh::joined_last_lines(st, std::chrono::milliseconds(500));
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
  child.in.reset();
  child.out.reset();
  int code = ssh::reap(child.child, std::chrono::seconds(5));
  std::string last = ssh::joined_last_lines(st, std::chrono::seconds(2));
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
  std::string tail = last.empty() ? std::string("ssh printed nothing") : "ssh printed: " + last;
  const ssh::SshFailure* f = ssh::ssh_failure_of(last);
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

}  // namespace trovanel::bridge_program
