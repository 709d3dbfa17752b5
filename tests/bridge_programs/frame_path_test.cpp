// The bridge core over the frame path, with trovanel-helper started directly
// as a child: the same road as over ssh, minus ssh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "bridge_program/front.h"
#include "bridge_programs/harness.h"
#include "protocol/frame_io.h"
#include "protocol/listing.h"
#include "protocol/protocol.h"
#include "support/support.h"
#include "sys/io.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace trovanel::bridge_testing {
namespace {

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no two tests share a folder. The object
// outlives the locals of the test body: a bridge declared there is gone before dir_ is destroyed.
class FramePathTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FramePathTest, LinesThatAreNoRequestsAreSkipped) {
  FramePathBridge b;
  // Five lines that cannot be matched to a request: no JSON, no id, an id that is a number, bytes
  // that never occur in UTF-8, and an empty line.
  b.send("not json at all");
  b.send(R"({"method":"bridge/ping"})");
  b.send(R"({"id":5,"method":"bridge/ping"})");
  b.send("\xff\xfe");
  b.send("");
  auto a = b.request("after", request_line("after", "bridge/ping", {}));
  ASSERT_TRUE(a);
  EXPECT_TRUE(result_of(*a).get("pong")->as_bool());
  // Only the proper request shows up, so the five lines before it had drawn no answer by then, not
  // even an error.
  EXPECT_EQ(b.arrival_order(), std::vector<std::string>{"after"});
}

TEST_F(FramePathTest, WriteReplacesAtomicallyKeepsModeAndHonoursExpect) {
  std::string root = dir_.path();
  FramePathBridge b;
  auto write = [&](const std::string& path, std::string_view content, const json::Value& expect,
                   bool parents = false) {
    json::Object p = path_params(path);
    p.set("body_b64", json::Value(text::base64_encode(content)));
    if (!expect.is_null()) p.set("expect", expect);
    if (parents) p.set("create_parents", json::Value(true));
    auto a = b.request("w", request_line("w", "file/write", p));
    EXPECT_TRUE(a);
    return a.value_or("");
  };

  // New file, parents created.
  std::string fresh = root + "/new/deeper/file.txt";
  std::string a = write(fresh, "first", json::Value(), true);
  EXPECT_EQ(read_file(fresh), "first");
  EXPECT_EQ(int_member(metadata_of(result_of(a)), "size_bytes"), 5);
  EXPECT_EQ(int_member(metadata_of(result_of(a)), "mtime_ns"), mtime_ns(fresh));

  // Without create_parents a missing folder is an error.
  expect_error(write(root + "/absent/f", "x", json::Value()), "file_write_failed", "No such file");

  // Existing file: mode kept; a stale stamp is a conflict naming the current one.
  std::string target = root + "/target.txt";
  write_file(target, "old content");
  ::chmod(target.c_str(), 0604);
  json::Object stale;
  stale.set("size_bytes", json::Value(3));
  stale.set("mtime_ns", json::Value(mtime_ns(target)));
  a = write(target, "never", json::Value(stale));
  expect_error(a, "write_conflict", "size_bytes 11");
  EXPECT_NE(error_message_of(a).find("mtime_ns " + std::to_string(mtime_ns(target))), std::string::npos) << a;
  EXPECT_EQ(read_file(target), "old content");

  json::Object current;
  current.set("size_bytes", json::Value(11));
  current.set("mtime_ns", json::Value(mtime_ns(target)));
  a = write(target, "new content!", json::Value(current));
  EXPECT_EQ(result_of(a).get("metadata") != nullptr, true) << a;
  EXPECT_EQ(read_file(target), "new content!");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // A link is not replaced, a folder is not a file.
  fs::create_symlink(target, root + "/alias");
  expect_error(write(root + "/alias", "x", json::Value()), "file_write_failed", "symbolic link");
  EXPECT_TRUE(fs::is_symlink(root + "/alias"));
  expect_error(write(root + "/new", "x", json::Value()), "file_write_failed", "directory");

  // Bad input is refused before anything is written.
  json::Object bad = path_params(root + "/bad.txt");
  bad.set("body_b64", json::Value("QUJ"));
  expect_error(b.request("w", request_line("w", "file/write", bad)).value_or(""), "bad_request", "base64");
  EXPECT_FALSE(fs::exists(root + "/bad.txt"));

  // No temporary is left behind anywhere.
  for (const auto& p : list_tree(root)) EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
}

