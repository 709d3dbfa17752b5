#include "sys/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "sys/io.h"

extern char** environ;

namespace trovanel::sys {

namespace {

WaitResult decode(int status) {
  if (WIFEXITED(status)) return {WaitKind::kExited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {WaitKind::kSignaled, 0};
  return {WaitKind::kFailed, 0};
}

// A pipe whose both ends are close-on-exec and above 2, so the dup2 calls
// of the child can never clobber one another even when the parent runs with
// its standard descriptors closed.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end = Fd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return 0;
}

// Asks for `bytes`, then for halves of it down to the default 64 KiB,
// accepting what the system grants.
void grow_pipe(const Fd& fd, int bytes) {
  for (int size = bytes; size > (1 << 16); size /= 2) {
    if (::fcntl(fd.get(), F_SETPIPE_SZ, size) >= 0) return;
  }
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Always close-on-exec. ENOSYS on old kernels: we fall back to the pid.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

// The fork road, for what posix_spawn cannot ask for (the parent-death
// signal). Only async-signal-safe calls between fork and exec; errno of a
// failure in the child comes back on `report`.
int fork_exec(const std::string& program, char* const* argv, char* const* envp,
              const SpawnOptions& o, int in, int out, int err, pid_t* pid_out) {
  Fd report_r, report_w;
  if (int e = make_pipe(report_r, report_w); e != 0) return e;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&] {
      int e = errno;
      (void)!::write(report_w.get(), &e, sizeof e);
      ::_exit(127);
    };
    if (o.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (o.new_session) ::setsid();
    ::signal(SIGPIPE, SIG_DFL);
    if (o.clear_signal_mask) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
    if (o.search_path) {
      ::execvpe(program.c_str(), argv, envp);
    } else {
      ::execve(program.c_str(), argv, envp);
    }
    fail();
  }
  if (pid < 0) return errno;
  report_w.reset();
  int child_errno = 0;
  ssize_t n = retry_eintr([&] { return ::read(report_r.get(), &child_errno, sizeof child_errno); });
  if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = 0;
  if (child_errno != 0) {
    (void)retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    return child_errno;
  }
  *pid_out = pid;
  return 0;
}

int posix_spawn_exec(const std::string& program, char* const* argv, char* const* envp,
                     const SpawnOptions& o, int in, int out, int err, pid_t* pid_out) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // The parent may ignore SIGPIPE; a child must die of it like any program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (o.clear_signal_mask) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  int rc = o.search_path ? ::posix_spawnp(pid_out, program.c_str(), &actions, &attr, argv, envp)
                         : ::posix_spawn(pid_out, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Child Child::adopt(pid_t pid) { return Child(pid, open_pidfd(pid)); }

WaitResult Child::try_wait() {
  if (final_) return *final_;
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r == 0) return {WaitKind::kRunning, 0};
  // ECHILD: the host reaped it. Either way it is gone for good.
  final_ = r < 0 ? WaitResult{WaitKind::kFailed, 0} : decode(status);
  return *final_;
}

bool Child::probe_running() const {
  if (final_) return false;
  siginfo_t info{};
  int r = retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  return r == 0 && info.si_pid == 0;
}

std::optional<WaitResult> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (WaitResult r = try_wait(); r.kind != WaitKind::kRunning) {
      pidfd_.reset();
      return r;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (pidfd_.valid()) {
      // Readable once the process has ended.
      struct pollfd p = {pidfd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    } else {
      // Kernels before 5.3 have no pidfd to sleep on.
      ::usleep(1000);
    }
  }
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
  // A refused kill (the child took other credentials) leaves nothing to
  // wait for: it ends when it chooses to.
  return wait_for(sent ? within : std::chrono::milliseconds(0)).has_value();
}

void Child::kill_group() {
  if (final_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

WaitResult Child::reap() {
  if (!final_) {
    int status = 0;
    pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
    final_ = r < 0 ? WaitResult{WaitKind::kFailed, 0} : decode(status);
  }
  pidfd_.reset();
  return *final_;
}

SpawnResult spawn(const std::string& program, const std::vector<std::string>& args,
                  const SpawnOptions& options) {
  SpawnResult result;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env != nullptr) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = options.env != nullptr ? envp.data() : environ;

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (int e = make_pipe(in_r, in_w); e != 0) return {std::nullopt, e};
  if (int e = make_pipe(out_r, out_w); e != 0) return {std::nullopt, e};
  if (int e = make_pipe(err_r, err_w); e != 0) return {std::nullopt, e};

  pid_t pid = -1;
  int rc = options.die_with_parent
               ? fork_exec(program, argv.data(), env, options, in_r.get(), out_w.get(), err_w.get(), &pid)
               : posix_spawn_exec(program, argv.data(), env, options, in_r.get(), out_w.get(), err_w.get(),
                                  &pid);
  if (rc != 0) return {std::nullopt, rc};

  if (options.stdin_pipe_bytes > 0) grow_pipe(in_w, options.stdin_pipe_bytes);
  if (options.stdout_pipe_bytes > 0) grow_pipe(out_r, options.stdout_pipe_bytes);
  result.spawned.emplace(
      Spawned{Child(pid, open_pidfd(pid)), std::move(in_w), std::move(out_r), std::move(err_r)});
  return result;
}

}  // namespace trovanel::sys
