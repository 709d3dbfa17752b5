// The watch/ methods of trovanel-bridge on both roads, through the
// library's exports: KEY local (the bridge watches itself) and a real sshd
// on 127.0.0.1 (the helper watches, its answers come as frames). Real
// files, real processes; every wait has a deadline.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "text/base64.h"
#include "support/sshd.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace {

// The answer getters every bridge suite shares.
using trovanel::testing_support::parsed, trovanel::testing_support::str_of, trovanel::testing_support::int_of,
    trovanel::testing_support::bool_of, trovanel::testing_support::code_of;

using namespace trovanel;
namespace ts = trovanel::testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBridge = TROVANEL_BRIDGE_PROGRAM;
constexpr uint64_t kOpenMs = 120000;
using Env = std::vector<std::pair<std::string, std::string>>;

struct Event {
  uint64_t seq = 0;
  std::string path, kind;
  bool is_dir = false, self = false, has_meta = false;
  int64_t size = -1;
};

class WatchTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto road = ts::open_road(GetParam() == "ssh", "local", tmp_.path(), &why);
    if (!road) GTEST_SKIP() << "sshd cannot run here: " << why;
    sshd_ = std::move(road->sshd);
    key_ = road->key;
    root_ = road->base + "/remote";
    fs::create_directories(root_);
  }
  void TearDown() override { trovanel_broker_shutdown_all(); }

  // The serving process's environment: the bridge's on KEY local, the
  // remote login's over ssh (a host of its own with SetEnv).
  void open_with_server_env(const std::string& name, const std::string& value) {
    if (!sshd_) {
      open({{name, value}});
      return;
    }
    key_ = "served-with-env";
    sshd_->add_host(key_, {{"SetEnv", "XDG_CACHE_HOME=" + sshd_->remote_cache() + " " + name + "=" + value}});
    open();
  }

  void open(const Env& extra = {}) {
    Env env = extra;
    if (sshd_) env.emplace_back("TROVANEL_BRIDGE_SSH_CONFIG", sshd_->client_config());
    json::Array a;
    for (const auto& [n, v] : env) a.emplace_back(json::Array{json::Value(n), json::Value(v)});
    std::string env_json = json::write(json::Value(std::move(a)));
    std::string out;
    {
      std::string buf(1 << 16, '\0');
      std::string rev = revision();
      int32_t rc = trovanel_broker_open_session(key_.c_str(), kBridge, rev.c_str(), env_json.c_str(), kOpenMs,
                                                buf.data(), buf.size());
      ASSERT_EQ(rc, 0);
      out = buf.c_str();
    }
    ASSERT_EQ(str_of(parsed(out), "kind"), "opened") << out;
  }

  static std::string revision() {
    std::string out;
    ts::run_command({kBridge, "--version"}, &out);
    size_t at = out.find("helper-revision ");
    std::string rev = at == std::string::npos ? "" : out.substr(at + 16);
    return rev.substr(0, rev.find_first_of(" \n"));
  }

  json::Value method(const std::string& name, const std::string& params_json) {
    std::string id = "r" + std::to_string(++ids_);
    std::string line = R"({"id":")" + id + R"(","method":")" + name + R"(","params":)" + params_json + "}";
    std::string buf(64 << 20, '\0');
    int32_t rc = trovanel_broker_request(key_.c_str(), id.c_str(), line.c_str(), 120000, buf.data(), buf.size());
    EXPECT_EQ(rc, 0);
    json::Value outcome = parsed(buf.c_str());
    EXPECT_EQ(str_of(outcome, "kind"), "response") << buf.c_str();
    return parsed(str_of(outcome, "response"));
  }

  // watch/start's result; fails the test on an error.
  json::Value start(const std::string& extra = "") {
    json::Value a = method("watch/start", "{\"remote_root\":" + json::quote(root_) + extra + "}");
    const json::Object* r = a.get_object("result");
    EXPECT_NE(r, nullptr) << json::write(a);
    return r != nullptr ? json::Value(*r) : json::Value();
  }

  // One poll; appends its events, moves the cursor.
  bool poll_once(int64_t watch, uint64_t* cursor, std::vector<Event>* events, int wait_ms, bool* resync = nullptr,
                 bool* snapshot = nullptr) {
    json::Value a = method("watch/poll", "{\"watch_id\":" + std::to_string(watch) + ",\"after\":" +
                                             std::to_string(*cursor) + ",\"wait_ms\":" + std::to_string(wait_ms) + "}");
    const json::Object* r = a.get_object("result");
    EXPECT_NE(r, nullptr) << json::write(a);
    if (r == nullptr) return false;
    json::Value res(*r);
    *cursor = static_cast<uint64_t>(int_of(res, "next"));
    if (resync != nullptr && bool_of(res, "resync")) *resync = true;
    if (snapshot != nullptr) *snapshot = bool_of(res, "snapshot");
    const json::Array* evs = res.get_array("events");
    if (evs == nullptr) return false;
    for (const auto& ev : *evs) {
      Event e;
      e.seq = static_cast<uint64_t>(int_of(ev, "seq"));
      e.path = str_of(ev, "path");
      e.kind = str_of(ev, "kind");
      e.is_dir = bool_of(ev, "is_dir");
      e.self = bool_of(ev, "self");
      const json::Value* sz = ev.get("size_bytes");
      e.has_meta = sz != nullptr && !sz->is_null();
      e.size = int_of(ev, "size_bytes");
      EXPECT_EQ(e.has_meta, e.kind != "removed") << json::write(ev);
      events->push_back(e);
    }
    return true;
  }

  // Polls until `done` holds for the events gathered (or 60 s pass), then
  // a little longer, so that anything extra would show too.
  std::vector<Event> drain(int64_t watch, uint64_t* cursor, const std::function<bool(const std::vector<Event>&)>& done,
                           bool* resync = nullptr) {
    std::vector<Event> events;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done(events) && Clock::now() < deadline)
      if (!poll_once(watch, cursor, &events, 2000, resync)) break;
    poll_once(watch, cursor, &events, 300, resync);
    return events;
  }

  static std::set<std::string> kinds(const std::vector<Event>& evs) {
    std::set<std::string> out;
    for (const auto& e : evs) out.insert(e.kind + " " + e.path);
    return out;
  }

  static std::function<bool(const std::vector<Event>&)> has_all(std::set<std::string> want) {
    return [want](const std::vector<Event>& evs) {
      auto got = kinds(evs);
      for (const auto& w : want)
        if (!got.count(w)) return false;
      return true;
    };
  }

  std::string file(const std::string& rel) const { return root_ + "/" + rel; }

  // One round of WatchesComeBackAfterTheLinkDoes: the processes whose
  // command line holds `needle` killed while sshd is stopped.
  void run_link_loss_round(const std::string& needle);

  ts::TempDir tmp_;
  std::unique_ptr<ts::SshServer> sshd_;
  std::string key_, root_;
  std::atomic<int> ids_{0};
};

