// The local watcher against real directories and real inotify: filters,
// order, de-duplication, the life of a watcher and its thread, and the
// tree following (new, moved and removed directories, links, overflow).
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <algorithm>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "local_watcher/inotify_tree.h"
#include "local_watcher/paths.h"
#include "local_watcher/watcher_registry.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace trovanel::local_watcher {
namespace {

using testing_support::open_fd_count;
using testing_support::TempDir;
using testing_support::thread_count;
using testing_support::wait_until;
using testing_support::write_file;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;

// The byte between paths in the drained text, and the one `split` and `joined` work with. It may
// not occur inside a path used here, or that path would come apart in two.
constexpr char kSep = '\x1f';

// Cuts drained text back into paths. Empty text gives an empty list, not a list with one empty
// path, so an idle watcher shows up as no paths. For "a\x1fb" the first find stops at 1 and gives
// "a", the search goes on at 2, finds no separator and takes the rest, "b".
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(kSep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The reverse of `split` for paths that are not empty. It keeps the order it is given, so a caller
// that compares the result with a drain must list the paths in component order.
std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out.push_back(kSep);
    out += p;
  }
  return out;
}

// One drain into a buffer big enough for any test.
std::vector<std::string> drain_once(uint64_t h) {
  // 1 MiB. The drain returns 0 when the text and its NUL fitted; any other result is recorded as a
  // test failure and yields no paths, so the buffer is not read then.
  std::vector<char> buf(1 << 20);
  int32_t r = trovanel_local_watcher_drain(h, buf.data(), buf.size());
  EXPECT_EQ(r, 0);
  if (r != 0) return {};
  return split(std::string(buf.data()));
}

// Opens without O_TRUNC and writes nothing, so a file that exists keeps its content. The ASSERT
// needs a void function, and it leaves only `touch`, not the test that called it.
void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// A started watcher, stopped when the test ends; everything drained so far.
class Watched {
 public:
  // A refused start leaves the handle at 0 and is not reported here: tests that depend on the
  // start check `handle()` themselves. The destructor then has nothing to stop.
  explicit Watched(const std::string& root) : handle_(trovanel_local_watcher_start(root.c_str())) {}
  ~Watched() {
    if (handle_ != 0) trovanel_local_watcher_stop(handle_);
  }
  // A test may stop this handle itself. The destructor's second stop then returns 0 and changes
  // nothing.
  uint64_t handle() const { return handle_; }
  const std::vector<std::string>& seen() const { return seen_; }

  // Drains until every wanted path has arrived, or the deadline passes.
  bool wait_for(const std::vector<std::string>& wanted) {
    // Every poll empties the queue into `seen_`, so the wanted paths may arrive over several
    // drains and in any order. `seen_` is not cleared between calls: a path that arrived earlier
    // satisfies a later wait at once, so a second change to the same path can't be awaited this
    // way.
    return wait_until([&] {
      for (auto& p : drain_once(handle_)) seen_.push_back(p);
      std::set<std::string> have(seen_.begin(), seen_.end());
      for (const auto& w : wanted) {
        if (have.count(w) == 0) return false;
      }
      return true;
    });
  }

  // Shows that a change is NOT reported: after it, a sentinel change is
  // made; once the sentinel arrives, anything from before it has too.
  bool sentinel_arrives(const std::string& sentinel) {
    // The sentinel must be a path the filters let through and one not used before on this watcher,
    // since an old arrival would end the wait early. That is why a test with two checks uses
    // "sentinel" and "sentinel2".
    write_file(sentinel, "s");
    return wait_for({sentinel});
  }

  // Waits until the queue holds exactly `want` (by its drained size, which
  // a too-short buffer reports without losing anything), then drains it.
  std::string wait_for_exact(const std::string& want) {
    // One byte has room only for the NUL of an empty text, so any queued path makes the drain
    // return the size it needs and keep the paths. For a want of 4 bytes the awaited result is 5.
    // An empty want would never match, because an empty queue returns 0 here and not 1.
    std::array<char, 1> probe{};
    wait_until([&] {
      return trovanel_local_watcher_drain(handle_, probe.data(), probe.size()) ==
             static_cast<int32_t>(want.size() + 1);
    });
    // Runs after a timeout too: the caller then compares the text that did arrive, which says more
    // than a bare timeout. Only the size was matched above, so the caller's comparison is still
    // needed.
    std::vector<char> buf(1 << 20);
    if (trovanel_local_watcher_drain(handle_, buf.data(), buf.size()) != 0) return "<drain failed>";
    return std::string(buf.data());
  }

 private:
  uint64_t handle_;
  std::vector<std::string> seen_;
};

