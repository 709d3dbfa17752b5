// What every road to a bridge must show alike: the test bridge
// (tools/fake_bridge) and the real bridge on KEY local and over a real sshd
// through the library's exports, and the bridge core serving in this
// process over a helper child (the frame path, whose threads TSan sees).
// The handshake, every method, many threads at once, and a reset that
// leaves no process behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_program/front.h"
#include "bridge_programs/harness.h"
#include "json/json.h"
#include "protocol/protocol.h"
#include "support/bridge_memory.h"
#include "support/processes.h"
#include "support/sshd.h"
#include "support/support.h"
#include "support/test_bridge.h"
#include "trovanel/trovanel.h"

namespace trovanel::bridge_testing {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

// The real bridge's path, set by the build. open_session swaps it for ts::kFakeBridge on the test
// bridge road, and the handshake test also asks this program for its helper revision.
constexpr const char* kBridge = TROVANEL_BRIDGE_PROGRAM;
// Opening over ssh means a key exchange and, the first time, an upload:
// generous on a loaded machine under the sanitizers.
constexpr uint64_t kOpenMs = 120000;
constexpr uint64_t kRequestMs = 120000;
// Held as a std::string because open_session needs a C string of it and helpers() joins it into a
// path.
const std::string kRevision(protocol::kHelperRevision);

// The roads, by the name the test's parameter gives.
constexpr const char* kFrame = "frame";              // bridge core here, helper a child
constexpr const char* kTestBridge = "test_bridge";   // tools/fake_bridge
constexpr const char* kLocal = "local";              // trovanel-bridge --host local
constexpr const char* kSsh = "ssh";                  // trovanel-bridge over the test's sshd

// The parameter names the road, and the fixture hides the differences between roads behind connect
// and request. SetUp only prepares folders and leaves the road closed, so a test can fill root_
// first and then connect. A test calls connect inside ASSERT_NO_FATAL_FAILURE, because a failed
// ASSERT in connect returns from connect alone and the test body would go on without a session.
class TransportTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto far = ts::open_road(road() == kSsh, road() == kLocal ? "local" : "test-bridge", dir_.path(), &why);
    // A road that cannot be set up skips the test instead of failing it. GoogleTest then leaves
    // out the body but still runs TearDown, which copes with a frame_ that was never made.
    if (!far) GTEST_SKIP() << "sshd cannot run here: " << why;
    sshd_ = std::move(far->sshd);
    // This key names the session in every later library call: open, request, handshake, stderr
    // tail and reset must all use the same one.
    key_ = far->key;
    base_ = far->base;
    // The served folder and the cache are siblings, so copies written to the cache never show up
    // in a listing of root_.
    root_ = base_ + "/remote";
    cache_ = base_ + "/cache";
    fs::create_directories(root_);
    fs::create_directories(cache_);
  }
  void TearDown() override {
    // Sessions end here, before the members are destroyed, so the sshd and the temporary folder
    // still exist while the bridges shut down.
    frame_.reset();
    trovanel_broker_shutdown_all();
  }

  const std::string& road() const { return GetParam(); }
  // Sessions through the library: the open transaction, reset and the
  // broker's own view apply.
  bool through_library() const { return road() != kFrame; }
  // The real bridge serves every method; the test bridge only file/read
  // and echoes the rest.
  bool real_bridge() const { return road() != kTestBridge; }
  // The name the kernel gives the bridge process the library starts.
  std::string bridge_process_name() const { return road() == kTestBridge ? "fake_bridge" : "trovanel-bridge"; }

  // Opens the session for key_ with the program and environment the road needs. It may be called
  // again while the session is up: the handshake test does so and expects the outcome "reused".
  ts::BridgeOpen open_session() {
    ts::BridgeEnv env;
    const char* program = kBridge;
    if (road() == kSsh) env = {{"TROVANEL_BRIDGE_SSH_CONFIG", sshd_->client_config()}};
    if (road() == kTestBridge) {
      // Remote paths are this machine's own.
      env = {{"FAKE_BRIDGE_FILE_ROOT", ""}};
      program = ts::kFakeBridge;
    }
    return ts::open_bridge_session(key_, env, kOpenMs, program, kRevision.c_str());
  }

  // Opens the road; the test fails when it does not open.
  void connect() {
    if (road() == kFrame) {
      frame_ = std::make_unique<FramePathBridge>();
      handshake_ = frame_->handshake();
      return;
    }
    ts::BridgeOpen opened = open_session();
    // The outcome and the bridge's stderr go into the message, since a bridge that fails to start
    // leaves little else to go on.
    ASSERT_TRUE(opened.opened()) << opened.rc << " " << opened.outcome << "\n" << tail();
    // The handshake arrives as text inside the outcome's JSON. It is kept unparsed so that it can
    // be compared byte for byte with what trovanel_broker_handshake returns.
    handshake_ = ts::str_of(ts::parsed(opened.outcome), "handshake_json");
  }

  // The answer line to one request line; nullopt (and a test failure)
  // when none comes.
  std::optional<std::string> request(const std::string& id, const std::string& line) {
    // frame_ is set only by connect on the frame road, so it also tells which way a request goes.
    // A request made before connect would take the library path.
    if (frame_) {
      auto a = frame_->request(id, line);
      EXPECT_TRUE(a) << "no answer to " << id;
      return a;
    }
    // Each call has its own 1 MiB buffer, so threads can send requests at once without sharing
    // one. The whole outcome, which wraps the answer line, has to fit in it.
    std::string buf(1 << 20, '\0');
    int32_t rc = trovanel_broker_request(key_.c_str(), id.c_str(), line.c_str(), kRequestMs, buf.data(), buf.size());
    if (rc != 0) {
      // ADD_FAILURE stands in for ASSERT here, because ASSERT can only be used in functions that
      // return void. The caller must look at the optional before using it.
      ADD_FAILURE() << "request " << id << " gave " << rc;
      return std::nullopt;
    }
    json::Value outcome = ts::parsed(buf.c_str());
    // A return code of 0 is not yet an answer: the outcome's kind must also be "response" before
    // its text is handed on.
    if (ts::str_of(outcome, "kind") != "response") {
      ADD_FAILURE() << "request " << id << ": " << buf.c_str() << "\n" << tail();
      return std::nullopt;
    }
    return ts::str_of(outcome, "response");
  }

  // Serves failure messages only. The frame road never gets here, because connect and request
  // return before they would call it.
  std::string tail() {
    return ts::text_export([&](char* o, size_t c) { return trovanel_broker_stderr_tail(key_.c_str(), 4000, o, c); });
  }

  // The processes of an SSH session: the ssh clients (they name the
  // test's client configuration) and the helpers (they run from the
  // remote's helper folder of this revision and build).
  std::vector<pid_t> ssh_clients() const { return ts::processes_mentioning(sshd_->client_config()); }
  // Works only on the ssh road, where sshd_ is set. The folder name ends in the SHA-256 of the
  // helper program, so the sum is computed here from the same file. sha256sum prints 64 hex digits
  // and then the file name, and substr keeps just the digits.
  std::vector<pid_t> helpers() const {
    std::string sum;
    ts::run_command({"sha256sum", TROVANEL_HELPER_PROGRAM}, &sum);
    return ts::processes_mentioning(sshd_->remote_cache() + "/trovanel/" + kRevision + "-x86_64-" + sum.substr(0, 64));
  }

  // Members are destroyed in reverse order, so the frame bridge goes before the sshd, and the
  // folder declared here goes last.
  ts::TempDir dir_;
  std::unique_ptr<ts::SshServer> sshd_;
  std::unique_ptr<FramePathBridge> frame_;
  std::string key_, base_;
  std::string root_;   // a folder the far side serves from
  std::string cache_;  // a local folder for the open transaction's copies
  std::string handshake_;
};