// Each kind of change once, one step at a time: exactly the events it
// makes, in order, and nothing from the folders left out.
TEST_P(WatchTest, ReportsCreateChangeRenameAndRemove) {
  open();
  fs::create_directories(file("keep"));
  json::Value w = start(R"(,"exclude":["node_modules"])");
  EXPECT_EQ(str_of(w, "mode"), "notify");
  EXPECT_EQ(int_of(w, "watched_folders"), 2);
  EXPECT_EQ(int_of(w, "scanned_folders"), 0);
  int64_t id = int_of(w, "watch_id");
  uint64_t cursor = 0;

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> want;  // "kind path", in order
  };
  std::vector<Step> steps = {
      {"create", [&] {
         ts::write_file(file("keep/a.txt"), "one");
         ts::write_file(file(".git/HEAD"), "ref");
         ts::write_file(file("node_modules/x/y.js"), "1");
       },
       {"created keep/a.txt"}},
      {"change", [&] { ts::write_file(file("keep/a.txt"), "one two"); }, {"changed keep/a.txt"}},
      {"rename", [&] { fs::rename(file("keep/a.txt"), file("b.txt")); }, {"removed keep/a.txt", "created b.txt"}},
      {"remove", [&] { fs::remove(file("b.txt")); }, {"removed b.txt"}},
      {"remove a folder", [&] {
         ts::write_file(file("gone/in.txt"), "x");
       },
       {"created gone", "created gone/in.txt"}},
      {"and its content", [&] { fs::remove_all(file("gone")); }, {"removed gone/in.txt", "removed gone"}},
  };
  uint64_t last_seq = 0;
  for (const auto& s : steps) {
    s.act();
    auto evs = drain(id, &cursor, has_all({s.want.begin(), s.want.end()}));
    std::vector<std::string> got;
    for (const auto& e : evs) {
      got.push_back(e.kind + " " + e.path);
      EXPECT_GT(e.seq, last_seq) << s.what;
      last_seq = e.seq;
      EXPECT_FALSE(e.self);
    }
    EXPECT_EQ(got, s.want) << s.what;
    if (s.what == std::string("change")) {
      ASSERT_EQ(evs.size(), 1u);
      EXPECT_EQ(evs[0].size, 7);
      EXPECT_FALSE(evs[0].is_dir);
    }
  }
  EXPECT_EQ(cursor, last_seq);
}

// An editor's save: a temporary written beside the file, then renamed over
// it. The host hears of one change of the file, never of the temporary.
TEST_P(WatchTest, SaveByTemporaryAndRenameIsOneChange) {
  open();
  ts::write_file(file("main.py"), "print(1)\n");
  int64_t id = int_of(start(), "watch_id");
  uint64_t cursor = 0;
  // A save only merges when it is done within the merge window; on a loaded
  // machine this thread can be held longer than that between the write and
  // the rename, and then the temporary's own events are the truth. Such a
  // round proves nothing and is done again.
  int slow_rounds = 0;
  for (int round = 0; round < 3; ++round) {
    std::string body = "print(" + std::to_string(round + 2) + ")\n";
    auto began = Clock::now();
    ts::write_file(file(".main.py.swp"), body);
    fs::rename(file(".main.py.swp"), file("main.py"));
    bool slow = Clock::now() - began > std::chrono::milliseconds(20);
    auto evs = drain(id, &cursor, has_all({"changed main.py"}));
    if (slow && evs.size() != 1u && slow_rounds++ < 20) {
      --round;
      continue;
    }
    ASSERT_EQ(evs.size(), 1u) << "round " << round << ": " << testing::PrintToString(kinds(evs));
    EXPECT_EQ(evs[0].kind, "changed");
    EXPECT_EQ(evs[0].size, static_cast<int64_t>(body.size()));
  }
}

