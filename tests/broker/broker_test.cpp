// The broker family against real bridge processes (tools/fake_bridge), real
// pipes and real signals.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/messages.h"
#include "broker/request.h"
#include "broker/registry.h"
#include "broker/session.h"
#include "broker/stdin_writer.h"
#include "json/json.h"
#include "support/processes.h"
#include "support/support.h"
#include "support/test_bridge.h"
#include "trovanel/trovanel.h"

namespace {

using trovanel::testing_support::parsed;
using trovanel::testing_support::str_of;

using namespace trovanel;
namespace ts = trovanel::testing_support;
using testing::HasSubstr;

using ts::kSanitized;
using ts::child_pids;
using ts::fd_targets;
// Heavy loops run this many times fewer under the sanitizers.
constexpr int kScaleDown = kSanitized ? 10 : 1;

constexpr const char* kBridge = ts::kFakeBridge;
// The line the bridge writes when no handshake variable is set. Whole outcomes are compared with
// it byte for byte, so this text and the fake bridge's own have to change together.
constexpr const char* kDefaultHandshake =
    R"({"id":"handshake","ok":true,"result":{"handshake":{"bridge":"fake","version":1}}})";

// The raw string needs its own delimiter: the text contains a closing parenthesis followed by a
// quote (terminated)"), which would end a plain R"(...)" early. Member order matters as well,
// because these constants are compared with whole outcomes as text.
constexpr const char* kNotActiveOutcome =
    R"x({"error":"session is not Active (reset or already terminated)","kind":"broken_pipe"})x";
constexpr const char* kClosedInputOutcome =
    R"x({"error":"stdin write failed: Broken pipe (os error 32)","kind":"broken_pipe"})x";

using Env = ts::BridgeEnv;

// A missing kind becomes a visible placeholder instead of a null dereference, so a failed
// comparison still prints something useful.
std::string kind_of(const json::Value& v) {
  const std::string_view* k = v.get_string("kind");
  return std::string(k != nullptr ? *k : "<no kind>");
}

// The return code says only that the outcome fitted the buffer. A program that cannot be started
// also gives 0, and the failure is then read from the outcome text. The check is an EXPECT because
// the ASSERT macros cannot be used in a function that returns a value.
std::string open_text(const std::string& key, const Env& env = {}, uint64_t timeout_ms = 20000,
                      const char* program = kBridge) {
  ts::BridgeOpen r = ts::open_bridge_session(key, env, timeout_ms, program);
  EXPECT_EQ(r.rc, 0);
  return r.outcome;
}

json::Value open_bridge(const std::string& key, const Env& env = {}, uint64_t timeout_ms = 20000,
                        const char* program = kBridge) {
  return parsed(open_text(key, env, timeout_ms, program));
}

// Returns the whole outcome as text, cut at the terminating NUL. With an outcome longer than cap
// the export returns the size it needs instead of 0, so the check fails and the caller gets an
// empty string.
std::string request_text(const std::string& key, const std::string& id, const std::string& line,
                         uint64_t timeout_ms = 20000, size_t cap = 1 << 16) {
  std::string buf(cap, '\0');
  int32_t rc = trovanel_broker_request(key.c_str(), id.c_str(), line.c_str(), timeout_ms,
                                       buf.data(), buf.size());
  EXPECT_EQ(rc, 0);
  return rc == 0 ? std::string(buf.c_str()) : std::string();
}

// For the id "a" this gives {"id":"a","method":"test/echo","params":{}}, without a line end: the
// broker adds the LF.
std::string line_for(const std::string& id, const std::string& method = "test/echo") {
  json::Object o;
  o.set("id", json::Value(id));
  o.set("method", json::Value(method));
  o.set("params", json::Value(json::Object()));
  return json::write(json::Value(std::move(o)));
}

// Uses one id both for the broker's bookkeeping and inside the line. Tests that need the two to
// differ call request_text directly.
json::Value request(const std::string& key, const std::string& id, uint64_t timeout_ms = 20000) {
  return parsed(request_text(key, id, line_for(id), timeout_ms));
}

// The echo bridge's answer to `line`, as the outcome should carry it.
std::string echo_of(const std::string& id, const std::string& line) {
  // The received line comes back as a JSON string inside the answer, so its quotes are escaped
  // once here. When an outcome carries this answer as text, they are escaped a second time.
  return "{\"id\":" + json::quote(id) + ",\"ok\":true,\"result\":{\"echo\":" + json::quote(line) +
         "}}";
}

// What the bridge reports about itself (arguments, environment, signals).
json::Value report(const std::string& key, const std::vector<std::string>& env_names = {}) {
  json::Array names;
  for (const auto& n : env_names) names.emplace_back(n);
  json::Object params;
  params.set("env", json::Value(std::move(names)));
  json::Object o;
  o.set("id", json::Value("report"));
  o.set("method", json::Value("fake/report"));
  o.set("params", json::Value(std::move(params)));
  // The outcome carries the bridge's answer as a string, so two parses are needed: one for the
  // outcome, one for the answer inside it.
  json::Value outcome = parsed(request_text(key, "report", json::write(json::Value(std::move(o)))));
  EXPECT_EQ(kind_of(outcome), "response");
  json::Value answer = parsed(str_of(outcome, "response"));
  const json::Object* result = answer.get_object("result");
  return result != nullptr ? json::Value(*result) : json::Value();
}

// Asks the bridge itself through a normal request, so the session must be Active. The bridge
// answers this request even in modes where echo requests go unanswered, which KillWhileWaitingTest
// relies on. Gives -1 if the report has no usable pid.
pid_t pid_of(const std::string& key) {
  json::Value r = report(key);
  const json::Value* pid = r.get("pid");
  return pid != nullptr && pid->to_int64() ? static_cast<pid_t>(*pid->to_int64()) : -1;
}

// An empty result can mean an unknown key or a bridge that is still starting. The export returns 0
// in both cases, so callers tell them apart by other means.
std::string handshake_of(const std::string& key) {
  std::string buf(1 << 16, '\0');
  EXPECT_EQ(trovanel_broker_handshake(key.c_str(), buf.data(), buf.size()), 0);
  return buf.c_str();
}

// The limit counts bytes, and 0 selects the default of 800. An unknown key gives an empty tail
// with return code 0, so this can be polled before the session is registered.
std::string tail_of(const std::string& key, uint64_t limit) {
  std::string buf(1 << 16, '\0');
  EXPECT_EQ(trovanel_broker_stderr_tail(key.c_str(), limit, buf.data(), buf.size()), 0);
  return buf.c_str();
}

// Reads the first line only. A file that does not exist yet gives an empty string, which lets
// callers poll for a file the bridge has still to write.
std::string fake_file_text(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// Sends the host's own stderr to a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    // Text already buffered belongs to the old destination, so it is flushed before descriptor 2
    // changes.
    fflush(stderr);
    // The copy of the real stderr gets a number of at least 3, clear of the standard descriptors,
    // and is close-on-exec, so bridges started during the capture do not inherit it.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    // Flushed before the switch back, so that buffered text ends up in the capture file and not on
    // the real stderr.
    fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
  }
  // Can be called while the capture is still running, which is how the trace tests poll for a
  // line.
  std::string text() const { return ts::read_file(path_); }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from this directory.
  ts::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Sets a variable in the host's environment for one scope. It has to exist before the bridge is
// opened if the bridge is to inherit the value, because a process gets its environment when it
// starts.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Copied at once, since the pointer from getenv may no longer be valid after the setenv below.
    if (old != nullptr) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // The optional separates a variable that was set, even to an empty value, from one that did
    // not exist. The latter has to be removed again, not set to an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class BrokerTest : public testing::Test {
 protected:
  // The registry is shared by the whole process. Killing what a test left open keeps later checks
  // of child_pids() and of session counts true, even when an ASSERT ended the test early.
  void TearDown() override { trovanel_broker_shutdown_all(); }
  // Derived from the test's name, so tests do not meet under one key. Tests that need several
  // bridges add a suffix such as "-a".
  std::string key() const {
    return std::string("host-") + testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

// ---- wire texts ---------------------------------------------------------------

TEST(BrokerTextTest, KindTablesFollowTheirEnums) {
  const std::pair<broker::OpenKind, std::string_view> open[] = {
      {broker::OpenKind::kOpened, "opened"},
      {broker::OpenKind::kReused, "reused"},
      {broker::OpenKind::kSpawnFailed, "spawn_failed"},
      {broker::OpenKind::kHandshakeTimeout, "handshake_timeout"},
      {broker::OpenKind::kProcessDied, "process_died"},
      {broker::OpenKind::kHandshakeInvalidJson, "handshake_invalid_json"},
  };
  // The loop below looks only at the rows listed here. Comparing sizes makes an entry added to the
  // broker's table fail until it gets a row too.
  EXPECT_EQ(std::size(broker::kOpenKindNames), std::size(open));
  for (const auto& [k, name] : open) EXPECT_EQ(broker::name_of(k), name);
  const std::pair<broker::RequestKind, std::string_view> req[] = {
      {broker::RequestKind::kResponse, "response"},
      {broker::RequestKind::kTimeout, "timeout"},
      {broker::RequestKind::kBrokenPipe, "broken_pipe"},
      {broker::RequestKind::kSessionMissing, "session_missing"},
  };
  EXPECT_EQ(std::size(broker::kRequestKindNames), std::size(req));
  for (const auto& [k, name] : req) EXPECT_EQ(broker::name_of(k), name);
}

// ---- arguments ------------------------------------------------------------------

TEST(BrokerArgsTest, OpenAndRequestCheckOneArgumentAtATime) {
  // The byte 0xff cannot occur in UTF-8, so this stands for text that does not decode. The
  // expected codes are -1 for a null argument and -2 for undecodable text.
  const char bad[] = {'\xff', '\0'};
  char out[64];
  EXPECT_EQ(trovanel_broker_open_session(nullptr, kBridge, "r", nullptr, 0, out, sizeof out), -1);
  // Two arguments are wrong here, and the code shows which one was looked at first: the
  // undecodable key gives -2 before the null program could give -1. The next call does the same
  // for program and revision, and the request calls below for key and id.
  EXPECT_EQ(trovanel_broker_open_session(bad, nullptr, "r", nullptr, 0, out, sizeof out), -2);
  EXPECT_EQ(trovanel_broker_open_session("k", bad, nullptr, nullptr, 0, out, sizeof out), -2);
  EXPECT_EQ(trovanel_broker_open_session("k", kBridge, nullptr, nullptr, 0, out, sizeof out), -1);
  EXPECT_EQ(trovanel_broker_open_session("k", kBridge, "r", bad, 0, out, sizeof out), -2);
  EXPECT_EQ(trovanel_broker_request(bad, nullptr, "x", 0, out, sizeof out), -2);
  EXPECT_EQ(trovanel_broker_request("k", nullptr, "x", 0, out, sizeof out), -1);
  EXPECT_EQ(trovanel_broker_request("k", "i", nullptr, 0, out, sizeof out), -1);
  EXPECT_EQ(trovanel_broker_request("k", "i", bad, 0, out, sizeof out), -2);
  EXPECT_EQ(trovanel_broker_handshake(nullptr, out, sizeof out), -1);
  EXPECT_EQ(trovanel_broker_handshake(bad, out, sizeof out), -2);
  EXPECT_EQ(trovanel_broker_is_active(nullptr), -1);
  EXPECT_EQ(trovanel_broker_is_active(bad), -2);
  EXPECT_EQ(trovanel_broker_reset(nullptr), -1);
  EXPECT_EQ(trovanel_broker_reset(bad), -2);
  EXPECT_EQ(trovanel_broker_stderr_tail(nullptr, 0, out, sizeof out), -1);
  EXPECT_EQ(trovanel_broker_stderr_tail(bad, 0, out, sizeof out), -2);
  EXPECT_TRUE(child_pids().empty());
}

struct EnvJsonCase {
  const char* name;
  const char* json;
};
// What is accepted is an array of two-element arrays of strings. Each row breaks that in one way,
// and the last two are not a single JSON value at all.
const EnvJsonCase kUnusableEnv[] = {
    {"ThreeElementPair", R"([["A","1","2"]])"},
    {"OneElementPair", R"([["A"]])"},
    {"Number", "[1]"},
    {"Object", R"({"A":"1"})"},
    {"ObjectInArray", R"([{"A":"1"}])"},
    {"NumberValue", R"([["A",1]])"},
    {"NotJson", "A=1"},
    {"TrailingText", "[] x"},
};
class EnvJsonTest : public testing::TestWithParam<EnvJsonCase> {};
TEST_P(EnvJsonTest, UnusableReturnsMinus20AndStartsNothing) {
  std::array<char, 64> out;
  // A known fill byte shows afterwards whether the call wrote anything. An error code must leave
  // the caller's buffer untouched.
  out.fill('\x5a');
  EXPECT_EQ(trovanel_broker_open_session("env-key", kBridge, "r", GetParam().json, 20000,
                                         out.data(), out.size()),
            -20);
  EXPECT_THAT(out, testing::Each('\x5a'));
  EXPECT_TRUE(child_pids().empty());
  // A result of 0 means that no session was registered under the key, so the environment was
  // refused before anything was set up.
  EXPECT_EQ(trovanel_broker_reset("env-key"), 0);
}
INSTANTIATE_TEST_SUITE_P(Broker, EnvJsonTest, testing::ValuesIn(kUnusableEnv),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BrokerTest, BlankOrEmptyEnvironmentMeansNone) {
  // U+00A0 and U+3000 are white space in Unicode but not in JSON, so this row passes only if blank
  // text is recognised before the JSON reader sees it.
  const char* blanks[] = {nullptr, "", "[]", " \t\r\n", "\u00a0\u3000", " [ ] "};
  for (const char* env : blanks) {
    SCOPED_TRACE(env != nullptr ? env : "NULL");
    std::string buf(4096, '\0');
    ASSERT_EQ(trovanel_broker_open_session(key().c_str(), kBridge, "r", env, 20000, buf.data(),
                                           buf.size()),
              0);
    EXPECT_EQ(kind_of(parsed(buf.c_str())), "opened");
    // Without the reset the next round would find the bridge still running and report "reused".
    EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  }
}

// ---- open, reuse, inspection -------------------------------------------------------

TEST_F(BrokerTest, OpensThenReusesUntilReset) {
  std::string opened = open_text(key());
  EXPECT_EQ(opened, R"({"handshake_json":)" + json::quote(kDefaultHandshake) + R"(,"kind":"opened"})");
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 1);
  EXPECT_EQ(handshake_of(key()), kDefaultHandshake);
  pid_t first = pid_of(key());

  std::string reused = open_text(key());
  // Differs from the first outcome only in its kind: a reused session hands out the handshake line
  // kept from its start.
  EXPECT_EQ(reused, R"({"handshake_json":)" + json::quote(kDefaultHandshake) + R"(,"kind":"reused"})");
  EXPECT_EQ(pid_of(key()), first);
  // The pid comparison alone would miss a second process that was started and left idle. The set
  // of children shows there is just the one.
  EXPECT_EQ(child_pids(), std::set<pid_t>{first});

  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  // The first reset removed the session, so the second finds nothing and returns 0.
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 0);
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_EQ(handshake_of(key()), "");
  EXPECT_TRUE(child_pids().empty());  // killed and reaped

