/*
 * Sets up a throwaway sshd and the ssh client configuration to reach it, all in one temporary
 * folder. Launching makes the keys and login script once, then tries ports until a forked sshd
 * accepts connections, and only then writes known_hosts and the client configuration, which both
 * need the final port. Sessions pass through the login script, whose behaviour the client picks by
 * environment variable. A command runner for ssh-keygen and the like, and a helper that chooses
 * between a local and an SSH far side, complete it.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/spawn.h"
#include "sys/io.h"

namespace trovanel::testing_support {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// sshd runs this in place of the client's command, which it hands over in SSH_ORIGINAL_COMMAND;
// without one a plain sh starts. Cases that neither exit nor exec fall through to the last line,
// so the command's output follows theirs: after "greeting" it continues the unfinished line.
// "chatty" prints 2000 lines of 37 bytes, 74000 in all.
constexpr const char* kLoginScript = R"(#!/bin/sh
case ${TROVANEL_TEST_LOGIN:-} in
  greeting)
    printf 'Welcome!\nTROVANEL-HELPER 9 not-the-helper\nand no line end'
    ;;
  chatty)
    i=0
    while [ $i -lt 2000 ]; do
      echo 'a line of a very chatty login script'
      i=$((i + 1))
    done
    ;;
  path)
    PATH=$TROVANEL_TEST_PATH:$PATH
    export PATH
    ;;
  onlypath)
    PATH=$TROVANEL_TEST_PATH
    export PATH
    ;;
  swallow)
    cat > /dev/null
    exit 0
    ;;
  nologin)
    echo 'This account is currently not available.'
    exit 1
    ;;
  as)
    exec setpriv --reuid="$TROVANEL_TEST_UID" --regid="$TROVANEL_TEST_UID" --groups="$TROVANEL_TEST_GROUPS" \
      /bin/sh -c "${SSH_ORIGINAL_COMMAND:-exec sh}"
    ;;
esac
exec /bin/sh -c "${SSH_ORIGINAL_COMMAND:-exec sh}"
)";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool spit(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return f.good();
}

// A port the kernel just handed out and took back; sshd binds it a moment
// later (a lost race shows as "Address already in use" and is retried).
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in `a` is still 0, which makes the kernel choose one; getsockname reads it back.
  // Failure of either call leaves 0, the caller's sign that no port was found.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

// Only completes a TCP connection and closes it, without any SSH exchange, so it shows that
// something listens, not that a login works.
bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Without a newline find gives npos and the whole text is returned.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

std::optional<Road> open_road(bool ssh, const std::string& local_key, const std::string& local_base,
                              std::string* why) {
  Road road;
  if (!ssh) {
    road.key = local_key;
    road.base = local_base;
    return road;
  }
  road.sshd = SshServer::start(why);
  if (!road.sshd) return std::nullopt;
  road.key = SshServer::kAlias;
  // The base lies in the server's temporary folder, so it is usable only while the Road keeps the
  // server alive.
  road.base = road.sshd->dir();
  return road;
}

// Returns -1 when the program could not be started. Otherwise the status is raw: an exit code of 1
// comes back as 256, so callers compare with 0 or use the wait macros.
int run_command(const std::vector<std::string>& argv, std::string* output) {
  SpawnOptions options;
  options.stdin_pipe = false;
  options.stderr_to_stdout = true;
  options.search_path = true;
  Spawned child = spawn_with_pipes(argv, options);
  std::string text;
  char buf[4096];
  for (;;) {
    if (!child.out.valid()) break;
    // Output is drained before waitpid, since a child blocked on a full pipe would never exit. The
    // end comes when the last holder of the write end closes it, so a background process left by
    // the command delays the return.
    ssize_t n = sys::retry_eintr([&] { return read(child.out.get(), buf, sizeof buf); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (output != nullptr) *output = text;
  if (!child.started()) return -1;
  int status = 0;
  (void)sys::retry_eintr([&] { return waitpid(child.pid, &status, 0); });
  return status;
}

// `why` must not be null: failures write to it unchecked.
std::unique_ptr<SshServer> SshServer::start(std::string* why, const std::string& also_listen) {
  if (access(kSshd, X_OK) != 0) {
    *why = std::string(kSshd) + " is not installed (package openssh-server)";
    return nullptr;
  }
  std::unique_ptr<SshServer> s(new SshServer);
  s->also_listen_ = also_listen;
  // Dropping `s` here runs its destructor, which also ends an sshd that was started but never
  // became ready.
  if (!s->launch(why)) return nullptr;
  return s;
}

bool SshServer::launch(std::string* why) {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr) {
    *why = "the current user has no passwd entry, sshd cannot log it in";
    return false;
  }
  user_ = pw->pw_name;
  // sshd started by root separates privileges into this folder and refuses
  // to run without it; an unprivileged sshd does not use it.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);

  // Each run writes NAME and NAME.pub. The empty passphrase keeps later logins from prompting.
  for (const char* key : {"host_key", "user_key", "wrong_key"}) {
    std::string out;
    int st = run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", dir() + "/" + key},
                         &out);
    if (st != 0) {
      *why = "ssh-keygen failed: " + first_line(out);
      return false;
    }
  }
  // Only user_key is authorized, which is what makes wrong_key a key the server refuses.
  if (!spit(dir() + "/authorized_keys", slurp(dir() + "/user_key.pub"))) {
    *why = "cannot write authorized_keys in " + dir();
    return false;
  }
  // What a login prints before running the command, chosen per client
  // with TROVANEL_TEST_LOGIN (sshd runs it for every session, through the
  // user's shell, as it would a login script).
  const std::string login = dir() + "/login.sh";
  if (!spit(login, kLoginScript) || chmod(login.c_str(), 0755) != 0) {
    *why = "cannot write " + login;
    return false;
  }
  remote_cache_ = dir() + "/remote-cache";
  mkdir(remote_cache_.c_str(), 0700);

  // Only a port taken by someone else leads to another attempt; other failures return at once.
  // Each attempt rewrites the configuration and truncates the log, so log() tells of the last one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    if (port_ == 0) {
      *why = "no free TCP port on 127.0.0.1";
      return false;
    }
    std::string cfg = dir() + "/sshd_config";
    std::ostringstream c;
    // StrictModes is off because the keys sit under /tmp, which anyone may
    // write; the user's own ~/.ssh is never read.
    c << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
    if (!also_listen_.empty()) c << "ListenAddress " << also_listen_ << "\n";
    // AcceptEnv lets the client's SetEnv values reach the login script and the helpers; without it
    // TROVANEL_TEST_LOGIN would be dropped and the script would just run the command.
    c << "HostKey " << dir() << "/host_key\nPidFile " << dir() << "/sshd.pid\n"
      << "AuthorizedKeysFile " << dir() << "/authorized_keys\n"
      << "UsePAM no\nStrictModes no\nPubkeyAuthentication yes\n"
      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
      << "PermitRootLogin prohibit-password\nAllowUsers " << user_ << "\n"
      << "AcceptEnv XDG_CACHE_HOME XDG_RUNTIME_DIR TROVANEL_TEST_*\n"
      << "ForceCommand " << dir() << "/login.sh\n"
      << "PrintMotd no\nPrintLastLog no\nMaxSessions 200\nMaxStartups 200:30:400\n"
      << "LogLevel VERBOSE\n";
    if (!spit(cfg, c.str())) {
      *why = "cannot write " + cfg;
      return false;
    }
    std::string log_path = dir() + "/sshd.log";
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      *why = "cannot write " + log_path;
      return false;
    }
    // sshd re-executes itself and insists on an absolute path for that.
    std::vector<std::string> argv = {kSshd, "-D", "-e", "-f", cfg};
    // Built before the fork, so the child need not allocate memory, which could deadlock if
    // another thread held the allocator's lock.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Noted before the fork for the child's check: if the parent died before prctl took effect, no
    // signal would come, but getppid already differs and the child exits.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that is killed takes its sshd along, instead of leaving a
      // listener behind for every timed-out run.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(null_fd, 0);
      // With -e sshd logs to stderr, so both streams go to the file log() reads. The copies made
      // by dup2 survive the exec, while the close-on-exec originals do not.
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execv(kSshd, args.data());
      _exit(127);
    }
    // Saved before the closes below can change it.
    int fork_errno = errno;
    close(log_fd);
    if (null_fd >= 0) close(null_fd);
    if (pid_ < 0) {
      *why = std::string("cannot start sshd: ") + strerror(fork_errno);
      pid_ = -1;
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Looked at in every round, so an sshd that refuses to start is reported within about 10 ms
      // instead of at the deadline. -D keeps sshd in the foreground, so this pid is the listener
      // itself.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      if (accepts(port_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exited) {
      // Already reaped: the kernel may reuse the number, and stop() must not signal it.
      pid_ = -1;
      std::string l = log();
      if (l.find("Address already in use") != std::string::npos) continue;
      *why = "sshd exited at start: " + l;
      return false;
    }
    // Tells a loop that ended in success from one that ran out of time. On failure pid_ stays set
    // for the destructor to end the process.
    if (!accepts(port_)) {
      *why = "sshd did not accept connections within 30 s: " + log();
      return false;
    }
    const std::string host_pub = slurp(dir() + "/host_key.pub");
    std::string known = "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub;
    if (!also_listen_.empty()) known += "[" + also_listen_ + "]:" + std::to_string(port_) + " " + host_pub;
    if (!spit(known_hosts(), known)) {
      *why = "cannot write known_hosts";
      return false;
    }
    client_config_ = dir() + "/ssh_config";
    // Starts the file empty, because add_host only appends.
    spit(client_config_, "");
    add_host(kAlias, {});
    return true;
  }
  *why = "sshd found no free port after 5 attempts: " + log();
  return false;
}

// Needs a launched server, as the defaults use its port, user and paths. ssh keeps the first value
// it finds for a keyword, so adding an alias twice does not override the earlier block.
void SshServer::add_host(const std::string& alias,
                         const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"HostName", "127.0.0.1"},
      {"Port", std::to_string(port_)},
      {"User", user_},
      {"IdentityFile", dir() + "/user_key"},
      {"IdentitiesOnly", "yes"},
      {"IdentityAgent", "none"},
      {"UserKnownHostsFile", known_hosts()},
      {"GlobalKnownHostsFile", "/dev/null"},
      {"StrictHostKeyChecking", "yes"},
      {"SetEnv", "XDG_CACHE_HOME=" + remote_cache_},
  };
  // Keywords are compared exactly, case included, so spell them as above. A replacement drops the
  // whole default: a SetEnv of "TROVANEL_TEST_LOGIN=chatty" alone loses XDG_CACHE_HOME, so repeat
  // that assignment to keep the remote cache in the folder.
  for (const auto& [k, v] : changes) {
    bool replaced = false;
    for (auto& line : lines) {
      if (line.first == k) {
        line.second = v;
        replaced = true;
      }
    }
    if (!replaced) lines.emplace_back(k, v);
  }
  std::string block = "Host " + alias + "\n";
  for (const auto& [k, v] : lines) block += "  " + k + " " + v + "\n";
  std::ofstream f(client_config_, std::ios::binary | std::ios::app);
  f << block;
}

std::string SshServer::log() const { return slurp(dir() + "/sshd.log"); }

SshServer::~SshServer() { stop(); }

// May be called again: pid_ is -1 after the first time. A listener held with SIGSTOP must get
// SIGCONT first, because SIGTERM stays pending while it is stopped and the wait would not end.
void SshServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // A signal may interrupt the wait; it is repeated so that no zombie stays behind.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace trovanel::testing_support