// The watches of this process's inotify descriptors, per descriptor.
std::map<int, int> inotify_watches() {
  std::map<int, int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    std::array<char, 64> target{};
    // readlink adds no NUL, so the comparison below takes its length from `n`. A target longer
    // than the array is cut off, which is harmless: the name looked for is far shorter.
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0 || std::string_view(target.data(), n) != "anon_inode:inotify") continue;
    std::string info = testing_support::read_file(std::string("/proc/self/fdinfo/") + e->d_name);
    int watches = 0;
    // The kernel's fdinfo lists one "inotify wd:" entry per watch, so counting the entries counts
    // the watched directories. Restarting at `at + 1` keeps a match from being found twice.
    for (size_t at = info.find("inotify wd:"); at != std::string::npos;
         at = info.find("inotify wd:", at + 1)) {
      ++watches;
    }
    out[std::atoi(e->d_name)] = watches;
  }
  ::closedir(d);
  return out;
}

// Watcher threads of this process, by the name they give themselves.
int watcher_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // Not 0, which would let a wait for "no watcher threads" succeed when the count could not be
  // made.
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = testing_support::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    // The kernel ends the comm file with a newline, so the name is compared with one added.
    if (comm == std::string(kThreadName) + "\n") ++n;
  }
  ::closedir(d);
  return n;
}

// The watch count of the one inotify descriptor that is not in `before`.
int new_watcher_watches(const std::map<int, int>& before) {
  // Stays -1 when there is no new descriptor. `before` has to be taken before the watcher starts,
  // or its descriptor counts as an old one. Neither -1 nor -2 can equal an expected count, so both
  // fail the comparison.
  int found = -1;
  for (auto [fd, n] : inotify_watches()) {
    if (before.count(fd) == 0) {
      if (found != -1) return -2;  // more than one new descriptor
      found = n;
    }
  }
  return found;
}

// ---- pure path rules ---------------------------------------------------------

struct OrderCase {
  const char* name;
  std::string_view a, b;
  bool less;   // a sorts before b
  bool equal;  // same components
};
// Paths compare one component at a time: "/r/a/b" comes before "/r/a-b" because "a" is a prefix of
// "a-b", although '-' is less than '/' as a byte. The two cases with high bytes fail if bytes are
// compared as signed chars, where 0xc3 and 0x80 are negative and would sort first.
const OrderCase kOrder[] = {
    {"ComponentBeforeDash", "/r/a/b", "/r/a-b", true, false},
    {"PrefixFirst", "/r/a", "/r/a/b", true, false},
    {"LongerNameAfter", "/r/a", "/r/ab", true, false},
    {"UnsignedBytes", "/r/z", "/r/\xc3\xa9", true, false},
    {"HighByteAfterAscii", "/r/\x7f", "/r/\x80", true, false},
    {"RepeatedSlashesEqual", "/r//a/", "/r/a", false, true},
    {"DotComponentsEqual", "/r/./a", "/r/a", false, true},
    {"Identical", "/r/a", "/r/a", false, true},
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes. The other case tables have the same helper.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
class OrderTest : public testing::TestWithParam<OrderCase> {};
TEST_P(OrderTest, ComparesComponentWise) {
  const auto& c = GetParam();
  EXPECT_EQ(component_less(c.a, c.b), c.less);
  // For a pair expected to be less, the swapped call must be false: the order may not hold both
  // ways.
  EXPECT_FALSE(component_less(c.b, c.a) && c.less);
  EXPECT_EQ(component_equal(c.a, c.b), c.equal);
}
// The case name becomes part of the test's name, so within a table it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Paths, OrderTest, testing::ValuesIn(kOrder),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PathsTest, SortUniqueKeepsFirstOfEqualPaths) {
  std::vector<std::string> p = {"/r/a-b", "/r/a/b", "/r//a/b", "/r/a", "/r/a-b", "/r/a"};
  // In order this is "/r/a" twice, "/r/a/b" with its equal "/r//a/b", then "/r/a-b" twice. Of the
  // two spellings of "/r/a/b" the one that stood first in the input must remain, so equal paths
  // may not change places before the duplicates go.
  sort_unique(p);
  EXPECT_THAT(p, ElementsAre("/r/a", "/r/a/b", "/r/a-b"));
}

TEST(PathsTest, DrainedTextIsLossyAndJoined) {
  std::vector<std::string> p = {"/r/b", "/r/\xff"};
  // The byte 0xff can't occur in UTF-8 and becomes U+FFFD, the three bytes ef bf bd. In the
  // literal, the '/' after \x1f ends the hex escape; a hex digit there would be read as part of
  // it.
  EXPECT_EQ(sorted_unique_text(p), "/r/b\x1f/r/\xef\xbf\xbd");
  std::vector<std::string> none;
  EXPECT_EQ(sorted_unique_text(none), "");
}

