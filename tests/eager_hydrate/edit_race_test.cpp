// Hydration while the user edits: a placeholder changed between its turn
// and the arrival of its answer is left as the user made it, and counted as
// skipped. The answer is held back by the real bridge until the edit is done.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "eager_hydrate/apply.h"
#include "json/json.h"
#include "support/support.h"
#include "support/test_bridge.h"

namespace {

using namespace trovanel;
namespace ts = trovanel::testing_support;
namespace fs = std::filesystem;

struct EditCase {
  const char* name;
  // What the user does to the placeholder at `path` while its answer is
  // held; tmp is a scratch path beside it.
  std::function<void(const std::string& path, const std::string& tmp)> edit;
  bool hydrated;
  std::optional<std::string> content_after;  // nullopt: the file is gone
};

void write_in_place(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

const EditCase kEdits[] = {
    {"Untouched", [](const std::string&, const std::string&) {}, true, "remote body\n"},
    {"WrittenInPlace", [](const std::string& p, const std::string&) { write_in_place(p, "mine\n"); }, false,
     "mine\n"},
    {"SavedByRename",
     [](const std::string& p, const std::string& tmp) {
       ts::write_file(tmp, "saved\n");
       ASSERT_EQ(rename(tmp.c_str(), p.c_str()), 0);
     },
     false, "saved\n"},
    // Empty, but another file than the placeholder: still the user's.
    {"ReplacedByAnEmptyFile",
     [](const std::string& p, const std::string& tmp) {
       ts::write_file(tmp, "");
       ASSERT_EQ(rename(tmp.c_str(), p.c_str()), 0);
     },
     false, ""},
    {"Removed", [](const std::string& p, const std::string&) { ASSERT_EQ(unlink(p.c_str()), 0); }, false,
     std::nullopt},
};

class EditWhileFetchingTest : public testing::TestWithParam<EditCase> {
 protected:
  ts::BridgeSessions sessions_;
  ts::TempDir dir_;
};

TEST_P(EditWhileFetchingTest, EditedPlaceholderIsLeftAlone) {
  const std::string mirror = dir_ / "mirror";
  const std::string served = dir_ / "served";
  const std::string path = mirror + "/pkg/a.py";
  ts::write_file(path, "");
  ts::write_file(served + "/ws/pkg/a.py", "remote body\n");
  const std::string inflight = dir_ / "inflight";
  const std::string gate = dir_ / "gate";
  std::string failure;
  const std::string key = sessions_.open("edit-race",
                                         {{"FAKE_BRIDGE_FILE_ROOT", served},
                                          {"FAKE_BRIDGE_INFLIGHT_FILE", inflight},
                                          {"FAKE_BRIDGE_ANSWER_GATE_FILE", gate}},
                                         &failure);
  ASSERT_FALSE(key.empty()) << failure;

  eager_hydrate::ApplyOptions o;
  o.mirror_root = mirror;
  o.session_key = key;
  o.remote_root = "/ws";
  o.max_bytes = 1 << 20;
  o.binary_sniff_bytes = 512;
  o.timeout_ms = 60000;
  auto run = std::async(std::launch::async, [&] { return eager_hydrate::apply("a.py", o); });
  // The request is at the bridge, its answer held: the user edits now.
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(inflight) == "1"; }));
  GetParam().edit(path, mirror + "/pkg/.a.py.swp");
  ts::write_file(gate, "");
  json::Value report = run.get();

  const bool hydrated = GetParam().hydrated;
  std::string want = R"({"failed":0,"hydrated":[)";
  if (hydrated) {
    want += R"({"local_path":)" + json::quote(path) +
            R"(,"metadata":{"kind":"regular_file","size_bytes":12}})";
  }
  want += R"(],"skipped_existing":)" + std::string(hydrated ? "0" : "1") + "}";
  EXPECT_EQ(json::write(report), want);
  if (GetParam().content_after) {
    EXPECT_EQ(ts::read_file(path), *GetParam().content_after);
  } else {
    EXPECT_FALSE(fs::exists(path));
  }
  // Neither the fetched file nor the swapped-out one is left behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mirror + "/pkg")) left.push_back(e.path().filename());
  EXPECT_EQ(left, GetParam().content_after ? std::vector<std::string>{"a.py"} : std::vector<std::string>{});
}
INSTANTIATE_TEST_SUITE_P(EagerHydrate, EditWhileFetchingTest, testing::ValuesIn(kEdits),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
