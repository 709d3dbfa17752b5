// Requests against bridges that stop reading, read slowly, or leave a child
// holding their pipes: no request outlives its deadline, a half-written
// line reaches the bridge whole, and reset ends every request at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/messages.h"
#include "broker/registry.h"
#include "broker/request.h"
#include "json/json.h"
#include "support/support.h"
#include "support/test_bridge.h"

namespace {

using namespace trovanel;
namespace ts = trovanel::testing_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far beyond any deadline used below, far below the waits of a request that
// hangs: a call that takes this long has outlived its deadline.
constexpr auto kOverdue = std::chrono::seconds(15);

// A request line of about `size` bytes: far larger than a pipe holds.
std::string big_line(const std::string& id, size_t size) {
  json::Object params;
  params.set("fill", json::Value(std::string(size, 'x')));
  json::Object o;
  o.set("id", json::Value(id));
  o.set("method", json::Value("test/echo"));
  o.set("params", json::Value(std::move(params)));
  return json::write(json::Value(std::move(o)));
}

std::string small_line(const std::string& id) {
  return R"({"id":)" + json::quote(id) + R"(,"method":"test/echo","params":{}})";
}

struct Timed {
  broker::RequestOutcome outcome;
  Clock::duration took;
};

Timed timed_request(const std::string& key, const std::string& id, const std::string& line,
                    milliseconds wait) {
  auto t0 = Clock::now();
  broker::RequestOutcome o = broker::send_request(key, id, line, wait);
  return {std::move(o), Clock::now() - t0};
}

// The system call each thread of this process is in (-1 when running).
std::vector<long> thread_syscalls() {
  std::vector<long> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string s = ts::read_file(std::string("/proc/self/task/") + e->d_name + "/syscall");
    out.push_back(s.rfind("running", 0) == 0 ? -1 : atol(s.c_str()));
  }
  closedir(d);
  return out;
}

bool some_thread_writes_or_polls() {
  for (long nr : thread_syscalls()) {
    if (nr == SYS_write || nr == SYS_writev || nr == SYS_poll || nr == SYS_ppoll) return true;
  }
  return false;
}

// The outcomes of calls made at once. A call still running long after
// every deadline has hung: that is a failure, and `rescue` (which ends the
// bridge for good) lets it return so the test can end.
std::vector<Timed> collect(std::vector<std::future<Timed>>& calls, const std::function<void()>& rescue) {
  bool hung = false;
  for (auto& c : calls) {
    if (c.wait_for(kOverdue) != std::future_status::ready && !hung) {
      ADD_FAILURE() << "a request outlived its deadline";
      hung = true;
      rescue();
    }
  }
  std::vector<Timed> out;
  for (auto& c : calls) out.push_back(c.get());
  return out;
}

class DeadlineTest : public testing::Test {
 protected:
  void TearDown() override {
    if (holder_ > 0) kill(holder_, SIGKILL);
  }
  const std::string& key() const { return key_; }
  void open(const ts::BridgeEnv& env) {
    std::string failure;
    key_ = sessions_.open("deadline", env, &failure);
    ASSERT_FALSE(key_.empty()) << failure;
  }
  // The pid the pipe holder wrote, once it is there.
  pid_t holder_pid(const std::string& file) {
    EXPECT_TRUE(ts::wait_until([&] { return !ts::read_file(file).empty(); }));
    holder_ = static_cast<pid_t>(atol(ts::read_file(file).c_str()));
    return holder_;
  }

  ts::BridgeSessions sessions_;
  std::string key_;
  ts::TempDir dir_;
  pid_t holder_ = -1;
};

TEST_F(DeadlineTest, BridgeThatStopsReadingTimesOutEveryRequest) {
  // The gate never opens: the bridge reads nothing after its handshake.
  ASSERT_NO_FATAL_FAILURE(open({{"FAKE_BRIDGE_STDIN_GATE_FILE", dir_ / "never"}}));
  const milliseconds wait(400);
  // The first line fills the pipe; every later one, big or small, finds it
  // full, whether its sender writes or waits behind another writer.
  std::vector<std::future<Timed>> calls;
  for (int i = 0; i < 8; ++i) {
    std::string id = "r" + std::to_string(i);
    std::string line = i % 2 == 0 ? big_line(id, size_t{2} << 20) : small_line(id);
    calls.push_back(std::async(std::launch::async, [=, this] { return timed_request(key(), id, line, wait); }));
  }
  for (const Timed& t : collect(calls, [] { broker::shutdown_all(); })) {
    EXPECT_EQ(t.outcome.kind, broker::RequestKind::kTimeout);
    EXPECT_GE(t.took, wait);
  }
  // Later requests time out the same way; the session itself stays Active.
  Timed later = timed_request(key(), "later", small_line("later"), wait);
  EXPECT_EQ(later.outcome.kind, broker::RequestKind::kTimeout);
  EXPECT_LT(later.took, kOverdue);
  EXPECT_TRUE(broker::is_active(key()));
}