struct AbsoluteCase {
  const char* name;
  std::string_view root, cwd, want;
};
// An absolute root ignores the working directory. Repeated and trailing slashes and "." components
// go, but "/" alone keeps its slash. ".." stays: taking it out by text would name another
// directory when the component before it is a link.
const AbsoluteCase kAbsolute[] = {
    {"Relative", "proj", "/home/u", "/home/u/proj"},
    {"DotRelative", "./proj/", "/home/u", "/home/u/proj"},
    {"Dot", ".", "/home/u", "/home/u"},
    {"AbsoluteKept", "/srv//data/", "/ignored", "/srv/data"},
    {"DotDotKept", "../x", "/home/u", "/home/u/../x"},
    {"Slash", "/", "/x", "/"},
};
void PrintTo(const AbsoluteCase& c, std::ostream* os) { *os << c.name; }
class AbsoluteRootTest : public testing::TestWithParam<AbsoluteCase> {};
TEST_P(AbsoluteRootTest, JoinsAndCleans) {
  EXPECT_EQ(absolute_root(GetParam().root, GetParam().cwd), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Paths, AbsoluteRootTest, testing::ValuesIn(kAbsolute),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- start, drain, stop ------------------------------------------------------

TEST(StartTest, RefusesWhatIsNotADirectory) {
  TempDir t;
  write_file(t / "file", "x");
  ASSERT_EQ(::symlink((t / "missing").c_str(), (t / "dangling").c_str()), 0);
  const std::string invalid = t.path() + "/\xff";
  make_dirs(invalid);  // exists, but its name is not UTF-8
  struct Case {
    const char* name;
    const char* root;
  };
  // These strings own the characters that the table's pointers refer to, so they must live until
  // the loop is done.
  const std::string file = t / "file", missing = t / "missing", dangling = t / "dangling";
  const Case cases[] = {{"Null", nullptr},
                        {"Empty", ""},
                        {"RegularFile", file.c_str()},
                        {"Missing", missing.c_str()},
                        {"DanglingLink", dangling.c_str()},
                        {"NotUtf8", invalid.c_str()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trovanel_local_watcher_start(c.root), 0u);
  }
}

TEST(StartTest, LinkToDirectoryIsWatchedUnderItsOwnPath) {
  TempDir t, other;
  ASSERT_EQ(::symlink(other.path().c_str(), (t / "link").c_str()), 0);
  // The change below is made through the directory's real path, yet it must be reported under the
  // link that was given as the root.
  Watched w(t / "link");
  ASSERT_NE(w.handle(), 0u);
  write_file(other / "x", "1");
  EXPECT_TRUE(w.wait_for({t / "link/x"}));
}

TEST(DrainTest, EmptyRightAfterStart) {
  TempDir t;
  Watched w(t.path());
  ASSERT_NE(w.handle(), 0u);
  // Starts as a non-zero byte, so that the NUL written for an empty queue can be seen.
  std::array<char, 1> one{'\x5a'};
  EXPECT_EQ(trovanel_local_watcher_drain(w.handle(), one.data(), one.size()), 0);
  EXPECT_EQ(one[0], '\0');
  // With no room at all even the empty text doesn't fit: its NUL needs 1 byte, and that size is
  // returned.
  EXPECT_EQ(trovanel_local_watcher_drain(w.handle(), one.data(), 0), 1);
}

TEST(DrainTest, NullBufferDrainsNothing) {
  TempDir t;
  Watched w(t.path());
  write_file(t / "b.txt", "1");
  std::array<char, 1> probe{};
  // A result above 1 means that a path is queued. The probe has no room for it, so it is still
  // there for the null buffer to refuse and for the last drain to return.
  ASSERT_TRUE(wait_until([&] {
    return trovanel_local_watcher_drain(w.handle(), probe.data(), 1) > 1;
  }));
  EXPECT_EQ(trovanel_local_watcher_drain(w.handle(), nullptr, 1 << 20), -1);
  EXPECT_THAT(drain_once(w.handle()), ElementsAre(t / "b.txt"));
}

TEST(DrainTest, RepeatedWritesDrainOnce) {
  TempDir t;
  Watched w(t.path());
  write_file(t / "a.txt", "1");
  // Five more writes, of 2 to 6 bytes, each raising events for the same path. The write to b.txt
  // comes after them, so its arrival means that the events of a.txt have been handled.
  for (int i = 0; i < 5; ++i) write_file(t / "a.txt", std::string(i + 2, 'x'));
  write_file(t / "b.txt", "1");
  EXPECT_EQ(w.wait_for_exact(joined({t / "a.txt", t / "b.txt"})),
            joined({t / "a.txt", t / "b.txt"}));
}

TEST(DrainTest, OrderIsComponentWise) {
  TempDir t;
  Watched w(t.path());
  make_dirs(t / "a");
  write_file(t / "a-b", "1");
  write_file(t / "a/b", "1");
  // Byte order would put "a-b" before "a/b" ('-' < '/').
  const std::string want = joined({t / "a", t / "a/b", t / "a-b"});
  EXPECT_EQ(w.wait_for_exact(want), want);
}

TEST(DrainTest, ShortBufferKeepsThePathsForTheNextDrain) {
  TempDir t;
  Watched w(t.path());
  write_file(t / "a.txt", "1");
  const std::string first = t / "a.txt";
  std::array<char, 1> probe{};
  // Waits for the path by its exact size, so that the short drain below is known to meet one
  // queued path.
  ASSERT_TRUE(wait_until([&] {
    return trovanel_local_watcher_drain(w.handle(), probe.data(), 1) ==
           static_cast<int32_t>(first.size() + 1);
  }));
  std::vector<char> buf(first.size(), '\x5a');  // one byte short: no room for the NUL
  EXPECT_EQ(trovanel_local_watcher_drain(w.handle(), buf.data(), buf.size()),
            static_cast<int32_t>(first.size() + 1));
  // A drain that doesn't fit must leave the whole buffer untouched, not write part of the text.
  EXPECT_THAT(buf, Each('\x5a'));
  write_file(t / "b.txt", "1");
  // Nothing lost: the paths taken by the short drains come back with the newer ones.
  const std::string want = joined({t / "a.txt", t / "b.txt"});
  EXPECT_EQ(w.wait_for_exact(want), want);
}

TEST(StopTest, StopsOnceAndForgetsTheHandle) {
  TempDir t;
  uint64_t h = trovanel_local_watcher_start(t.path().c_str());
  ASSERT_NE(h, 0u);
  write_file(t / "a", "1");
  EXPECT_EQ(trovanel_local_watcher_stop(h), 1);
  EXPECT_EQ(trovanel_local_watcher_stop(h), 0);
  std::array<char, 64> buf{};
  // A stopped handle is refused with -1, as is 0. That differs from the result 0 of an empty
  // queue, so a caller can tell a dead watcher from a quiet one.
  EXPECT_EQ(trovanel_local_watcher_drain(h, buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_local_watcher_drain(0, buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_local_watcher_stop(0), 0);
}

// Also while the thread is busy following a burst of new directories.
TEST(StopTest, ThreadAndDescriptorsGoAway) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    TempDir t;
    make_dirs(t / "a/b");
    // Watchers of earlier tests end by themselves, their descriptors closed
    // before their threads go.
    ASSERT_TRUE(wait_until([] { return watcher_threads() == 0; }));
    // A sanitizer's runtime may start a thread of its own at the process's
    // first thread start; let that happen before counting.
    std::thread([] {}).join();
    // Taken only after the waits above, because the thread and descriptors of an earlier watcher
    // would raise the baseline and hide a leak.
    const int threads = thread_count();
    const int fds = open_fd_count();
    uint64_t h = trovanel_local_watcher_start(t.path().c_str());
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(wait_until([&] { return watcher_threads() == 1; }));
    // At most: a sanitizer's own background thread may end meanwhile, but
    // no thread of ours beyond the watcher's may appear.
    EXPECT_LE(thread_count(), threads + 1);
    EXPECT_EQ(open_fd_count(), fds + 2);  // the inotify and wake-up descriptors
    if (busy) {
      // 900 directories in all, three for each i, so the stop below is likely to come while the
      // thread is still adding watches.
      for (int i = 0; i < 300; ++i) make_dirs(t / ("d" + std::to_string(i) + "/e/f"));
    }
    // The stop may return before the thread has ended, so the checks below wait for it.
    EXPECT_EQ(trovanel_local_watcher_stop(h), 1);
    if (busy) {
      // Writes into directories that may still be watched while the thread winds down. These
      // events must not keep it alive.
      for (int i = 0; i < 300; ++i) write_file(t / ("d" + std::to_string(i) + "/e/f/g"), "x");
    }
    EXPECT_TRUE(wait_until([&] { return watcher_threads() == 0; }));
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; })) << thread_count();
    // Needs no wait of its own: the descriptors are closed before the thread goes, and the thread
    // is known to be gone by now.
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST(RegistryTest, TwoWatchersOnOneTreeHaveTheirOwnQueues) {
  TempDir t;
  Watched a(t.path());
  Watched b(t.path());
  ASSERT_NE(a.handle(), 0u);
  // Handles are handed out in sequence. This holds as long as nothing else in the process starts a
  // watcher between the two.
  EXPECT_EQ(b.handle(), a.handle() + 1);
  write_file(t / "x", "1");
  EXPECT_TRUE(a.wait_for({t / "x"}));
  EXPECT_TRUE(b.wait_for({t / "x"}));  // draining one left the other's queue alone
  EXPECT_EQ(trovanel_local_watcher_stop(a.handle()), 1);
  write_file(t / "y", "1");
  EXPECT_TRUE(b.wait_for({t / "y"}));
}

TEST(RegistryTest, ConcurrentStartsGetDistinctHandles) {
  TempDir t;
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never moves: no lock is needed.
  std::vector<uint64_t> handles(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] { handles[i] = trovanel_local_watcher_start(t.path().c_str()); });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads});
  EXPECT_THAT(handles, Each(Not(0u)));
  for (uint64_t h : handles) EXPECT_EQ(trovanel_local_watcher_stop(h), 1);
}

