// Read-ahead on both roads: KEY local (the bridge walks in process) and a
// real sshd on 127.0.0.1 (the helper sends the bodies in its compressed
// listing). The bridge runs as a host runs it, on pipes. A read answered
// from read-ahead is told apart from a remote one by changing the remote
// file after the read-ahead: the cached answer still holds the old bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/sshd.h"
#include "support/support.h"
#include "text/base64.h"
#include "trovanel/trovanel.h"

namespace {

using namespace trovanel;
namespace ts = trovanel::testing_support;
namespace fs = std::filesystem;
using ts::int_of;
using ts::parsed;
using ts::str_of;

constexpr const char* kBridge = TROVANEL_BRIDGE_PROGRAM;

std::string quote(const std::string& s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class PrefetchTest : public testing::TestWithParam<std::string> {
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

  void start(std::vector<std::string> env = {}) {
    if (sshd_) env.push_back("TROVANEL_BRIDGE_SSH_CONFIG=" + sshd_->client_config());
    bridge_ = ts::BridgeProcess::start(
        kBridge, {"--host", key_, "--helper-revision", TROVANEL_HELPER_REVISION, "--persistent"}, env);
    ASSERT_TRUE(bridge_);
    auto hs = bridge_->line();
    ASSERT_TRUE(hs);
    ASSERT_NE(hs->find("\"prefetch\""), std::string::npos) << *hs;
  }

  json::Value call(const std::string& method, const std::string& params) {
    std::string id = "p" + std::to_string(++ids_);
    EXPECT_TRUE(bridge_->send(R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}"));
    for (;;) {
      auto line = bridge_->line();
      if (!line) {
        ADD_FAILURE() << "no answer to " << method;
        return json::Value();
      }
      json::Value v = parsed(*line);
      if (str_of(v, "id") == id) return v;
    }
  }
  static const json::Value& result(const json::Value& answer) {
    static const json::Value kNone;
    const json::Value* r = answer.get("result");
    return r != nullptr ? *r : kNone;
  }
  static std::string code(const json::Value& answer) {
    const json::Object* e = answer.get_object("error");
    return e != nullptr ? str_of(json::Value(*e), "code") : "<ok>";
  }

  // The body a file/read answers, or "<error CODE>".
  std::string read(const std::string& rel) {
    json::Value a = call("file/read", R"({"remote_absolute_path":)" + quote(root_ + "/" + rel) + "}");
    if (code(a) != "<ok>") return "<error " + code(a) + ">";
    std::string err;
    auto body = text::base64_decode(str_of(result(a), "body_b64"), &err);
    return body ? *body : "<bad base64>";
  }

  json::Value mirror(const std::string& prefetch_json) {
    std::string local = tmp_.path() + "/mirror" + std::to_string(++mirrors_);
    return call("mirror", R"({"remote_root":)" + quote(root_) + R"(,"local_root":)" + quote(local) +
                              (prefetch_json.empty() ? "" : R"(,"prefetch":)" + prefetch_json) + "}");
  }

  void put(const std::string& rel, const std::string& body) { ts::write_file(root_ + "/" + rel, body); }
  // Changes every file (another length, so another size and content) without
  // going through the bridge.
  void change_remotely(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, body] : files) put(rel, body + "-changed");
  }

  ts::TempDir tmp_;
  std::unique_ptr<ts::SshServer> sshd_;
  std::unique_ptr<ts::BridgeProcess> bridge_;
  std::string key_, root_;
  int ids_ = 0, mirrors_ = 0;
};

// Bodies named for read-ahead answer one read each, byte for byte, with the
// metadata they had; what is too large, not named, or a link is not kept.
TEST_P(PrefetchTest, MirrorReadsAheadNamedFilesOnceByteExact) {
  std::map<std::string, std::string> named = {
      {"settings.json", "{\"top\":1}"},
      {"a/settings.json", random_bytes(70000, 1)},  // incompressible, past one 48 KiB batch
      {"a/b/c/settings.json", ""},
      {"d/settings.json", random_bytes(3000, 2)},
  };
  for (const auto& [rel, body] : named) put(rel, body);
  put("a/other.txt", "not named");
  put("big/settings.json", random_bytes(90000, 3));  // above max_file_bytes
  ASSERT_EQ(::symlink((root_ + "/a/other.txt").c_str(), (root_ + "/e-settings").c_str()), 0);
  fs::create_directories(root_ + "/e");
  ASSERT_EQ(::symlink((root_ + "/a/other.txt").c_str(), (root_ + "/e/settings.json").c_str()), 0);
  start();
  std::map<std::string, std::string> metadata;
  for (const auto& [rel, body] : named)
    metadata[rel] = json::write(*result(call("file/stat", R"({"remote_absolute_path":)" + quote(root_ + "/" + rel) +
                                                                 "}"))
                                     .get("metadata"));

  json::Value m = mirror(R"({"names":["settings.json"],"max_file_bytes":80000,"max_total_bytes":1000000})");
  ASSERT_EQ(code(m), "<ok>") << json::write(m);
  uint64_t bytes = 0;
  for (const auto& [rel, body] : named) bytes += body.size();
  EXPECT_EQ(int_of(result(m), "files_prefetched"), static_cast<int64_t>(named.size()));
  EXPECT_EQ(int_of(result(m), "bytes_prefetched"), static_cast<int64_t>(bytes));
  EXPECT_EQ(int_of(result(m), "file_placeholders_created"), 6);

  change_remotely(named);
  put("a/other.txt", "other changed");
  put("big/settings.json", "big changed");
  for (const auto& [rel, body] : named) {
    json::Value a = call("file/read", R"({"remote_absolute_path":)" + quote(root_ + "/" + rel) + "}");
    ASSERT_EQ(code(a), "<ok>");
    std::string err;
    EXPECT_EQ(text::base64_decode(str_of(result(a), "body_b64"), &err).value_or("<bad>"), body) << rel;
    EXPECT_EQ(json::write(*result(a).get("metadata")), metadata[rel]) << rel;
    EXPECT_EQ(str_of(result(a), "remote_absolute_path"), root_ + "/" + rel);
    // Served once: the next read is the remote's.
    EXPECT_EQ(read(rel), body + "-changed") << rel;
  }
  EXPECT_EQ(read("a/other.txt"), "other changed");
  EXPECT_EQ(read("big/settings.json"), "big changed");
}

// max_total_bytes bounds what one request keeps; the reads answered from
// read-ahead are exactly the ones counted.
TEST_P(PrefetchTest, TotalBoundHonouredAndCountsMatchTheReadsServed) {
  std::map<std::string, std::string> named;
  for (int i = 0; i < 12; ++i) named["f" + std::to_string(i) + "/x.cfg"] = std::string(1000, static_cast<char>('a' + i));
  for (const auto& [rel, body] : named) put(rel, body);
  start();
  json::Value m = mirror(R"({"names":["x.cfg"],"max_total_bytes":4500})");
  ASSERT_EQ(code(m), "<ok>") << json::write(m);
  EXPECT_EQ(int_of(result(m), "files_prefetched"), 4);
  EXPECT_EQ(int_of(result(m), "bytes_prefetched"), 4000);
  change_remotely(named);
  int served = 0;
  for (const auto& [rel, body] : named) {
    std::string got = read(rel);
    if (got == body) ++served;
    else EXPECT_EQ(got, body + "-changed") << rel;
  }
  EXPECT_EQ(served, 4);
}

// Bodies up to the largest kept, incompressible, several in one folder
// beside many names: each batch still fits one frame of the link.
TEST_P(PrefetchTest, LargestBodiesTravelWhole) {
  std::map<std::string, std::string> named;
  for (int i = 0; i < 5; ++i) named["big/" + std::to_string(i) + "/blob.bin"] = random_bytes(524288, 10 + i);
  named["big/blob.bin"] = random_bytes(524288 - 7, 20);
  for (const auto& [rel, body] : named) put(rel, body);
  for (int i = 0; i < 3000; ++i) put("big/name-" + std::to_string(i) + std::string(60, 'n'), "");
  start();
  json::Value m = mirror(R"({"names":["blob.bin"],"max_file_bytes":600000})");
  ASSERT_EQ(code(m), "<ok>") << json::write(m);
  EXPECT_EQ(int_of(result(m), "files_prefetched"), 6);
  change_remotely(named);
  for (const auto& [rel, body] : named) EXPECT_TRUE(read(rel) == body) << rel;
}

// The standalone method: paths and names, nothing laid down; its
// parameters are checked.
TEST_P(PrefetchTest, PrefetchMethodReadsPathsAndNames) {
  put("src/main.py", "print(1)");
  put("src/lib/util.py", "x = 2");
  put("conf/app.toml", "[app]");
  put("deep/er/app.toml", "[deeper]");
  // Neither a FIFO nor a link is read, by name or by path.
  fs::create_directories(root_ + "/odd");
  ASSERT_EQ(::mkfifo((root_ + "/odd/app.toml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root_ + "/conf/app.toml").c_str(), (root_ + "/odd/link.py").c_str()), 0);
  start();
  json::Value p = call("prefetch", R"({"remote_root":)" + quote(root_ + "/") + R"(,"paths":[)" +
                                       quote(root_ + "/src/main.py") + "," + quote(root_ + "/src/lib/util.py") + "," +
                                       quote(root_ + "/src/missing.py") + "," + quote(root_ + "/odd/app.toml") + "," +
                                       quote(root_ + "/odd/link.py") + R"(],"names":["app.toml"]})");
  ASSERT_EQ(code(p), "<ok>") << json::write(p);
  EXPECT_EQ(int_of(result(p), "files_prefetched"), 4);
  EXPECT_EQ(int_of(result(p), "bytes_prefetched"), 8 + 5 + 5 + 8);
  change_remotely({{"src/main.py", "print(1)"}, {"src/lib/util.py", "x = 2"}, {"conf/app.toml", "[app]"},
                   {"deep/er/app.toml", "[deeper]"}});
  EXPECT_EQ(read("src/main.py"), "print(1)");
  EXPECT_EQ(read("src/lib/util.py"), "x = 2");
  EXPECT_EQ(read("conf/app.toml"), "[app]");
  EXPECT_EQ(read("deep/er/app.toml"), "[deeper]");
  EXPECT_EQ(read("src/main.py"), "print(1)-changed");

  struct Refused {
    const char* method;
    std::string params;
    const char* code;
  };
  const Refused refused[] = {
      {"prefetch", R"({"remote_root":)" + quote(root_) + R"(,"paths":["/etc/passwd"]})", "invalid_path"},
      {"prefetch", R"({"remote_root":)" + quote(root_) + R"(,"paths":[)" + quote(root_) + "]}", "invalid_path"},
      {"prefetch", R"({"remote_root":)" + quote(root_) + R"(,"names":["a/b"]})", "bad_request"},
      {"prefetch", R"({"remote_root":)" + quote(root_) + R"(,"names":[".."]})", "bad_request"},
      {"prefetch", R"({"remote_root":)" + quote(root_) + R"(,"max_total_bytes":-1})", "bad_request"},
      {"prefetch", R"({"names":["x"]})", "bad_request"},
      {"prefetch", R"({"remote_root":"relative"})", "invalid_path"},
      {"mirror", R"({"remote_root":)" + quote(root_) + R"(,"local_root":)" + quote(tmp_.path() + "/m") +
                     R"(,"prefetch":{"paths":[]}})", "bad_request"},
      {"mirror", R"({"remote_root":)" + quote(root_) + R"(,"local_root":)" + quote(tmp_.path() + "/m") +
                     R"(,"prefetch":["x"]})", "bad_request"},
  };
  for (const auto& r : refused) EXPECT_EQ(code(call(r.method, r.params)), r.code) << r.params;
}

// A file/write through the bridge, and a watch event the bridge passes on,
// drop the entry: the read after them is the file as it is now.
TEST_P(PrefetchTest, WritesAndWatchEventsDropEntries) {
  put("w/conf.ini", "old written");
  put("v/conf.ini", "old watched");
  start();
  json::Value w = call("watch/start", R"({"remote_root":)" + quote(root_) + "}");
  ASSERT_EQ(code(w), "<ok>") << json::write(w);
  int64_t watch = int_of(result(w), "watch_id");
  ASSERT_EQ(int_of(result(mirror(R"({"names":["conf.ini"]})")), "files_prefetched"), 2);

  json::Value wr = call("file/write", R"({"remote_absolute_path":)" + quote(root_ + "/w/conf.ini") +
                                          R"(,"body_b64":)" + quote(text::base64_encode("new written")) + "}");
  ASSERT_EQ(code(wr), "<ok>");
  EXPECT_EQ(read("w/conf.ini"), "new written");

  put("v/conf.ini", "new watched");
  // Polled until the bridge has passed on the change of v/conf.ini.
  uint64_t after = 0;
  bool seen = ts::wait_until([&] {
    json::Value p = call("watch/poll", R"({"watch_id":)" + std::to_string(watch) + R"(,"after":)" +
                                           std::to_string(after) + R"(,"wait_ms":2000})");
    after = static_cast<uint64_t>(int_of(result(p), "next"));
    return json::write(result(p)).find("\"v/conf.ini\"") != std::string::npos;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(read("v/conf.ini"), "new watched");
}

// The time-to-live: past it, the read goes to the remote; 0 turns
// read-ahead off altogether.
TEST_P(PrefetchTest, TimeToLiveBoundsWhatIsServed) {
  put("a/k.yaml", "old");
  start({"TROVANEL_BRIDGE_PREFETCH_TTL_MS=400"});
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(int_of(result(mirror(R"({"names":["k.yaml"]})")), "files_prefetched"), 1);
  put("a/k.yaml", "new");
  std::this_thread::sleep_until(began + std::chrono::milliseconds(600));
  EXPECT_EQ(read("a/k.yaml"), "new");

  bridge_.reset();
  put("a/k.yaml", "old");
  start({"TROVANEL_BRIDGE_PREFETCH_TTL_MS=0"});
  json::Value m = mirror(R"({"names":["k.yaml"]})");
  EXPECT_EQ(int_of(result(m), "files_prefetched"), 0);
  EXPECT_EQ(int_of(result(m), "bytes_prefetched"), 0);
  put("a/k.yaml", "new");
  EXPECT_EQ(read("a/k.yaml"), "new");
  json::Value p = call("prefetch", R"({"remote_root":)" + quote(root_) + R"(,"names":["k.yaml"]})");
  EXPECT_EQ(int_of(result(p), "files_prefetched"), 0);
}

// The body limit a remote read applies holds for read-ahead too: a file
// above it is never kept, and its read is refused as before.
TEST_P(PrefetchTest, BodyLimitAppliesToReadAhead) {
  put("a/big.json", std::string(3000, 'x'));
  put("a/small.json", std::string(500, 'y'));
  start({"TROVANEL_BRIDGE_MAX_BODY_BYTES=1000"});
  json::Value p = call("prefetch", R"({"remote_root":)" + quote(root_) + R"(,"names":["big.json","small.json"]})");
  EXPECT_EQ(int_of(result(p), "files_prefetched"), 1);
  EXPECT_EQ(read("a/big.json"), "<error file_too_large>");
  EXPECT_EQ(read("a/small.json"), std::string(500, 'y'));
}

// ssh killed while a mirror and a prefetch that read ahead are under way:
// both are walked again on the new link, each answered once, and what they
// keep is what the second walk read.
TEST_P(PrefetchTest, ReadAheadCutByALostLinkIsWalkedAgain) {
  if (!sshd_) GTEST_SKIP() << "KEY local has no link to lose";
  const int folders = ts::kSanitized ? 40 : 300;
  for (int d = 0; d < folders; ++d) {
    put("t/d" + std::to_string(d) + "/conf.ini", "conf " + std::to_string(d));
    for (int f = 0; f < 30; ++f) put("t/d" + std::to_string(d) + "/f" + std::to_string(f), "");
  }
  start();
  // The helper is stopped first, so both requests are on the old link,
  // unanswered, when it is lost.
  auto helper = ts::processes_mentioning(sshd_->remote_cache());
  ASSERT_EQ(helper.size(), 1u);
  ASSERT_EQ(::kill(helper[0], SIGSTOP), 0);
  const std::string local = tmp_.path() + "/cut";
  ASSERT_TRUE(bridge_->send(R"({"id":"m","method":"mirror","params":{"remote_root":)" + quote(root_ + "/t") +
                            R"(,"local_root":)" + quote(local) + R"(,"prefetch":{"names":["conf.ini"]}}})"));
  ASSERT_TRUE(bridge_->send(R"({"id":"p","method":"prefetch","params":{"remote_root":)" + quote(root_ + "/t") +
                            R"(,"names":["conf.ini"]}})"));
  // Written to ssh at once; a request that had not gone would simply be
  // sent on the new link.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ssh = ts::processes_mentioning(sshd_->client_config());
  ASSERT_EQ(ssh.size(), 1u);
  ASSERT_EQ(::kill(ssh[0], SIGKILL), 0);
  ::kill(helper[0], SIGKILL);
  std::map<std::string, json::Value> answers;
  while (answers.size() < 2) {
    auto line = bridge_->line();
    ASSERT_TRUE(line);
    json::Value v = parsed(*line);
    EXPECT_EQ(answers.count(str_of(v, "id")), 0u) << *line;  // one answer each
    answers[str_of(v, "id")] = v;
  }
  ASSERT_EQ(code(answers["m"]), "<ok>") << json::write(answers["m"]);
  ASSERT_EQ(code(answers["p"]), "<ok>") << json::write(answers["p"]);
  EXPECT_EQ(int_of(result(answers["m"]), "file_placeholders_created"), folders * 31);
  // Either request may have kept a body the other then replaced; together
  // they kept each file, and every read shows the file as it is.
  EXPECT_LE(int_of(result(answers["m"]), "files_prefetched"), folders);
  EXPECT_EQ(int_of(result(answers["p"]), "files_prefetched"), folders);
  for (int d = 0; d < folders; d += 7) EXPECT_EQ(read("t/d" + std::to_string(d) + "/conf.ini"), "conf " + std::to_string(d));
}

INSTANTIATE_TEST_SUITE_P(Roads, PrefetchTest, testing::Values("local", "ssh"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