TEST_F(FramePathTest, BodyLimitRefusesWholeFilesNeverCutsThem) {
  std::string root = dir_.path();
  // One file exactly at the limit and one a single byte above it: 1000 bytes must be read whole,
  // 1001 must be refused.
  write_file(root + "/at", std::string(1000, 'a'));
  write_file(root + "/over", std::string(1001, 'a'));
  auto options = frame_options();
  options.max_body_bytes = 1000;
  FramePathBridge b(options);
  EXPECT_EQ(body_of(*b.request("a", request_line("a", "file/read", path_params(root + "/at")))).size(), 1000u);
  auto over = b.request("o", request_line("o", "file/read", path_params(root + "/over")));
  expect_error(*over, "file_too_large", "1001");
  // The message has to name both the file's size and the limit it broke.
  EXPECT_NE(error_message_of(*over).find("1000"), std::string::npos);
  json::Object w = path_params(root + "/w");
  // 1336 characters are 334 groups of four, 1002 bytes, and the last group adds 3. The encoded
  // text is 1340 characters long, so the 1005 expected in the message shows that the decoded size
  // is what counts.
  w.set("body_b64", json::Value(std::string(1336, 'Q') + "QUFB"));  // 1005 bytes
  expect_error(*b.request("w", request_line("w", "file/write", w)), "file_too_large", "1005");
  EXPECT_FALSE(fs::exists(root + "/w"));
}

// A listing is an answer like any other: the body limit caps it, whether it
// is seen to be too large while it comes (many entries) or only once
// written out (names that escape to six times their size).
TEST_F(FramePathTest, BodyLimitCapsListings) {
  std::string root = dir_.path();
  fs::create_directories(root + "/few");
  write_file(root + "/few/a", "");
  write_file(root + "/few/b", "");
  fs::create_directories(root + "/many");
  // The names alone come to 10 * 24 + 30 * 25 = 990 bytes, just under the limit of 1000; what goes
  // with each name in the listing has to count too for this folder to be refused.
  for (int i = 0; i < 40; ++i) write_file(root + "/many/entry-with-a-long-name-" + std::to_string(i), "");
  fs::create_directories(root + "/escaped");
  write_file(root + "/escaped/" + std::string(200, '\x01'), "");
  auto options = frame_options();
  options.max_body_bytes = 1000;
  FramePathBridge b(options);
  auto list = [&](const std::string& dir) {
    return b.request("l", request_line("l", "dir/list", path_params(root + "/" + dir))).value_or("");
  };
  EXPECT_EQ(result_of(list("few")).get_array("entries")->size(), 2u);
  for (const char* dir : {"many", "escaped"}) {
    std::string a = list(dir);
    expect_error(a, "listing_too_large", "1000");
    // The full path of the folder must be in the message, so that a reader can tell which listing
    // was refused.
    EXPECT_NE(error_message_of(a).find(root + "/" + dir), std::string::npos) << a;
  }
  // The bridge is still serving.
  EXPECT_EQ(result_of(list("few")).get_array("entries")->size(), 2u);
}

// A large answer is streamed and holds stdout while it goes: what comes
// in meanwhile waits for its line to end, and every answer is whole.
TEST_F(FramePathTest, LargeReadAndSmallRequestsAllAnswerWhole) {
  std::string root = dir_.path();
  const size_t kBig = 64u << 20;
  const std::string content = pattern(kBig, 3);
  write_file(root + "/big", content);
  write_file(root + "/small", "tiny");
  FramePathBridge b;
  // One write: the bridge has every request before the large read can end.
  std::string lines = request_line("big", "file/read", path_params(root + "/big"));
  for (int i = 0; i < 8; ++i) {
    lines += "\n" + request_line("ping" + std::to_string(i), "bridge/ping", {});
    lines += "\n" + request_line("small" + std::to_string(i), "file/read", path_params(root + "/small"));
  }
  b.send(lines);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(b.answer("ping" + std::to_string(i)));
    EXPECT_EQ(body_of(*b.answer("small" + std::to_string(i))), "tiny");
  }
  auto a = b.answer("big");
  ASSERT_TRUE(a);
  json::Value r = result_of(*a);
  a.reset();
  std::string body = body_from(r);
  EXPECT_EQ(body.size(), kBig);
  EXPECT_TRUE(body == content);
  EXPECT_EQ(int_member(metadata_of(r), "size_bytes"), static_cast<int64_t>(kBig));
  EXPECT_EQ(b.arrival_order().size(), 17u);
}

// A tree for the mirror tests: 150 folders of 19 files, plus what must be
// pruned, deferred and left out.
struct MirrorTree {
  std::string remote, local, outside;
  // Only sets the three paths. The local folder is not created here, so the first mirror has to
  // make it.
  explicit MirrorTree(const TempDir& d) : remote(d / "remote"), local(d / "local"), outside(d / "outside") {
    make_tree(remote, 150, 19);
    // This folder and the __extern one below are the two entries expected as pruned: neither they
    // nor anything in them may appear locally.
    write_file(remote + "/.git/objects/x", "git");
    write_file(remote + "/d0/__extern/y", "ext");
    // Matches the name given in `defer`. One such folder sits at the root and one two levels down,
    // so deferring by name has to work at any depth.
    write_file(remote + "/node_modules/pkg/index.js", "js");
    write_file(remote + "/d1/deep/node_modules/m/x.js", "js");
    fs::create_directories(outside);
    // One link to a folder and one to a file. Both are counted as scanned, yet neither is laid
    // down locally.
    fs::create_directory_symlink(outside, remote + "/d2/outside_link");
    fs::create_symlink("/etc/hostname", remote + "/d3/file_link");
  }
};