// Folders made and filled at once, faster than a watch can be put on each:
// what they hold before their watch exists is found by scanning them. The
// test keeps a view as a host would (events applied, a snapshot taken as
// the new view) and expects it to match the tree.
TEST_P(WatchTest, FilesInNewFoldersAreAllReported) {
  open();
  int64_t id = int_of(start(), "watch_id");
  // 100,000 files in 1,000 new folders (fewer under the sanitizers).
  const int folders = ts::kSanitized ? 40 : 1000;
  const int files = ts::kSanitized ? 50 : 100;
  std::set<std::string> tree;
  for (int d = 0; d < folders; ++d) {
    std::string dir = "new" + std::to_string(d) + "/deeper";
    fs::create_directories(file(dir));
    tree.insert("new" + std::to_string(d));
    tree.insert(dir);
    for (int f = 0; f < files; ++f) {
      std::string rel = dir + "/f" + std::to_string(f);
      ts::write_file(file(rel), "x");
      tree.insert(rel);
    }
  }
  std::set<std::string> view;
  uint64_t cursor = 0;
  size_t created_events = 0;
  bool snapshots = false;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (view != tree && Clock::now() < deadline) {
    std::vector<Event> evs;
    bool snapshot = false;
    ASSERT_TRUE(poll_once(id, &cursor, &evs, 2000, nullptr, &snapshot));
    if (snapshot) {
      view.clear();
      snapshots = true;
    }
    for (const auto& e : evs) {
      EXPECT_NE(e.kind, "removed") << e.path;
      if (e.kind == "created" && !snapshot) {
        ++created_events;
        EXPECT_FALSE(view.count(e.path)) << "created twice: " << e.path;
      }
      view.insert(e.path);
    }
  }
  EXPECT_EQ(view.size(), tree.size());
  EXPECT_TRUE(view == tree);
  if (!snapshots) {
    EXPECT_EQ(created_events, tree.size());
  }
}

// What this bridge wrote itself is marked, what others wrote is not.
TEST_P(WatchTest, OwnWritesAreMarkedSelf) {
  open();
  ts::write_file(file("doc.txt"), "v1");
  int64_t id = int_of(start(), "watch_id");
  uint64_t cursor = 0;
  json::Value wr = method("file/write", "{\"remote_absolute_path\":" + json::quote(file("doc.txt")) +
                                            ",\"body_b64\":\"" + trovanel::text::base64_encode("v2 mine") + "\"}");
  ASSERT_NE(wr.get_object("result"), nullptr) << json::write(wr);
  wr = method("file/write", "{\"remote_absolute_path\":" + json::quote(file("fresh.txt")) + ",\"body_b64\":\"" +
                                trovanel::text::base64_encode("new") + "\"}");
  ASSERT_NE(wr.get_object("result"), nullptr) << json::write(wr);
  auto evs = drain(id, &cursor, has_all({"changed doc.txt", "created fresh.txt"}));
  EXPECT_EQ(kinds(evs), (std::set<std::string>{"changed doc.txt", "created fresh.txt"}));
  for (const auto& e : evs) EXPECT_TRUE(e.self) << e.path;

  ts::write_file(file("doc.txt"), "v3 theirs");
  evs = drain(id, &cursor, has_all({"changed doc.txt"}));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].self);
}

// Refusals, several watches side by side, and a stop that ends one.
TEST_P(WatchTest, UnknownWatchesAndBadRootsAreRefused) {
  open();
  ts::write_file(file("a/x"), "1");
  ts::write_file(file("b/y"), "1");
  EXPECT_EQ(code_of(method("watch/poll", R"({"watch_id":77,"after":0,"wait_ms":0})")), "unknown_watch");
  EXPECT_EQ(code_of(method("watch/stop", R"({"watch_id":77})")), "unknown_watch");
  EXPECT_EQ(code_of(method("watch/start", R"({"remote_root":"relative/dir"})")), "invalid_path");
  EXPECT_EQ(code_of(method("watch/start", "{\"remote_root\":" + json::quote(file("a/x")) + "}")), "file_read_failed");
  EXPECT_EQ(code_of(method("watch/start", "{\"remote_root\":" + json::quote(file("none")) + "}")), "file_read_failed");
  EXPECT_EQ(code_of(method("watch/start", "{\"remote_root\":" + json::quote(root_) + ",\"exclude\":\"x\"}")),
            "bad_request");
  EXPECT_EQ(code_of(method("watch/poll", R"({"watch_id":"one"})")), "bad_request");

  std::string root = root_;
  root_ = root + "/a";
  int64_t wa = int_of(start(), "watch_id");
  root_ = root + "/b";
  int64_t wb = int_of(start(), "watch_id");
  root_ = root;
  EXPECT_NE(wa, wb);
  // A poll waiting when its watch stops is answered, not left hanging.
  std::thread waiter([&] {
    uint64_t c = 0;
    std::vector<Event> evs;
    poll_once(wb, &c, &evs, 60000);
  });
  ts::write_file(file("a/x2"), "2");
  ts::write_file(file("b/y2"), "2");
  uint64_t ca = 0;
  auto evs = drain(wa, &ca, has_all({"created x2"}));
  EXPECT_EQ(kinds(evs), (std::set<std::string>{"created x2"}));
  json::Value stopped = method("watch/stop", "{\"watch_id\":" + std::to_string(wb) + "}");
  ASSERT_NE(stopped.get_object("result"), nullptr) << json::write(stopped);
  EXPECT_TRUE(bool_of(json::Value(*stopped.get_object("result")), "stopped"));
  waiter.join();
  EXPECT_EQ(code_of(method("watch/poll", "{\"watch_id\":" + std::to_string(wb) + ",\"after\":0,\"wait_ms\":0}")),
            "unknown_watch");
  // Watches are bounded per session; stopping one makes room.
  std::vector<int64_t> more;
  for (int i = 0; i < 70; ++i) {
    json::Value m = method("watch/start", "{\"remote_root\":" + json::quote(file("b")) + "}");
    if (m.get_object("result") == nullptr) {
      EXPECT_EQ(code_of(m), "bad_request");
      break;
    }
    more.push_back(int_of(json::Value(*m.get_object("result")), "watch_id"));
  }
  EXPECT_EQ(more.size(), 63u) << "64 in all with the first";
  for (int64_t m : more) method("watch/stop", "{\"watch_id\":" + std::to_string(m) + "}");
  EXPECT_NE(start().get("watch_id"), nullptr);
  // A cursor the watch never gave: the whole present state, marked resync.
  std::vector<Event> all;
  uint64_t far = 1000000;
  bool resync = false;
  bool snapshot = false;
  ASSERT_TRUE(poll_once(wa, &far, &all, 0, &resync, &snapshot));
  EXPECT_TRUE(resync);
  EXPECT_TRUE(snapshot);
  EXPECT_EQ(kinds(all), (std::set<std::string>{"created x", "created x2"}));
}