TEST_P(TransportTest, HandshakeDescribesTheFarSide) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The parsed line stays in a named variable because result points into it. The handshake object
  // is then copied into hs.
  json::Value line = parse(handshake_);
  EXPECT_EQ(ts::str_of(line, "id"), "handshake");
  EXPECT_TRUE(ts::bool_of(line, "ok")) << handshake_;
  const json::Object* result = ts::result_of(line);
  ASSERT_NE(result, nullptr) << handshake_;
  ASSERT_TRUE(result->find("handshake") != nullptr && result->find("handshake")->is_object()) << handshake_;
  const json::Value hs = *result->find("handshake");

  if (through_library()) {
    // The library keeps the line, hands out its object, and reuses the session.
    EXPECT_EQ(ts::text_export([&](char* o, size_t c) { return trovanel_broker_handshake(key_.c_str(), o, c); }),
              handshake_);
    std::string extracted =
        ts::text_export([&](char* o, size_t c) { return trovanel_bridge_extract_handshake(handshake_.c_str(), o, c); });
    // Both sides are parsed and written again before the comparison, so a difference in spacing
    // alone does not fail the test.
    EXPECT_EQ(json::write(parse(extracted)), json::write(hs));
    EXPECT_EQ(trovanel_broker_is_active(key_.c_str()), 1);
    // A second open with the same key must find the live session and not start another bridge.
    EXPECT_EQ(ts::str_of(ts::parsed(open_session().outcome), "kind"), "reused");
  }
  if (!real_bridge()) {
    // The test bridge sends one fixed handshake object, so the checks below it apply to the real
    // bridge alone.
    EXPECT_EQ(json::write(hs), R"({"bridge":"fake","version":1})");
    return;
  }

  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE(hs.get("protocol_version"), nullptr);
  EXPECT_TRUE(hs.get("protocol_version")->is_integer());
  EXPECT_EQ(ts::int_of(hs, "protocol_version"), protocol::kProtocolVersion);
  EXPECT_EQ(ts::str_of(hs, "helper_revision"), kRevision);
  // The revision is compared twice: with the constant this test was built with, and with what the
  // bridge program itself reports. A bridge left over from another build would fail here.
  EXPECT_EQ(ts::str_of(hs, "helper_revision"), ts::bridge_helper_revision(kBridge)) << "not what --version says";
  EXPECT_EQ(ts::str_of(hs, "bridge_version"), protocol::kBridgeVersion);
  // On the frame road the host is the one in the options the bridge core was started with. Through
  // the library it is the session key.
  EXPECT_EQ(ts::str_of(hs, "host"), road() == kFrame ? frame_options().host : key_);
  if (road() != kFrame) {
    EXPECT_EQ(ts::str_of(hs, "transport"), road() == kSsh ? "ssh" : "local");
  }
  const json::Array* caps = hs.get_array("capabilities");
  ASSERT_NE(caps, nullptr);
  std::vector<std::string> names;
  // A capability that is not a string becomes a marker that matches no method, so the comparison
  // below fails with a readable list.
  for (const auto& c : *caps) names.emplace_back(c.is_string() ? c.as_string() : "<not text>");
  std::vector<std::string> table;
  for (const auto& m : bridge_program::methods()) table.emplace_back(m.name);
  // Over ssh the bridge reconnects by itself (its default window), and says so.
  if (road() == kSsh) table.emplace_back("session/reconnect");
  // Vectors compare element by element, so the bridge must announce exactly its method table, in
  // the table's order, with nothing extra.
  EXPECT_EQ(names, table);
  // The comparison above takes its expectation from the bridge's own table and would not notice a
  // method dropped from it. These names are written out by hand to catch that.
  for (const char* m : {"bridge/ping", "channel/dispatch", "dir/list", "file/read", "file/stat", "file/write", "mirror"})
    EXPECT_THAT(names, testing::Contains(m));
  const json::Object* remote = hs.get_object("remote");
  ASSERT_NE(remote, nullptr);
  json::Value r(*remote);
  // Every far side runs on this machine, so the local password entry gives the expected home
  // folder on all roads, and the user on all but ssh.
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(ts::str_of(r, "user"), road() == kSsh ? sshd_->user() : std::string(me->pw_name));
  EXPECT_EQ(ts::str_of(r, "home"), me->pw_dir);
  EXPECT_EQ(ts::str_of(r, "os"), "linux");
  EXPECT_EQ(ts::str_of(r, "arch"), "x86_64");
}