TEST_F(DeadlineTest, HalfWrittenLineIsFinishedWholeBeforeTheNext) {
  const std::string gate = dir_ / "gate";
  const std::string log = dir_ / "requests.log";
  ASSERT_NO_FATAL_FAILURE(open({{"FAKE_BRIDGE_STDIN_GATE_FILE", gate}, {"FAKE_BRIDGE_REQUEST_LOG", log}}));
  // Its sender gives up with the line only partly in the pipe.
  const std::string big = big_line("big", size_t{2} << 20);
  std::vector<std::future<Timed>> first;
  first.push_back(std::async(std::launch::async,
                             [&] { return timed_request(key(), "big", big, milliseconds(300)); }));
  ASSERT_EQ(collect(first, [] { broker::shutdown_all(); })[0].outcome.kind, broker::RequestKind::kTimeout);
  // The next line waits behind the rest of the first; then the bridge reads.
  const std::string next = small_line("next");
  auto second = std::async(std::launch::async,
                           [&] { return timed_request(key(), "next", next, std::chrono::seconds(60)); });
  ts::write_file(gate, "");
  Timed t = second.get();
  ASSERT_EQ(t.outcome.kind, broker::RequestKind::kResponse);
  EXPECT_NE(t.outcome.text.find(R"("id":"next")"), std::string::npos);
  // The bridge saw the first line whole, then the second: nothing spliced.
  std::string seen = ts::read_file(log);
  EXPECT_TRUE(seen == big + "\n" + next + "\n") << "log of " << seen.size() << " bytes";
}

TEST_F(DeadlineTest, ReaderThatGivesUpMidLineLeavesTheRestToItsOwner) {
  // The bridge holds both requests, then answers the second one first, in
  // slow pieces. The first caller, waiting for its own answer, reads that
  // long line for the other and reaches its deadline in the middle of it.
  const std::string inflight = dir_ / "inflight";
  ASSERT_NO_FATAL_FAILURE(open({{"FAKE_BRIDGE_ORDER", "reverse"},
                                {"FAKE_BRIDGE_BATCH", "2"},
                                {"FAKE_BRIDGE_BATCH_MS", "0"},
                                {"FAKE_BRIDGE_INFLIGHT_FILE", inflight},
                                {"FAKE_BRIDGE_WRITE_CHUNK", "16384"},
                                {"FAKE_BRIDGE_WRITE_PAUSE_MS", "20"}}));
  std::vector<std::future<Timed>> calls;
  calls.push_back(std::async(std::launch::async, [&] {
    return timed_request(key(), "quick", small_line("quick"), milliseconds(100));
  }));
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(inflight) == "1"; }));
  const std::string long_line = big_line("long", size_t{256} << 10);
  calls.push_back(std::async(std::launch::async, [&] {
    return timed_request(key(), "long", long_line, std::chrono::seconds(60));
  }));
  std::vector<Timed> out = collect(calls, [] { broker::shutdown_all(); });
  EXPECT_EQ(out[0].outcome.kind, broker::RequestKind::kTimeout);
  ASSERT_EQ(out[1].outcome.kind, broker::RequestKind::kResponse);
  // Whole and unspliced: the bytes read before the hand-over come first.
  auto answer = json::parse(out[1].outcome.text);
  ASSERT_TRUE(answer && answer->is_object()) << out[1].outcome.text.size() << " bytes";
  const json::Value* result = answer->get("result");
  ASSERT_TRUE(result != nullptr);
  const std::string_view* echo = result->get_string("echo");
  ASSERT_TRUE(echo != nullptr);
  EXPECT_TRUE(*echo == long_line);
  EXPECT_TRUE(broker::is_active(key()));
}

// Ends the session through the export given, while requests write and wait.
class EndWhileStalledTest : public DeadlineTest, public testing::WithParamInterface<bool> {};
TEST_P(EndWhileStalledTest, EndsEveryRequestAtOnceWhileAChildHoldsThePipes) {
  const bool by_shutdown = GetParam();
  const std::string pid_file = dir_ / "holder.pid";
  ASSERT_NO_FATAL_FAILURE(open({{"FAKE_BRIDGE_STDIN_GATE_FILE", dir_ / "never"},
                                {"FAKE_BRIDGE_PIPE_HOLDER_PID_FILE", pid_file}}));
  pid_t holder = holder_pid(pid_file);
  ASSERT_GT(holder, 0);
  // Waits far longer than the test: only the reset can end these requests.
  const milliseconds wait(600000);
  std::vector<std::future<Timed>> calls;
  for (int i = 0; i < 12; ++i) {
    std::string id = "w" + std::to_string(i);
    std::string line = i % 3 == 0 ? big_line(id, size_t{1} << 20) : small_line(id);
    calls.push_back(std::async(std::launch::async, [=, this] { return timed_request(key(), id, line, wait); }));
  }
  // All twelve are registered: writing, queued behind the writer, or waiting.
  auto session = broker::registry().find(key());
  ASSERT_TRUE(ts::wait_until([&] { return session->pending_count() == 12; }));
  if (by_shutdown) {
    EXPECT_EQ(broker::shutdown_all(), 1u);
  } else {
    EXPECT_TRUE(broker::reset_session(key()));
  }
  for (const Timed& t : collect(calls, [&] { kill(holder, SIGKILL); })) {
    // Whether writing, queued or waiting: ended as the bridge ended. One
    // that was registered but had not handed over its line yet finds the
    // session no longer Active.
    EXPECT_EQ(t.outcome.kind, broker::RequestKind::kBrokenPipe);
    EXPECT_TRUE(t.outcome.text == broker::kEndOfOutputMessage || t.outcome.text == broker::kNotActiveMessage)
        << t.outcome.text;
  }
  EXPECT_EQ(kill(holder, 0), 0);  // the pipes are still held
  // No thread of the library is left writing to the bridge or waiting for
  // its pipe (the readers wait in read(2) for the holder's end of output).
  EXPECT_TRUE(ts::wait_until([] { return !some_thread_writes_or_polls(); }));
}
INSTANTIATE_TEST_SUITE_P(Broker, EndWhileStalledTest, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "ShutdownAll" : "Reset"; });