// Kept from reading (the serving process stopped) while far more changes
// happen than the kernel queues: the rescan reports exactly the
// differences, marked resync.
TEST_P(WatchTest, QueueOverflowRescansToTheExactDifferences) {
  open();
  for (int i = 0; i < 50; ++i) ts::write_file(file("old/o" + std::to_string(i)), "o");
  fs::create_directories(file("many"));
  int64_t id = int_of(start(), "watch_id");
  uint64_t cursor = 0;
  std::vector<pid_t> server = sshd_ ? ts::processes_mentioning(sshd_->remote_cache()) : ts::children_named("trovanel-bridge");
  // The helper runs from the remote cache; its ssh client and shell too may
  // mention it: stopping them all only pauses the road.
  ASSERT_FALSE(server.empty());
  for (pid_t p : server) ::kill(p, SIGSTOP);
  std::set<std::string> want;
  // In a watched folder, two notifications each: far above the kernel's
  // default queue of 16384.
  const int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = "many/f" + std::to_string(i);
    ts::write_file(file(rel), "");
    want.insert("created " + rel);
  }
  for (int i = 0; i < 50; i += 2) {
    fs::remove(file("old/o" + std::to_string(i)));
    want.insert("removed old/o" + std::to_string(i));
  }
  for (pid_t p : server) ::kill(p, SIGCONT);
  bool resync = false;
  auto evs = drain(id, &cursor, has_all(want), &resync);
  EXPECT_TRUE(resync) << "the rescan is announced";
  std::map<std::string, int> count;
  for (const auto& e : evs) ++count[e.kind + " " + e.path];
  size_t extra = 0, twice = 0;
  for (const auto& [k, n] : count) {
    if (!want.count(k)) ++extra;
    if (n > 1) ++twice;
  }
  EXPECT_EQ(extra, 0u) << "events for what did not change";
  EXPECT_EQ(twice, 0u) << "events given twice";
  EXPECT_EQ(count.size(), want.size()) << "events lost";
}

// Fewer kernel watches than folders (a test-only cap stands for the user's
// limit): the rest is scanned, the answer says so, changes still come.
TEST_P(WatchTest, WatchLimitFallsBackToScanning) {
  open_with_server_env("TROVANEL_TEST_WATCH_LIMIT", "3");
  for (int d = 0; d < 6; ++d) ts::write_file(file("d" + std::to_string(d) + "/f"), "1");
  json::Value w = start();
  EXPECT_EQ(str_of(w, "mode"), "mixed");
  EXPECT_EQ(int_of(w, "watched_folders"), 3);
  EXPECT_EQ(int_of(w, "scanned_folders"), 4);
  int64_t id = int_of(w, "watch_id");
  uint64_t cursor = 0;
  std::set<std::string> want;
  for (int d = 0; d < 6; ++d) {
    std::string dir = "d" + std::to_string(d);
    ts::write_file(file(dir + "/f"), "changed");
    ts::write_file(file(dir + "/sub/g"), "new");
    want.insert("changed " + dir + "/f");
    want.insert("created " + dir + "/sub");
    want.insert("created " + dir + "/sub/g");
  }
  auto evs = drain(id, &cursor, has_all(want));
  EXPECT_EQ(kinds(evs), want);
}

TEST_P(WatchTest, NoKernelWatchesAtAllIsScanMode) {
  open_with_server_env("TROVANEL_TEST_WATCH_LIMIT", "0");
  ts::write_file(file("a/f"), "1");
  json::Value w = start();
  EXPECT_EQ(str_of(w, "mode"), "scan");
  EXPECT_EQ(int_of(w, "watched_folders"), 0);
  EXPECT_EQ(int_of(w, "scanned_folders"), 2);
  int64_t id = int_of(w, "watch_id");
  uint64_t cursor = 0;
  ts::write_file(file("a/f"), "12");
  ts::write_file(file("b/g"), "1");
  fs::remove(file("a/f"));
  auto evs = drain(id, &cursor, has_all({"removed a/f", "created b", "created b/g"}));
  EXPECT_EQ(kinds(evs), (std::set<std::string>{"removed a/f", "created b", "created b/g"}));
}

