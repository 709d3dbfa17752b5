#include "bridge_program/ssh_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "boundary/boundary.h"
#include "sys/io.h"
#include "text/utf8.h"

namespace trovanel::bridge_program::ssh {

namespace {

constexpr size_t kKeptSshLines = 10;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void write_all_stderr(std::string_view line) { (void)sys::write_all(STDERR_FILENO, line); }

// Copies ssh's standard error to ours, a line at a time and as valid UTF-8
// (the library stops reading a bridge's stderr at the first bad byte), and
// keeps the last lines for the error message of a failed connect.
void copy_ssh_stderr(sys::Fd fd, const std::shared_ptr<SshStderr>& st) {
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
    ssize_t n = sys::retry_eintr([&] { return read(fd.get(), buf, sizeof buf); });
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
  fd.reset();
  std::lock_guard lock(st->mu);
  st->ended = true;
  st->cv.notify_all();
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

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

// The parent-death signal: the library ends bridges with SIGKILL, which
// leaves no chance to end ssh from here. A session of its own: no
// controlling terminal to prompt on, and a terminal's ^C reaches the host,
// not ssh behind its back.
int spawn_ssh(const std::string& program, const std::vector<std::string>& argv,
              std::optional<SshProcess>* c) {
  sys::SpawnOptions options;
  options.search_path = false;
  options.new_session = true;
  options.die_with_parent = true;
  options.clear_signal_mask = true;
  // Room for a few body chunks in each direction: fewer wake-ups of ssh
  // and of the frame reader for every large file.
  options.stdin_pipe_bytes = 1 << 20;
  options.stdout_pipe_bytes = 1 << 20;
  sys::SpawnResult started = sys::spawn(program, argv, options);
  if (!started.spawned) return started.error;
  sys::Spawned& s = *started.spawned;
  auto st = std::make_shared<SshStderr>();
  std::thread([fd = std::move(s.stderr_read), st]() mutable {
    boundary::guard([&] { copy_ssh_stderr(std::move(fd), st); });
  }).detach();
  c->emplace(SshProcess{std::move(s.child), std::move(s.stdin_write), std::move(s.stdout_read), st});
  return 0;
}

int reap(sys::Child& child, std::chrono::milliseconds patience) {
  std::optional<sys::WaitResult> r = child.wait_for(patience);
  if (!r) {
    (void)child.kill_and_reap(std::chrono::milliseconds(0));
    r = child.reap();
  }
  return r->kind == sys::WaitKind::kExited ? r->code : -1;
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

namespace {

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

}  // namespace

const SshFailure* ssh_failure_of(const std::string& last) {
  for (const SshFailure& f : kSshFailures) {
    if (last.find(f.says) != std::string::npos) return &f;
  }
  return nullptr;
}

// -T: no terminal, so the stream is 8-bit clean; -e none: no escape
// character either, whatever the user's configuration says.
std::vector<std::string> ssh_command(const BridgeOptions& opts, const std::string& destination,
                                     const std::string& control, const std::string& remote_command) {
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
  argv.push_back(remote_command);
  return argv;
}

}  // namespace trovanel::bridge_program::ssh