  EXPECT_EQ(kind_of(open_bridge(key())), "opened");
  EXPECT_NE(pid_of(key()), first);
}

TEST_F(BrokerTest, OpenWithShortBufferHasStillOpened) {
  std::array<char, 16> out;
  out.fill('\x5a');
  // When the buffer is too small the return value is the size needed, including the terminating
  // NUL. By then the bridge is already running, so a caller who opens again with more room gets
  // "reused", as checked at the end.
  int32_t needed = trovanel_broker_open_session(key().c_str(), kBridge, "r", nullptr, 20000,
                                                out.data(), out.size());
  std::string text = R"({"handshake_json":)" + json::quote(kDefaultHandshake) + R"(,"kind":"opened"})";
  EXPECT_EQ(needed, static_cast<int32_t>(text.size() + 1));
  EXPECT_THAT(out, testing::Each('\x5a'));
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 1);
  EXPECT_EQ(kind_of(open_bridge(key())), "reused");
}

TEST_F(BrokerTest, BridgeGetsItsArgumentsAndEnvironment) {
  // Covers the three sources of a variable: one inherited from the host, one the host has but the
  // open replaces, and below them new ones. TROVANEL_TEST_A is given twice, "1" and then "2", and
  // the later value counts.
  ScopedEnv host_var("TROVANEL_TEST_HOST_VAR", "from-host");
  ScopedEnv replaced("TROVANEL_TEST_REPLACED", "old");
  ASSERT_EQ(kind_of(open_bridge(key(), {{"TROVANEL_TEST_A", "1"},
                                         {"TROVANEL_TEST_B", "two words"},
                                         {"TROVANEL_TEST_A", "2"},
                                         {"TROVANEL_TEST_REPLACED", "new"}})),
            "opened");
  json::Value r = report(key(), {"TROVANEL_TEST_A", "TROVANEL_TEST_B", "TROVANEL_TEST_HOST_VAR",
                                 "TROVANEL_TEST_REPLACED"});
  // Order and spelling of the arguments are part of what the bridge relies on, so the whole list
  // is compared. "rev-1" is the revision that the open_bridge helper passes.
  EXPECT_EQ(json::write(*r.get("args")),
            json::write(json::Value(json::Array{"--host", key(), "--helper-revision", "rev-1",
                                                "--persistent"})));
  EXPECT_EQ(json::write(*r.get("env")),
            R"({"TROVANEL_TEST_A":"2","TROVANEL_TEST_B":"two words",)"
            R"("TROVANEL_TEST_HOST_VAR":"from-host","TROVANEL_TEST_REPLACED":"new"})");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The bridge runs in the host's working directory.
  EXPECT_EQ(str_of(r, "cwd"), cwd);
}

