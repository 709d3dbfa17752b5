// The shared spawn, on both of its roads (posix_spawn, and fork for a child
// that dies with its spawning thread), with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/processes.h"
#include "support/support.h"
#include "sys/io.h"
#include "sys/spawn.h"

namespace trovanel::sys {
namespace {

using namespace std::chrono_literals;
using testing_support::status_field;
using testing_support::wait_until;

// A zombie left to a reaper that is slow to come counts as gone.
bool alive(pid_t pid) { return testing_support::running(pid); }

std::string read_all(const Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class SpawnTest : public testing::TestWithParam<bool> {
 protected:
  SpawnOptions options() const {
    SpawnOptions o;
    o.die_with_parent = GetParam();
    o.search_path = !GetParam();
    return o;
  }
  std::string sh() const { return GetParam() ? "/bin/sh" : "sh"; }
};

TEST_P(SpawnTest, PipesCarryTheStreamsAndTheExitCodeComesBack) {
  SpawnResult r = spawn(sh(), {"sh", "-c", "read x; echo \"out $x\"; echo err >&2; exit 7"}, options());
  ASSERT_TRUE(r.spawned) << os_error_text(r.error);
  Spawned& s = *r.spawned;
  ASSERT_FALSE(write_all(s.stdin_write.get(), "hello\n"));
  s.stdin_write.reset();
  EXPECT_EQ(read_all(s.stdout_read), "out hello\n");
  EXPECT_EQ(read_all(s.stderr_read), "err\n");
  std::optional<WaitResult> w = s.child.wait_for(60s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, WaitKind::kExited);
  EXPECT_EQ(w->code, 7);
}

TEST_P(SpawnTest, AProgramThatCannotRunIsItsErrno) {
  SpawnResult r = spawn("/nonexistent/program", {"program"}, options());
  EXPECT_FALSE(r.spawned);
  EXPECT_EQ(r.error, ENOENT);
}

// The wait sleeps until the deadline while the child runs, and ends as
// soon as a kill has ended it.
TEST_P(SpawnTest, WaitForEndsAtTheDeadlineOrWithTheChild) {
  SpawnResult r = spawn(sh(), {"sh", "-c", "exec sleep 600"}, options());
  ASSERT_TRUE(r.spawned);
  Child& c = r.spawned->child;
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.wait_for(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_TRUE(c.probe_running());
  EXPECT_TRUE(c.kill_and_reap(60s));
  EXPECT_EQ(c.try_wait().kind, WaitKind::kSignaled);
  EXPECT_FALSE(alive(c.pid()));
}

// A session of its own: kill_group reaches what the child started too.
TEST_P(SpawnTest, KillGroupEndsTheChildsSession) {
  SpawnOptions o = options();
  o.new_session = true;
  SpawnResult r = spawn(sh(), {"sh", "-c", "sleep 600 & echo $!; wait"}, o);
  ASSERT_TRUE(r.spawned);
  Spawned& s = *r.spawned;
  EXPECT_EQ(::getpgid(s.child.pid()), s.child.pid());
  EXPECT_EQ(::getsid(s.child.pid()), s.child.pid());
  std::string line;
  char c;
  while (retry_eintr([&] { return ::read(s.stdout_read.get(), &c, 1); }) == 1 && c != '\n') line += c;
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  s.child.kill_group();
  ASSERT_TRUE(s.child.wait_for(60s));
  EXPECT_TRUE(wait_until([&] { return !alive(grandchild); }));
}

// SIGPIPE is at its default even when we ignore it; the mask is cleared
// only when asked.
TEST_P(SpawnTest, SignalsAreResetAsAsked) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "inherited");
    SpawnOptions o = options();
    o.clear_signal_mask = clear;
    SpawnResult r = spawn(sh(), {"sh", "-c", "exec sleep 600"}, o);
    ASSERT_TRUE(r.spawned);
    Child& c = r.spawned->child;
    // Once sh has become sleep, /proc shows sleep's masks.
    ASSERT_TRUE(wait_until([&] {
      auto stat = testing_support::proc_stat(c.pid());
      return stat && stat->comm == "sleep";
    }));
    const unsigned long blocked = std::stoul(status_field(c.pid(), "SigBlk"), nullptr, 16);
    const unsigned long ignored = std::stoul(status_field(c.pid(), "SigIgn"), nullptr, 16);
    EXPECT_EQ((blocked >> (SIGUSR1 - 1)) & 1, clear ? 0u : 1u);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u);
    EXPECT_TRUE(c.kill_and_reap(60s));
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &old_pipe, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, SpawnTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Fork" : "PosixSpawn"; });

// The fork road's child goes when the thread that started it ends.
TEST(SpawnDieWithParentTest, TheChildEndsWithItsSpawningThread) {
  std::optional<Spawned> s;
  std::thread([&] {
    SpawnOptions o;
    o.die_with_parent = true;
    o.search_path = false;
    SpawnResult r = spawn("/bin/sh", {"sh", "-c", "exec sleep 600"}, o);
    s = std::move(r.spawned);
  }).join();
  ASSERT_TRUE(s);
  std::optional<WaitResult> w = s->child.wait_for(60s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, WaitKind::kSignaled);
}

// Adopting a child started elsewhere gives it the same waits.
TEST(SpawnAdoptTest, AnAdoptedChildIsWaitedFor) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(3);
  ASSERT_GT(pid, 0);
  Child c = Child::adopt(pid);
  std::optional<WaitResult> w = c.wait_for(60s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, WaitKind::kExited);
  EXPECT_EQ(w->code, 3);
}

}  // namespace
}  // namespace trovanel::sys
