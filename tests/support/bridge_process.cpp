/*
 * Runs a child program over pipes, exchanging newline-terminated lines with it, and uses that to
 * check how a bridge answers overlong requests. send() writes to the child's input, while line()
 * cuts lines out of a buffer it fills from the child's output, remembering once that output has
 * ended. rest() builds on line() and then reaps the child; finish() closes the input and polls for
 * the exit instead. Both forget the pid once the child is reaped, so the destructor kills and
 * reaps only a child still owned.
 */
#include "support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include "json/json.h"
#include "support/spawn.h"

#include "sys/io.h"

extern char** environ;

namespace trovanel::testing_support {

std::unique_ptr<BridgeProcess> BridgeProcess::start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.env = env;
  Spawned child = spawn_with_pipes(argv, options);
  if (!child.started()) return nullptr;
  std::unique_ptr<BridgeProcess> p(new BridgeProcess);
  p->pid_ = child.pid;
  // release() hands both descriptors to the new object, which closes them itself from here on.
  p->in_ = child.in.release();
  p->out_ = child.out.release();
  return p;
}

BridgeProcess::~BridgeProcess() {
  close_input();
  if (out_ >= 0) close(out_);
  // The guard matters: after reaping pid_ is -1, and kill(-1) would signal every process this one
  // may signal. The wait after SIGKILL leaves no zombie behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool BridgeProcess::send(const std::string& line) {
  if (in_ < 0) return false;
  // A bridge that is gone shows as EPIPE, not as this process's death.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE is blocked for this thread only, so a write to a closed pipe returns an error and
  // leaves the signal pending.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = !sys::write_all(in_, line + "\n");
  if (!ok) {
    timespec zero{0, 0};
    // Takes the pending SIGPIPE before the old mask returns; otherwise it would be delivered on
    // unblocking. The zero timeout keeps this from hanging when the write failed for another
    // reason.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void BridgeProcess::close_input() {
  if (in_ >= 0) close(in_);
  // The -1 makes a second close harmless, as finish() and the destructor both come here, and lets
  // send() refuse further lines.
  in_ = -1;
}

// Gives the exit code, -1 for a child ended by a signal, or nullopt when it has not exited in
// time. On a timeout pid_ stays set, so the destructor still kills the child. Nothing reads the
// output here, so a child blocked on a full pipe runs into the deadline.
std::optional<int> BridgeProcess::finish(std::chrono::milliseconds wait) {
  close_input();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

size_t BridgeProcess::unread_input() const {
  int n = 0;
  // Asks the write end of the pipe how many bytes the child has not yet taken; a closed input
  // counts as 0.
  return in_ >= 0 && ioctl(in_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

std::optional<std::string> BridgeProcess::line(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Answers may be tens of MiB on one line: the search goes on from where it
  // stopped, and reads come in large blocks.
  size_t scanned = 0;
  for (;;) {
    // The buffer is searched before the clock or the end of output is looked at, so lines already
    // received are returned even with a wait of 0. With "ab", a newline and "cd" buffered, this
    // returns "ab" and keeps "cd".
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    scanned = buf_.size();
    // A last piece without a newline stays in the buffer and is not returned as a line.
    if (ended_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    int r = poll(&fd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    constexpr size_t kBlock = size_t{4} << 20;
    const size_t at = buf_.size();
    // The buffer grows by a full block so that read can fill it in place, then shrinks to what
    // arrived.
    buf_.resize(at + kBlock);
    ssize_t n = sys::retry_eintr([&] { return read(out_, buf_.data() + at, kBlock); });
    buf_.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) ended_ = true;
  }
}

std::optional<std::pair<std::vector<std::string>, int>> BridgeProcess::rest(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::string> lines;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to 0, so that lines still buffered are collected after the deadline.
    auto l = line(std::max(left, std::chrono::milliseconds(0)));
    if (l) {
      lines.push_back(std::move(*l));
      continue;
    }
    // line() gives nullopt for both a timeout and the end of output; ended_ tells them apart. On a
    // timeout the lines collected so far are dropped.
    if (!ended_) return std::nullopt;
    break;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return std::pair{std::move(lines), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

namespace {

// A request line too long for the bridge: `id` is what it can read from
// its start ("" when nothing may be answered).
struct OverlongLine {
  const char* name;
  std::string line;
  std::string id;
};

std::vector<OverlongLine> overlong_lines(size_t size) {
  const std::string fill(size, 'A');
  const std::string write_params = R"("params":{"remote_absolute_path":"/tmp/never-written","body_b64":")" + fill + R"("})";
  return {
      {"IdFirst", R"({"id":"long-1","method":"file/write",)" + write_params + "}", "long-1"},
      {"IdAfterSmallMembersWithBlanks",
       R"( { "method" : "file/write" , "timeout_ms" : 5 , "trace" : {"a":[1,{"b":null}]}, "id" : "long-2" , )" +
           write_params + "}",
       "long-2"},
      {"EscapedId", R"({"id":"long-\"3\"\u00e9","method":"file/write",)" + write_params + "}", "long-\"3\"\u00e9"},
      {"OnlyQuotedIdFirst", R"({"note":"\"id\":\"quoted\"","method":"file/write",)" + write_params + R"(,"id":"late-1"})", ""},
      {"OnlyNestedIdFirst", R"({"method":"channel/dispatch","params":{"body":{"id":"nested","body_b64":")" + fill +
                                R"("}},"id":"late-2"})", ""},
      {"IdNotAString", R"({"id":17,"method":"file/write",)" + write_params + "}", ""},
  };
}

}  // namespace

// Returns void because the ASSERT macros leave the function with a plain return.
void expect_overlong_lines_answered(BridgeProcess& bridge) {
  // 9 MiB of filler per line.
  const auto cases = overlong_lines(9u << 20);
  for (const auto& c : cases) ASSERT_TRUE(bridge.send(c.line)) << c.name;
  ASSERT_TRUE(bridge.send(R"({"id":"after-long-lines","method":"bridge/ping"})"));
  std::multiset<std::string> ids;
  // The ping's answer marks the end, so refusals must arrive before it; among themselves they may
  // come in any order.
  for (;;) {
    auto line = bridge.line();
    ASSERT_TRUE(line.has_value()) << "no answer to the ping after the long lines";
    auto v = json::parse(*line);
    ASSERT_TRUE(v.has_value()) << *line;
    const std::string_view* id = v->get_string("id");
    ASSERT_NE(id, nullptr) << *line;
    if (*id == "after-long-lines") {
      EXPECT_NE(v->get_object("result"), nullptr) << *line;
      break;
    }
    const json::Object* err = v->get_object("error");
    ASSERT_NE(err, nullptr) << *line;
    const json::Value* code = err->find("code");
    EXPECT_TRUE(code != nullptr && code->is_string() && code->as_string() == "bad_request") << *line;
    ids.emplace(*id);
  }
  // A multiset, so that a line answered twice fails the comparison as well.
  std::multiset<std::string> want;
  for (const auto& c : cases) {
    if (!c.id.empty()) want.insert(c.id);
  }
  EXPECT_EQ(ids, want);
}

}  // namespace trovanel::testing_support