TEST_F(BrokerTest, OnlySigpipeIsRestoredInTheBridge) {
  struct sigaction ign{}, old_pipe{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  // Both signals are ignored before the open, because an ignored signal stays ignored across exec.
  // Without special treatment the bridge would inherit an ignored SIGPIPE.
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // The signal mask also survives exec, and unlike SIGPIPE's disposition it has to reach the
  // bridge unchanged.
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);

  // What the bridge should see: the host's ignored signals except SIGPIPE,
  // and the calling thread's mask.
  json::Array want_ignored, want_blocked;
  sigset_t mask_now;
  // Read back instead of assumed, because the thread may already have had other signals blocked.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_now);
  // Covers the standard signals 1 to 31. SIGKILL and SIGSTOP cannot be ignored, and SIGPIPE is
  // left out because the bridge must see its default action.
  for (int s = 1; s < 32; ++s) {
    struct sigaction sa{};
    if (s != SIGKILL && s != SIGSTOP && s != SIGPIPE && sigaction(s, nullptr, &sa) == 0 &&
        sa.sa_handler == SIG_IGN) {
      want_ignored.emplace_back(s);
    }
    if (sigismember(&mask_now, s) == 1) want_blocked.emplace_back(s);
  }

  json::Value opened = open_bridge(key());

  // The host's own settings are restored before the first ASSERT, so a failing check cannot leave
  // them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_EQ(kind_of(opened), "opened");
  json::Value r = report(key());
  EXPECT_EQ(str_of(r, "sigpipe"), "default");
  EXPECT_EQ(json::write(*r.get("ignored")), json::write(json::Value(want_ignored)));
  // Two empty lists would also compare equal above. This makes sure that the signal ignored here
  // really shows up in the report.
  EXPECT_THAT(json::write(*r.get("ignored")), HasSubstr(std::to_string(SIGUSR1)));
  EXPECT_EQ(json::write(*r.get("blocked")), json::write(json::Value(want_blocked)));
  EXPECT_THAT(json::write(*r.get("blocked")), HasSubstr(std::to_string(SIGUSR2)));
}

TEST_F(BrokerTest, NoBridgeInheritsAnotherBridgesPipes) {
  ASSERT_EQ(kind_of(open_bridge(key() + "-a")), "opened");
  // The order of the opens matters: when the second bridge starts, the host already holds its ends
  // of the first one's pipes, which is when they could leak.
  ASSERT_EQ(kind_of(open_bridge(key() + "-b")), "opened");
  pid_t a = pid_of(key() + "-a");
  pid_t b = pid_of(key() + "-b");
  std::set<std::string> pipes_of_a;
  for (const auto& [fd, target] : fd_targets(a)) {
    if (fd <= 2) pipes_of_a.insert(target);
  }
  // Three different targets mean that stdin, stdout and stderr each have a pipe of their own.
  ASSERT_EQ(pipes_of_a.size(), 3u);
  for (const auto& t : pipes_of_a) EXPECT_THAT(t, testing::StartsWith("pipe:"));
  auto of_b = fd_targets(b);
  ASSERT_GE(of_b.size(), 3u);
  // Looks at every descriptor of the second bridge and not just the first three, since a leaked
  // end would have a higher number.
  for (const auto& [fd, target] : of_b) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(pipes_of_a.count(target), 0u) << target;
    if (fd <= 2) {
      EXPECT_THAT(target, testing::StartsWith("pipe:"));
    }
  }
  // And the host's own ends of those pipes are close-on-exec.
  for (const auto& [fd, target] : fd_targets(getpid())) {
    // Both ends of a pipe show the same target, so matching targets finds the host's ends without
    // knowing their numbers.
    if (pipes_of_a.count(target) == 0) continue;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
}

struct SpawnFailCase {
  const char* name;
  // A leading "DIR" stands for the temporary directory, which exists only once the test runs.
  std::string program;
  std::string error;
};
class SpawnFailTest : public BrokerTest, public testing::WithParamInterface<SpawnFailCase> {};
TEST_P(SpawnFailTest, ReportsTheSystemErrorAndRegistersNothing) {
  ts::TempDir dir;
  std::string program = GetParam().program;
  if (program.rfind("DIR", 0) == 0) {
    // "DIR/bridge.sh" loses its first three characters, and the rest, "/bridge.sh", is appended to
    // the directory's path.
    program = dir.path() + program.substr(3);
    ts::write_file(program, "#!/bin/sh\n");  // not executable
  }
  std::string text = open_text(key(), {}, 20000, program.c_str());
  // Rests on the failure of exec in the child getting back to the host, with the system's text and
  // error number: 2 for a missing file, 13 for one that may not be executed.
  EXPECT_EQ(text, R"({"error":)" + json::quote(GetParam().error) + R"(,"kind":"spawn_failed"})");
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 0);
  EXPECT_TRUE(child_pids().empty());
}
const SpawnFailCase kSpawnFail[] = {
    {"MissingPath", "/nonexistent/bridge", "No such file or directory (os error 2)"},
    {"MissingName", "no-such-bridge-program-xyz", "No such file or directory (os error 2)"},
    {"NotExecutable", "DIR/bridge.sh", "Permission denied (os error 13)"},
};
INSTANTIATE_TEST_SUITE_P(Broker, SpawnFailTest, testing::ValuesIn(kSpawnFail),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BrokerTest, SpawnFailureResetsAnEarlierBridge) {
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");
  // While a bridge is active under the key, the program and environment of another open are not
  // used, so even a path that does not exist gives "reused". It takes the reset below for the same
  // path to fail.
  EXPECT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_HANDSHAKE", "good"}}, 20000, "/nonexistent")),
            "reused");
  trovanel_broker_reset(key().c_str());
  EXPECT_EQ(kind_of(open_bridge(key(), {}, 20000, "/nonexistent")), "spawn_failed");
  EXPECT_TRUE(child_pids().empty());
}

// ---- handshake failures ------------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  Env env;
  uint64_t timeout_ms;
  std::string kind;
  // For an empty line the raw text keeps its line end ("\n" or "\r\n"). For text that does not
  // parse it comes without one.
  std::string raw;    // handshake_invalid_json
  std::string error;  // handshake_invalid_json; "" = the JSON reader's text for raw
  std::string tail;   // expected stderr tail (process_died, handshake_timeout)
  // Allows for two results: 3 if the status could be collected in time, null if not. Where this is
  // false the exit code must be null.
  bool exit_code_may_be_3 = false;
};

// Gets the expected message from the JSON reader itself, so the cases do not depend on its
// wording. The check inside guards against a text that parses after all.
std::string reader_error(const std::string& text) {
  json::ParseError e;
  EXPECT_FALSE(json::parse(text, &e).has_value());
  return e.text;
}

// process_died also covers bridges whose output ended or could not be decoded before a first line
// was read. The 300 ms exit delays give the stderr reader time to pick up the tail before the end
// is noticed. In ExitCode3 that tail has "\r\n" turned into "\n" and loses its final line end.
const HandshakeCase kHandshake[] = {
    {"EmptyLine", {{"FAKE_BRIDGE_HANDSHAKE", "empty"}}, 20000, "handshake_invalid_json", "\n",
     "empty handshake line", "", false},
    {"EmptyCrLf", {{"FAKE_BRIDGE_HANDSHAKE", "empty_crlf"}}, 20000, "handshake_invalid_json",
     "\r\n", "empty handshake line", "", false},
    {"NotJson", {{"FAKE_BRIDGE_HANDSHAKE", "not_json"}}, 20000, "handshake_invalid_json",
     "this is not json", "", "", false},
    {"TrailingText",
     {{"FAKE_BRIDGE_HANDSHAKE_LINE", R"({"ok":true} {"ok":true})"}},
     20000, "handshake_invalid_json", R"({"ok":true} {"ok":true})", "", "", false},
    {"ExitCode3",
     {{"FAKE_BRIDGE_HANDSHAKE", "exit"},
      {"FAKE_BRIDGE_EXIT_CODE", "3"},
      {"FAKE_BRIDGE_EXIT_DELAY_MS", "300"},
      {"FAKE_BRIDGE_STDERR", "starting\r\nfatal: no config\n"}},
     20000, "process_died", "", "", "starting\nfatal: no config", true},
    {"KilledBySignal",
     {{"FAKE_BRIDGE_HANDSHAKE", "signal"}, {"FAKE_BRIDGE_SIGNAL", "9"},
      {"FAKE_BRIDGE_EXIT_DELAY_MS", "300"}, {"FAKE_BRIDGE_STDERR", "about to die\n"}},
     20000, "process_died", "", "", "about to die", false},
    {"StdoutClosed", {{"FAKE_BRIDGE_HANDSHAKE", "close_stdout"}}, 20000, "process_died", "", "",
     "", false},
    {"FirstLineNotUtf8", {{"FAKE_BRIDGE_HANDSHAKE", "bad_utf8"}}, 20000, "process_died", "", "",
     "", false},
    {"Silent",
     {{"FAKE_BRIDGE_HANDSHAKE", "silent"}, {"FAKE_BRIDGE_STDERR", "waiting for auth\n"}},
     300, "handshake_timeout", "", "", "waiting for auth", false},
    {"TimeoutZero", {{"FAKE_BRIDGE_HANDSHAKE", "silent"}}, 0, "handshake_timeout", "", "", "",
     false},
};

