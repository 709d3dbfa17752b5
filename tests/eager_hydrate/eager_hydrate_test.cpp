// Eager hydration against real directories and the real test bridge: the
// candidate search (selection, order, the external area, symbolic links,
// descriptor use) and the apply (outcomes, batches, workers, the report).
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eager_hydrate/apply.h"
#include "eager_hydrate/candidates.h"
#include "json/json.h"
#include "support/support.h"
#include "support/test_bridge.h"
#include "trovanel/trovanel.h"

namespace {

using trovanel::testing_support::read_file;
using trovanel::testing_support::TempDir;
using trovanel::testing_support::thread_count;
using trovanel::testing_support::wait_until;
using trovanel::testing_support::write_file;
namespace eh = trovanel::eager_hydrate;
namespace json = trovanel::json;
namespace fs = std::filesystem;
namespace ts = trovanel::testing_support;

constexpr char kSep = '\x1f';

void touch(const std::string& path) { write_file(path, ""); }

void make_dirs(const std::string& path) { fs::create_directories(path); }

void empty_out(const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0) << path; }

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find(kSep, start);
    parts.push_back(text.substr(start, cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return parts;
}

// The export's text, through a buffer of exactly the size it asks for.
std::string find_text(const std::string& root, const std::string& names) {
  int32_t need = trovanel_eager_hydrate_find_candidates(root.c_str(), names.c_str(), nullptr, 0);
  EXPECT_GT(need, 0);
  if (need <= 0) return "";
  std::string buf(static_cast<size_t>(need), '\x5a');
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(root.c_str(), names.c_str(), buf.data(),
                                                   buf.size()),
            0);
  EXPECT_EQ(buf.back(), '\0');
  buf.pop_back();
  return buf;
}

std::vector<std::string> find(const std::string& root, const std::string& names) {
  return split(find_text(root, names));
}

// The documented visiting order, walked independently: every entry of a
// directory (in listing order) before its subdirectories, the subdirectory
// listed last first. Paths joined the same way as the search joins them.
std::vector<std::string> reference_order(const std::string& root, const std::set<std::string>& names) {
  std::vector<std::string> out;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (lstat((prefix + name).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && st.st_size == 0 && names.count(name)) out.push_back(prefix + name);
      if (S_ISDIR(st.st_mode) && name != "__extern") stack.push_back(prefix + name);
    }
    closedir(d);
  }
  return out;
}

// ---- candidate search: selection ------------------------------------------

struct Layout {
  const char* name;
  std::vector<std::string> empty_files;  // relative to the root
  std::vector<std::string> full_files;   // with content
  std::string names;                     // the name list
  std::vector<std::string> want;         // relative, any order
};

const Layout kLayouts[] = {
    {"OnlyEmptyFilesOfListedNames", {"a.py", "c.py"}, {"b.py"}, "a.py\x1f" "b.py", {"a.py"}},
    {"NamesAreCaseSensitive", {"a.py"}, {}, "A.py", {}},
    {"DuplicateAndEmptyPiecesIgnored", {"a.py"}, {}, "\x1f\x1f" "a.py\x1f" "a.py\x1f", {"a.py"}},
    {"WholeNamesOnly", {"xa.py", "a.pyc", "a.py"}, {}, "a.py", {"a.py"}},
    {"PieceWithSlashNeverMatches", {"src/a.py"}, {}, "src/a.py", {}},
    {"ExternalAreaNeverEntered",
     {"__extern/x/a.py", "src/__extern/a.py", "src/a.py", "__extern2/a.py"},
     {},
     "a.py",
     {"src/a.py", "__extern2/a.py"}},
    {"HiddenEntriesWalked", {".cfg/a.py", ".a.py"}, {}, "a.py\x1f.a.py", {".cfg/a.py", ".a.py"}},
    {"DeepAndWide",
     {"a/b/c/d/e/f/a.py", "a/b/a.py", "z/a.py", "z/y/x/b.toml", "b.toml"},
     {"z/y/a.py"},
     "a.py\x1f" "b.toml",
     {"a/b/c/d/e/f/a.py", "a/b/a.py", "z/a.py", "z/y/x/b.toml", "b.toml"}},
    {"NonAsciiNames", {"d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5.py"}, {}, "\xe6\x97\xa5.py",
     {"d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5.py"}},
};

class LayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, FindsExactlyTheEmptyPlaceholders) {
  TempDir dir;
  const Layout& l = GetParam();
  for (const auto& f : l.empty_files) touch(dir / f);
  for (const auto& f : l.full_files) write_file(dir / f, "content");
  std::vector<std::string> want;
  for (const auto& w : l.want) want.push_back(dir / w);
  EXPECT_THAT(find(dir.path(), l.names), testing::UnorderedElementsAreArray(want));
}

INSTANTIATE_TEST_SUITE_P(Candidates, LayoutTest, testing::ValuesIn(kLayouts),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CandidatesTest, NothingToFindGivesEmptyText) {
  TempDir dir;
  touch(dir / "a.py");
  write_file(dir / "file", "");
  struct Row {
    const char* what;
    std::string root, names;
  };
  const Row rows[] = {
      {"empty name list", dir.path(), ""},
      {"separators only", dir.path(), "\x1f\x1f"},
      {"separators only, missing root", dir / "missing", "\x1f"},
      {"missing root", dir / "missing", "a.py"},
      {"root is a file", dir / "file", "file\x1f" "a.py"},
      {"empty root", "", "a.py"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::array<char, 4> buf;
    buf.fill('\x5a');
    EXPECT_EQ(trovanel_eager_hydrate_find_candidates(r.root.c_str(), r.names.c_str(), buf.data(),
                                                     buf.size()),
              0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\x5a');
  }
}

TEST(CandidatesTest, SymbolicLinksAreNeitherReturnedNorFollowed) {
  TempDir dir;
  TempDir outside;
  touch(outside / "a.py");
  touch(outside / "sub/a.py");
  make_dirs(dir / "src");
  ASSERT_EQ(symlink((outside / "a.py").c_str(), (dir / "a.py").c_str()), 0);
  ASSERT_EQ(symlink((outside / "sub").c_str(), (dir / "src/linked").c_str()), 0);
  EXPECT_THAT(find(dir.path(), "a.py"), testing::IsEmpty());
}

TEST(CandidatesTest, RootGivenAsSymbolicLinkIsFollowed) {
  TempDir dir;
  touch(dir / "real/a.py");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_THAT(find(dir / "link", "a.py"), testing::ElementsAre(dir / "link/a.py"));
}

TEST(CandidatesTest, PathsStartWithTheRootAsGiven) {
  TempDir dir;
  touch(dir / "src/a.py");
  EXPECT_THAT(find(dir.path() + "/", "a.py"), testing::ElementsAre(dir.path() + "/src/a.py"));
  EXPECT_THAT(find(dir.path() + "//", "a.py"), testing::ElementsAre(dir.path() + "//src/a.py"));
  EXPECT_THAT(find(dir.path() + "/./src/..", "a.py"),
              testing::ElementsAre(dir.path() + "/./src/../src/a.py"));
  // A relative root stays relative.
  std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_THAT(find("src", "a.py"), testing::ElementsAre("src/a.py"));
  fs::current_path(cwd);
}

TEST(CandidatesTest, DirectoryNamesThatAreNotUtf8) {
  TempDir dir;
  std::string bad = dir / "x\xff\xfey";
  touch(bad + "/a.py");
  touch(dir / ("\xff" "a.py"));  // a file name that is not UTF-8 never matches
  // The host sees U+FFFD for each ill-formed byte ...
  EXPECT_THAT(find(dir.path(), "a.py\x1f\xef\xbf\xbd" "a.py"),
              testing::ElementsAre(dir / "x\xef\xbf\xbd\xef\xbf\xbdy/a.py"));
  // ... while the internal search keeps the bytes that name the file.
  auto raw = eh::find_hydration_candidates(dir.path(), eh::split_name_list("a.py"));
  EXPECT_THAT(raw, testing::ElementsAre(bad + "/a.py"));
}

// ---- candidate search: order and descriptors --------------------------------

TEST(CandidatesTest, VisitsInStackOrder) {
  TempDir dir;
  // Many siblings at every level, so that the listing order is the file
  // system's and not the order of creation.
  for (int i = 0; i < 12; ++i) {
    std::string d = dir / ("d" + std::to_string(i));
    touch(d + "/a.py");
    for (int j = 0; j < 5; ++j) {
      std::string e = d + "/e" + std::to_string(j);
      touch(e + "/a.py");
      touch(e + "/f/b.toml");
      write_file(e + "/g/a.py", "x");
    }
  }
  touch(dir / "a.py");
  std::vector<std::string> want = reference_order(dir.path(), {"a.py", "b.toml"});
  ASSERT_EQ(want.size(), 1u + 12u + 12u * 5u * 2u);
  EXPECT_EQ(find(dir.path(), "a.py\x1f" "b.toml"), want);
}

// A tree far deeper than the descriptors the search holds at once, with
// work left at every level, so that shallow directories are let go and
// opened again; run under a descriptor limit that one descriptor per level
// would exceed.
TEST(CandidatesTest, DeepTreeUnderTightDescriptorLimit) {
  TempDir dir;
  std::string d = dir.path();
  // Three siblings beside the way down: whatever the listing order, most
  // levels still have one waiting when the walk goes deeper.
  for (int level = 0; level < 300; ++level) {
    for (int side = 0; side < 3; ++side) touch(d + "/s" + std::to_string(side) + "/a.py");
    touch(d + "/a.py");
    d += "/x";
  }
  touch(d + "/a.py");
  std::vector<std::string> want = reference_order(dir.path(), {"a.py"});
  ASSERT_EQ(want.size(), 1201u);

  int before = trovanel::testing_support::open_fd_count();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(before + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto got = eh::find_hydration_candidates(dir.path(), eh::split_name_list("a.py"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(trovanel::testing_support::open_fd_count(), before);
}

// A directory swapped with a symbolic link (atomically, over and over) while
// the search runs: whatever the timing, nothing behind the link is found.
TEST(CandidatesTest, DirectorySwappedForLinkIsNotFollowed) {
  TempDir dir;
  TempDir outside;
  touch(outside / "a.py");
  touch(outside / "deeper/a.py");
  make_dirs(dir / "swap");
  for (int i = 0; i < 300; ++i) touch(dir / ("f" + std::to_string(i)));
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "alt").c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    std::string a = dir / "swap", b = dir / "alt";
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::vector<std::string> seen;
  for (int i = 0; i < 300 && seen.empty(); ++i) {
    auto got = eh::find_hydration_candidates(dir.path(), eh::split_name_list("a.py"));
    seen.insert(seen.end(), got.begin(), got.end());
  }
  stop = true;
  swapper.join();
  ASSERT_GT(swaps.load(), 0) << "the file system cannot exchange names";
  EXPECT_THAT(seen, testing::IsEmpty());
}

TEST(CandidatesTest, DescriptorsAndNothingElseLeftBehind) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) touch(dir / ("d" + std::to_string(i) + "/e/a.py"));
  int before = trovanel::testing_support::open_fd_count();
  EXPECT_EQ(find(dir.path(), "a.py").size(), 40u);
  EXPECT_EQ(trovanel::testing_support::open_fd_count(), before);
}

// ---- candidate search: the export's boundary ---------------------------------

TEST(CandidatesExportTest, ArgumentChecks) {
  const char bad[] = "\xc3(";
  std::array<char, 8> buf;
  buf.fill('\x5a');
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(nullptr, "a", buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates("/", nullptr, buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(bad, nullptr, buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(bad, "a", buf.data(), buf.size()), -2);
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates("/", bad, buf.data(), buf.size()), -2);
  EXPECT_THAT(buf, testing::Each('\x5a'));
}

TEST(CandidatesExportTest, OutputBufferConvention) {
  TempDir dir;
  touch(dir / "a.py");
  touch(dir / "s/a.py");
  std::string want = dir / "a.py" + kSep + (dir / "s/a.py");
  const char* root = dir.path().c_str();
  int32_t need = static_cast<int32_t>(want.size() + 1);
  std::vector<char> buf(want.size() + 8, '\x5a');
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(root, "a.py", nullptr, 100), need);
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(root, "a.py", buf.data(), want.size()), need);
  EXPECT_THAT(buf, testing::Each('\x5a'));
  ASSERT_EQ(trovanel_eager_hydrate_find_candidates(root, "a.py", buf.data(), want.size() + 1), 0);
  // Order within one directory is the listing's; compare as a set.
  std::string got(buf.data());
  EXPECT_THAT(split(got), testing::UnorderedElementsAre(dir / "a.py", dir / "s/a.py"));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(buf[want.size() + 1], '\x5a');
  EXPECT_EQ(trovanel_eager_hydrate_find_candidates(root, "none", nullptr, 0), 1);
}

// ---- apply through the test bridge -------------------------------------------

// A mirror, the remote side the bridge serves (remote root "/ws") and one
// bridge session per test.
class ApplyTest : public testing::Test {
 protected:
  void SetUp() override {
    mirror_ = tmp_ / "mirror";
    served_ = tmp_ / "served";
    make_dirs(mirror_);
    make_dirs(served_ + "/ws");
    key_ = "eager-hydrate-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "-" + std::to_string(getpid());
  }
  // Starts the bridge with the file root and any further variables.
  void open_bridge(ts::BridgeEnv env = {}) {
    env.emplace_back("FAKE_BRIDGE_FILE_ROOT", served_);
    env.emplace_back("FAKE_BRIDGE_REQUEST_LOG", log_path());
    ts::BridgeOpen r = sessions_.open_as(key_, env);
    ASSERT_TRUE(r.opened()) << r.rc << " " << r.outcome;
  }

  // A placeholder in the mirror and, when content is given, its remote file.
  void remote(const std::string& rel, std::optional<std::string> content) {
    touch(mirror_ + "/" + rel);
    if (content) write_file(served_ + "/ws/" + rel, *content);
  }

  std::string log_path() const { return tmp_ / "requests.log"; }
  size_t requests_sent() const {
    std::string log = read_file(log_path());
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  eh::ApplyOptions options(uint64_t batch, uint64_t workers) const {
    eh::ApplyOptions o;
    o.mirror_root = mirror_;
    o.session_key = key_;
    o.remote_root = "/ws";
    o.batch_size = batch;
    o.max_workers = workers;
    o.max_bytes = 1 << 20;
    o.binary_sniff_bytes = 512;
    o.allow_zero_byte = false;
    o.timeout_ms = 20000;
    return o;
  }

  // The export's report, through a buffer large enough at the first try.
  std::string apply_export(const std::string& names, uint64_t batch, uint64_t pause,
                           uint64_t workers, const std::string& key) {
    auto call = [&](char* out, size_t cap) {
      return trovanel_eager_hydrate_apply(mirror_.c_str(), key.c_str(), "/ws", names.c_str(), batch,
                                          pause, 1 << 20, 512, 0, 20000, workers, out, cap);
    };
    std::string buf(1 << 16, '\x5a');
    int32_t rc = call(buf.data(), buf.size());
    EXPECT_EQ(rc, 0);
    return rc == 0 ? std::string(buf.c_str()) : std::string();
  }

  static std::vector<std::string> local_paths(const json::Value& report) {
    std::vector<std::string> paths;
    for (const auto& h : *report.get_array("hydrated")) paths.push_back(*h.get_string("local_path"));
    return paths;
  }

  TempDir tmp_;
  std::string mirror_, served_, key_;
  ts::BridgeSessions sessions_;
};

// Every outcome of one file in one run: only OK fills a placeholder and is
// reported; every other outcome counts as failed and leaves it empty.
TEST_F(ApplyTest, EachOutcomeOfOneFile) {
  open_bridge();
  remote("ok/a.py", "print(1)\n");
  remote("missing/a.py", std::nullopt);
  remote("zero/a.py", "");
  remote("binary/a.py", std::string("ab\0cd", 5));
  remote("large/a.py", std::string(2000, 'x'));
  remote("dir/a.py", std::nullopt);
  make_dirs(served_ + "/ws/dir/a.py");
  remote("late-binary/a.py", std::string(600, 'y') + std::string(1, '\0'));
  write_file(mirror_ + "/full/a.py", "already here");
  write_file(served_ + "/ws/full/a.py", "remote");

  auto o = options(3, 4);
  o.max_bytes = 1000;
  json::Value report = eh::apply("a.py", o);

  EXPECT_EQ(report.get("failed")->as_uint(), 5u);
  EXPECT_EQ(report.get("skipped_existing")->as_uint(), 0u);
  ASSERT_EQ(report.get_array("hydrated")->size(), 2u);
  std::map<std::string, std::string> metadata;
  for (const auto& h : *report.get_array("hydrated")) {
    metadata[*h.get_string("local_path")] = json::write(*h.get("metadata"));
  }
  EXPECT_EQ(metadata[mirror_ + "/ok/a.py"], R"({"kind":"regular_file","size_bytes":9})");
  EXPECT_EQ(metadata[mirror_ + "/late-binary/a.py"], R"({"kind":"regular_file","size_bytes":601})");
  EXPECT_EQ(read_file(mirror_ + "/ok/a.py"), "print(1)\n");
  EXPECT_EQ(read_file(mirror_ + "/late-binary/a.py").size(), 601u);
  for (const char* stays : {"missing", "zero", "binary", "large", "dir"}) {
    SCOPED_TRACE(stays);
    struct stat st;
    ASSERT_EQ(lstat((mirror_ + "/" + stays + "/a.py").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(read_file(mirror_ + "/full/a.py"), "already here");
  EXPECT_EQ(requests_sent(), 7u);
}

TEST_F(ApplyTest, ZeroByteRemoteHydratedWhenAllowed) {
  open_bridge();
  remote("zero/a.py", "");
  auto o = options(1, 1);
  o.allow_zero_byte = true;
  json::Value report = eh::apply("a.py", o);
  EXPECT_EQ(json::write(report),
            R"({"failed":0,"hydrated":[{"local_path":")" + mirror_ +
                R"(/zero/a.py","metadata":{"kind":"regular_file","size_bytes":0}}],"skipped_existing":0})");
}

// Between the search and a candidate's turn its placeholder is filled,
// removed, or replaced by a directory: skipped, and nothing is asked for it.
TEST_F(ApplyTest, ChangedSinceTheSearchIsSkipped) {
  open_bridge();
  for (const char* d : {"keep", "filled", "removed", "now-dir", "now-link"}) {
    remote(std::string(d) + "/a.py", std::string("remote ") + d);
  }
  write_file(tmp_ / "elsewhere", "outside");
  auto candidates = eh::find_hydration_candidates(mirror_, eh::split_name_list("a.py"));
  ASSERT_EQ(candidates.size(), 5u);
  write_file(mirror_ + "/filled/a.py", "mine");
  ASSERT_EQ(unlink((mirror_ + "/removed/a.py").c_str()), 0);
  ASSERT_EQ(unlink((mirror_ + "/now-dir/a.py").c_str()), 0);
  make_dirs(mirror_ + "/now-dir/a.py");
  ASSERT_EQ(unlink((mirror_ + "/now-link/a.py").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ / "elsewhere").c_str(), (mirror_ + "/now-link/a.py").c_str()), 0);

  json::Value report = eh::hydrate_candidates(candidates, options(2, 2));
  EXPECT_EQ(report.get("skipped_existing")->as_uint(), 4u);
  EXPECT_EQ(report.get("failed")->as_uint(), 0u);
  EXPECT_THAT(local_paths(report), testing::ElementsAre(mirror_ + "/keep/a.py"));
  EXPECT_EQ(read_file(mirror_ + "/keep/a.py"), "remote keep");
  EXPECT_EQ(read_file(mirror_ + "/filled/a.py"), "mine");
  EXPECT_FALSE(fs::exists(mirror_ + "/removed/a.py"));
  EXPECT_EQ(read_file(tmp_ / "elsewhere"), "outside");
  EXPECT_EQ(requests_sent(), 1u);
}