// ---- what is reported --------------------------------------------------------

struct FilterCase {
  const char* name;
  const char* file;  // below the root
  bool reported;
};
// A component that starts with a dot hides itself and what lies below it, except ".python-version"
// in any mix of case and nothing longer. "__extern" as a whole component hides what is below it at
// any depth. The metadata suffix counts only on the last component: "x.trovanel-metadata" is
// dropped, but "m.trovanel-metadata/inner" is reported.
const FilterCase kFilters[] = {
    {"Plain", "src/main.py", true},
    {"GitDirectory", ".git/config", false},
    {"HiddenBelowSource", "src/.cache/x", false},
    {"HiddenFile", ".env", false},
    {"ExternalArea", "__extern/lib", false},
    {"ExternalAreaDeeper", "src/__extern/lib", false},
    {"ExternalPrefixOnly", "__extern2/lib", true},
    {"PythonVersion", ".python-version", true},
    {"PythonVersionMixedCaseDirectory", ".Python-Version/cfg", true},
    {"PythonVersionUpper", ".PYTHON-VERSION", true},
    {"PythonVersionLonger", ".python-versions", false},
    {"MetadataSuffix", "x.trovanel-metadata", false},
    {"MetadataSuffixDeeper", "src/x.trovanel-metadata", false},
    {"MetadataSuffixOnDirectoryOnly", "m.trovanel-metadata/inner", true},
    {"DotInsideName", "a.git", true},
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
class FilterTest : public testing::TestWithParam<FilterCase> {};

// Each rule holds both for parents that existed at start and for parents
// created while watching.
TEST_P(FilterTest, ReportsOnlyWhatTheRulesKeep) {
  const auto& c = GetParam();
  for (bool parents_first : {true, false}) {
    SCOPED_TRACE(parents_first ? "parents before start" : "parents while watching");
    TempDir t;
    const std::string file = t / c.file;
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    // For a file directly in the root the parent is the root itself, and creating it again does
    // nothing. In the other round `write_file` makes the missing parents while the watcher runs.
    if (parents_first) make_dirs(parent);
    Watched w(t.path());
    ASSERT_NE(w.handle(), 0u);
    // The first write creates the file and the second changes one that exists, so a dropped path
    // is tested against both kinds of event.
    write_file(file, "1");
    write_file(file, "22");
    if (c.reported) {
      EXPECT_TRUE(w.wait_for({file}));
    } else {
      // Absence can't be waited for. The sentinel is made last, so once it is in `seen()` the
      // filtered file would be there too.
      ASSERT_TRUE(w.sentinel_arrives(t / "sentinel"));
      EXPECT_THAT(w.seen(), Not(Contains(file)));
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Watcher, FilterTest, testing::ValuesIn(kFilters),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(FilterRootTest, RootInsideAHiddenDirectory) {
  TempDir t;
  make_dirs(t / ".work/proj/.venv");
  // The rules apply only below the root: ".work" above it hides nothing, while ".venv" inside it
  // still does.
  Watched w(t / ".work/proj");
  ASSERT_NE(w.handle(), 0u);
  write_file(t / ".work/proj/.venv/x", "1");
  write_file(t / ".work/proj/a.txt", "1");
  EXPECT_TRUE(w.wait_for({t / ".work/proj/a.txt"}));
  EXPECT_TRUE(w.sentinel_arrives(t / ".work/proj/sentinel"));
  EXPECT_THAT(w.seen(), Not(Contains(t / ".work/proj/.venv/x")));
}

TEST(FilterRootTest, NamesThatAreNotUtf8AreReportedLossily) {
  TempDir t;
  Watched w(t.path());
  // The reported path holds U+FFFD in place of the bad byte, so it tells of the change but can't
  // be used to open the file.
  write_file(t / "bad\xff.txt", "1");
  EXPECT_TRUE(w.wait_for({t / "bad\xef\xbf\xbd.txt"}));
}

struct ChangeCase {
  const char* name;
  std::function<void(const TempDir&)> setup;   // before start
  std::function<void(const TempDir&)> change;  // while watching
  std::vector<std::string> reported;           // below the root
};
// `setup` runs before the watcher starts, so what it makes must not be reported; only `change` may
// add paths. An ASSERT in one of these lambdas leaves only that lambda, and the test goes on to
// its comparison.
const ChangeCase kChanges[] = {
    {"Create", [](const TempDir&) {}, [](const TempDir& t) { touch(t / "new"); }, {"new"}},
    {"Write", [](const TempDir& t) { write_file(t / "f", "1"); },
     [](const TempDir& t) {
       // Opened without O_CREAT on a file from the setup, so the report can come only from the
       // write and not from a creation.
       int fd = ::open((t / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       ASSERT_EQ(::write(fd, "x", 1), 1);
       ::close(fd);
     },
     {"f"}},
    {"Remove", [](const TempDir& t) { write_file(t / "f", "1"); },
     [](const TempDir& t) { ASSERT_EQ(::unlink((t / "f").c_str()), 0); }, {"f"}},
    {"RemoveDirectory", [](const TempDir& t) { make_dirs(t / "d"); },
     [](const TempDir& t) { ASSERT_EQ(::rmdir((t / "d").c_str()), 0); }, {"d"}},
    {"Rename", [](const TempDir& t) { write_file(t / "a", "1"); },
     [](const TempDir& t) { ASSERT_EQ(::rename((t / "a").c_str(), (t / "b").c_str()), 0); },
     {"a", "b"}},
    {"RenameAcrossDirectories", [](const TempDir& t) { write_file(t / "d1/a", "1"); make_dirs(t / "d2"); },
     [](const TempDir& t) { ASSERT_EQ(::rename((t / "d1/a").c_str(), (t / "d2/b").c_str()), 0); },
     {"d1/a", "d2/b"}},
    {"Metadata", [](const TempDir& t) { write_file(t / "f", "1"); },
     [](const TempDir& t) { ASSERT_EQ(::chmod((t / "f").c_str(), 0600), 0); }, {"f"}},
    {"OpenCloseWithoutWriting",
     [](const TempDir& t) { write_file(t / "f", "1"); },
     [](const TempDir& t) {
       int r = ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
       char c;
       ASSERT_EQ(::read(r, &c, 1), 1);
       ::close(r);
       // inotify raises IN_CLOSE_WRITE whenever a descriptor opened for writing is closed, even if
       // nothing was written. Expecting no path here means that this event alone must not count as
       // a change.
       int w = ::open((t / "f").c_str(), O_WRONLY | O_CLOEXEC);
       ::close(w);
     },
     {}},
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
class ChangeTest : public testing::TestWithParam<ChangeCase> {};
TEST_P(ChangeTest, ReportsTheNamesInvolved) {
  const auto& c = GetParam();
  TempDir t;
  c.setup(t);
  Watched w(t.path());
  ASSERT_NE(w.handle(), 0u);
  c.change(t);
  write_file(t / "sentinel", "s");
  std::vector<std::string> want;
  for (const auto& r : c.reported) want.push_back(t / r);
  want.push_back(t / "sentinel");
  // The drained text is in component order, so the wanted paths must be too. The comparison is
  // exact: a path too many fails the test just as a missing one does.
  std::sort(want.begin(), want.end(), component_less);
  EXPECT_EQ(w.wait_for_exact(joined(want)), joined(want));
}
INSTANTIATE_TEST_SUITE_P(Watcher, ChangeTest, testing::ValuesIn(kChanges),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- following the tree ------------------------------------------------------

TEST(TreeTest, NewNestedDirectoriesReportWhatTheyAlreadyHold) {
  TempDir t;
  Watched w(t.path());
  ASSERT_NE(w.handle(), 0u);
  // A single shell makes the whole chain at once, so "c" and "x" can exist before the watcher has
  // seen "a". They must then be found by reading the new directories, as no event tells of them.
  const std::string cmd = "cd '" + t.path() + "' && mkdir -p a/b/c && touch a/b/c/x";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> want = {t / "a", t / "a/b", t / "a/b/c", t / "a/b/c/x"};
  // Created before their directories could be watched, as fast as possible.
  for (int i = 0; i < 100; ++i) {
    // For i = 7 this makes "n7", "n7/m" and "n7/m/f", and all three must be reported.
    std::string d = t / ("n" + std::to_string(i) + "/m");
    make_dirs(d);
    touch(d + "/f");
    want.push_back(t / ("n" + std::to_string(i)));
    want.push_back(d);
    want.push_back(d + "/f");
  }
  EXPECT_TRUE(w.wait_for(want));
  write_file(t / "a/b/c/later", "1");  // the new directories are watched too
  EXPECT_TRUE(w.wait_for({t / "a/b/c/later"}));
}

TEST(TreeTest, DirectoryMovedInIsReportedAndWatched) {
  TempDir t, outside;
  write_file(outside / "m/sub/f", "1");
  Watched w(t.path());
  // The kernel reports only "m" itself as moved in. What it already holds raises no events, so
  // "m/sub" and "m/sub/f" have to come from a scan.
  ASSERT_EQ(::rename((outside / "m").c_str(), (t / "m").c_str()), 0);
  EXPECT_TRUE(w.wait_for({t / "m", t / "m/sub", t / "m/sub/f"}));
  write_file(t / "m/sub/g", "1");
  EXPECT_TRUE(w.wait_for({t / "m/sub/g"}));
}

TEST(TreeTest, RenamedDirectoryReportsItsNewPaths) {
  TempDir t;
  write_file(t / "a/sub/f", "1");
  Watched w(t.path());
  ASSERT_EQ(::rename((t / "a").c_str(), (t / "b").c_str()), 0);
  EXPECT_TRUE(w.wait_for({t / "a", t / "b", t / "b/sub/f"}));
  write_file(t / "b/sub/g", "1");
  EXPECT_TRUE(w.wait_for({t / "b/sub/g"}));
  // An inotify watch belongs to the directory, not to its path, and stays on it after a rename. If
  // the watcher kept the old path for "sub", the new file would be reported below "a".
  EXPECT_THAT(w.seen(), Not(Contains(t / "a/sub/g")));
}

TEST(TreeTest, WatchesFollowTheTree) {
  TempDir t, outside;
  make_dirs(t / "keep");
  make_dirs(t / "gone/deeper");
  make_dirs(t / "away/deeper");
  // With ".git" and "objects" these are 22 directories, so a watcher that entered hidden areas
  // would miss the count below by far.
  for (int i = 0; i < 20; ++i) make_dirs(t / (".git/objects/" + std::to_string(i)));
  make_dirs(t / "__extern/usr/lib");
  make_dirs(t / "src/.cache/x");
  auto before = inotify_watches();
  Watched w(t.path());
  ASSERT_NE(w.handle(), 0u);
  // root, keep, gone, gone/deeper, away, away/deeper, src; nothing hidden or external.
  EXPECT_EQ(new_watcher_watches(before), 7);
  std::filesystem::remove_all(t / "gone");
  // A directory that moves away keeps its watches in the kernel, and "deeper" gets no event at
  // all, so the watcher has to drop both itself. With "gone" and "gone/deeper" removed as well, 7
  // - 2 - 2 leaves 3: root, keep and src.
  ASSERT_EQ(::rename((t / "away").c_str(), (outside / "away").c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return new_watcher_watches(before) == 3; }));
  make_dirs(t / "new/one");
  EXPECT_TRUE(wait_until([&] { return new_watcher_watches(before) == 5; }));
  make_dirs(t / ".hidden/one");
  // The sentinel shows that the creation of ".hidden" has been handled, so the count after it is
  // final and not just early.
  ASSERT_TRUE(w.sentinel_arrives(t / "sentinel"));
  EXPECT_EQ(new_watcher_watches(before), 5);
  write_file(outside / "away/deeper/f", "1");  // no longer ours
  ASSERT_TRUE(w.sentinel_arrives(t / "sentinel2"));
  EXPECT_THAT(w.seen(), Not(Contains(t / "away/deeper/f")));
}

TEST(TreeTest, LinksAreFollowedOnceAndCyclesEnd) {
  TempDir t, outside;
  make_dirs(t / "sub");
  make_dirs(outside / "o");
  // "alias" leads to a directory that is also inside the tree, "sub/loop" back to the root, and
  // "out" to a tree elsewhere. Only the last adds directories to watch; following the loop without
  // a check would never end.
  ASSERT_EQ(::symlink((t / "sub").c_str(), (t / "alias").c_str()), 0);
  ASSERT_EQ(::symlink(t.path().c_str(), (t / "sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "out").c_str()), 0);
  auto before = inotify_watches();
  Watched w(t.path());
  ASSERT_NE(w.handle(), 0u);
  EXPECT_EQ(new_watcher_watches(before), 4);  // root, sub, out, out/o
  write_file(t / "sub/x", "1");
  write_file(outside / "o/y", "1");
  // A directory reached both ways is known by its own path.
  EXPECT_TRUE(w.wait_for({t / "sub/x", t / "out/o/y"}));
  // Only the link goes; the directories behind it still exist and raise no removal events. Their
  // two watches must go all the same, which leaves root and sub.
  ASSERT_EQ(::unlink((t / "out").c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return new_watcher_watches(before) == 2; }));
}

// ---- relative roots ----------------------------------------------------------

TEST(RelativeRootTest, ReportsAbsolutePaths) {
  TempDir t;
  make_dirs(t / "proj");
  std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is set back before the handles are
  // checked, so a failed ASSERT there doesn't leave later tests inside a removed directory. It
  // also means the roots must have been made absolute during the start.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  uint64_t plain = trovanel_local_watcher_start("proj");
  uint64_t dotted = trovanel_local_watcher_start("./proj/");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_NE(plain, 0u);
  ASSERT_NE(dotted, 0u);
  write_file(t / "proj/x", "1");
  for (uint64_t h : {plain, dotted}) {
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_until([&] {
      for (auto& p : drain_once(h)) seen.push_back(p);
      return std::find(seen.begin(), seen.end(), t / "proj/x") != seen.end();
    }));
    trovanel_local_watcher_stop(h);
  }
}

// ---- lost changes are signalled ----------------------------------------------

int max_queued_events() {
  std::string v = testing_support::read_file("/proc/sys/fs/inotify/max_queued_events");
  // Falls back to 16384, the kernel's usual default, when the setting can't be read.
  return v.empty() ? 16384 : std::atoi(v.c_str());
}

// The handler is held up so that the kernel's queue overflows; what comes
// after must say so (the root) and the watches must match the tree again.
TEST(OverflowTest, QueuesTheRootAndResyncsTheWatches) {
  TempDir t;
  make_dirs(t / "old");
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto queue = std::make_shared<ChangeQueue>();
  EventHandler handler(t.path(), queue);
  auto watcher = TreeWatcher::start(t.path(), [&, handler](TreeEvent&& e) {
    {
      std::unique_lock lock(mu);
      // The condition is checked before sleeping, so a release that came earlier is not missed.
      // `released` stays true, and later events pass straight through.
      cv.wait(lock, [&] { return released; });
    }
    handler(std::move(e));
  });
  ASSERT_NE(watcher, nullptr);
  // The thread may already hold one full read buffer of events when it
  // stops in the sink; the kernel's queue must overflow after that.
  const int files = max_queued_events() + 8192 + 100;
  for (int i = 0; i < files; ++i) touch(t / ("f" + std::to_string(i)));
  make_dirs(t / "late/inner");           // its creation is lost in the overflow
  std::filesystem::remove_all(t / "old");
  {
    std::lock_guard lock(mu);
    // Set under the lock: otherwise the thread could check the flag, miss the notification and
    // then sleep for good.
    released = true;
  }
  cv.notify_all();
  // Looks without draining. The watcher's thread adds paths at the same time, so the list is read
  // under its lock.
  auto queued = [&](const std::string& p) {
    std::lock_guard lock(queue->mu);
    return std::find(queue->paths.begin(), queue->paths.end(), p) != queue->paths.end();
  };
  EXPECT_TRUE(wait_until([&] { return queued(t.path()); }));
  // The creation of this directory was lost, so a report from inside it shows that the watches
  // were rebuilt from the tree itself.
  write_file(t / "late/inner/f", "1");
  EXPECT_TRUE(wait_until([&] { return queued(t / "late/inner/f"); }));
}

TEST(OverflowTest, RescanNoticeIgnoresTheFilters) {
  auto queue = std::make_shared<ChangeQueue>();
  // The root's own name ends in the metadata suffix, so the filters would drop it as a changed
  // path. The rescan notice must get through all the same. Of the three created paths, ".git" is
  // hidden and "/r/other" lies outside the root, which leaves "a".
  EventHandler handler("/r/x.trovanel-metadata", queue);
  handler(TreeEvent{TreeEventKind::kRescan, {"/r/x.trovanel-metadata"}});
  handler(TreeEvent{TreeEventKind::kCreate, {"/r/x.trovanel-metadata/.git", "/r/other", "/r/x.trovanel-metadata/a"}});
  EXPECT_THAT(queue->paths, ElementsAre("/r/x.trovanel-metadata", "/r/x.trovanel-metadata/a"));
}

// Permission failures need an unprivileged process: the child drops to
// "nobody" when it runs as root. Exit codes say which step failed.
class UnwatchableDeathTest : public testing::Test {
 protected:
  // The order matters: the tree changes owner while the process is still root, and the group is
  // set before the user, because without root's rights it could no longer be set. Root ignores
  // permission bits, so without this step the locked directories would open. A process that is not
  // root is left as it is.
  static void become_unprivileged(const std::string& tree) {
    if (::geteuid() != 0) return;
    std::string cmd = "chown -R 65534:65534 '" + tree + "'";
    if (std::system(cmd.c_str()) != 0) std::_Exit(90);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(91);
  }
};

TEST_F(UnwatchableDeathTest, UnwatchableDirectoryFailsTheStart) {
  // This style runs the test program again for the child, which goes through the test from its
  // first line. The directories above the death statement are therefore made in both processes,
  // and the child starts without threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t(TempDir::kSharedWithDeathTestChild);
  make_dirs(t / "open");
  make_dirs(t / "sub/locked");
  make_dirs(t / ".git/locked");
  // Exit code 1 means that the locked directory below .git stopped the start, 2 that the one below
  // "sub" did not, and 3 that the failed start left a thread or descriptor behind. Leaving by
  // _Exit runs no destructors in the child.
  EXPECT_EXIT(
      {
        become_unprivileged(t.path());
        if (::chmod((t / ".git/locked").c_str(), 0) != 0) std::_Exit(92);
        // A locked directory in an area that is never watched does not matter.
        uint64_t h = trovanel_local_watcher_start(t.path().c_str());
        if (h == 0) std::_Exit(1);
        trovanel_local_watcher_stop(h);
        if (!wait_until([] { return watcher_threads() == 0; })) std::_Exit(94);
        if (::chmod((t / "sub/locked").c_str(), 0) != 0) std::_Exit(93);
        const int fds = open_fd_count();
        const int threads = thread_count();
        if (trovanel_local_watcher_start(t.path().c_str()) != 0) std::_Exit(2);
        // Nothing is left behind by the failed start.
        std::_Exit(open_fd_count() == fds && thread_count() <= threads ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(UnwatchableDeathTest, UnwatchableNewDirectoryQueuesTheRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t(TempDir::kSharedWithDeathTestChild);
  // Mode 0 is given to mkdir itself, so there is no moment at which the new directory could be
  // watched. Both paths must arrive: the directory as a change, and the root as the sign that
  // changes below it may be missed.
  EXPECT_EXIT(
      {
        become_unprivileged(t.path());
        Watched w(t.path());
        if (w.handle() == 0) std::_Exit(1);
        if (::mkdir((t / "locked").c_str(), 0) != 0) std::_Exit(92);
        std::_Exit(w.wait_for({t.path(), t / "locked"}) ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// Handles start at 1 in a process: the death test's child is a fresh one.
TEST(FirstHandleDeathTest, FirstSuccessfulStartGetsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t(TempDir::kSharedWithDeathTestChild);
  // The refused start comes first and must not use up a number: the next start still gets 1.
  EXPECT_EXIT(
      {
        if (trovanel_local_watcher_start((t / "missing").c_str()) != 0) std::_Exit(1);
        std::_Exit(trovanel_local_watcher_start(t.path().c_str()) == 1 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trovanel::local_watcher