class HandshakeFailTest : public BrokerTest, public testing::WithParamInterface<HandshakeCase> {};
TEST_P(HandshakeFailTest, ReportsTheCaseAndLeavesNothingBehind) {
  const HandshakeCase& c = GetParam();
  // A tail needs the stderr reader to have run: retry a few times rather
  // than assume how fast a loaded machine schedules it.
  json::Value o;
  // Each round starts a new process, because a failed open leaves nothing registered. Cases
  // without an expected tail stop after the first round.
  for (int attempt = 0; attempt < 5; ++attempt) {
    o = open_bridge(key(), c.env, c.timeout_ms);
    if (c.tail.empty() || str_of(o, "stderr_tail") == c.tail) break;
  }
  EXPECT_EQ(kind_of(o), c.kind);
  if (c.kind == "handshake_invalid_json") {
    EXPECT_EQ(str_of(o, "raw"), c.raw);
    // Two sources for the expected text: the case's own where the broker words the error, and the
    // JSON reader's where the case leaves it empty.
    EXPECT_EQ(str_of(o, "error"), c.error.empty() ? reader_error(c.raw) : c.error);
    // Counting members catches extra ones: here kind, raw and error, and nothing about the
    // process.
    EXPECT_EQ(o.as_object().size(), 3u);
  } else {
    EXPECT_EQ(str_of(o, "stderr_tail"), c.tail);
  }
  if (c.kind == "process_died") {
    // The member is there even if the status is unknown or the process was killed by a signal. It
    // is null then, so its presence and its value are checked separately.
    const json::Value* code = o.get("exit_code");
    ASSERT_NE(code, nullptr);
    // The status may not be collectable yet when the output ends.
    if (c.exit_code_may_be_3 && !code->is_null()) {
      EXPECT_EQ(code->to_int64(), 3);
    } else {
      EXPECT_TRUE(code->is_null()) << json::write(*code);
    }
    EXPECT_EQ(o.as_object().size(), 3u);
  }
  if (c.kind == "handshake_timeout") {
    EXPECT_EQ(o.as_object().size(), 2u);
  }
  // These checks hold for every case, also for bridges that were still running when the open gave
  // up: such a process has been killed and reaped by the time the call returns.
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 0);
  EXPECT_TRUE(child_pids().empty());
}
INSTANTIATE_TEST_SUITE_P(Broker, HandshakeFailTest, testing::ValuesIn(kHandshake),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BrokerTest, AnyJsonValuePassesTheHandshake) {
  // Any JSON value will do, not just an object. The carriage return before the line end is
  // removed, while the two leading spaces are kept.
  json::Value o = open_bridge(key(), {{"FAKE_BRIDGE_HANDSHAKE_LINE", "  42\r"}});
  EXPECT_EQ(kind_of(o), "opened");
  EXPECT_EQ(str_of(o, "handshake_json"), "  42");
}

// A bridge that refuses with an envelope and exits at once has still
// written its first line: the open reads it, whenever the process is seen
// gone. Delays around the wait's 100 ms slices put the exit next to the
// moment the open looks at the process.
TEST_F(BrokerTest, FirstLineOfABridgeThatExitsAtOnceIsRead) {
  // Although it says "ok":false the open counts as a success. The broker checks that the line is
  // JSON and leaves its meaning to the caller.
  const std::string refusal = R"({"error":{"code":"ssh_failed","message":"no","retryable":false},"id":"handshake","ok":false})";
  // With i from 0 to 11 the delays run from 95 to 106 ms, on both sides of the 100 ms boundary.
  for (int i = 0; i < 12; ++i) {
    json::Value o = open_bridge(key(), {{"FAKE_BRIDGE_HANDSHAKE_LINE", refusal},
                                        {"FAKE_BRIDGE_EXIT_AFTER_HANDSHAKE", "1"},
                                        {"FAKE_BRIDGE_EXIT_CODE", "2"},
                                        {"FAKE_BRIDGE_HANDSHAKE_DELAY_MS", std::to_string(95 + i)}},
                                20000);
    ASSERT_EQ(kind_of(o), "opened") << json::write(o);
    EXPECT_EQ(str_of(o, "handshake_json"), refusal);
    // The session stays registered after its process has gone, so the reset still finds it and the
    // next round starts afresh.
    EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  }
}

TEST_F(BrokerTest, SlowHandshakeWithinTheDeadlineOpens) {
  // 350 ms is longer than three of the wait's 100 ms slices, so the open has to go on waiting
  // after slices that brought nothing.
  json::Value o = open_bridge(key(), {{"FAKE_BRIDGE_HANDSHAKE_DELAY_MS", "350"}}, 20000);
  EXPECT_EQ(kind_of(o), "opened");
}

TEST_F(BrokerTest, OutputWrittenWithTheHandshakeReachesTheReader) {
  // The handshake and an undecodable line in one write: the reader must see
  // that line (and end), so the buffered bytes were handed over.
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_AFTER_HANDSHAKE", "\\xff\\n"}})), "opened");
  // The open returns as soon as the handshake line is read, while the undecodable line is handled
  // afterwards, so the end of the session has to be polled for.
  EXPECT_TRUE(ts::wait_until([&] { return trovanel_broker_is_active(key().c_str()) == 0; }));
  EXPECT_EQ(request_text(key(), "a", line_for("a")),
            kNotActiveOutcome);
  EXPECT_EQ(handshake_of(key()), kDefaultHandshake);  // Ended keeps its line
}

TEST_F(BrokerTest, AnswerWrittenWithTheHandshakeIsDispatched) {
  ScopedEnv debug("TROVANEL_BROKER_DISPATCH_DEBUG", "");
  // Trace and capture are in place before the open, because the early answer can be dispatched as
  // soon as the handshake is done.
  StderrCapture capture;
  ASSERT_EQ(kind_of(open_bridge(
                key(), {{"FAKE_BRIDGE_AFTER_HANDSHAKE", "{\"id\":\"early\",\"ok\":true}\n"}})),
            "opened");
  // No request waits under "early", so the answer finds no slot and is dropped. The session stays
  // active, as the last check shows.
  EXPECT_TRUE(ts::wait_until([&] {
    return capture.text().find("[broker.dispatch] id=\"early\" slot_present=false\n") !=
           std::string::npos;
  })) << capture.text();
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 1);
}

TEST_F(BrokerTest, StartingBridgeIsRegisteredButRefusesRequests) {
  ts::TempDir dir;
  // The bridge holds back its handshake until this file exists, which keeps the session in its
  // starting state for as long as the checks need.
  std::string gate = dir / "go";
  auto opening = std::async(std::launch::async, [&] {
    return open_bridge(key(), {{"FAKE_BRIDGE_HANDSHAKE_WAIT_FILE", gate},
                               {"FAKE_BRIDGE_STDERR", "booting\n"}});
  });
  // Inspection does not wait for the open lock.
  ASSERT_TRUE(ts::wait_until([&] { return tail_of(key(), 0) == "booting"; }));
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_EQ(handshake_of(key()), "");
  // The key is known, so the refusal is a broken_pipe saying that the session is not Active, and
  // not session_missing.
  EXPECT_EQ(request_text(key(), "early", line_for("early")), kNotActiveOutcome);
  // Has to come before opening.get(), which would otherwise wait for a handshake that cannot
  // arrive.
  ts::write_file(gate, "");
  EXPECT_EQ(kind_of(opening.get()), "opened");
  EXPECT_EQ(kind_of(request(key(), "later")), "response");
}

TEST_F(BrokerTest, ResetDuringTheHandshakeEndsTheOpen) {
  // Runs in a second thread because the open blocks. Its silent bridge would hold it for the full
  // 20 seconds if the reset did not end it.
  auto opening = std::async(std::launch::async, [&] {
    return open_bridge(key(), {{"FAKE_BRIDGE_HANDSHAKE", "silent"},
                               {"FAKE_BRIDGE_STDERR", "waiting\n"}});
  });
  // Seeing the bridge's stderr proves that the session is registered and its process running. A
  // reset sent earlier could find nothing and return 0.
  ASSERT_TRUE(ts::wait_until([&] { return tail_of(key(), 0) == "waiting"; }));
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  json::Value o = opening.get();
  EXPECT_EQ(kind_of(o), "process_died");
  // The process was killed by the reset and did not exit by itself, so there is no exit code to
  // report.
  EXPECT_TRUE(o.get("exit_code") != nullptr && o.get("exit_code")->is_null());
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_TRUE(child_pids().empty());
}

// ---- shutdown, reaping --------------------------------------------------------------

TEST_F(BrokerTest, ShutdownAllCountsAndKills) {
  EXPECT_EQ(trovanel_broker_shutdown_all(), 0);
  ASSERT_EQ(kind_of(open_bridge(key() + "-1")), "opened");
  ASSERT_EQ(kind_of(open_bridge(key() + "-2")), "opened");
  EXPECT_EQ(child_pids().size(), 2u);
  // The result is the number of sessions closed. Both processes are gone when the call returns,
  // with no polling needed.
  EXPECT_EQ(trovanel_broker_shutdown_all(), 2);
  EXPECT_TRUE(child_pids().empty());
  EXPECT_EQ(trovanel_broker_is_active((key() + "-1").c_str()), 0);
  EXPECT_EQ(trovanel_broker_shutdown_all(), 0);
}

TEST_F(BrokerTest, ChildReapedByTheHostIsTolerated) {
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");
  pid_t pid = pid_of(key());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // the host takes our child
  // Once the host has collected the status, a wait for this pid can no longer succeed. The session
  // must still become inactive instead of counting the process as alive.
  EXPECT_TRUE(ts::wait_until([&] { return trovanel_broker_is_active(key().c_str()) == 0; }));
  json::Value o = request(key(), "after");
  EXPECT_EQ(kind_of(o), "broken_pipe");
  // The dead session is still registered, so the reset returns 1 even though there is no process
  // left to kill.
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(BrokerTest, ExitedBridgeIsInactiveBeforeItsOutputEnds) {
  // A grandchild keeps stdout open: only the process wait sees the exit.
  // Long enough to outlast a sanitised bridge's slow exit (TSan waits 1 s).
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_EXIT_AFTER", "1"},
                                         {"FAKE_BRIDGE_EXIT_CODE", "7"},
                                         {"FAKE_BRIDGE_EXIT_KEEP_STDOUT_MS", "4000"}})),
            "opened");
  // This request makes the bridge exit. The grandchild holds the pipe open for 4 seconds, so the
  // request sees no end of output and runs into its own 200 ms limit.
  EXPECT_EQ(kind_of(request(key(), "trigger", 200)), "timeout");
  EXPECT_TRUE(ts::wait_until([&] { return trovanel_broker_is_active(key().c_str()) == 0; }));
  // With the process known to have exited, the message gives its code instead of the general text
  // about a session that is not Active.
  EXPECT_EQ(request_text(key(), "next", line_for("next")),
            R"x({"error":"bridge process exited with code 7","kind":"broken_pipe"})x");
  EXPECT_EQ(kind_of(open_bridge(key())), "opened");  // not reused: a new process
}

