// trovanel-bridge as a process of its own, without the library: its command
// line, its failure envelope, and a host that stops reading its answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "bridge_programs/harness.h"
#include "protocol/frame_io.h"
#include "protocol/protocol.h"
#include "support/bridge_process.h"
#include "support/processes.h"
#include "support/support.h"
#include "text/base64.h"
#include "sys/io.h"

extern char** environ;

namespace trovanel::bridge_testing {
namespace {

using testing_support::TempDir;
using testing_support::running;
using testing_support::write_file;

struct Program {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  ~Program() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Everything on stdout until it ends, and the exit code.
  std::pair<std::string, int> all() {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return {text, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  // all(), when stdout ends within `wait`; nullopt otherwise (the
  // destructor kills it).
  std::optional<std::pair<std::string, int>> all_within(std::chrono::milliseconds wait) {
    std::string text;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return std::pair{text, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  std::string line() {
    std::string l;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
};

// Starts the bridge with args, plus NAME=VALUE pairs in its environment.
// With pipe_stderr, its stderr is on p->err rather than this process's.
std::unique_ptr<Program> start(std::vector<std::string> args, std::vector<std::string> env = {},
                               bool pipe_stderr = false) {
  args.insert(args.begin(), TROVANEL_BRIDGE_PROGRAM);
  PipedChild child = spawn_piped(std::move(args), env, pipe_stderr);
  auto p = std::make_unique<Program>();
  p->pid = child.pid;
  p->in = child.in;
  p->out = child.out;
  p->err = child.err;
  return p;
}

const std::string kRevision(protocol::kHelperRevision);

TEST(BridgeProgramTest, VersionAndHelpNameWhatAHostNeeds) {
  auto [version, code] = start({"--version"})->all();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(version, "trovanel-bridge " + std::string(protocol::kBridgeVersion) + " helper-revision " + kRevision + "\n");
  auto [help, hcode] = start({"--help"})->all();
  EXPECT_EQ(hcode, 0);
  for (const char* name : {"TROVANEL_BRIDGE_SSH", "TROVANEL_BRIDGE_SSH_CONFIG", "TROVANEL_BRIDGE_HELPER_DIR",
                           "TROVANEL_BRIDGE_MAX_BODY_BYTES", "TROVANEL_BRIDGE_SSH_CONTROL",
                           "TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  auto [usage, ucode] = start({"--host"})->all();
  EXPECT_EQ(ucode, 2);
  EXPECT_EQ(usage, "");
}

TEST(BridgeProgramTest, StartFailuresAreOneEnvelopeThenANonZeroExit) {
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    std::string code;
  };
  const Case cases[] = {
      {"RevisionNotCarried", {"--host", "local", "--helper-revision", "9.9.9", "--persistent"}, {}, "helper_revision_unavailable"},
      {"BodyLimitNotANumber", {"--host", "local", "--helper-revision", kRevision, "--persistent"},
       {"TROVANEL_BRIDGE_MAX_BODY_BYTES=lots"}, "bad_request"},
      {"ConnectTimeoutNotANumber", {"--host", "somewhere", "--helper-revision", kRevision, "--persistent"},
       {"TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS=1m"}, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, code] = start(c.args, c.env)->all();
    EXPECT_NE(code, 0);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(error_code_of(text), c.code) << text;
    EXPECT_FALSE(error_message_of(text).empty());
  }
}

pid_t pid_in(const std::string& file) {
  std::ifstream f(file);
  pid_t pid = -1;
  f >> pid;
  return pid;
}

// An ssh that never brings up a helper: the connect ends at its deadline or
// when the host closes the bridge's input, whichever comes first, with the
// handshake's failure envelope naming the stage reached, and everything ssh
// started killed. "ssh" here is a script: DIR is its folder.
TEST(BridgeProgramTest, ConnectEndsAtItsDeadlineOrWhenTheHostLeaves) {
  struct Case {
    const char* name;
    const char* ssh;  // the script's body, after it has noted its pid
    const char* timeout_ms;
    bool close_input;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"NeverAnswers", "exec sleep 600\n", "1500", false,
       {"no helper within 1500 ms", "TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS", "connecting and logging in"}},
      {"LoginSwallowsItsInput", "exec 3>&1\nexec cat > /dev/null\n", "1500", false,
       {"TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS", "connecting and logging in"}},
      {"HostLeavesWithoutDeadline", "exec sleep 600\n", "0", true,
       {"the host closed the bridge's input", "connecting and logging in"}},
      // A local shell that runs the bootstrap and stalls in the upload.
      {"StallsWhileInstalling",
       // The last argument is the remote command, which a login shell runs.
       "XDG_CACHE_HOME=DIR/cache PATH=DIR/bin:$PATH\nexport XDG_CACHE_HOME PATH\nfor a; do c=$a; done\n"
       "exec sh -c \"$c\"\n",
       "5000", false,
       {"took none of the helper's upload for 5000 ms", "TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS",
        "still installing the helper in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string body = c.ssh;
    for (size_t at; (at = body.find("DIR")) != std::string::npos;) body.replace(at, 3, dir.path());
    write_file(dir / "ssh", "#!/bin/sh\necho $$ > " + dir / "ssh.pid" + "\n" + body);
    write_file(dir / "bin/head", "#!/bin/sh\necho $$ > " + dir / "head.pid" + "\nexec sleep 600\n");
    ASSERT_EQ(::chmod((dir / "ssh").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "bin/head").c_str(), 0755), 0);
    auto p = start({"--host", "somewhere", "--helper-revision", kRevision, "--persistent"},
                   {"TROVANEL_BRIDGE_SSH=" + dir / "ssh", std::string("TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS=") + c.timeout_ms});
    ASSERT_TRUE(testing_support::wait_until([&] { return pid_in(dir / "ssh.pid") > 0; }));
    if (c.close_input) {
      ::close(p->in);
      p->in = -1;
    }
    auto got = p->all_within(std::chrono::seconds(60));
    ASSERT_TRUE(got.has_value()) << "the bridge is still connecting";
    auto [text, code] = *got;
    EXPECT_EQ(code, 1);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(error_code_of(text), "ssh_failed") << text;
    for (const auto& s : c.says) EXPECT_NE(error_message_of(text).find(s), std::string::npos) << s << "\n" << text;
    for (const char* f : {"ssh.pid", "head.pid"}) {
      pid_t pid = pid_in(dir / f);
      if (pid > 0) {
        EXPECT_TRUE(testing_support::wait_until([&] { return !running(pid); })) << f << " " << pid;
      }
    }
  }
}

// The deadline bounds a stalled upload, not a slow one: a remote that
// takes the helper at half a MiB a second (some ten seconds, past the
// deadline) still gets it, and the bridge serves.
TEST(BridgeProgramTest, SlowUploadThatMovesOutlastsTheDeadline) {
  TempDir dir;
  write_file(dir / "ssh", "#!/bin/sh\nXDG_CACHE_HOME=" + dir / "cache" + " PATH=" + dir / "bin" +
                              ":$PATH\nexport XDG_CACHE_HOME PATH\nfor a; do c=$a; done\nexec sh -c \"$c\"\n");
  // head -c N as the bootstrap calls it, passing the bytes on slowly.
  write_file(dir / "bin/head",
             "#!/bin/sh\nn=$2\nwhile [ \"$n\" -gt 0 ]; do\n  c=$((n < 524288 ? n : 524288))\n"
             "  /usr/bin/head -c \"$c\"\n  n=$((n - c))\n  sleep 1\ndone\n");
  ASSERT_EQ(::chmod((dir / "ssh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "bin/head").c_str(), 0755), 0);
  auto p = start({"--host", "somewhere", "--helper-revision", kRevision, "--persistent"},
                 {"TROVANEL_BRIDGE_SSH=" + dir / "ssh", "TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS=6000"});
  std::string hs = p->line();
  EXPECT_NE(hs.find(R"("ok":true)"), std::string::npos) << hs;
  ::close(p->in);
  p->in = -1;
  auto got = p->all_within(std::chrono::seconds(60));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, 0);
}

// A line over the limit (the body limit's base64 and 8 MiB) is skipped,
// answered bad_request when its own top-level id leads it, and the bridge
// goes on.
TEST(BridgeProgramTest, OverlongLinesAreAnsweredWhenTheirIdLeads) {
  auto p = testing_support::BridgeProcess::start(TROVANEL_BRIDGE_PROGRAM,
                                                 {"--host", "local", "--helper-revision", kRevision, "--persistent"},
                                                 {"TROVANEL_BRIDGE_MAX_BODY_BYTES=3000"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->line().has_value());
  testing_support::expect_overlong_lines_answered(*p);
  p->close_input();
  auto rest = p->rest();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->second, 0);
}

uint64_t rss_kib(pid_t pid) { return testing_support::status_kib(pid, "VmRSS"); }

using trovanel::testing_support::kSanitized;

TEST(BridgeProgramTest, AHostThatStopsReadingDoesNotGrowTheBridge) {
  TempDir dir;
  const size_t kFile = 16u << 20;
  write_file(dir / "f", pattern(kFile, 5));
  auto p = start({"--host", "local", "--helper-revision", kRevision, "--persistent"});
  ASSERT_NE(parse(p->line()).get("ok"), nullptr);
  const int kReads = 24;  // about 500 MiB of answers if they were all made
  for (int i = 0; i < kReads; ++i)
    ASSERT_FALSE(sys::write_all(
        p->in, request_line("r" + std::to_string(i), "file/read", path_params(dir / "f")) + "\n"));
  // Nobody reads for a while; the bridge makes what fits under its bound
  // and then waits.
  uint64_t peak = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, rss_kib(p->pid));
  }
  if (!kSanitized) {
    // One answer streams, a few of its chunks at a time; the others wait
    // with nothing read ahead. What remains is the program itself.
    EXPECT_LT(peak, 48u * 1024) << "peak " << peak << " KiB";
  }
  // Then every answer arrives, whole.
  std::string buf;
  int got = 0;
  char chunk[1 << 16];
  while (got < kReads) {
    ssize_t n = ::read(p->out, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string_view line(buf.data(), nl);
      size_t body = line.find("\"body_b64\":\"");
      ASSERT_NE(body, std::string_view::npos) << line.substr(0, 300);
      EXPECT_EQ(line.find("\",\"metadata\"") - body - 12, (kFile + 2) / 3 * 4);
      buf.erase(0, nl + 1);
      ++got;
    }
  }
  ::close(p->in);
  p->in = -1;
  auto [rest, code] = p->all();
  EXPECT_EQ(rest, "");
  EXPECT_EQ(code, 0);
}

// Large answers stream one at a time; a small answer that completes
// meanwhile waits for the line being streamed only, not for the large reads
// queued behind it.
TEST(BridgeProgramTest, ASmallAnswerWaitsForOneStreamedLineAtMost) {
  TempDir dir;
  const size_t kFile = 8u << 20;
  write_file(dir / "big", pattern(kFile, 9));
  write_file(dir / "small", "tiny");
  auto p = start({"--host", "local", "--helper-revision", kRevision, "--persistent"});
  ASSERT_NE(parse(p->line()).get("ok"), nullptr);
  std::string lines;
  for (int i = 0; i < 4; ++i)
    lines += request_line("big" + std::to_string(i), "file/read", path_params(dir / "big")) + "\n";
  lines += request_line("small", "file/read", path_params(dir / "small")) + "\n";
  ASSERT_FALSE(sys::write_all(p->in, lines));
  // The host is busy: one large line has begun and fills stdout, the other
  // large reads wait, and the small read is done at the helper.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<std::string> order;
  std::string buf;
  for (int i = 0; i < 5; ++i) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      char chunk[1 << 16];
      ssize_t n = ::read(p->out, chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string l = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    json::Value v = parse(l);
    const std::string_view* id = v.get_string("id");
    ASSERT_NE(id, nullptr) << l.substr(0, 200);
    json::Value r = result_of(l);
    const std::string_view* b64 = r.get_string("body_b64");
    ASSERT_NE(b64, nullptr) << l.substr(0, 200);
    if (*id == "small") {
      EXPECT_EQ(text::base64_decode(*b64).value_or(""), "tiny");
    } else {
      EXPECT_EQ(b64->size(), (kFile + 2) / 3 * 4);
    }
    order.emplace_back(*id);
  }
  size_t at = std::find(order.begin(), order.end(), "small") - order.begin();
  EXPECT_LE(at, 1u) << "the small answer came at place " << at;
}

// Reads fd until `text` has appeared in what it wrote, or the deadline.
bool wait_for_text(int fd, std::string_view text, std::chrono::seconds wait) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A large answer's start is on stdout before its end is known. Given up at
// its deadline while the host reads nothing, the line still ends as one
// valid JSON line under its id: the body cut at a whole base64 group, no
// metadata, and the error beside the result. Stdout then serves on.
TEST(BridgeProgramTest, AStreamedAnswerCutShortIsStillOneValidLine) {
  TempDir dir;
  const size_t kFile = 16u << 20;
  const std::string content = pattern(kFile, 7);
  write_file(dir / "f", content);
  auto p = start({"--host", "local", "--helper-revision", kRevision, "--persistent"}, {}, true);
  ASSERT_NE(parse(p->line()).get("ok"), nullptr);
  json::Object params = path_params(dir / "f");
  params.set("timeout_ms", json::Value(uint64_t{1}));
  ASSERT_FALSE(sys::write_all(p->in, request_line("big", "file/read", params) + "\n" +
                                         request_line("ping", "bridge/ping", {}) + "\n"));
  // Nobody reads: the line has begun and stdout is full when the bridge
  // gives the request up.
  ASSERT_TRUE(wait_for_text(p->err, "gave up request \"big\"", std::chrono::seconds(60)));
  std::map<std::string, std::string> lines;
  for (int i = 0; i < 2; ++i) {
    std::string l = p->line();
    json::Value v = parse(l);
    const std::string_view* id = v.get_string("id");
    lines[id != nullptr ? std::string(*id) : ""] = std::move(l);
  }
  ASSERT_EQ(lines.count("big"), 1u);
  ASSERT_EQ(lines.count("ping"), 1u);
  EXPECT_EQ(result_of(lines["ping"]).get("pong") != nullptr, true) << lines["ping"];
  const std::string& big = lines["big"];
  EXPECT_EQ(error_code_of(big), "timeout") << big.substr(0, 200);
  // Read by any host as a failure: `ok` is false, whatever the order.
  EXPECT_EQ(trovanel::json::write(*trovanel::json::parse(big)->get("ok")), "false") << big.substr(0, 200);
  json::Value r = result_of(big);
  ASSERT_TRUE(r.is_object()) << big.substr(0, 200);
  EXPECT_EQ(r.get("metadata"), nullptr);
  const std::string_view* b64 = r.get_string("body_b64");
  ASSERT_NE(b64, nullptr);
  EXPECT_EQ(b64->size() % 4, 0u);
  std::string why;
  auto body = text::base64_decode(*b64, &why);
  ASSERT_TRUE(body) << why;
  EXPECT_LT(body->size(), kFile);
  EXPECT_TRUE(std::string_view(content).substr(0, body->size()) == *body);
}

}  // namespace
}  // namespace trovanel::bridge_testing