// One request and what its answer must show.
struct MethodCase {
  // The name labels failures and is also the key looked up in kServedByTheTestBridge, so renaming
  // a case means changing it in both places.
  const char* name;
  // A function and not a fixed string, because the root folder is known only once the fixture has
  // set up its road.
  std::function<std::string(const std::string& root)> line;
  std::function<void(const std::string& root, const std::string& answer)> check;
};

// Builds from the inside out: a ping is wrapped in one channel/dispatch per level, so 2 levels
// give dispatch(dispatch(ping)) and 0 a plain ping. Each layer carries the same id. The table
// sends 8 levels, which must reach the ping, and 9, which must be refused.
std::string nested_dispatch(int levels, const std::string& id) {
  json::Value inner = parse(request_line(id, "bridge/ping", {}));
  for (int i = 0; i < levels; ++i) {
    json::Object params;
    params.set("body", inner);
    json::Object o;
    o.set("id", json::Value(id));
    o.set("method", json::Value("channel/dispatch"));
    o.set("params", json::Value(std::move(params)));
    inner = json::Value(std::move(o));
  }
  return json::write(inner);
}

// The cases run in table order over one connection and one folder, which EveryMethodAnswers fills,
// so a case sees what earlier ones left behind. Each line must carry the id "x", since the loop
// sends it under that id and checks the answer for it.
const MethodCase kMethods[] = {
    {"Ping", [](auto&) { return request_line("x", "bridge/ping", {}); },
     [](auto&, const std::string& a) {
       json::Value r = result_of(a);
       EXPECT_TRUE(r.get("pong")->as_bool());
       EXPECT_EQ(*r.get_string("helper_revision"), protocol::kHelperRevision);
     }},
    {"ReadFile",
     [](const std::string& root) {
       // Exactly as the library's open transaction builds it.
       return "{\"id\":\"x\",\"method\":\"file/read\",\"params\":{\"remote_absolute_path\":" +
              json::quote(root + "/small.txt") + "},\"timeout_ms\":5000,\"trace\":\"off\"}";
     },
     [](const std::string& root, const std::string& a) {
       EXPECT_EQ(body_of(a), "hello\n");
       json::Value r = result_of(a);
       EXPECT_EQ(*r.get_string("remote_absolute_path"), root + "/small.txt");
       const auto& m = metadata_of(r);
       EXPECT_EQ(str_member(m, "kind"), "regular_file");
       EXPECT_EQ(int_member(m, "size_bytes"), 6);
       // The octal 0640 is 416 in the answer's JSON. Only permission bits may be in it: with the
       // file type bits the number would be larger.
       EXPECT_EQ(int_member(m, "mode"), 0640);
       EXPECT_EQ(int_member(m, "mtime_ns"), mtime_ns(root + "/small.txt"));
     }},
    {"ReadWithTimeoutInsideParams",
     [](const std::string& root) {
       json::Object p = path_params(root + "/small.txt");
       p.set("timeout_ms", json::Value(100));
       return request_line("x", "file/read", p);
     },
     [](auto&, const std::string& a) { EXPECT_EQ(body_of(a), "hello\n"); }},
    {"ReadSymlinkNotFollowed",
     [](const std::string& root) { return request_line("x", "file/read", path_params(root + "/link")); },
     [](auto&, const std::string& a) {
       // The link points at small.txt, so a read that followed it would return "hello\n" and the
       // kind "regular_file".
       EXPECT_EQ(body_of(a), "");
       EXPECT_EQ(str_member(metadata_of(result_of(a)), "kind"), "symlink");
     }},
    {"ReadDirectory",
     [](const std::string& root) { return request_line("x", "file/read", path_params(root + "/sub")); },
     [](auto&, const std::string& a) {
       EXPECT_EQ(body_of(a), "");
       EXPECT_EQ(str_member(metadata_of(result_of(a)), "kind"), "directory");
     }},
    {"ReadEmptyFile",
     [](const std::string& root) { return request_line("x", "file/read", path_params(root + "/empty")); },
     [](auto&, const std::string& a) {
       EXPECT_EQ(body_of(a), "");
       // Links and directories give an empty body too, so the size is checked as well.
       EXPECT_EQ(int_member(metadata_of(result_of(a)), "size_bytes"), 0);
     }},
    {"ReadMissing",
     [](const std::string& root) { return request_line("x", "file/read", path_params(root + "/nope")); },
     [](auto&, const std::string& a) { expect_error(a, "file_read_failed", "No such file"); }},
    {"ReadRelative", [](auto&) { return request_line("x", "file/read", path_params("rel/path")); },
     [](auto&, const std::string& a) { expect_error(a, "invalid_path"); }},
    {"ReadPathNotText",
     [](auto&) { return std::string(R"({"id":"x","method":"file/read","params":{"remote_absolute_path":5}})"); },
     [](auto&, const std::string& a) { expect_error(a, "bad_request"); }},
    {"StatFile",
     [](const std::string& root) { return request_line("x", "file/stat", path_params(root + "/small.txt")); },
     [](auto&, const std::string& a) {
       json::Value r = result_of(a);
       // A stat must leave the body member out altogether, not send it empty.
       EXPECT_EQ(r.get("body_b64"), nullptr);
       EXPECT_EQ(int_member(metadata_of(r), "size_bytes"), 6);
     }},
    {"StatMissing",
     [](const std::string& root) { return request_line("x", "file/stat", path_params(root + "/nope")); },
     [](auto&, const std::string& a) { expect_error(a, "file_read_failed", "No such file"); }},
    {"ListSortedLinksNotFollowed",
     [](const std::string& root) { return request_line("x", "dir/list", path_params(root)); },
     [](auto&, const std::string& a) {
       std::vector<std::pair<std::string, std::string>> got;
       // Mixing a dereferenced pointer with a temporary Array makes the conditional yield a copy,
       // which the loop keeps alive. A reference into the temporary result_of(a) would dangle.
       // With no entries member the loop sees an empty array, and the comparison below fails
       // cleanly.
       for (const auto& e : result_of(a).get_array("entries") ? *result_of(a).get_array("entries") : json::Array())
         got.emplace_back(*e.get_string("name"), *e.get_string("kind"));
       std::vector<std::pair<std::string, std::string>> want = {
           {"B", "regular_file"}, {"empty", "regular_file"}, {"link", "symlink"},
           {"small.txt", "regular_file"}, {"sub", "directory"}};
       EXPECT_EQ(got, want);
     }},
    {"ListMissing",
     [](const std::string& root) { return request_line("x", "dir/list", path_params(root + "/nope")); },
     [](auto&, const std::string& a) { expect_error(a, "file_read_failed", "No such file"); }},
    {"DispatchEightLevels", [](auto&) { return nested_dispatch(8, "x"); },
     [](auto&, const std::string& a) { EXPECT_TRUE(result_of(a).get("pong")->as_bool()); }},
    {"DispatchNineLevels", [](auto&) { return nested_dispatch(9, "x"); },
     [](auto&, const std::string& a) { expect_error(a, "bad_request", "8"); }},
    {"DispatchWithoutBody",
     [](auto&) { return std::string(R"({"id":"x","method":"channel/dispatch","params":{"body":"no"}})"); },
     [](auto&, const std::string& a) { expect_error(a, "bad_request"); }},
    {"UnknownMethod", [](auto&) { return request_line("x", "file/delete", {}); },
     [](auto&, const std::string& a) { expect_error(a, "unknown_method", "file/delete"); }},
    {"NoMethod", [](auto&) { return std::string(R"({"id":"x","params":{}})"); },
     [](auto&, const std::string& a) { expect_error(a, "bad_request"); }},
    {"TimeoutNotACount",
     [](auto&) { return std::string(R"({"id":"x","method":"bridge/ping","timeout_ms":-1})"); },
     [](auto&, const std::string& a) { expect_error(a, "bad_request", "timeout_ms"); }},
    {"StatSymlinkNotFollowed",
     [](const std::string& root) { return request_line("x", "file/stat", path_params(root + "/link")); },
     [](auto&, const std::string& a) { EXPECT_EQ(str_member(metadata_of(result_of(a)), "kind"), "symlink"); }},
    {"DispatchAnswersUnderTheOuterId",
     [](auto&) {
       // The inner request has an id of its own, yet the answer must come back under "x". The loop
       // in EveryMethodAnswers checks that id, and this case checks that the ping was really
       // reached.
       return std::string(R"({"id":"x","method":"channel/dispatch","params":{"body":{"id":"inner","method":"bridge/ping","params":{}}}})");
     },
     [](auto&, const std::string& a) { EXPECT_TRUE(ts::bool_of(result_of(a), "pong")) << a; }},
    // After the listing: the writes change the folder.
    {"WriteCreatingParents",
     [](const std::string& root) {
       json::Object p = path_params(root + "/new/w.txt");
       p.set("create_parents", json::Value(true));
       p.set("body_b64", json::Value("d3JpdHRlbg=="));
       return request_line("x", "file/write", p);
     },
     [](const std::string& root, const std::string& a) {
       EXPECT_TRUE(result_of(a).is_object()) << a;
       EXPECT_EQ(read_file(root + "/new/w.txt"), "written");
     }},
    {"WriteWithAStaleStampIsAConflict",
     [](const std::string& root) {
       json::Object p = path_params(root + "/B");
       p.set("body_b64", json::Value("eA=="));
       json::Object expect;
       // B holds the single byte "b", so the expected size is right and the conflict can only come
       // from the modification time.
       expect.set("size_bytes", json::Value(1));
       expect.set("mtime_ns", json::Value(1));
       p.set("expect", json::Value(std::move(expect)));
       return request_line("x", "file/write", p);
     },
     [](const std::string& root, const std::string& a) {
       expect_error(a, "write_conflict");
       // A refused write must leave the old content in place.
       EXPECT_EQ(read_file(root + "/B"), "b");
     }},
};