// The link lost while a poll waits (the helper killed, or the connection:
// the ssh client), and down (sshd takes no connection) while the tree
// changes: the bridge starts the watches again on the new link by itself,
// and each one's next answer, the waiting poll's too, is the whole present
// state (resync and snapshot), under the ids the host has; a watch whose
// root went meanwhile answers why, and stops.
TEST_P(WatchTest, WatchesComeBackAfterTheLinkDoes) {
  if (GetParam() != "ssh") GTEST_SKIP() << "KEY local has no link to lose";
  open({{"TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS", "20000"}});
  struct Case {
    const char* what;
    std::string needle;  // in the command line of the processes killed
  };
  const Case cases[] = {{"helper", sshd_->remote_cache()}, {"connection", sshd_->client_config()}};
  const std::string top = root_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_ = top + "/" + c.what;
    run_link_loss_round(c.needle);
    if (HasFatalFailure()) return;
  }
}

void WatchTest::run_link_loss_round(const std::string& needle) {
  ts::write_file(file("a.txt"), "1");
  ts::write_file(file("sub/s.txt"), "1");
  ts::write_file(file("gone/g.txt"), "1");
  int64_t id = int_of(start(), "watch_id");
  const std::string root = root_;
  root_ = root + "/sub";
  int64_t sub = int_of(start(), "watch_id");
  root_ = root + "/gone";
  int64_t gone = int_of(start(), "watch_id");
  root_ = root;
  uint64_t cursor = 0;
  ts::write_file(file("b.txt"), "2");
  drain(id, &cursor, has_all({"created b.txt"}));
  ASSERT_GT(cursor, 0u);

  json::Value long_poll;
  std::thread waiter([&] {
    long_poll = method("watch/poll", "{\"watch_id\":" + std::to_string(id) + ",\"after\":" + std::to_string(cursor) +
                                         ",\"wait_ms\":60000}");
  });
  // Time for the poll to reach the helper; either way the test holds.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::kill(sshd_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{sshd_->pid()};
  auto victims = ts::processes_mentioning(needle);
  ASSERT_FALSE(victims.empty());
  for (pid_t p : victims) ::kill(p, SIGKILL);
  ts::write_file(file("c.txt"), "3");
  ts::write_file(file("b.txt"), "22");
  fs::remove(file("a.txt"));
  ts::write_file(file("sub/t.txt"), "4");
  fs::remove_all(file("gone"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(sshd_->pid(), SIGCONT), 0);
  waiter.join();

  const json::Object* r = long_poll.get_object("result");
  ASSERT_NE(r, nullptr) << json::write(long_poll);
  json::Value res(*r);
  EXPECT_TRUE(bool_of(res, "resync"));
  EXPECT_TRUE(bool_of(res, "snapshot"));
  std::map<std::string, int64_t> sizes;
  for (const auto& ev : *res.get_array("events")) sizes[str_of(ev, "kind") + " " + str_of(ev, "path")] = int_of(ev, "size_bytes");
  std::set<std::string> got;
  for (const auto& [k, v] : sizes) got.insert(k);
  EXPECT_EQ(got, (std::set<std::string>{"created b.txt", "created c.txt", "created sub", "created sub/s.txt",
                                        "created sub/t.txt"}));
  EXPECT_EQ(sizes["created b.txt"], 2);
  EXPECT_EQ(trovanel_broker_is_active(key_.c_str()), 1);

  // The same id goes on from the snapshot's cursor, with plain events.
  cursor = static_cast<uint64_t>(int_of(res, "next"));
  ts::write_file(file("d.txt"), "5");
  bool resync = false;
  auto evs = drain(id, &cursor, has_all({"created d.txt"}), &resync);
  // (A loaded machine may hold the write past the merge window: a
  // "changed" may follow.)
  EXPECT_TRUE(has_all({"created d.txt"})(evs)) << testing::PrintToString(kinds(evs));
  for (const auto& e : evs) EXPECT_EQ(e.path, "d.txt") << e.kind;
  EXPECT_FALSE(resync);
  // A watch not polled meanwhile: "from the start" is the whole state too.
  uint64_t from_start = 0;
  std::vector<Event> all;
  bool snapshot = false;
  ASSERT_TRUE(poll_once(sub, &from_start, &all, 0, &resync, &snapshot));
  EXPECT_TRUE(snapshot);
  EXPECT_EQ(kinds(all), (std::set<std::string>{"created s.txt", "created t.txt"}));
  // The one whose root went: its polls say so, its stop ends it.
  json::Value why = method("watch/poll", "{\"watch_id\":" + std::to_string(gone) + ",\"after\":0,\"wait_ms\":0}");
  EXPECT_EQ(code_of(why), "file_read_failed") << json::write(why);
  EXPECT_NE(json::write(why).find("could not be started again"), std::string::npos) << json::write(why);
  json::Value stopped = method("watch/stop", "{\"watch_id\":" + std::to_string(gone) + "}");
  EXPECT_NE(stopped.get_object("result"), nullptr) << json::write(stopped);
  // New watches get ids of their own; a stop ends one as ever.
  int64_t fresh = int_of(start(), "watch_id");
  EXPECT_TRUE(fresh != id && fresh != sub && fresh != gone) << fresh;
  ASSERT_NE(method("watch/stop", "{\"watch_id\":" + std::to_string(id) + "}").get_object("result"), nullptr);
  EXPECT_EQ(code_of(method("watch/poll", "{\"watch_id\":" + std::to_string(id) + ",\"after\":0,\"wait_ms\":0}")),
            "unknown_watch");
}

// ---- mirror refresh -------------------------------------------------------

// Files below dir (relative, "/" between names), `.git` left out, with
// their content.
std::map<std::string, std::string> tree_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = ts::read_file(it->path().string());
  }
  return out;
}