TEST_F(ApplyTest, WithoutSessionEveryCandidateFails) {
  remote("a.py", "x");
  remote("s/a.py", "y");
  remote("s/t/b.toml", "z");
  EXPECT_EQ(apply_export("a.py\x1f" "b.toml", 2, 0, 4, "no-such-session"),
            R"({"failed":3,"hydrated":[],"skipped_existing":0})");
  EXPECT_EQ(read_file(mirror_ + "/a.py"), "");
  EXPECT_EQ(read_file(mirror_ + "/s/t/b.toml"), "");
}

TEST_F(ApplyTest, NoCandidatesGiveTheEmptyReport) {
  open_bridge();
  remote("a.py", "x");
  const std::string want = R"({"failed":0,"hydrated":[],"skipped_existing":0})";
  EXPECT_EQ(apply_export("", 1, 0, 1, key_), want);
  EXPECT_EQ(apply_export("b.py", 1, 0, 1, key_), want);
  std::string saved = mirror_;
  mirror_ = tmp_ / "absent";
  EXPECT_EQ(apply_export("a.py", 1, 0, 1, key_), want);
  mirror_ = saved;
  EXPECT_EQ(requests_sent(), 0u);
}

// A placeholder below a directory whose name is not UTF-8 has no remote
// path the bridge could be asked for; its text form would name another file.
TEST_F(ApplyTest, PathThatIsNotUtf8Fails) {
  open_bridge();
  remote("ok/a.py", "fine");
  touch(mirror_ + "/bad\xff/a.py");
  json::Value report = eh::apply("a.py", options(4, 4));
  EXPECT_EQ(report.get("failed")->as_uint(), 1u);
  EXPECT_THAT(local_paths(report), testing::ElementsAre(mirror_ + "/ok/a.py"));
  EXPECT_EQ(read_file(mirror_ + "/bad\xff/a.py"), "");
  EXPECT_FALSE(fs::exists(mirror_ + "/bad\xef\xbf\xbd"));
  EXPECT_EQ(requests_sent(), 1u);
}