// What the test bridge answers as the real one does: file/read.
const std::set<std::string> kServedByTheTestBridge = {"ReadWithTimeoutInsideParams", "ReadSymlinkNotFollowed",
                                                      "ReadDirectory", "ReadEmptyFile", "ReadMissing"};

TEST_P(TransportTest, EveryMethodAnswers) {
  const std::string& root = root_;
  write_file(root + "/small.txt", "hello\n");
  ::chmod((root + "/small.txt").c_str(), 0640);
  write_file(root + "/B", "b");
  write_file(root + "/empty", "");
  fs::create_directory(root + "/sub");
  fs::create_symlink(root + "/small.txt", root + "/link");
  ASSERT_NO_FATAL_FAILURE(connect());
  int ran = 0;
  for (const auto& c : kMethods) {
    if (!real_bridge() && kServedByTheTestBridge.count(c.name) == 0) continue;
    SCOPED_TRACE(c.name);
    auto a = request("x", c.line(root));
    // Stops the test when there is no answer, since the lines below dereference it.
    ASSERT_TRUE(a);
    EXPECT_EQ(ts::str_of(parse(*a), "id"), "x");
    c.check(root, *a);
    ++ran;
  }
  // On the test bridge a misspelt or renamed entry in the set would silently drop its case.
  // Comparing the count with the set's size, 5, turns that into a failure.
  EXPECT_EQ(ran, real_bridge() ? static_cast<int>(std::size(kMethods)) : static_cast<int>(kServedByTheTestBridge.size()));
}