// ---- requests --------------------------------------------------------------------------

TEST_F(BrokerTest, RequestOutcomesAreWrittenExactly) {
  // An unknown key has an outcome kind of its own, without an error text, and the return code is
  // still 0.
  EXPECT_EQ(request_text("no-such-key", "a", line_for("a")), R"({"kind":"session_missing"})");
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");
  std::string line = line_for("r1");
  EXPECT_EQ(request_text(key(), "r1", line),
            R"({"kind":"response","response":)" + json::quote(echo_of("r1", line)) + "}");
  // Reset first, since a second open on a live bridge would ignore the new environment and the
  // mode would stay as it was.
  trovanel_broker_reset(key().c_str());
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_MODE", "silent"}})), "opened");
  EXPECT_EQ(request_text(key(), "r2", line_for("r2"), 50), R"({"kind":"timeout"})");
}

TEST_F(BrokerTest, RequestWithShortBufferWritesNothingButWasSent) {
  ts::TempDir dir;
  std::string log = dir / "requests";
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_REQUEST_LOG", log}})), "opened");
  std::string line = line_for("s");
  std::string want = R"({"kind":"response","response":)" + json::quote(echo_of("s", line)) + "}";
  // As long as the outcome without its NUL, so exactly one byte too small.
  std::vector<char> out(want.size(), '\x5a');
  EXPECT_EQ(trovanel_broker_request(key().c_str(), "s", line.c_str(), 20000, out.data(),
                                    out.size()),
            static_cast<int32_t>(want.size() + 1));
  EXPECT_THAT(out, testing::Each('\x5a'));
  // A null buffer of size 0 asks for the size, but it does not make the call free of effects: the
  // request is sent and answered again.
  EXPECT_EQ(trovanel_broker_request(key().c_str(), "s", line.c_str(), 20000, nullptr, 0),
            static_cast<int32_t>(want.size() + 1));
  // The line stands here twice, once for each call. Repeating a call with a larger buffer
  // therefore runs the request again.
  EXPECT_EQ(ts::read_file(log), line + "\n" + line + "\n");
}

struct LineCase {
  const char* name;
  std::string line;
  std::string seen;  // what the bridge received, line by line
};
// An LF is added only if the line does not already end in one. Nothing else is changed: an
// embedded LF reaches the bridge as two lines, and a CR stays in place.
const LineCase kLines[] = {
    {"WithoutLf", R"({"id":"a"})", "{\"id\":\"a\"}\n"},
    {"WithLf", "{\"id\":\"a\"}\n", "{\"id\":\"a\"}\n"},
    {"EmbeddedLf", "{\"id\":\"x\"}\n{\"id\":\"a\"}", "{\"id\":\"x\"}\n{\"id\":\"a\"}\n"},
    {"CrLf", "{\"id\":\"a\"}\r\n", "{\"id\":\"a\"}\r\n"},
};
class RequestLineTest : public BrokerTest, public testing::WithParamInterface<LineCase> {};
TEST_P(RequestLineTest, IsWrittenAsGivenWithOneLf) {
  ts::TempDir dir;
  std::string log = dir / "requests";
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_REQUEST_LOG", log}})), "opened");
  // Every case contains a line with the id "a", so the request is answered. In EmbeddedLf the
  // bridge also sees "x", for which nobody waits.
  json::Value o = parsed(request_text(key(), "a", GetParam().line));
  EXPECT_EQ(kind_of(o), "response");
  EXPECT_EQ(ts::read_file(log), GetParam().seen);
}
INSTANTIATE_TEST_SUITE_P(Broker, RequestLineTest, testing::ValuesIn(kLines),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BrokerTest, AnswersInReverseOrderReachTheirOwnRequests) {
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_ORDER", "reverse"},
                                         {"FAKE_BRIDGE_BATCH", "2"},
                                         {"FAKE_BRIDGE_BATCH_MS", "0"}})),
            "opened");
  // Two threads are needed because the bridge holds its answers until it has two requests. Sent
  // one after the other, the first would wait for a second that is not yet on its way.
  auto a = std::async(std::launch::async, [&] { return request(key(), "a"); });
  auto b = std::async(std::launch::async, [&] { return request(key(), "b"); });
  json::Value ra = a.get();
  json::Value rb = b.get();
  EXPECT_EQ(str_of(ra, "response"), echo_of("a", line_for("a")));
  EXPECT_EQ(str_of(rb, "response"), echo_of("b", line_for("b")));
}

TEST_F(BrokerTest, RequestsAreInFlightTogether) {
  ts::TempDir dir;
  std::string inflight = dir / "inflight";
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_DELAY_MS", "300"},
                                         {"FAKE_BRIDGE_INFLIGHT_FILE", inflight}})),
            "opened");
  std::vector<std::future<json::Value>> all;
  // Sent strictly one at a time, 16 requests would take at least 4.8 seconds at 300 ms each, and
  // the bridge's count of open requests would not go above 1.
  for (int i = 0; i < 16; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] { return request(key(), std::to_string(i)); }));
  }
  for (int i = 0; i < 16; ++i) {
    json::Value o = all[i].get();
    EXPECT_EQ(str_of(o, "response"), echo_of(std::to_string(i), line_for(std::to_string(i))));
  }
  // Nobody waits for an answer under the stdin lock.
  EXPECT_GT(atoi(fake_file_text(inflight).c_str()), 1);
}

TEST_F(BrokerTest, CrLfAndBlankLinesBetweenAnswersAreIgnored) {
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_LINE_END", "\r\n"},
                                         {"FAKE_BRIDGE_EXTRA_BEFORE", "\n\r\n\r\r\n"}})),
            "opened");
  // Three lines that are empty or hold only carriage returns come before each answer. Going on to
  // "b" and "c" shows that they do not put the reader out of step.
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(str_of(request(key(), id), "response"), echo_of(id, line_for(id)));
  }
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 1);
}

TEST_F(BrokerTest, DispatchTraceNamesEveryLine) {
  ScopedEnv debug("TROVANEL_BROKER_DISPATCH_DEBUG", "1");
  StderrCapture capture;
  // The bridge unescapes \\ to one backslash: the wire gets JSON escapes.
  std::string extra = "garbage\n{\"ok\":true}\n[1]\n" + std::string(R"({"id":"nob\\"ody\\n","ok":true})") + "\n";
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_EXTRA_BEFORE", extra}})), "opened");
  std::string line = line_for("r1");
  EXPECT_EQ(str_of(request(key(), "r1"), "response"), echo_of("r1", line));
  std::string answer = echo_of("r1", line);
  // The line as it is on the wire. The id decodes to text with a quote and a line feed in it, and
  // the trace escapes it again, so each entry stays on one line.
  std::string nobody = "{\"id\":\"nob\\\"ody\\n\",\"ok\":true}";
  // Lengths are counted without the line end: "garbage" is 7, {"ok":true} is 11 and [1] is 3. The
  // object without an id and the array end the same way, as neither offers a string id. Searching
  // for the whole block also shows that nothing is traced in between.
  std::string want =
      "[broker.dispatch] enter line_len=7\n"
      "[broker.dispatch] parse FAILED line_len=7 err=" + reader_error("garbage") + "\n"
      "[broker.dispatch] enter line_len=11\n"
      "[broker.dispatch] no string id, dropping\n"
      "[broker.dispatch] enter line_len=3\n"
      "[broker.dispatch] no string id, dropping\n"
      "[broker.dispatch] enter line_len=" + std::to_string(nobody.size()) + "\n"
      "[broker.dispatch] id=\"nob\\\"ody\\n\" slot_present=false\n"
      "[broker.dispatch] enter line_len=" + std::to_string(answer.size()) + "\n"
      "[broker.dispatch] id=\"r1\" slot_present=true\n";
  EXPECT_TRUE(ts::wait_until([&] { return capture.text().find(want) != std::string::npos; }))
      << capture.text();
}

TEST_F(BrokerTest, LateAnswerAfterTimeoutIsDropped) {
  ScopedEnv debug("TROVANEL_BROKER_DISPATCH_DEBUG", "");
  StderrCapture capture;
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_DELAY_MS", "200"}})), "opened");
  // A request answered first, so the late answer comes while no request
  // waits, after requests have been reading the output themselves.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kind_of(request(key(), "first")), "response");
  // Even with a timeout of 0 the line is sent, which the bridge's later answer to it proves.
  EXPECT_EQ(request_text(key(), "late", line_for("late"), 0), R"({"kind":"timeout"})");
  // Giving up removed the request's slot, so the answer that arrives some 200 ms later is reported
  // without one and dropped. The request after it shows that the session goes on working.
  EXPECT_TRUE(ts::wait_until([&] {
    return capture.text().find("[broker.dispatch] id=\"late\" slot_present=false\n") !=
           std::string::npos;
  })) << capture.text();
  EXPECT_EQ(kind_of(request(key(), "next")), "response");
}