TEST_F(DeadlineTest, NoCallerWritesOthersLinesPastItsDeadline) {
  // A bridge that reads 16 KiB every 5 ms, sent 128 KiB lines by 16 threads
  // at once for several seconds: the queue always refills.
  ASSERT_NO_FATAL_FAILURE(open({{"FAKE_BRIDGE_READ_CHUNK", "16384"}, {"FAKE_BRIDGE_READ_PAUSE_MS", "5"}}));
  const milliseconds wait(300);
  const auto run_until = Clock::now() + std::chrono::seconds(6);
  std::atomic<long> longest_ms{0};
  std::atomic<int> other{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 16; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; Clock::now() < run_until; ++i) {
        std::string id = std::to_string(t) + "." + std::to_string(i);
        Timed r = timed_request(key(), id, big_line(id, size_t{128} << 10), wait);
        if (r.outcome.kind != broker::RequestKind::kResponse && r.outcome.kind != broker::RequestKind::kTimeout) {
          other.fetch_add(1);
        }
        long ms = std::chrono::duration_cast<milliseconds>(r.took).count();
        long seen = longest_ms.load();
        while (ms > seen && !longest_ms.compare_exchange_weak(seen, ms)) {
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(other.load(), 0);
  // The write may take the wait, the answer the wait again; a caller kept
  // writing for the others would stay for most of the run.
  EXPECT_LT(longest_ms.load(), 2 * wait.count() + 4000);
}

// The kernel refuses SIGKILL from this process (as it would for a bridge
// that took other credentials); other signals pass.
bool refuse_sigkill() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

pid_t bridge_pid(const std::string& key) {
  broker::RequestOutcome o = broker::send_request(
      key, "report", R"({"id":"report","method":"fake/report","params":{}})", std::chrono::seconds(20));
  auto v = json::parse(o.text);
  const json::Object* result = v ? v->get_object("result") : nullptr;
  const json::Value* pid = result != nullptr ? result->find("pid") : nullptr;
  return pid != nullptr && pid->to_int64() ? static_cast<pid_t>(*pid->to_int64()) : -1;
}

// Exit codes of the child below: what went wrong.
enum RefusedKill { kAsExpected, kNoFilter, kNotOpened, kResetHung, kNotRemoved, kKilled, kNeverReaped };

RefusedKill reset_with_refused_kill() {
  if (!refuse_sigkill()) return kNoFilter;
  const std::string key = "refused-kill";
  if (!ts::open_bridge_session(key).opened()) return kNotOpened;
  pid_t pid = bridge_pid(key);
  if (pid <= 0) return kNotOpened;
  // The refusal is checked here, not by finding the bridge alive after the
  // reset: the reset closes its input, and a quick bridge may have left and
  // been reaped before this thread looks.
  if (kill(pid, SIGKILL) == 0 || errno != EPERM) return kKilled;
  // On a thread of its own, so that a reset that hangs is seen as such.
  std::promise<bool> removed;
  auto reset = removed.get_future();
  std::thread([&key, p = std::move(removed)]() mutable { p.set_value(broker::reset_session(key)); }).detach();
  if (reset.wait_for(kOverdue) != std::future_status::ready) return kResetHung;
  if (!reset.get()) return kNotRemoved;
  // The bridge outlived the refused kill; it sees the end of its input and
  // leaves, and is reaped then: no zombie stays.
  bool reaped = ts::wait_until([&] { return kill(pid, 0) != 0 && errno == ESRCH; });
  return reaped ? kAsExpected : kNeverReaped;
}

TEST(BrokerRefusedKillDeathTest, ResetReturnsAndTheChildIsReapedLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(reset_with_refused_kill()), testing::ExitedWithCode(kAsExpected), "");
}

}  // namespace