// Builds a mirror request that always defers node_modules. The default 0 sets no bound for either
// number: the tests below scan a whole tree with limit 0 and get past ten failures with budget 0.
std::string mirror_line(const std::string& id, const std::string& remote, const std::string& local,
                        uint64_t limit = 0, uint64_t budget = 0) {
  json::Object p;
  p.set("remote_root", json::Value(remote));
  p.set("local_root", json::Value(local));
  p.set("entry_limit", json::Value(limit));
  p.set("failure_budget", json::Value(budget));
  json::Array defer;
  defer.emplace_back("node_modules");
  p.set("defer", json::Value(std::move(defer)));
  return request_line(id, "mirror", p);
}

// The counterpart of int_member for a json::Value; -1 likewise marks a member that is missing or
// not an integer, and no count can equal it.
int64_t count(const json::Value& r, std::string_view key) {
  const json::Value* v = r.get(key);
  EXPECT_TRUE(v != nullptr && v->to_int64()) << key;
  return v != nullptr && v->to_int64() ? *v->to_int64() : -1;
}

TEST_F(FramePathTest, MirrorLaysDownTheTreeAndKeepsLocalEdits) {
  MirrorTree t(dir_);
  FramePathBridge b;
  auto a = b.request("m", mirror_line("m", t.remote, t.local));
  ASSERT_TRUE(a);
  json::Value r = result_of(*a);
  EXPECT_EQ(count(r, "directories_created"), 150 + 3);  // + node_modules, d1/deep, d1/deep/node_modules
  EXPECT_EQ(count(r, "file_placeholders_created"), 150 * 19);
  // 150 folders and 2850 files are 3000, the three extra folders and two links bring it to 3005.
  // Pruned entries and the contents of deferred folders are not part of the count.
  EXPECT_EQ(count(r, "entries_scanned"), 150 * 20 + 3 + 2);  // + the two links
  EXPECT_EQ(count(r, "entries_pruned"), 2);
  EXPECT_FALSE(r.get("truncated_by_entry_limit")->as_bool());
  EXPECT_FALSE(r.get("aborted_by_failure_budget")->as_bool());
  // Leaving out links, pruned names and deferred contents is not a failure, so there is nothing to
  // report.
  EXPECT_TRUE(r.get("error_detail")->is_null());
  std::vector<std::string> deferred;
  for (const auto& d : *r.get_array("deferred_directories")) deferred.emplace_back(d.as_string());
  // Paths are relative to the remote root and come sorted; the vector comparison depends on that
  // order.
  EXPECT_EQ(deferred, (std::vector<std::string>{"d1/deep/node_modules", "node_modules"}));

  auto tree = list_tree(t.local);
  // The 3005 scanned entries less the two links.
  EXPECT_EQ(tree.size(), 150u * 20 + 3);
  for (const auto& p : tree) {
    EXPECT_EQ(p.find(".git"), std::string::npos);
    EXPECT_EQ(p.find("__extern"), std::string::npos);
    EXPECT_EQ(p.find("link"), std::string::npos);
  }
  // A deferred folder is created but left empty, its remote contents unlisted.
  EXPECT_TRUE(fs::is_empty(t.local + "/node_modules"));
  EXPECT_EQ(fs::file_size(t.local + "/d7/f3"), 0u);

  // A second mirror over it: nothing new, and a local edit survives.
  write_file(t.local + "/d4/f4", "my local edit");
  a = b.request("m2", mirror_line("m2", t.remote, t.local));
  r = result_of(*a);
  EXPECT_EQ(count(r, "directories_created"), 0);
  EXPECT_EQ(count(r, "file_placeholders_created"), 0);
  // The scan count is the same as in the first run although nothing is created: it counts what was
  // seen remotely, not what changed locally.
  EXPECT_EQ(count(r, "entries_scanned"), 150 * 20 + 5);
  EXPECT_EQ(read_file(t.local + "/d4/f4"), "my local edit");
}

TEST_F(FramePathTest, MirrorStopsAtTheEntryLimit) {
  std::string remote = dir_ / "remote", local = dir_ / "local";
  // 100 folders with 19 files each are exactly 2000 entries, the number the limits below are set
  // around.
  make_tree(remote, 100, 19);
  FramePathBridge b;
  // The smallest possible limit, one well inside the tree, and then one below, equal to and one
  // above its size.
  for (uint64_t limit : {1, 500, 1999, 2000, 2001}) {
    SCOPED_TRACE(limit);
    // Each limit gets its own local folder; entries left from an earlier round would not be
    // created again and would spoil the counts.
    std::string l = local + std::to_string(limit);
    json::Value r = result_of(*b.request("m", mirror_line("m", remote, l, limit)));
    int64_t want = static_cast<int64_t>(std::min<uint64_t>(limit, 2000));
    EXPECT_EQ(count(r, "entries_scanned"), want);
    // At exactly 2000 the limit is reached but nothing is left out, so that run does not count as
    // truncated.
    EXPECT_EQ(r.get("truncated_by_entry_limit")->as_bool(), limit < 2000);
    // This tree has no links and nothing to prune, so each scanned entry must also be laid down.
    EXPECT_EQ(count(r, "directories_created") + count(r, "file_placeholders_created"), want);
    EXPECT_EQ(static_cast<int64_t>(list_tree(l).size()), want);
  }
}