// 64 threads, each with reads, stats, pings, listings and (through the
// library) open transactions in flight together: every answer is its own
// request's, whole.
TEST_P(TransportTest, SixtyFourThreadsOfMixedRequests) {
  constexpr int kThreads = 64;
  // Under the sanitizers the frame path keeps its twelve rounds: its
  // threads are the ones TSan is there for.
  const int rounds = !ts::kSanitized ? 20 : road() == kFrame ? 12 : 5;
  // Sizes run from 100 bytes for file 0 to 62911 for file 63, and each file has its own pattern.
  // An answer delivered to the wrong thread or cut short therefore does not match.
  auto size_of = [](int f) { return static_cast<size_t>(100 + f * 997); };
  // Exactly kThreads files are placed in the root, and the dir/list check below relies on that
  // number.
  for (int i = 0; i < kThreads; ++i) write_file(root_ + "/f" + std::to_string(i), pattern(size_of(i), i));
  ASSERT_NO_FATAL_FAILURE(connect());
  // The test bridge echoes what it does not serve.
  auto echoed = [](const std::string& id, const std::string& line) {
    return R"({"id":)" + json::quote(id) + R"(,"ok":true,"result":{"echo":)" + json::quote(line) + "}}";
  };
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < rounds; ++k) {
        // Threads walk the files from different starting points: thread 3 in round 1 takes file 4
        // and kind 4, under the id "t3.1". Ids never repeat, while the same file is read by
        // several threads.
        const int f = (t + k) % kThreads;
        const std::string id = "t" + std::to_string(t) + "." + std::to_string(k);
        const std::string path = root_ + "/f" + std::to_string(f);
        // Each thread meets every kind within five rounds.
        int kind = (t + k) % 5;
        // The open transaction exists only in the library, so the frame road does another
        // file/read instead.
        if (kind == 4 && !through_library()) kind = 0;
        if (kind == 4) {
          // The unique id names the copy, so no two transactions write to the same local file.
          const std::string cache = cache_ + "/" + id;
          std::string out(4096, '\0');
          int32_t rc = trovanel_file_open_transaction(key_.c_str(), path.c_str(), cache.c_str(), 1u << 30, 8000, 1,
                                                      kRequestMs, out.data(), out.size());
          // The outcome alone is not trusted: the local copy must also equal the remote file's
          // pattern. Failures are added and counted, not asserted, because an ASSERT would leave
          // only this thread's function.
          if (rc != 0 || ts::str_of(ts::parsed(out.c_str()), "outcome") != "OK" || read_file(cache) != pattern(size_of(f), f)) {
            ADD_FAILURE() << id << ": " << out.c_str();
            ++bad;
          }
          continue;
        }
        std::string line;
        switch (kind) {
          case 0: line = request_line(id, "file/read", path_params(path)); break;
          case 1: line = request_line(id, "file/stat", path_params(path)); break;
          case 2: line = request_line(id, "bridge/ping", {}); break;
          default: line = request_line(id, "dir/list", path_params(root_));
        }
        auto a = request(id, line);
        if (!a) {
          ++bad;
          continue;
        }
        json::Value v = parse(*a);
        bool good = ts::str_of(v, "id") == id && ts::bool_of(v, "ok");
        const json::Object* r = ts::result_of(v);
        if (kind == 0) {
          good = good && ts::body_of(v) == pattern(size_of(f), f);
        } else if (!real_bridge()) {
          // For every kind but file/read the test bridge must echo the exact request line under
          // the right id, so mixed-up or damaged lines show as a plain text difference.
          good = good && *a == echoed(id, line);
        } else if (kind == 1) {
          // Walks down to the metadata object with a null check at each step, so a malformed
          // answer counts as bad and does not crash the test.
          const json::Object* m = r != nullptr ? r->find("metadata") != nullptr && r->find("metadata")->is_object()
                                                     ? &r->find("metadata")->as_object()
                                                     : nullptr
                                               : nullptr;
          good = good && m != nullptr && ts::int_of(json::Value(*m), "size_bytes") == static_cast<int64_t>(size_of(f));
        } else if (kind == 2) {
          good = good && ts::bool_of(json::Value(r != nullptr ? *r : json::Object()), "pong");
        } else {
          const json::Value* e = r != nullptr ? r->find("entries") : nullptr;
          good = good && e != nullptr && e->is_array() && e->as_array().size() == static_cast<size_t>(kThreads);
        }
        if (!good) {
          // Cut to 300 characters because a file/read answer can be long: 62911 bytes make 83884
          // characters of base64.
          ADD_FAILURE() << id << ": " << a->substr(0, 300);
          ++bad;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so all must be joined before it returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Each test runs once per road, with the road as the end of its name. GoogleTest allows only
// letters, digits and underscores there, which a new road's name must respect.
INSTANTIATE_TEST_SUITE_P(Roads, TransportTest, testing::Values(kFrame, kTestBridge, kLocal, kSsh),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// The roads with a library session to reset.
class TransportResetTest : public TransportTest {};

// A reset kills and reaps the bridge before it returns; what the bridge
// started (ssh, the remote helper) goes after it.
TEST_P(TransportResetTest, ResetLeavesNoProcess) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto pong = request("p", request_line("p", "bridge/ping", {}));
  ASSERT_TRUE(pong);
  // Only "ok" and the presence of a result are checked, because the test bridge echoes a ping and
  // does not answer with "pong".
  EXPECT_TRUE(ts::bool_of(parse(*pong), "ok")) << *pong;
  EXPECT_NE(ts::result_of(parse(*pong)), nullptr) << *pong;
  const std::string name = bridge_process_name();
  // Seeing exactly one bridge first gives the check after the reset its meaning: an empty list
  // would prove nothing if the name had never matched.
  ASSERT_TRUE(wait_until([&] { return ts::children_named(name).size() == 1; })) << ts::children_named(name).size();
  if (road() == kSsh) {
    EXPECT_FALSE(ssh_clients().empty());
    EXPECT_FALSE(helpers().empty());
  }
  ASSERT_EQ(trovanel_broker_reset(key_.c_str()), 1);
  EXPECT_EQ(trovanel_broker_is_active(key_.c_str()), 0);
  // Checked at once, without waiting, because the reset must have reaped its own child by the time
  // it returns. The ssh clients and helpers below get up to 30 seconds.
  EXPECT_TRUE(ts::children_named(name).empty());
  if (road() == kSsh) {
    EXPECT_TRUE(wait_until([&] { return ssh_clients().empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(wait_until([&] { return helpers().empty(); }, std::chrono::seconds(30)));
  }
}

// The derived fixture exists for this shorter list: a TEST_P on TransportTest itself would also
// run on the frame road.
INSTANTIATE_TEST_SUITE_P(Roads, TransportResetTest, testing::Values(kTestBridge, kLocal, kSsh),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace trovanel::bridge_testing