// ---- apply: batches and workers ------------------------------------------------

struct Concurrency {
  const char* name;
  uint64_t batch, workers;
  int files;
  int want_in_flight;
};

const Concurrency kConcurrency[] = {
    {"BatchBoundsWorkers", 4, 8, 10, 4},
    {"WorkersBoundBatch", 10, 3, 10, 3},
    {"EqualBatchAndWorkers", 5, 5, 10, 5},
    {"OneWorker", 6, 1, 4, 1},
    {"ZeroMeansOne", 0, 0, 3, 1},
    {"BatchOfOneRunsAlone", 1, 8, 3, 1},
};

class ApplyConcurrencyTest : public ApplyTest,
                             public testing::WithParamInterface<Concurrency> {};

// The bridge holds every request for a while and counts how many it held at
// once: exactly min(batch, workers), never more, and every worker is done
// when the call returns.
TEST_P(ApplyConcurrencyTest, InFlightIsMinOfBatchAndWorkers) {
  const Concurrency& c = GetParam();
  std::string inflight = tmp_ / "inflight";
  open_bridge({{"FAKE_BRIDGE_DELAY_MS", "300"}, {"FAKE_BRIDGE_INFLIGHT_FILE", inflight}});
  for (int i = 0; i < c.files; ++i) remote("d" + std::to_string(i) + "/a.py", "body " + std::to_string(i));
  int threads_before = thread_count();
  json::Value report = eh::apply("a.py", options(c.batch, c.workers));
  EXPECT_EQ(report.get_array("hydrated")->size(), static_cast<size_t>(c.files)) << json::write(report);
  for (int i = 0; i < c.files; ++i) {
    EXPECT_EQ(read_file(mirror_ + "/d" + std::to_string(i) + "/a.py"), "body " + std::to_string(i));
  }
  EXPECT_EQ(read_file(inflight), std::to_string(c.want_in_flight));
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

INSTANTIATE_TEST_SUITE_P(Apply, ApplyConcurrencyTest, testing::ValuesIn(kConcurrency),
                         [](const auto& i) { return std::string(i.param.name); });

// Asking for more workers than threads can sensibly be started: the run is
// spread over at most 256 of them and completes.
TEST_F(ApplyTest, WorkerCountIsBounded) {
  std::string inflight = tmp_ / "inflight";
  open_bridge({{"FAKE_BRIDGE_DELAY_MS", "300"}, {"FAKE_BRIDGE_INFLIGHT_FILE", inflight}});
  for (int i = 0; i < 300; ++i) remote("d" + std::to_string(i) + "/a.py", "x");
  json::Value report = eh::apply("a.py", options(UINT64_MAX, UINT64_MAX));
  EXPECT_EQ(report.get_array("hydrated")->size(), 300u);
  int most = std::stoi(read_file(inflight));
  EXPECT_GT(most, 1);
  EXPECT_LE(most, 256);
}

// One worker takes the candidates in search order; several take each batch
// from its end in no fixed order, but no batch starts before the last ends.
TEST_F(ApplyTest, OrderFollowsBatches) {
  open_bridge();
  for (int i = 0; i < 9; ++i) remote("d" + std::to_string(i) + "/a.py", "x");
  auto candidates = eh::find_hydration_candidates(mirror_, eh::split_name_list("a.py"));
  ASSERT_EQ(candidates.size(), 9u);
  for (uint64_t batch : {0, 1, 4, 100}) {
    SCOPED_TRACE(batch);
    for (auto& c : candidates) empty_out(c);
    EXPECT_EQ(local_paths(eh::hydrate_candidates(candidates, options(batch, 1))), candidates);
  }
  for (auto& c : candidates) empty_out(c);
  auto got = local_paths(eh::hydrate_candidates(candidates, options(3, 3)));
  ASSERT_EQ(got.size(), 9u);
  for (size_t b = 0; b < 9; b += 3) {
    std::set<std::string> want(candidates.begin() + b, candidates.begin() + b + 3);
    EXPECT_EQ(std::set<std::string>(got.begin() + b, got.begin() + b + 3), want) << "batch at " << b;
  }
}

TEST_F(ApplyTest, PauseBetweenBatches) {
  open_bridge();
  for (int i = 0; i < 3; ++i) remote("d" + std::to_string(i) + "/a.py", "x");
  auto start = std::chrono::steady_clock::now();
  json::Value report = eh::apply("a.py", [&] {
    auto o = options(1, 4);
    o.batch_pause_ms = 400;
    return o;
  }());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(report.get_array("hydrated")->size(), 3u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(800));
}

// ---- apply: the export's boundary -----------------------------------------------

TEST_F(ApplyTest, ExportArgumentChecks) {
  const char* bad = "\xc3(";
  struct Row {
    const char* what;
    const char *root, *key, *remote, *names;
    int32_t want;
  };
  const Row rows[] = {
      {"null root", nullptr, "k", "/ws", "a", -1},
      {"null key", "/m", nullptr, "/ws", "a", -1},
      {"null remote root", "/m", "k", nullptr, "a", -1},
      {"null names", "/m", "k", "/ws", nullptr, -1},
      {"null after bad", bad, "k", "/ws", nullptr, -1},
      {"bad root", bad, "k", "/ws", "a", -2},
      {"bad key", "/m", bad, "/ws", "a", -2},
      {"bad remote root", "/m", "k", bad, "a", -2},
      {"bad names", "/m", "k", "/ws", bad, -2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::array<char, 16> buf;
    buf.fill('\x5a');
    EXPECT_EQ(trovanel_eager_hydrate_apply(r.root, r.key, r.remote, r.names, 1, 0, 100, 0, 0, 100, 1,
                                           buf.data(), buf.size()),
              r.want);
    EXPECT_THAT(buf, testing::Each('\x5a'));
  }
}

// Learning the size runs the whole hydration; the report does not fit and
// nothing is written, but the placeholder is filled.
TEST_F(ApplyTest, ExportDoesTheWorkWhenTheReportDoesNotFit) {
  open_bridge();
  remote("a.py", "hello");
  std::string want = R"({"failed":0,"hydrated":[{"local_path":")" + mirror_ +
                     R"(/a.py","metadata":{"kind":"regular_file","size_bytes":5}}],"skipped_existing":0})";
  std::vector<char> buf(want.size(), '\x5a');
  EXPECT_EQ(trovanel_eager_hydrate_apply(mirror_.c_str(), key_.c_str(), "/ws", "a.py", 1, 0, 100, 8, 0,
                                         5000, 1, buf.data(), buf.size()),
            static_cast<int32_t>(want.size() + 1));
  EXPECT_THAT(buf, testing::Each('\x5a'));
  EXPECT_EQ(read_file(mirror_ + "/a.py"), "hello");
  // Filled now, so a second call finds nothing to do.
  EXPECT_EQ(apply_export("a.py", 1, 0, 1, key_), R"({"failed":0,"hydrated":[],"skipped_existing":0})");
  empty_out(mirror_ + "/a.py");
  EXPECT_EQ(apply_export("a.py", 1, 0, 1, key_), want);
}

}  // namespace