TEST_F(FramePathTest, MirrorFailureBudget) {
  std::string remote = dir_ / "remote";
  make_tree(remote, 60, 9);
  FramePathBridge b;
  // Ten failures await each run. Budget 0 means no bound, 3 is overrun and aborts, and 10 is used
  // up exactly without an abort, so a budget is the number of failures tolerated.
  for (uint64_t budget : {0, 3, 10}) {
    SCOPED_TRACE(budget);
    std::string local = dir_ / ("local" + std::to_string(budget));
    // Ten local files where folders belong: ten failures.
    for (int i = 0; i < 10; ++i) write_file(local + "/d" + std::to_string(i), "mine");
    json::Value r = result_of(*b.request("m", mirror_line("m", remote, local, 0, budget)));
    EXPECT_EQ(r.get("aborted_by_failure_budget")->as_bool(), budget == 3);
    // The detail is given even when the run was not aborted, so a mirror that finished can still
    // report what went wrong.
    ASSERT_TRUE(r.get("error_detail")->is_string());
    EXPECT_NE(r.get("error_detail")->as_string().find("where the folder"), std::string::npos);
    // Whatever the budget, the local files standing where folders belong keep their content.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read_file(local + "/d" + std::to_string(i)), "mine");
    // An aborted run stops partway, so its counts are not checked. The others lose only d0 to d9
    // and their files: 50 folders and 450 files remain.
    if (budget != 3) {
      EXPECT_EQ(count(r, "directories_created"), 50);
      EXPECT_EQ(count(r, "file_placeholders_created"), 50 * 9);
    }
  }
}

