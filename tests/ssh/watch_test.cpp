// The watch/ methods of trovanel-bridge on both roads, through the
// library's exports: KEY local (the bridge watches itself) and a real sshd
// on 127.0.0.1 (the helper watches, its answers come as frames). Real
// files, real processes; every wait has a deadline.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (GetParam() == "ssh") {
      std::string why;
      sshd_ = ts::SshServer::start(&why);
      if (!sshd_) GTEST_SKIP() << "sshd cannot run here: " << why;
      key_ = ts::SshServer::kAlias;
      root_ = sshd_->dir() + "/remote";
    } else {
      key_ = "local";
      root_ = tmp_.path() + "/remote";
    }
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

// The helper killed while a poll waits: the poll gets one answer, an
// error, and the session goes on over a new link; a watch started again,
// polled with the old cursor, brings the host up to date with resync.
TEST_P(WatchTest, KilledHelperDuringALongPoll) {
  if (GetParam() != "ssh") GTEST_SKIP() << "a helper of its own runs only over ssh";
  open();
  ts::write_file(file("a.txt"), "1");
  int64_t id = int_of(start(), "watch_id");
  uint64_t cursor = 0;
  ts::write_file(file("b.txt"), "2");
  auto evs = drain(id, &cursor, has_all({"created b.txt"}));
  ASSERT_GT(cursor, 0u);
  // The poll's one answer. The bridge reconnects, and a watch ends with
  // its helper: link_lost for a poll the old helper had, unknown_watch for
  // one that reached only the new one (a slow machine). Never none.
  std::string outcome_kind, answer_code;
  std::thread waiter([&] {
    std::string line = "{\"id\":\"long\",\"method\":\"watch/poll\",\"params\":{\"watch_id\":" + std::to_string(id) +
                       ",\"after\":" + std::to_string(cursor) + ",\"wait_ms\":60000}}";
    std::string buf(1 << 16, '\0');
    EXPECT_EQ(trovanel_broker_request(key_.c_str(), "long", line.c_str(), 120000, buf.data(), buf.size()), 0);
    json::Value outcome = parsed(buf.c_str());
    outcome_kind = str_of(outcome, "kind");
    if (outcome_kind == "response") answer_code = code_of(parsed(str_of(outcome, "response")));
  });
  // Time for the poll to reach the helper; either way the test holds.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto helpers = ts::processes_mentioning(sshd_->remote_cache());
  ASSERT_FALSE(helpers.empty());
  for (pid_t p : helpers) ::kill(p, SIGKILL);
  waiter.join();
  ASSERT_EQ(outcome_kind, "response");
  EXPECT_TRUE(answer_code == "link_lost" || answer_code == "unknown_watch") << answer_code;

  ts::write_file(file("c.txt"), "3");
  fs::remove(file("a.txt"));
  EXPECT_EQ(trovanel_broker_is_active(key_.c_str()), 1);
  int64_t again = int_of(start(), "watch_id");
  std::vector<Event> all;
  bool resync = false;
  bool snapshot = false;
  ASSERT_TRUE(poll_once(again, &cursor, &all, 0, &resync, &snapshot));
  EXPECT_TRUE(resync);
  EXPECT_TRUE(snapshot);
  EXPECT_EQ(kinds(all), (std::set<std::string>{"created b.txt", "created c.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Roads, WatchTest, testing::Values("local", "ssh"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