std::set<std::string> strings_of(const json::Value& v, std::string_view key) {
  std::set<std::string> out;
  const json::Array* a = v.get_array(key);
  EXPECT_NE(a, nullptr) << key;
  if (a == nullptr) return out;
  for (const auto& e : *a) out.insert(std::string(e.as_string()));
  return out;
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                   "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = ts::run_command(argv, &out);
  EXPECT_EQ(rc, 0) << testing::PrintToString(args) << ": " << out;
  return out;
}

class RefreshTest : public WatchTest {
 protected:
  std::string mirror_root() const { return tmp_.path() + "/mirror"; }

  // The mirror answer's text, as trovanel_broker_request gives it.
  std::string mirror_raw(bool refresh, const std::string& extra = "") {
    std::string id = "m" + std::to_string(++ids_);
    std::string line = R"({"id":")" + id + R"(","method":"mirror","params":{"remote_root":)" + json::quote(root_) +
                       R"(,"local_root":)" + json::quote(mirror_root()) + (refresh ? R"(,"refresh":true)" : "") +
                       extra + "}}";
    std::string buf(1 << 20, '\0');
    EXPECT_EQ(trovanel_broker_request(key_.c_str(), id.c_str(), line.c_str(), 120000, buf.data(), buf.size()), 0);
    json::Value outcome = parsed(buf.c_str());
    EXPECT_EQ(str_of(outcome, "kind"), "response") << buf.c_str();
    return str_of(outcome, "response");
  }

  json::Value mirror(bool refresh) {
    std::string raw = mirror_raw(refresh);
    json::Value a = parsed(raw);
    const json::Object* r = a.get_object("result");
    EXPECT_NE(r, nullptr) << raw;
    if (refresh && r != nullptr) {
      // The library's own reading of the report still works on it.
      std::string buf(1 << 16, '\0');
      EXPECT_EQ(trovanel_bridge_parse_mirror_result(raw.c_str(), buf.data(), buf.size()), 0) << raw;
      json::Value report = parsed(buf.c_str());
      EXPECT_EQ(int_of(report, "file_placeholders_created"), int_of(json::Value(*r), "file_placeholders_created"))
          << buf.c_str();
    }
    return r != nullptr ? json::Value(*r) : json::Value();
  }

  // Fills a placeholder as a host does, through the library.
  void hydrate(const std::string& rel) {
    std::string buf(1 << 16, '\0');
    ASSERT_EQ(trovanel_file_open_transaction(key_.c_str(), file(rel).c_str(), (mirror_root() + "/" + rel).c_str(),
                                             1 << 20, 4096, 1, 60000, buf.data(), buf.size()),
              0);
    ASSERT_EQ(str_of(parsed(buf.c_str()), "outcome"), "OK") << rel << ": " << buf.c_str();
  }
};