TEST_F(FramePathTest, MirrorNeverWritesThroughAPlantedLink) {
  std::string remote = dir_ / "remote", local = dir_ / "local", outside = dir_ / "outside";
  make_tree(remote, 20, 5);
  fs::create_directories(local + "/d6");
  fs::create_directories(outside);
  write_file(outside + "/keep", "outside file");
  // Two traps: d5 as a whole is a link to a folder outside, while d6 is a real folder in which the
  // name f0 is already a link to a file outside.
  fs::create_directory_symlink(outside, local + "/d5");
  fs::create_symlink(outside + "/keep", local + "/d6/f0");
  FramePathBridge b;
  json::Value r = result_of(*b.request("m", mirror_line("m", remote, local)));
  // Had d5 been followed, its files f0 to f4 would appear here beside keep.
  EXPECT_EQ(list_tree(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(outside + "/keep"), "outside file");
  EXPECT_TRUE(fs::is_symlink(local + "/d6/f0"));
  ASSERT_TRUE(r.get("error_detail")->is_string());
  EXPECT_NE(r.get("error_detail")->as_string().find("symbolic link"), std::string::npos);
  // Of 20 folders with 5 files, d5 loses all five and d6 only f0: 95 - 1 = 94.
  EXPECT_EQ(count(r, "file_placeholders_created"), 19 * 5 - 1);
}

TEST_F(FramePathTest, MirrorOfAMissingRootFails) {
  FramePathBridge b;
  // A remote root that is absolute but absent is a failed read; a relative one, as in the second
  // request, is refused as a path.
  auto a = b.request("m", mirror_line("m", dir_ / "absent", dir_ / "local"));
  expect_error(*a, "file_read_failed", "No such file");
  expect_error(*b.request("r", mirror_line("r", "relative", dir_ / "local")), "invalid_path");
}

TEST_F(FramePathTest, ARequestPastItsTimeoutIsGivenUp) {
  FramePathBridge b;
  // A stopped process still exists and keeps its pipes open, but cannot answer. The timeout must
  // therefore come from the bridge itself, with no end of stream to help it.
  ASSERT_EQ(::kill(b.helper_pid(), SIGSTOP), 0);
  b.send(R"({"id":"slow","method":"bridge/ping","timeout_ms":200})");
  b.send(R"({"id":"patient","method":"bridge/ping"})");
  auto a = b.answer("slow", std::chrono::seconds(60));
  // Resumes the helper before the answer is checked, since a failed ASSERT leaves the test at once
  // and would leave the helper stopped.
  ASSERT_EQ(::kill(b.helper_pid(), SIGCONT), 0);
  ASSERT_TRUE(a);
  expect_error(*a, "timeout", "200");
  EXPECT_TRUE(parse(*a).get_object("error")->find("retryable")->as_bool());
  // The request without a timeout was waiting all along and is answered;
  // the helper's late answer to the given-up one goes nowhere.
  EXPECT_TRUE(result_of(*b.answer("patient")).get("pong")->as_bool());
  EXPECT_TRUE(b.request("after", request_line("after", "bridge/ping", {})));
  // "slow" stands here just once, so the helper's late reply did not become a second line.
  EXPECT_EQ(b.arrival_order(), (std::vector<std::string>{"slow", "patient", "after"}));
}

TEST_F(FramePathTest, HelperKilledEndsTheBridge) {
  FramePathBridge b;
  // An answered ping proves that the helper was up and serving before it is killed.
  ASSERT_TRUE(b.request("p", request_line("p", "bridge/ping", {})));
  ASSERT_EQ(::kill(b.helper_pid(), SIGKILL), 0);
  EXPECT_TRUE(b.ended_within(std::chrono::seconds(30)));
  // Losing the helper must show in the exit status: 1 here, against 0 when the bridge ends because
  // its input did.
  EXPECT_EQ(b.finish(), 1);
}

TEST_F(FramePathTest, EndOfInputEndsAndReapsTheHelper) {
  pid_t helper;
  {
    FramePathBridge b;
    // Taken while the bridge still exists, because the check after the block needs the number.
    helper = b.helper_pid();
    ASSERT_TRUE(b.request("p", request_line("p", "bridge/ping", {})));
    EXPECT_EQ(b.finish(), 0);
  }
  // Reaped by the bridge: no such process any more, not even a zombie.
  EXPECT_EQ(::kill(helper, 0), -1);
  // Signal 0 delivers nothing and only looks the process up. errno has to be read before another
  // call can change it.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace trovanel::bridge_testing

// ---- a helper that lies ---------------------------------------------------

namespace trovanel::bridge_testing {
namespace {

// What a helper that lies may send for one request: a run of frames, each
// well framed, the payloads garbled or meant for another request. The
// stream itself stays whole, so the bridge must keep serving through it.
class LyingHelper {
 public:
  // `mirror_answer`, when given, is what mirror requests get.
  explicit LyingHelper(std::function<void(LyingHelper&, uint64_t request)> mirror_answer = {})
      : mirror_answer_(std::move(mirror_answer)) {
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    requests_ = to[0];
    frames_ = from[1];
    link_.write_fd = sys::Fd(to[1]);
    link_.read_fd = sys::Fd(from[0]);
    link_.banner_line = protocol::banner_line({"bridge/ping", "file/read", "file/stat", "file/write",
                                               "dir/list", "mirror", "identity"});
    thread_ = std::thread([this] { serve(); });
  }
  ~LyingHelper() {
    thread_.join();
    ::close(requests_);
  }
  // For the bridge, once.
  bridge_program::HelperLink take_link() { return std::move(link_); }
  // From now on every request gets a true answer.
  void turn_honest() { honest_.store(true); }
  int lies() const { return lies_.load(); }
  void put(protocol::Kind kind, uint64_t request, std::string_view payload) {
    std::string f;
    protocol::append_header(f, kind, request, static_cast<uint32_t>(payload.size()));
    f.append(payload);
    (void)sys::write_all(frames_, f);
  }

 private:
  // Between 0 and max bytes, both included, each of any value.
  std::string noise(size_t max) {
    std::string s(rng_() % (max + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // The kind is cast without a check, so a lie can pass a number that belongs to no file kind.
  std::string metadata(uint64_t size, uint8_t kind = 0) {
    std::string out;
    protocol::Writer w(out);
    protocol::put_metadata(w, {static_cast<protocol::FileKind>(kind), size, 1234, 0644});
    return out;
  }

  // Writes the frames a well-behaved helper would send for the operations the tests rely on. They
  // describe no real files; a read gives "abc", with size 3 in both its result and its end.
  void answer_honestly(protocol::Op op, uint64_t n) {
    using protocol::Kind;
    std::string out;
    protocol::Writer w(out);
    switch (op) {
      case protocol::Op::kPing:
        w.bytes(protocol::kHelperRevision);
        put(Kind::kResult, n, out);
        return;
      case protocol::Op::kIdentity:
        for (const char* s : {"someone", "/home/someone", "linux", "x86_64"}) w.bytes(s);
        put(Kind::kResult, n, out);
        return;
      case protocol::Op::kRead:
        out = metadata(3);
        w.u8(1);
        put(Kind::kResult, n, out);
        put(Kind::kBody, n, "abc");
        put(Kind::kEnd, n, metadata(3));
        return;
      case protocol::Op::kList:
        w.bytes("a");
        w.u8(0);
        w.varint(1);
        w.i64(5);
        put(Kind::kBody, n, out);
        put(Kind::kEnd, n, "");
        return;
      default:
        put(Kind::kResult, n, metadata(0));
        return;
    }
  }

  // One lie of several kinds, chosen by the generator.
  void lie(protocol::Op op, uint64_t n) {
    using protocol::Kind;
    // Counted before the choice, so a request left in silence counts as a lie too.
    lies_.fetch_add(1);
    // Drawn for every lie, even where it goes unused. Adding or removing a draw shifts all the
    // choices that follow it.
    const Kind any = static_cast<Kind>(1 + rng_() % protocol::kMaxKind);
    switch (rng_() % 10) {
      case 0:  // a result of noise
        put(Kind::kResult, n, noise(40));
        return;
      case 1:  // an error of noise
        put(Kind::kError, n, noise(40));
        return;
      case 2: {  // an error with a code past the table and a message not UTF-8
        std::string out;
        protocol::Writer w(out);
        // About half the time a code from 0 to kMaxCode, otherwise any byte, so known and unknown
        // codes both get their turn.
        w.u8(static_cast<uint8_t>(rng_() % 2 ? rng_() % (protocol::kMaxCode + 1) : rng_()));
        w.bytes(noise(30) + "\xff\xfe");
        put(Kind::kError, n, out);
        return;
      }
      case 3:  // streams of noise, then an end of noise
        // Zero to three frames, so the end may also arrive with nothing before it.
        for (int i = static_cast<int>(rng_() % 4); i > 0; --i) put(rng_() % 2 ? Kind::kBody : Kind::kListing, n, noise(200));
        put(Kind::kEnd, n, noise(30));
        return;
      case 4:  // frames for requests that do not exist, then silence
        put(any, n + 1 + rng_() % 1000, noise(30));
        put(any, 0, noise(30));
        return;
      case 5:  // nothing at all: the request's deadline answers it
        return;
      case 6:  // the true answer, twice
        answer_honestly(op, n);
        answer_honestly(op, n);
        return;
      case 7: {  // a read that announces far more than it sends, or the limit
        // Announces either 2^62 bytes or 64 MiB and then sends at most 100. Memory reserved on the
        // strength of the announced size would fail on the first.
        std::string out = metadata(rng_() % 2 ? (uint64_t{1} << 62) : (uint64_t{64} << 20), rng_() % 8);
        out.push_back('\x01');
        put(Kind::kResult, n, out);
        put(Kind::kBody, n, noise(100));
        put(Kind::kEnd, n, metadata(0, static_cast<uint8_t>(rng_())));
        return;
      }
      case 8:  // an end before anything began, then a result
        put(Kind::kEnd, n, noise(20));
        put(Kind::kResult, n, noise(20));
        return;
      default:  // kinds the helper never sends
        put(rng_() % 2 ? Kind::kCredit : Kind::kCancel, n, noise(8));
        put(Kind::kRequest, n, noise(8));
        return;
    }
  }

  // Runs on its own thread until the request pipe ends. Frames that are not requests, and requests
  // without a payload, are skipped; the first payload byte is the operation.
  void serve() {
    protocol::FrameReader reader(requests_);
    protocol::Frame f;
    std::string error;
    while (reader.next(f, &error) == protocol::FrameReader::Status::kFrame) {
      if (f.kind != protocol::Kind::kRequest || f.payload.empty()) continue;
      auto op = static_cast<protocol::Op>(f.payload[0]);
      // Comes before the honesty check, so a test's own mirror answer is used at any time.
      // Identity is always answered truly, because without it the handshake could not succeed.
      if (op == protocol::Op::kMirror && mirror_answer_) {
        mirror_answer_(*this, f.request);
      } else if (op == protocol::Op::kIdentity || honest_.load()) {
        answer_honestly(op, f.request);
      } else {
        lie(op, f.request);
      }
    }
    ::close(frames_);
  }

  bridge_program::HelperLink link_;
  int requests_ = -1;
  int frames_ = -1;
  // The fixed seed makes the draws the same on each run; the lies repeat as far as the requests
  // arrive in the same order. Used by the serving thread alone, so it needs no lock.
  std::mt19937_64 rng_{20261221};
  // Set by the test's thread while the serving thread reads it, hence atomic.
  std::atomic<bool> honest_{false};
  std::atomic<int> lies_{0};
  const std::function<void(LyingHelper&, uint64_t)> mirror_answer_;
  std::thread thread_;
};

// A helper is a remote program: whatever it sends, the bridge answers each
// request once, with an envelope the library can read, writes nothing
// outside a mirror's folder, and goes on serving.
TEST(LyingHelperTest, EveryRequestIsAnsweredOnceAndTheBridgeGoesOn) {
  TempDir dir;
  const std::string local = dir / "mirror";
  const std::string outside = dir / "outside";
  ASSERT_TRUE(fs::create_directories(local));
  // Must outlive the bridge below: its destructor waits for the request pipe to close.
  LyingHelper helper;
  {
    FramePathBridge bridge(frame_options(), helper.take_link());
    ASSERT_NE(bridge.handshake().find("\"ok\":true"), std::string::npos) << bridge.handshake();
    const std::string methods[] = {
        R"("method":"bridge/ping","params":{})",
        R"("method":"file/read","params":{"remote_absolute_path":"/r/a"})",
        R"("method":"file/stat","params":{"remote_absolute_path":"/r/a"})",
        R"("method":"dir/list","params":{"remote_absolute_path":"/r"})",
        R"("method":"file/write","params":{"remote_absolute_path":"/r/w","body_b64":"aGVsbG8="})",
        R"("method":"mirror","params":{"remote_root":"/r","local_root":")" + local +
            R"(","entry_limit":0,"failure_budget":0,"defer":[]})",
    };
    // 40 of each of the six methods.
    constexpr int kRequests = 240;
    for (int i = 0; i < kRequests; ++i) {
      const std::string& m = methods[static_cast<size_t>(i) % std::size(methods)];
      // All are sent before any answer is read, so lies about one request arrive while others are
      // open. The timeout bounds those the helper passes over in silence.
      bridge.send("{\"id\":\"r" + std::to_string(i) + "\"," + m + ",\"timeout_ms\":3000}");
    }
    for (int i = 0; i < kRequests; ++i) {
      const std::string id = "r" + std::to_string(i);
      std::optional<std::string> line = bridge.answer(id, std::chrono::seconds(60));
      ASSERT_TRUE(line) << id << " got no answer";
      // The library ends a session at a line that is not UTF-8.
      ASSERT_TRUE(text::is_valid_utf8(*line)) << *line;
      json::Document v = json::parse(*line);
      ASSERT_TRUE(v && v->is_object()) << *line;
      const json::Value* ok = v->get("ok");
      ASSERT_TRUE(ok != nullptr && ok->is_bool()) << *line;
      // Some lies still make an acceptable answer, such as the true one sent twice. Success is
      // therefore allowed, provided it carries a result object.
      if (ok->as_bool()) {
        EXPECT_NE(v->get_object("result"), nullptr) << *line;
        continue;
      }
      const json::Object* error = v->get_object("error");
      ASSERT_NE(error, nullptr) << *line;
      const json::Value* code = error->find("code");
      const json::Value* message = error->find("message");
      const json::Value* retryable = error->find("retryable");
      EXPECT_TRUE(code != nullptr && code->is_string() && !code->as_string().empty()) << *line;
      EXPECT_TRUE(message != nullptr && message->is_string()) << *line;
      EXPECT_TRUE(retryable != nullptr && retryable->is_bool()) << *line;
    }
    // Each id was answered once: a second answer would be a line of its own.
    std::vector<std::string> order = bridge.arrival_order();
    // Sorting puts equal ids side by side, so adjacent_find catches any id answered twice; the
    // size check then rules out lines beyond the expected 240.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
    EXPECT_EQ(order.size(), static_cast<size_t>(kRequests));
    // Guards the test itself: if most requests never reached the helper, the checks above would
    // pass without having met many lies.
    EXPECT_GT(helper.lies(), kRequests / 2);

    // The same bridge, after all those lies, must still carry a true answer through and end with
    // status 0.
    helper.turn_honest();
    std::optional<std::string> pong =
        bridge.request("after", R"({"id":"after","method":"bridge/ping","params":{},"timeout_ms":30000})");
    ASSERT_TRUE(pong);
    EXPECT_NE(pong->find("\"pong\":true"), std::string::npos) << *pong;
    EXPECT_EQ(bridge.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(outside));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    // rfind with position 0 can match only at the start, so this asks that each path begins with
    // the mirror folder.
    EXPECT_EQ(e.path().string().rfind(local, 0), 0u) << e.path();
  }
}

// Names no real folder holds, folders that were never announced, an id
// given twice, a planted link: the mirror lays down only plain names below
// its root, refuses the rest, and answers.
TEST(LyingHelperTest, MirrorListingWithHostileNamesStaysInsideTheRoot) {
  TempDir dir;
  const std::string local = dir / "mirror";
  const std::string outside = dir / "outside";
  ASSERT_TRUE(fs::create_directories(local));
  ASSERT_TRUE(fs::create_directories(outside));
  // In place before the mirror starts, and named like a folder that the listing announces below.
  ASSERT_EQ(::symlink(outside.c_str(), (local + "/planted").c_str()), 0);
  // Runs on the helper's serving thread. A section lists the contents of the folder whose id it
  // names, 0 being the root, and dir() announces a subfolder under a new id for a later section.
  LyingHelper helper([](LyingHelper& helper, uint64_t n) {
    protocol::ListingBuilder b;
    b.section(0);
    // The explicit length of 5 keeps the NUL and the x after it; built from the bare literal, the
    // view would end at "nul".
    const std::string_view bad_names[] = {"..", ".", "", "a/b", "../escape", std::string_view("nul\0x", 5)};
    for (std::string_view bad : bad_names) b.file(bad);
    b.file("kept.txt");
    b.file(std::string(300, 'n'));  // longer than a name may be
    b.dir("..", 1, false);
    b.dir("sub", 2, false);
    b.dir("again", 2, false);  // an id given twice
    // The local name is already a link to the outside folder, so section 3 below tries to write a
    // file through it.
    b.dir("planted", 3, false);
    b.dir("0", 0, false);  // the root's own id
    b.section(2);
    b.file("inner.txt");
    b.section(3);
    b.file("through-the-link");
    b.section(77);  // never announced
    b.file("orphan");
    // The byte 0xff is not valid UTF-8, yet the answer line checked below has to be.
    b.failure(0, "", "remote trouble \xff");
    helper.put(protocol::Kind::kListing, n, b.finish(true));
    protocol::ListingBuilder second;
    // Sent in a frame of its own, so the refusal of ".." has to be remembered from one listing
    // frame to the next.
    second.section(1);  // a folder that was refused
    second.file("under-dotdot");
    helper.put(protocol::Kind::kListing, n, second.finish(false));
    // No counts are filled in here, so the 1 and 2 checked below have to come from what the bridge
    // itself laid down.
    helper.put(protocol::Kind::kEnd, n, protocol::summary_payload({}));
  });
  {
    FramePathBridge bridge(frame_options(), helper.take_link());
    std::optional<std::string> line = bridge.request(
        "m", R"({"id":"m","method":"mirror","params":{"remote_root":"/r","local_root":")" + local +
                 R"(","entry_limit":0,"failure_budget":0,"defer":[]},"timeout_ms":30000})");
    ASSERT_TRUE(line);
    ASSERT_TRUE(text::is_valid_utf8(*line)) << *line;
    json::Document v = json::parse(*line);
    ASSERT_TRUE(v && v->is_object()) << *line;
    const json::Object* result = v->get_object("result");
    ASSERT_NE(result, nullptr) << *line;
    // Laid down: sub, kept.txt and sub/inner.txt; everything else refused.
    EXPECT_EQ(int_member(*result, "directories_created"), 1) << *line;
    // "planted" adds nothing to the folder count above and its file adds nothing here; only
    // kept.txt and sub/inner.txt remain.
    EXPECT_EQ(int_member(*result, "file_placeholders_created"), 2) << *line;
    EXPECT_TRUE(fs::is_regular_file(local + "/kept.txt"));
    EXPECT_TRUE(fs::is_regular_file(local + "/sub/inner.txt"));
    EXPECT_FALSE(fs::exists(local + "/again"));
    EXPECT_FALSE(fs::exists(local + "/orphan"));
    helper.turn_honest();
    EXPECT_EQ(bridge.finish(), 0);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // Where "../escape" would land if joined to the mirror root; "under-dotdot" would end up in the
  // same place by way of the folder named "..".
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_FALSE(fs::exists(dir / "under-dotdot"));
  // By default this iterator does not descend into links to folders, so the planted link is met
  // only as an entry below the mirror root.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string p = e.path().string();
    EXPECT_TRUE(p.rfind(local, 0) == 0 || p == outside) << p;
  }
}

// The helper's End can reach the bridge while the last folder is still
// being laid down: whichever of the two comes second starts the refresh's
// comparison, and the answer always carries what it removed.
TEST(LyingHelperTest, RefreshWhoseEndOvertakesTheLayDownStillCompares) {
  TempDir dir;
  const std::string local = dir / "mirror";
  ASSERT_TRUE(fs::create_directories(local));
  LyingHelper helper([](LyingHelper& helper, uint64_t n) {
    protocol::ListingBuilder b;
    b.section(0);
    b.file("kept.py", 0, 0);
    helper.put(protocol::Kind::kListing, n, b.finish(false));
    // The End goes after a pause that moves across the lay-down's length
    // from one request to the next.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(n % 97);
    while (std::chrono::steady_clock::now() < until) {
    }
    helper.put(protocol::Kind::kEnd, n, protocol::summary_payload({}));
  });
  {
    FramePathBridge bridge(frame_options(), helper.take_link());
    for (int i = 0; i < 1000; ++i) {
      write_file(local + "/stale.py", "");  // a placeholder the remote no longer has
      const std::string id = "m" + std::to_string(i);
      std::optional<std::string> line = bridge.request(
          id, R"({"id":")" + id + R"(","method":"mirror","params":{"remote_root":"/r","local_root":")" + local +
                  R"(","refresh":true},"timeout_ms":30000})");
      ASSERT_TRUE(line);
      json::Document v = json::parse(*line);
      ASSERT_TRUE(v && v->is_object()) << *line;
      const json::Object* result = v->get_object("result");
      ASSERT_NE(result, nullptr) << *line;
      ASSERT_EQ(int_member(*result, "placeholders_removed"), 1) << "request " << i << ": " << *line;
      ASSERT_FALSE(fs::exists(local + "/stale.py")) << i;
    }
    helper.turn_honest();
    EXPECT_EQ(bridge.finish(), 0);
  }
  EXPECT_TRUE(fs::is_regular_file(local + "/kept.py"));
}

}  // namespace
}  // namespace trovanel::bridge_testing