TEST_F(BrokerTest, WaitStillWorksAfterAStreakOfAnswersThatCameFirst) {
  // On one CPU the bridge answers while the request is being written, so
  // leaders learn to read before they wait. An answer that then comes late
  // (or never) must still be waited for, up to the deadline and no less.
  struct Pinned {
    cpu_set_t old_mask, one;
    // Ties the calling thread to the CPU it is running on. A child process inherits this affinity,
    // so the bridge has to be opened after it.
    Pinned() {
      sched_getaffinity(0, sizeof old_mask, &old_mask);
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    // Restores the thread's own mask, also when an ASSERT leaves the test early.
    ~Pinned() { sched_setaffinity(0, sizeof old_mask, &old_mask); }
  } pinned;
  const cpu_set_t& one = pinned.one;
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");  // the bridge shares the CPU

  // The bridge ignores a line that is not an object: nothing answers. Each
  // such request sleeps until its deadline, neither returning early nor
  // reading the empty pipe over and over. Several rounds, since whether the
  // answers before came first is up to the scheduler.
  auto cpu_ms = [] {
    // Counts CPU time of the calling thread only. Time spent asleep in a wait does not add to it,
    // which separates sleeping from polling.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
  };
  double lost_cpu_ms = 0;
  for (int round = 0; round < 6; ++round) {
    // Twenty answered requests in a row give the session its chance to expect answers early,
    // before the one that gets none.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(kind_of(request(key(), "quick" + std::to_string(i))), "response");
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_ms();
    // The line is valid JSON but not an object, so the request is registered under "lost" while
    // the bridge has nothing to answer.
    EXPECT_EQ(request_text(key(), "lost", "[]", 150), R"({"kind":"timeout"})");
    lost_cpu_ms += cpu_ms() - cpu0;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  }
  // Six rounds of 150 ms make up the 900 ms. Real sleep uses hardly any CPU, while reading an
  // empty pipe in a loop would use a large part of it.
  EXPECT_LT(lost_cpu_ms, 100.0) << "of 900 ms spent waiting";

  // "later" is answered only when a second request, sent a while after,
  // carries its id in the line the bridge echoes.
  auto later = std::async(std::launch::async, [&] {
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    return parsed(request_text(key(), "later", "[]", 20000));
  });
  auto session = broker::registry().find(key());
  ASSERT_TRUE(session);
  // One pending entry means that the slot for "later" exists. Without it the carrier's answer
  // could arrive first and be dropped.
  ASSERT_TRUE(ts::wait_until([&] { return session->pending_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep in its wait by now
  // Registered as "carrier", but its line carries the id "later". The echo therefore goes to the
  // other request, and this one runs out of time.
  EXPECT_EQ(request_text(key(), "carrier", line_for("later"), 200), R"({"kind":"timeout"})");
  json::Value got = later.get();
  EXPECT_EQ(kind_of(got), "response");
  // The text is the echo of the carrier's line, since the "[]" that this request sent was ignored.
  EXPECT_EQ(str_of(got, "response"), echo_of("later", line_for("later")));
  EXPECT_EQ(kind_of(request(key(), "last")), "response");
}

TEST_F(BrokerTest, SameIdTwiceLeavesTheFirstToTimeOut) {
  // The bridge holds both requests and answers them in reverse order: the
  // answer to the second line comes first and takes the only slot the map
  // holds under the id; the answer to the first line then finds none.
  ts::TempDir dir;
  std::string inflight = dir / "inflight";
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_ORDER", "reverse"},
                                         {"FAKE_BRIDGE_BATCH", "2"},
                                         {"FAKE_BRIDGE_BATCH_MS", "0"},
                                         {"FAKE_BRIDGE_INFLIGHT_FILE", inflight}})),
            "opened");
  // The same id with different methods, so that the echoed line tells which of the two an answer
  // belongs to.
  std::string first_line = line_for("dup", "first");
  std::string second_line = line_for("dup", "second");
  auto first = std::async(std::launch::async,
                          [&] { return parsed(request_text(key(), "dup", first_line, 1000)); });
  // The first line must have reached the bridge before the second is sent. Otherwise the order of
  // the two, on which the expected result depends, would be left to the scheduler.
  ASSERT_TRUE(ts::wait_until([&] { return fake_file_text(inflight) == "1"; }));
  json::Value second = parsed(request_text(key(), "dup", second_line, 20000));
  EXPECT_EQ(str_of(second, "response"), echo_of("dup", second_line));
  // Both answers carrying its id arrived while it waited; neither reached it.
  EXPECT_EQ(kind_of(first.get()), "timeout");
}

TEST_F(BrokerTest, BridgeExitWhileRequestsWaitFailsThemAll) {
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_MODE", "silent"},
                                         {"FAKE_BRIDGE_EXIT_AFTER", "3"}})),
            "opened");
  std::vector<std::future<json::Value>> waiting;
  // The bridge exits on the third request, so all three have been sent when its output ends and
  // none was answered.
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] { return request(key(), std::to_string(i)); }));
  }
  for (auto& w : waiting) {
    json::Value o = w.get();
    EXPECT_EQ(kind_of(o), "broken_pipe");
    // What the host shows: one opening word, then the fixed sentences.
    const std::string m = str_of(o, "error");
    // The first word of the message is left open and only has to exist. Everything after the first
    // space is compared exactly.
    const size_t space = m.find(' ');
    ASSERT_NE(space, std::string::npos) << m;
    EXPECT_GT(space, 0u);
    EXPECT_EQ(m.substr(space + 1),
              "bridge stdout ended before a response arrived (local_bridge or SSH session_helper "
              "may have exited). Reconnect the workspace.");
  }
  // The key is still registered after the exit, so the answer is the not-Active message and not
  // session_missing. The handshake line is kept as well, until the reset.
  EXPECT_EQ(str_of(request(key(), "after"), "error"), broker::kNotActiveMessage);
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_EQ(handshake_of(key()), kDefaultHandshake);
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
}

TEST_F(BrokerTest, LineThatIsNotUtf8EndsTheReader) {
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_MODE", "bad_utf8"}})), "opened");
  pid_t pid = pid_of(key());
  json::Value o = request(key(), "x");
  // Output that cannot be decoded is treated like the end of output: the waiting request fails
  // with that message and the session stops being active.
  EXPECT_EQ(str_of(o, "error"), broker::kEndOfOutputMessage);
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 0);
  EXPECT_EQ(kill(pid, 0), 0);  // the process itself still runs
  EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  // The reset kills and reaps a bridge that was still running although its session had already
  // ended.
  EXPECT_TRUE(child_pids().empty());
}

// Both ways a write is kept from raising SIGPIPE in the host: the kernel's
// flag for the one write, and the signal mask on kernels without it.
enum class SigpipeGuard { kWriteFlag, kSignalMask };

class BrokerSigpipeTest : public BrokerTest, public testing::WithParamInterface<SigpipeGuard> {
 protected:
  // The choice is not tied to a session, so it is made before the test opens its bridge.
  void SetUp() override {
    broker::StdinWriter::use_signal_mask_for_testing(GetParam() == SigpipeGuard::kSignalMask);
  }
  void TearDown() override {
    // The bridges are shut down while the chosen guard is still in force. Only then is the default
    // put back for the tests that follow.
    BrokerTest::TearDown();
    broker::StdinWriter::use_signal_mask_for_testing(false);
  }
};

std::string sigpipe_guard_name(const testing::TestParamInfo<SigpipeGuard>& info) {
  return info.param == SigpipeGuard::kWriteFlag ? "WriteFlag" : "SignalMask";
}

INSTANTIATE_TEST_SUITE_P(Guards, BrokerSigpipeTest,
                         testing::Values(SigpipeGuard::kWriteFlag, SigpipeGuard::kSignalMask),
                         sigpipe_guard_name);

TEST_P(BrokerSigpipeTest, ClosedBridgeInputIsABrokenPipeNotASignal) {
  struct sigaction before{};
  // Taken before the open, so the comparison below covers the open as well as the writes.
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_CLOSE_STDIN", "1"}})), "opened");
  // The bridge closes its input right after the handshake; until then a
  // write may still land in the pipe.
  json::Value o;
  // The short timeout of 10 ms suits both cases: a write that still lands gets no answer and times
  // out quickly, and once the input is closed the write fails by itself.
  ASSERT_TRUE(ts::wait_until([&] {
    o = parsed(request_text(key(), "w", line_for("w"), 10));
    return kind_of(o) == "broken_pipe";
  }));
  EXPECT_EQ(str_of(o, "error"), "stdin write failed: Broken pipe (os error 32)");
  struct sigaction now{};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);  // the disposition is the host's
  sigset_t pending, mask;
  // Blocking SIGPIPE around a write would leave the signal pending unless it is taken back. A
  // pending signal or a mask still blocked after the call would change how the host behaves.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  // A failed write does not end the session. The process runs on and its output is still being
  // read, so the state stays Active.
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 1);
}