// A real repository on the remote side: the watch reports exactly the
// files git says changed between two branches, and a refresh makes the
// mirror the new tree: placeholders for what the new branch has, none for
// what it dropped, every hydrated file git changed or removed reported and
// left as it was, the untouched one in step.
TEST_P(RefreshTest, GitCheckoutIsWatchedAndRefreshed) {
  open();
  git(root_, {"init", "-q"});
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 5; ++f)
      ts::write_file(file("pkg" + std::to_string(d) + "/m" + std::to_string(f) + ".py"),
                     "value = " + std::to_string(d * 10 + f) + "\n");
  ts::write_file(file("README.md"), "first\n");
  ts::write_file(file("docs/old/guide.md"), "old guide\n");
  git(root_, {"add", "-A"});
  git(root_, {"commit", "-q", "-m", "a"});
  git(root_, {"checkout", "-q", "-b", "feature"});
  ts::write_file(file("pkg0/m0.py"), "value = 1000\n");     // changed, another size
  ts::write_file(file("pkg1/m1.py"), "value = 99\n");       // changed, the same size
  fs::remove(file("pkg2/m2.py"));                           // removed, hydrated
  fs::remove(file("pkg3/m3.py"));                           // removed, a placeholder
  fs::remove_all(file("docs"));                             // a whole folder
  ts::write_file(file("newpkg/sub/n.py"), "n = 1\n");       // in new folders
  ts::write_file(file("pkg0/added.py"), "added\n");
  git(root_, {"add", "-A"});
  git(root_, {"commit", "-q", "-m", "b"});
  git(root_, {"checkout", "-q", "main"});

  json::Value first = mirror(false);
  EXPECT_EQ(int_of(first, "failures"), 0) << json::write(first);
  const std::vector<std::string> hydrated = {"pkg0/m0.py", "pkg1/m1.py", "pkg2/m2.py", "pkg0/m4.py", "README.md"};
  for (const auto& h : hydrated) hydrate(h);

  int64_t id = int_of(start(), "watch_id");
  uint64_t cursor = 0;
  git(root_, {"checkout", "-q", "feature"});
  std::set<std::string> want;
  {
    std::string diff = git(root_, {"diff", "--name-only", "main", "feature"});
    size_t at = 0;
    while (at < diff.size()) {
      size_t nl = diff.find('\n', at);
      if (nl == std::string::npos) nl = diff.size();
      if (nl > at) want.insert(diff.substr(at, nl - at));
      at = nl + 1;
    }
  }
  ASSERT_EQ(want.size(), 7u) << testing::PrintToString(want);
  auto files_of = [](const std::vector<Event>& evs) {
    std::set<std::string> out;
    for (const auto& e : evs)
      if (!e.is_dir) out.insert(e.path);
    return out;
  };
  auto evs = drain(id, &cursor, [&](const std::vector<Event>& got) {
    auto f = files_of(got);
    return std::includes(f.begin(), f.end(), want.begin(), want.end());
  });
  EXPECT_EQ(files_of(evs), want);

  json::Value r = mirror(true);
  EXPECT_EQ(int_of(r, "failures"), 0) << json::write(r);
  EXPECT_EQ(strings_of(r, "changed_files"), (std::set<std::string>{"pkg0/m0.py", "pkg1/m1.py"})) << json::write(r);
  EXPECT_EQ(strings_of(r, "vanished_files"), (std::set<std::string>{"pkg2/m2.py"})) << json::write(r);
  EXPECT_EQ(int_of(r, "placeholders_removed"), 2);  // pkg3/m3.py, docs/old/guide.md
  EXPECT_EQ(int_of(r, "directories_removed"), 2);   // docs/old, docs
  EXPECT_EQ(int_of(r, "file_placeholders_created"), 2);
  EXPECT_FALSE(bool_of(r, "lists_truncated"));

  auto remote = tree_files(root_);
  auto local = tree_files(mirror_root());
  std::set<std::string> remote_names, local_names;
  for (const auto& [k, v] : remote) remote_names.insert(k);
  for (const auto& [k, v] : local) local_names.insert(k);
  remote_names.insert("pkg2/m2.py");  // kept: it has content
  EXPECT_EQ(local_names, remote_names);
  EXPECT_FALSE(fs::exists(mirror_root() + "/docs"));
  for (const auto& [rel, content] : local) {
    bool was_hydrated = std::find(hydrated.begin(), hydrated.end(), rel) != hydrated.end();
    if (!was_hydrated) {
      EXPECT_EQ(content, "") << rel << " should be a placeholder";
    } else if (rel == "pkg0/m4.py" || rel == "README.md") {
      EXPECT_EQ(content, remote[rel]) << rel;
    } else {
      // What git changed is reported; the mirror keeps what was hydrated.
      EXPECT_NE(content, remote[rel]) << rel;
      EXPECT_FALSE(content.empty()) << rel;
    }
  }
  // Once hydrated again, a file is in step, and a second refresh finds
  // nothing to do.
  fs::remove(mirror_root() + "/pkg0/m0.py");
  fs::remove(mirror_root() + "/pkg1/m1.py");
  json::Value again = mirror(true);
  hydrate("pkg0/m0.py");
  hydrate("pkg1/m1.py");
  fs::remove(mirror_root() + "/pkg2/m2.py");
  again = mirror(true);
  EXPECT_EQ(strings_of(again, "changed_files"), std::set<std::string>{}) << json::write(again);
  EXPECT_EQ(strings_of(again, "vanished_files"), std::set<std::string>{});
  EXPECT_EQ(int_of(again, "placeholders_removed"), 0);
  EXPECT_EQ(int_of(again, "file_placeholders_created"), 0);
}

// A hydrated file edited in the mirror while the remote changes it too (in
// either order) or removes it: the refresh never overwrites or removes the
// user's edit, and reports the file.
TEST_P(RefreshTest, LocalEditsAreNeverOverwritten) {
  open();
  struct Case {
    const char* name;
    bool remote_first;  // the remote changes before the local edit
    bool remove;        // the remote removes the file instead
  };
  const Case cases[] = {{"remote_then_local", true, false},
                        {"local_then_remote", false, false},
                        {"removed_remotely", false, true}};
  for (const auto& c : cases) ts::write_file(file(std::string(c.name) + "/f.py"), "original\n");
  mirror(false);
  for (const auto& c : cases) hydrate(std::string(c.name) + "/f.py");
  const std::string edit = "original\nthe user's edit\n";
  for (const auto& c : cases) {
    std::string rel = std::string(c.name) + "/f.py";
    auto remote_side = [&] {
      if (c.remove)
        fs::remove(file(rel));
      else
        ts::write_file(file(rel), "changed on the remote\n");
    };
    if (c.remote_first) remote_side();
    ts::write_file(mirror_root() + "/" + rel, edit);
    if (!c.remote_first) remote_side();
  }
  json::Value r = mirror(true);
  EXPECT_EQ(strings_of(r, "changed_files"),
            (std::set<std::string>{"remote_then_local/f.py", "local_then_remote/f.py"}))
      << json::write(r);
  EXPECT_EQ(strings_of(r, "vanished_files"), (std::set<std::string>{"removed_remotely/f.py"}));
  EXPECT_EQ(int_of(r, "placeholders_removed"), 0);
  for (const auto& c : cases)
    EXPECT_EQ(ts::read_file(mirror_root() + "/" + std::string(c.name) + "/f.py"), edit) << c.name;
}

