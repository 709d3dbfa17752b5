// Owns the start of bridge processes and the waits on them. The library
// waits only on its own children, by pid (never -1, no SIGCHLD handler),
// and kills through a pidfd where the kernel has one, so a pid reused after
// someone else reaped our child is never signalled.
#include "broker/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/io.h"
#include "sys/os_error.h"

extern char** environ;

namespace trovanel::broker {

namespace {

WaitResult decode(int status) {
  if (WIFEXITED(status)) return {WaitKind::kExited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {WaitKind::kSignaled, 0};
  return {WaitKind::kFailed, 0};
}

// A pipe whose both ends are close-on-exec and above 2, so the dup2 calls
// of the child can never clobber one another even when the host runs with
// its standard descriptors closed.
bool make_pipe(sys::Fd& read_end, sys::Fd& write_end, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    ::close(fd);
    fd = moved;
  }
  read_end = sys::Fd(fds[0]);
  write_end = sys::Fd(fds[1]);
  return true;
}

sys::Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Always close-on-exec. ENOSYS on old kernels: we fall back to the pid.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return sys::Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return sys::Fd();
}

std::string_view name_of(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

WaitResult Child::try_wait() {
  if (final_) return *final_;
  int status = 0;
  pid_t r = sys::retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r == 0) return {WaitKind::kRunning, 0};
  // ECHILD: the host reaped it. Either way it is gone for good.
  final_ = r < 0 ? WaitResult{WaitKind::kFailed, 0} : decode(status);
  return *final_;
}

bool Child::probe_running() const {
  if (final_) return false;
  siginfo_t info{};
  int r = sys::retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  return r == 0 && info.si_pid == 0;
}

bool Child::kill_and_reap(std::chrono::milliseconds within) {
  if (final_) {
    pidfd_.reset();
    return true;
  }
  bool sent = false;
#ifdef SYS_pidfd_send_signal
  if (pidfd_.valid()) {
    sent = ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
  }
#endif
  if (!pidfd_.valid()) sent = ::kill(pid_, SIGKILL) == 0 || errno == ESRCH;
  // A refused kill (the bridge took other credentials) leaves nothing to
  // wait for: it ends when it chooses to.
  auto deadline = std::chrono::steady_clock::now() + (sent ? within : std::chrono::milliseconds(0));
  for (;;) {
    if (try_wait().kind != WaitKind::kRunning) {
      pidfd_.reset();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    if (pidfd_.valid()) {
      // Readable once the process has ended.
      struct pollfd p = {pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      ::usleep(1000);
    }
  }
}

void Child::reap() {
  if (!final_) {
    int status = 0;
    pid_t r = sys::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
    final_ = r < 0 ? WaitResult{WaitKind::kFailed, 0} : decode(status);
  }
  pidfd_.reset();
}

SpawnResult spawn_bridge(const std::string& program, const std::vector<std::string>& args,
                         const EnvPairs& env) {
  SpawnResult result;
  auto fail = [&](int err) {
    result.error = sys::os_error_text(err);
    return std::move(result);
  };

  // A NUL cannot travel in argv or the environment.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program)) return fail(EINVAL);
  for (const auto& a : args) {
    if (has_nul(a)) return fail(EINVAL);
  }
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& pair : env) {
    const std::string& name = pair.first;
    if (has_nul(name) || has_nul(pair.second)) return fail(EINVAL);
    std::erase_if(entries, [&](const std::string& e) { return name_of(e) == name; });
    entries.push_back(name + "=" + pair.second);
  }
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  sys::Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int err = 0;
  if (!make_pipe(in_r, in_w, err) || !make_pipe(out_r, out_w, err) ||
      !make_pipe(err_r, err_w, err)) {
    return fail(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // The host may ignore SIGPIPE; a bridge must die of it like any program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);

  // Large answers (tens of MiB on one line) should not trickle through the
  // default 64 KiB: ask for up to 1 MiB, accept what the system grants.
  for (int size = 1 << 20; size > (1 << 16); size /= 2) {
    if (::fcntl(out_r.get(), F_SETPIPE_SZ, size) >= 0) break;
  }

  result.spawned.emplace(Spawned{Child(pid, open_pidfd(pid)), std::move(in_w), std::move(out_r),
                                 std::move(err_r)});
  return result;
}

}  // namespace trovanel::broker