TEST_P(BrokerSigpipeTest, EverySenderToAClosedInputGetsTheWriteError) {
  // Senders racing each other share writes to the pipe; each request whose
  // line was in a failed write must still fail on its own, with the text.
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_CLOSE_STDIN", "1"}})), "opened");
  // Makes sure that the input is closed before the threads start, as a line that still fitted into
  // the pipe would not get the write error.
  ASSERT_TRUE(ts::wait_until([&] {
    return kind_of(parsed(request_text(key(), "w", line_for("w"), 10))) == "broken_pipe";
  }));
  // 32 threads with 200 requests each make 6400, or 640 under the sanitizers.
  const int threads = 32;
  const int per_thread = 200 / kScaleDown;
  std::atomic<int> wrong{0};
  std::atomic<int> late{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string id = std::to_string(t) + "." + std::to_string(i);
        // The wait is generous: a line still queued when it ends would be
        // taken back unwritten (a timeout), and the writes fail at once.
        // A request whose line another sender wrote, and which meanwhile
        // read the output for its answer, must hear of the failure then,
        // not at the end of its wait.
        const auto start = std::chrono::steady_clock::now();
        // Calls the broker's own function instead of the export, so that kind and text can be
        // compared without building and parsing JSON.
        broker::RequestOutcome o =
            broker::send_request(key(), id, line_for(id), std::chrono::seconds(20));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) late.fetch_add(1);
        if (o.kind != broker::RequestKind::kBrokenPipe ||
            o.text != "stdin write failed: Broken pipe (os error 32)") {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(late.load(), 0);
  // After thousands of failed writes the session still counts as active, since only its input is
  // broken.
  EXPECT_EQ(trovanel_broker_is_active(key().c_str()), 1);
}

TEST_P(BrokerSigpipeTest, SigpipeAlreadyPendingIsLeftPending) {
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_CLOSE_STDIN", "1"}})), "opened");
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocked first, then raised for this very thread, so the signal stays pending and is not
  // delivered.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  pthread_kill(pthread_self(), SIGPIPE);
  json::Value o;
  ASSERT_TRUE(ts::wait_until([&] {
    o = parsed(request_text(key(), "w", line_for("w"), 10));
    return kind_of(o) == "broken_pipe";
  }));
  sigset_t pending;
  // A standard signal is pending at most once, so a SIGPIPE raised by the failed write would merge
  // with this one. The broker must not take it away with its own.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
  struct timespec zero = {0, 0};
  // Collected before the old mask comes back. If it were still pending then, unblocking it would
  // deliver it to the process.
  EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
  EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &zero), -1);  // exactly one
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Not derived from BrokerTest, because the session lives in the death test's child process, which
// closes it itself.
class BrokerSigpipeDeathTest : public testing::TestWithParam<SigpipeGuard> {};

INSTANTIATE_TEST_SUITE_P(Guards, BrokerSigpipeDeathTest,
                         testing::Values(SigpipeGuard::kWriteFlag, SigpipeGuard::kSignalMask),
                         sigpipe_guard_name);

TEST_P(BrokerSigpipeDeathTest, HostWithDefaultSigpipeSurvivesAClosedBridge) {
  // This style runs the test program anew for the child instead of going on from a bare fork,
  // which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        broker::StdinWriter::use_signal_mask_for_testing(GetParam() == SigpipeGuard::kSignalMask);
        signal(SIGPIPE, SIG_DFL);
        std::string buf(4096, '\0');
        trovanel_broker_open_session("sigpipe-host", kBridge, "r", R"([["FAKE_BRIDGE_CLOSE_STDIN","1"]])",
                                     20000, buf.data(), buf.size());
        std::string want = kClosedInputOutcome;
        for (int i = 0; i < 2000; ++i) {
          // Repeated because the bridge closes its input a little after the handshake. At 10 ms
          // each, 2000 tries give it about 20 seconds before the child exits with 1.
          trovanel_broker_request("sigpipe-host", "w", R"({"id":"w"})", 10, buf.data(), buf.size());
          if (want == buf.c_str()) {
            // _Exit skips destructors and fixtures, so the bridge has to be shut down explicitly
            // or it would outlive the child.
            trovanel_broker_shutdown_all();
            std::_Exit(0);
          }
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- stderr -----------------------------------------------------------------------------

TEST_F(BrokerTest, StderrTailOfASilentBridgeIsEmpty) {
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");
  std::array<char, 4> out;
  out.fill('\x5a');
  // An empty tail still needs one byte for its NUL. With less room the call returns 1 and writes
  // nothing, and with exactly one byte it returns 0 and writes only the NUL.
  EXPECT_EQ(trovanel_broker_stderr_tail(key().c_str(), 0, nullptr, 0), 1);
  EXPECT_EQ(trovanel_broker_stderr_tail(key().c_str(), 0, out.data(), 0), 1);
  EXPECT_THAT(out, testing::Each('\x5a'));
  EXPECT_EQ(trovanel_broker_stderr_tail(key().c_str(), 0, out.data(), 1), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], '\x5a');
}

struct TailCase {
  const char* name;
  std::string written;
  // In bytes, not characters, with line ends between the lines included.
  uint64_t limit;
  std::string tail;
};
std::string numbered(int from, int to) {
  std::string s;
  for (int k = from; k <= to; ++k) {
    if (k > from) s += '\n';
    s += "stderr line " + std::to_string(k);
  }
  return s;
}
const TailCase kTails[] = {
    {"LineEndings", "one\r\ntwo\nthree\r\r\nlast without lf", 0,
     "one\ntwo\nthree\r\nlast without lf"},
    {"MultiByte", "caf\u00e9 \u2603\n\u00fcber", 0, "caf\u00e9 \u2603\n\u00fcber"},
    {"CutInsideACharacter", "\u20aca", 2, "a"},
    {"CutAtACharacter", "x\u20aca", 4, "\u20aca"},
    {"OnlyTheLastTen", numbered(1, 12) + "\n", 10000, numbered(3, 12)},
    {"ZeroMeans800", std::string(500, 'a') + "\n" + std::string(500, 'b') + "\n", 0,
     std::string(299, 'a') + "\n" + std::string(500, 'b')},
};
class StderrTailTest : public BrokerTest, public testing::WithParamInterface<TailCase> {};
TEST_P(StderrTailTest, ShowsTheLastLinesWithinTheLimit) {
  const TailCase& c = GetParam();
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_STDERR", c.written},
                                         {"FAKE_BRIDGE_CLOSE_STDERR", "1"}})),
            "opened");
  // The stderr reader works independently of the open, so the text may not be there yet and is
  // polled for. Closing stderr ends a last line that has no LF.
  EXPECT_TRUE(ts::wait_until([&] { return tail_of(key(), c.limit) == c.tail; }))
      << tail_of(key(), c.limit);
}
INSTANTIATE_TEST_SUITE_P(Broker, StderrTailTest, testing::ValuesIn(kTails),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BrokerTest, StderrRingKeepsTheLastHundredLines) {
  const int lines = 100000 / kScaleDown;
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_STDERR_LINES", std::to_string(lines)}})),
            "opened");
  EXPECT_TRUE(ts::wait_until([&] {
    // Asks for far more bytes than ten lines need, so the line limit decides. With 100000 lines
    // these are 99991 to 100000.
    return tail_of(key(), 100000) == numbered(lines - 9, lines);
  })) << tail_of(key(), 100000);
  auto session = broker::registry().find(key());
  ASSERT_NE(session, nullptr);
  // The tail shows ten lines, but the session holds more. The count must stop at the ring's size,
  // however much was written.
  EXPECT_EQ(session->stderr_line_count(), broker::kStderrRingLines);
  EXPECT_EQ(tail_of("no-such-key", 0), "");
  trovanel_broker_reset(key().c_str());
  EXPECT_EQ(tail_of(key(), 0), "");
}

TEST_F(BrokerTest, StderrRingHolds51To150After150Lines) {
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_STDERR_LINES", "150"}})), "opened");
  EXPECT_TRUE(ts::wait_until([&] { return tail_of(key(), 0) == numbered(141, 150); }));
  // After 150 lines the ring of 100 has dropped the first 50. The tail above, ten lines of 15
  // bytes with 9 line ends, is 159 bytes and fits the default limit.
  EXPECT_EQ(broker::registry().find(key())->stderr_line_count(), 100u);
}

// ---- reliability ---------------------------------------------------------------------------