// Where the times differ but the sizes do not, the content decides: a file
// saved with file/write (the same content on both sides, the times apart)
// is in step, one edited to the same size is reported.
TEST_P(RefreshTest, SameSizeFilesAreComparedByContent) {
  open();
  ts::write_file(file("saved.py"), "print(1)\n");
  ts::write_file(file("edited.py"), "print(2)\n");
  mirror(false);
  hydrate("saved.py");
  hydrate("edited.py");
  const std::string body = "print(3)\n";
  ts::write_file(mirror_root() + "/saved.py", body);
  json::Value w = method("file/write", "{\"remote_absolute_path\":" + json::quote(file("saved.py")) +
                                           ",\"body_b64\":" + json::quote(text::base64_encode(body)) + "}");
  ASSERT_NE(w.get_object("result"), nullptr) << json::write(w);
  ts::write_file(mirror_root() + "/edited.py", "print(4)\n");
  json::Value r = mirror(true);
  EXPECT_EQ(strings_of(r, "changed_files"), std::set<std::string>{"edited.py"}) << json::write(r);
  EXPECT_EQ(ts::read_file(mirror_root() + "/edited.py"), "print(4)\n");
}

// A folder the remote made of a placeholder's name, and a file where a
// folder of placeholders was: the mirror follows; content is never lost.
TEST_P(RefreshTest, KindsThatChangeSides) {
  open();
  ts::write_file(file("was_file"), "1");
  ts::write_file(file("was_dir/a"), "2");
  ts::write_file(file("was_dir/sub/b"), "3");
  ts::write_file(file("kept_dir/c"), "4");
  mirror(false);
  hydrate("kept_dir/c");
  fs::remove(file("was_file"));
  ts::write_file(file("was_file/inside"), "5");
  fs::remove_all(file("was_dir"));
  ts::write_file(file("was_dir"), "6");
  fs::remove_all(file("kept_dir"));
  ts::write_file(file("kept_dir"), "7");
  json::Value r = mirror(true);
  EXPECT_TRUE(fs::is_directory(mirror_root() + "/was_file"));
  EXPECT_TRUE(fs::is_regular_file(mirror_root() + "/was_file/inside"));
  EXPECT_TRUE(fs::is_regular_file(mirror_root() + "/was_dir"));
  EXPECT_EQ(ts::read_file(mirror_root() + "/kept_dir/c"), "4");
  EXPECT_EQ(strings_of(r, "vanished_files"), std::set<std::string>{"kept_dir/c"});
  EXPECT_EQ(int_of(r, "placeholders_removed"), 3);  // was_file, was_dir/a, was_dir/sub/b
  EXPECT_EQ(int_of(r, "directories_removed"), 2);
  EXPECT_EQ(int_of(r, "failures"), 0) << json::write(r);
}

// What a refresh leaves alone although the remote has no such entry: the
// mirror's own folders (.git, __extern), links, the content of deferred
// folders, and everything when the listing was cut short by entry_limit.
TEST_P(RefreshTest, WhatARefreshNeverRemoves) {
  open();
  ts::write_file(file("src/a.py"), "a");
  ts::write_file(file("vendor/lib.py"), "v");
  mirror(false);
  const std::string m = mirror_root();
  ts::write_file(m + "/__extern/usr/lib/x.py", "");      // the external cache, placeholders too
  ts::write_file(m + "/src/.git/HEAD", "");
  ts::write_file(m + "/vendor/only_here.py", "");        // in a deferred folder
  fs::create_symlink("a.py", m + "/src/link.py");
  ts::write_file(m + "/src/stale.py", "");               // gone remotely: removed, below
  ts::write_file(m + "/src/mine.py", "not on the remote");
  {
    // Cut short by entry_limit: nothing is removed, not even placeholders.
    std::string raw = mirror_raw(true, R"(,"entry_limit":1)");
    json::Value r = parsed(raw).get_object("result") ? json::Value(*parsed(raw).get_object("result")) : json::Value();
    EXPECT_TRUE(bool_of(r, "truncated_by_entry_limit")) << raw;
    EXPECT_EQ(int_of(r, "placeholders_removed"), 0) << raw;
    EXPECT_TRUE(fs::exists(m + "/src/stale.py"));
  }
  std::string raw = mirror_raw(true, R"(,"defer":["vendor"])");
  json::Value r = parsed(raw).get_object("result") ? json::Value(*parsed(raw).get_object("result")) : json::Value();
  EXPECT_EQ(int_of(r, "placeholders_removed"), 1) << raw;  // src/stale.py alone
  EXPECT_EQ(strings_of(r, "vanished_files"), std::set<std::string>{"src/mine.py"});
  EXPECT_FALSE(fs::exists(m + "/src/stale.py"));
  for (const char* kept : {"/__extern/usr/lib/x.py", "/src/.git/HEAD", "/vendor/only_here.py", "/src/mine.py"})
    EXPECT_TRUE(fs::exists(m + kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(m + "/src/link.py"));
}

// Reports are bounded: the first 1000 paths in byte order, and
// lists_truncated says there were more.
TEST_P(RefreshTest, ReportListsAreBounded) {
  open();
  fs::create_directories(root_);
  mirror(false);
  const int n = 1005;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "k/f%04d", i);
    ts::write_file(mirror_root() + "/" + name, "local content");
  }
  json::Value r = mirror(true);
  const json::Array* listed = r.get_array("vanished_files");
  ASSERT_NE(listed, nullptr) << json::write(r);
  ASSERT_EQ(listed->size(), 1000u);
  EXPECT_EQ((*listed)[0].as_string(), "k/f0000");
  EXPECT_EQ((*listed)[999].as_string(), "k/f0999");
  EXPECT_TRUE(bool_of(r, "lists_truncated"));
  EXPECT_EQ(int_of(r, "directories_removed"), 0);  // k holds content
}

INSTANTIATE_TEST_SUITE_P(Roads, RefreshTest, testing::Values("local", "ssh"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Roads, WatchTest, testing::Values("local", "ssh"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