// The thread count once it has held still for a while: detached readers of
// bridges reset earlier end on their own time.
int settled_thread_count() {
  int last = ts::thread_count();
  int same = 0;
  // Needs 50 equal samples in a row, 20 ms apart, so about a second without change. After 1000
  // samples, some 20 seconds, it gives up and returns the last count.
  for (int i = 0; i < 1000 && same < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = ts::thread_count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

TEST_F(BrokerTest, OpenResetCyclesLeaveNothingBehind) {
  // Warm up once so one-time allocations (the registry, the seed) are made.
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");
  trovanel_broker_reset(key().c_str());
  const int threads = settled_thread_count();
  // Counted after the threads have settled, so that readers still ending do not disturb the
  // number.
  const int fds = ts::open_fd_count();
  const int cycles = 1000 / kScaleDown;
  for (int i = 0; i < cycles; ++i) {
    json::Value o = open_bridge(key());
    ASSERT_EQ(kind_of(o), "opened") << i;
    // Every tenth cycle also sends a request, so sessions that were used are covered along with
    // those opened and reset at once.
    if (i % 10 == 0) {
      ASSERT_EQ(kind_of(request(key(), "c")), "response");
    }
    ASSERT_EQ(trovanel_broker_reset(key().c_str()), 1);
  }
  EXPECT_TRUE(child_pids().empty());
  // The readers are detached and end on the end of output after the kill.
  // At most: bridges of earlier tests in this process may still have been
  // ending when the counts were taken.
  EXPECT_TRUE(ts::wait_until([&] { return ts::thread_count() <= threads; })) << ts::thread_count();
  EXPECT_TRUE(ts::wait_until([&] { return ts::open_fd_count() <= fds; })) << ts::open_fd_count();
}

TEST_F(BrokerTest, ManyThreadsInRandomOrderEachGetTheirOwnAnswer) {
  // With 64 threads there are enough requests to fill batches of 32. Near the end fewer threads
  // are left than a batch holds, so the test also relies on partly filled batches being answered.
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_ORDER", "shuffle"},
                                         {"FAKE_BRIDGE_BATCH", "32"},
                                         {"FAKE_BRIDGE_BATCH_MS", "2"}})),
            "opened");
  const int threads = 64;
  const int per_thread = 1000 / kScaleDown;
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string buf(4096, '\0');
      for (int i = 0; i < per_thread; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::string line = line_for(id);
        // The id is part of both the answer and the echoed line, so an answer meant for another
        // thread cannot match.
        std::string want = R"({"kind":"response","response":)" + json::quote(echo_of(id, line)) + "}";
        int32_t rc = trovanel_broker_request(key().c_str(), id.c_str(), line.c_str(), 60000,
                                             buf.data(), buf.size());
        if (rc == 0 && want == buf.c_str()) {
          good.fetch_add(1);
        } else {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Counting successes too makes sure that no request was skipped: 64 times 1000, or 64 times 100
  // under the sanitizers.
  EXPECT_EQ(good.load(), threads * per_thread);
}

TEST_F(BrokerTest, LongRequestsFromManyThreadsNeverInterleave) {
  // Each line is larger than the pipe holds, so writes go out in pieces.
  ASSERT_EQ(kind_of(open_bridge(key())), "opened");
  const int threads = 16;
  const int per_thread = 40 / kScaleDown;
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        json::Object params;
        // 100 KiB of a single letter, a different one for each of the 16 threads ('a' to 'p'). A
        // piece of another thread's line would show in the echo or make the line unreadable.
        params.set("fill", json::Value(std::string(size_t{100} << 10, static_cast<char>('a' + t))));
        json::Object o;
        o.set("id", json::Value(id));
        o.set("method", json::Value("test/echo"));
        o.set("params", json::Value(std::move(params)));
        std::string line = json::write(json::Value(std::move(o)));
        // Goes past the export, because the answer is larger than the 64 KiB buffer that
        // request_text uses by default.
        broker::RequestOutcome r = broker::send_request(key(), id, line, std::chrono::seconds(60));
        if (r.kind != broker::RequestKind::kResponse || r.text != echo_of(id, line)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(BrokerTest, WaitersThatGiveUpNeverStrandOthers) {
  // Answers come in shuffled bursts, so wake-ups are passed from one woken
  // waiter to the next; half the waiters give up almost at once. Every
  // patient waiter must still get its answer promptly.
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_ORDER", "shuffle"},
                                         {"FAKE_BRIDGE_BATCH", "24"},
                                         {"FAKE_BRIDGE_BATCH_MS", "1"}})),
            "opened");
  const int threads = 48;
  const int per_thread = 400 / kScaleDown;
  std::atomic<int> wrong{0};
  std::atomic<long> slowest_ms{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Even thread numbers wait up to a minute. Odd ones give up after 0, 1 or 2 ms in turn,
      // often while their answer is on its way.
      const bool patient = t % 2 == 0;
      std::string buf(4096, '\0');
      for (int i = 0; i < per_thread; ++i) {
        std::string id = std::to_string(t) + "/" + std::to_string(i);
        std::string line = line_for(id);
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = trovanel_broker_request(key().c_str(), id.c_str(), line.c_str(),
                                             patient ? 60000 : i % 3, buf.data(), buf.size());
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (patient) {
          long seen = slowest_ms.load();
          // Keeps the maximum without a lock. A failed exchange loads the current value into seen,
          // so the loop ends once the value is stored or another thread has stored one at least as
          // large.
          while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
          }
        }
        std::string want = R"({"kind":"response","response":)" + json::quote(echo_of(id, line)) + "}";
        // An impatient request may get its answer or a timeout, since both can win the race. A
        // patient one must get exactly its answer.
        bool ok = rc == 0 && (want == buf.c_str() ||
                              (!patient && std::string_view(buf.c_str()) == R"({"kind":"timeout"})"));
        if (!ok) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // A stranded waiter would sit out its whole minute.
  EXPECT_LT(slowest_ms.load(), 30000);
}

class KillWhileWaitingTest : public BrokerTest, public testing::WithParamInterface<bool> {};
TEST_P(KillWhileWaitingTest, FailsAllHundredAtOnce) {
  const bool by_reset = GetParam();
  ts::TempDir dir;
  std::string inflight = dir / "inflight";
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_MODE", "silent"},
                                         {"FAKE_BRIDGE_INFLIGHT_FILE", inflight}})),
            "opened");
  // Asked for before the waiting requests are sent, as the signal variant needs the pid later.
  pid_t pid = pid_of(key());
  std::vector<std::future<json::Value>> waiting;
  for (int i = 0; i < 100; ++i) {
    waiting.push_back(std::async(std::launch::async,
                                 [&, i] { return request(key(), "w" + std::to_string(i), 120000); }));
  }
  // All hundred must have reached the bridge before it is killed. A request sent afterwards would
  // fail with a different message.
  ASSERT_TRUE(ts::wait_until([&] { return fake_file_text(inflight) == "100"; }, std::chrono::seconds(60)));
  if (by_reset) {
    EXPECT_EQ(trovanel_broker_reset(key().c_str()), 1);
  } else {
    // Here the broker is not told anything and has to notice the death itself, whereas the reset
    // variant ends the session from the host's side.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
  }
  for (auto& w : waiting) {
    json::Value o = w.get();
    EXPECT_EQ(kind_of(o), "broken_pipe");
    // What the host shows: one opening word, then the fixed sentences.
    const std::string m = str_of(o, "error");
    const size_t space = m.find(' ');
    ASSERT_NE(space, std::string::npos) << m;
    EXPECT_GT(space, 0u);
    EXPECT_EQ(m.substr(space + 1),
              "bridge stdout ended before a response arrived (local_bridge or SSH session_helper "
              "may have exited). Reconnect the workspace.");
  }
  if (by_reset) {
    // The two ways differ in what remains: a reset removes the key, while a killed bridge leaves
    // its session registered but not Active.
    EXPECT_EQ(kind_of(request(key(), "next")), "session_missing");
  } else {
    EXPECT_EQ(str_of(request(key(), "next"), "error"), broker::kNotActiveMessage);
  }
  // The result is not checked because it differs: nothing is left to remove after a reset, while
  // the killed bridge's session still is.
  trovanel_broker_reset(key().c_str());
  EXPECT_TRUE(child_pids().empty());
}
INSTANTIATE_TEST_SUITE_P(Broker, KillWhileWaitingTest, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "ByReset" : "BySignal"; });

TEST_F(BrokerTest, HugeAnswerArrivesWhole) {
  // A 64 MiB file in base64 is one line of about 85 MiB.
  const size_t body = (size_t{64} << 20) / static_cast<size_t>(kScaleDown) / 3 * 4;
  ts::TempDir dir;
  // In whole numbers 67108864 / 3 * 4 gives 89478484 characters of body. Under the sanitizers the
  // file size is divided by 10 first.
  std::string templ = R"({"id":"{{ID}}","ok":true,"result":{"body_b64":")" + std::string(body, 'Q') +
                      R"(","metadata":{"kind":"regular_file"}}})";
  // Handed over as a file because a text of this size does not fit into an environment variable.
  ts::write_file(dir / "reply", templ);
  ASSERT_EQ(kind_of(open_bridge(key(), {{"FAKE_BRIDGE_REPLY_FILE", dir / "reply"}})), "opened");
  std::string want = templ;
  // The bridge puts the request's id in place of the marker, which is 6 characters long, so the
  // expected text has to do the same.
  want.replace(want.find("{{ID}}"), 6, "big");
  broker::RequestOutcome o = broker::send_request(key(), "big", line_for("big"), std::chrono::seconds(120));
  ASSERT_EQ(o.kind, broker::RequestKind::kResponse);
  EXPECT_EQ(o.text.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of some 85 MiB. The
  // size check before it gives the useful hint.
  EXPECT_TRUE(o.text == want);
  // Through the export too, with the buffer it asks for.
  std::string out(want.size() + 64, '\0');
  // The 64 spare bytes cover what the outcome adds: 31 for the wrapping object, 2 for the quotes
  // around the answer, 18 for the backslashes before the answer's own quotes and 1 for the NUL, 52
  // in all.
  ASSERT_EQ(trovanel_broker_request(key().c_str(), "big", line_for("big").c_str(), 120000, out.data(),
                                    out.size()),
            0);
  std::string outcome = R"({"kind":"response","response":)" + json::quote(want) + "}";
  EXPECT_EQ(std::string_view(out.c_str()).size(), outcome.size());
  EXPECT_TRUE(std::string_view(out.c_str()) == outcome);
}

}  // namespace
