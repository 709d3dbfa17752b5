// The file family's pure parts and the atomic write: path mapping, the
// decision tables, the binary test, and atomic replacement on real files
// (including a writer killed at random moments in a real child process).
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file/atomic_write.h"
#include "file/guards.h"
#include "file/path_mapping.h"
#include "support/spawn.h"
#include "support/support.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace trovanel::file {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

// ---- child modes ---------------------------------------------------------
// Some tests need a writer in a process of its own (to kill it, or to give it
// a file size limit). The suite re-executes itself with one of these set; the
// child runs before main, single-threaded, and never returns to the tests.

constexpr const char* kChildEnv = "TROVANEL_FILE_TEST_CHILD";
// The second half of the request to a child: the file it is to write. Both variables must be set
// for the child branch to be taken, so an ordinary run of the suite, which has neither, goes on to
// the tests.
constexpr const char* kChildPathEnv = "TROVANEL_FILE_TEST_PATH";

std::string content_of(char c, size_t n) { return std::string(n, c); }
// Two contents of different sizes, so a mix of them or a part of either is
// never mistaken for a whole.
const size_t kOldSize = 3 << 20, kNewSize = 2 << 20;

// Does the child's whole work and leaves through _exit, so no test, exit handler or stdio flush of
// this program runs in the child. The exit statuses 3 to 6 each name one place that stopped it,
// which the parent prints when its check of the wait status fails.
int run_child_if_asked() {
  const char* mode = getenv(kChildEnv);
  const char* path = getenv(kChildPathEnv);
  if (mode == nullptr || path == nullptr) return 0;
  std::string m = mode;
  if (m == "rewrite-loop") {
    // Alternates the two contents forever; the parent kills it.
    std::string a = content_of('o', kOldSize), b = content_of('n', kNewSize);
    // The first write, i = 0, is the new content. The parent starts from the old content, so the
    // smaller size appearing at the path proves that this loop has completed a rename. The counter
    // is unsigned: wrapping round is defined and keeps the two contents alternating.
    for (unsigned i = 0;; ++i) {
      // An engaged result is an error. Leaving with a status rather than going on lets the parent
      // tell a writer that failed by itself from one it killed.
      if (atomic_write(path, i % 2 == 0 ? b : a)) _exit(3);
    }
  }
  // SIGXFSZ has to be ignored before the limit is hit: its default action ends the process, and
  // then no error would be reported and no cleanup of the temporary file would run.
  if (m == "file-size-limit") {
    // Writes stop at the limit with EFBIG; the reason comes back on stdout.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 10 bytes against a content of 100, so the write gets part of
    // the way and then fails. The limit applies to regular files, not pipes, so the error text,
    // longer than 10 bytes, still reaches the parent.
    struct rlimit rl = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
    auto err = atomic_write(path, std::string(100, 'x'));
    std::string text = err ? err->text() : "ok";
    if (write(1, text.data(), text.size()) < 0) _exit(5);
    _exit(0);
  }
  // A mode that matches no branch ends here instead of returning, since returning would run the
  // whole suite inside the child, including the tests that spawn children.
  _exit(6);
}
// The initialiser is the point, not the value: being dynamic, it runs before main and so before
// gtest starts. It has to stay below the constants and functions it uses.
const int kChildHook = run_child_if_asked();

// This program again as the child `mode` on `path`, its stdout on a pipe
// when asked.
testing_support::Spawned spawn_child(const char* mode, const std::string& path, bool pipe_stdout = false) {
  // Running /proc/self/exe gives the child the same binary whatever the working directory or the
  // name it was started by. The start is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value; callers therefore check the result themselves before they wait
  // on or kill the pid.
  testing_support::SpawnOptions options;
  options.env = {std::string(kChildEnv) + "=" + mode, std::string(kChildPathEnv) + "=" + path};
  options.stdout_pipe = pipe_stdout;
  testing_support::Spawned child = testing_support::spawn_with_pipes({"/proc/self/exe"}, options);
  EXPECT_TRUE(child.started()) << strerror(child.error);
  return child;
}

// The entries of a folder, hidden ones included, so that a forgotten temporary file, whose name
// begins with a dot, shows up. They are sorted because readdir promises no order and the tests
// compare whole lists. A folder that cannot be opened gives an empty list, just as an empty one
// does.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- path mapping ----------------------------------------------------------

// A mapping export either writes the mapped path or returns its refusal
// code and writes nothing.
void expect_mapped(const std::function<int32_t(char*, size_t)>& map,
                   const std::optional<std::string>& want, int32_t refused) {
  // Filled with a known byte, so that a refusal which wrote even one different byte is noticed
  // below.
  std::array<char, 256> buf;
  buf.fill('\x5a');
  int32_t rc = map(buf.data(), buf.size());
  if (want) {
    // This must stop the helper on failure: a refused call leaves the buffer without a terminator,
    // and building a string from it on the next line would read past its end.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf.data()), *want);
  } else {
    EXPECT_EQ(rc, refused);
    EXPECT_THAT(buf, testing::Each('\x5a'));
  }
}

// One call of the mapping and its answer; an empty want means that the path is refused. max_depth
// limits the components left over once the remote root has been taken off, not those of the whole
// path.
struct RemoteToLocalCase {
  const char* name;
  const char* remote_root;
  const char* remote_path;
  const char* local_root;
  uint64_t max_depth;
  std::optional<std::string> want;
};
// With the root /srv/app, the path /srv/app/a/b/c leaves three components and is refused at depth
// 2, while /srv/app/a/b leaves two and becomes /m/a/b. A ".." is refused in that remainder, but
// within the root part it is compared like any other component, so /srv/../x lies below the root
// /srv/.. and maps to /m/x. The local root is used as given, dots included.
const RemoteToLocalCase kRemoteToLocal[] = {
    {"Plain", "/srv/app", "/srv/app/src/main.py", "/home/u/m", 10, "/home/u/m/src/main.py"},
    {"ComponentsComparedWhole", "/srv/app", "/srv/application/x", "/home/u/m", 10, std::nullopt},
    {"SlashesDoNotMatter", "/srv/app/", "srv//app/x", "/home/u/m", 10, "/home/u/m/x"},
    {"RootItself", "/srv/app", "/srv/app", "/home/u/m", 10, "/home/u/m"},
    {"RootItselfKeepsTrailingSlash", "/srv/app", "/srv/app/", "/home/u/m/", 10, "/home/u/m/"},
    {"LocalRootNotNormalised", "/srv/app", "/srv/app/a", "/home/u/./m/", 10, "/home/u/./m/a"},
    {"SlashRootMapsAll", "/", "/etc/hosts", "/m", 10, "/m/etc/hosts"},
    {"EmptyRootMapsAll", "", "etc/hosts", "/m", 10, "/m/etc/hosts"},
    {"DotDotRefused", "/srv/app", "/srv/app/a/../b", "/m", 10, std::nullopt},
    {"DotDotInRootPartIsCompared", "/srv/..", "/srv/../x", "/m", 10, "/m/x"},
    {"DotKept", "/srv/app", "/srv/app/./b", "/home/u/m", 10, "/home/u/m/./b"},
    {"DepthZeroRootOnly", "/srv/app", "/srv/app", "/m", 0, "/m"},
    {"DepthZeroRefusesChild", "/srv/app", "/srv/app/a", "/m", 0, std::nullopt},
    {"DepthTwoRefusesThree", "/srv/app", "/srv/app/a/b/c", "/m", 2, std::nullopt},
    {"DepthTwoTakesTwo", "/srv/app", "/srv/app/a/b", "/m", 2, "/m/a/b"},
    {"ShorterThanRoot", "/srv/app", "/srv", "/m", 10, std::nullopt},
    {"EmptyLocalRoot", "/srv", "/srv/a/b", "", 10, "a/b"},
    {"ExternBelowRoot", "/srv/app", "/srv/app/__extern/usr/x", "/m", 10, "/m/__extern/usr/x"},
    {"CaseSensitive", "/Srv", "/srv/a", "/m", 10, std::nullopt},
    {"NonAscii", "/srv/\xc3\xa9t\xc3\xa9", "/srv/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5", "/m", 10, "/m/\xe6\x97\xa5"},
};
class RemoteToLocalTest : public testing::TestWithParam<RemoteToLocalCase> {};
TEST_P(RemoteToLocalTest, MapsOrRefuses) {
  const auto& c = GetParam();
  expect_mapped([&](char* out, size_t cap) {
    return trovanel_file_map_remote_to_local(c.remote_root, c.remote_path, c.local_root, c.max_depth, out, cap);
  }, c.want, TROVANEL_ERR_UNMAPPABLE);
}
INSTANTIATE_TEST_SUITE_P(File, RemoteToLocalTest, testing::ValuesIn(kRemoteToLocal),
                         [](const auto& i) { return std::string(i.param.name); });

// Here there is no remote root to take off: the whole remote path goes below the __extern folder
// of the local root, and max_depth counts all its components.
struct ExternalCase {
  const char* name;
  const char* remote_path;
  const char* local_root;
  uint64_t max_depth;
  std::optional<std::string> want;
};
// /usr/lib/x.py has three components, so it passes at depth 3 and is refused at depth 2; the added
// __extern is not counted. Paths without a component, such as "" and "///", are refused, so the
// external area itself is not the answer to any of them.
const ExternalCase kExternal[] = {
    {"Plain", "/usr/lib/x.py", "/home/u/m", 8, "/home/u/m/__extern/usr/lib/x.py"},
    {"Root", "/", "/home/u/m", 8, std::nullopt},
    {"Slashes", "///", "/home/u/m", 8, std::nullopt},
    {"Empty", "", "/home/u/m", 8, std::nullopt},
    {"DepthTwoRefusesThree", "/usr/lib/x.py", "/home/u/m", 2, std::nullopt},
    {"DepthThreeTakesThree", "/usr/lib/x.py", "/home/u/m", 3, "/home/u/m/__extern/usr/lib/x.py"},
    {"DotDotRefused", "/usr/../etc/passwd", "/home/u/m", 8, std::nullopt},
    {"Relative", "usr//lib/", "/m/", 8, "/m/__extern/usr/lib"},
    {"DotKept", "/./a", "/m", 8, "/m/__extern/./a"},
    {"EmptyLocalRoot", "/a", "", 8, "__extern/a"},
};
class ExternalTest : public testing::TestWithParam<ExternalCase> {};
TEST_P(ExternalTest, MapsOrRefuses) {
  const auto& c = GetParam();
  expect_mapped([&](char* out, size_t cap) {
    return trovanel_file_map_external_remote_to_local(c.remote_path, c.local_root, c.max_depth, out, cap);
  }, c.want, TROVANEL_ERR_UNMAPPABLE);
}
INSTANTIATE_TEST_SUITE_P(File, ExternalTest, testing::ValuesIn(kExternal),
                         [](const auto& i) { return std::string(i.param.name); });

// The way back from local to remote. An empty want means that the local path lies outside the
// local root, which this export answers with the code 1.
struct LocalToRemoteCase {
  const char* name;
  const char* remote_root;
  const char* local_root;
  const char* local_path;
  std::optional<std::string> want;
};
// Local paths are resolved as text before they are compared: /home/u/m/src/../b.py becomes
// /home/u/m/b.py and maps to /srv/app/b.py, while /home/u/m/../m2/b.py becomes /home/u/m2/b.py and
// is outside. The remote root only loses its trailing slashes, so "srv//x" keeps its inner ones,
// and both "" and "///" give /b.py. A first component of exactly __extern drops the remote root
// and yields an absolute path.
const LocalToRemoteCase kLocalToRemote[] = {
    {"Plain", "/srv/app/", "/home/u/m", "/home/u/m/src/a.py", "/srv/app/src/a.py"},
    {"RootItself", "/srv/app/", "/home/u/m", "/home/u/m", "/srv/app"},
    {"RootWithSlash", "/srv/app", "/home/u/m/", "/home/u/m/", "/srv/app"},
    {"External", "/srv/app/", "/home/u/m", "/home/u/m/__extern/usr/lib/x.py", "/usr/lib/x.py"},
    {"ExternalAreaItself", "/srv/app", "/home/u/m", "/home/u/m/__extern", "/"},
    {"Outside", "/srv/app/", "/home/u/m", "/home/u/other", std::nullopt},
    {"SiblingPrefix", "/srv/app", "/home/u/m", "/home/u/m2/a", std::nullopt},
    {"DotDotResolved", "/srv/app/", "/home/u/m", "/home/u/m/src/../b.py", "/srv/app/b.py"},
    {"DotDotLeavesRoot", "/srv/app", "/home/u/m", "/home/u/m/../m2/b.py", std::nullopt},
    {"SlashOnlyRemoteRoot", "///", "/home/u/m", "/home/u/m/b.py", "/b.py"},
    {"EmptyRemoteRoot", "", "/home/u/m", "/home/u/m/b.py", "/b.py"},
    {"EmptyRemoteRootAtRoot", "", "/home/u/m", "/home/u/m", "/"},
    {"RemoteRootNotChecked", "srv//x", "/m", "/m/a", "srv//x/a"},
    {"ExternTwoIsNotExtern", "/srv/app", "/m", "/m/__extern2/x", "/srv/app/__extern2/x"},
    {"LocalRootDotsNormalised", "/srv", "/home/./u/../u/m/.", "/home/u/m/a", "/srv/a"},
    {"DotDotAboveFsRoot", "/srv", "/m", "/../../m/a", "/srv/a"},
};
class LocalToRemoteTest : public testing::TestWithParam<LocalToRemoteCase> {};
TEST_P(LocalToRemoteTest, MapsOrReportsOutside) {
  const auto& c = GetParam();
  expect_mapped([&](char* out, size_t cap) {
    return trovanel_file_map_local_to_remote(c.remote_root, c.local_root, c.local_path, out, cap);
  }, c.want, 1);
}
INSTANTIATE_TEST_SUITE_P(File, LocalToRemoteTest, testing::ValuesIn(kLocalToRemote),
                         [](const auto& i) { return std::string(i.param.name); });

// One question whether a path lies in the external area of a local root: 1 for yes, the area's own
// folder included, and 0 for no.
struct AreaCase {
  const char* name;
  const char* local_root;
  const char* path;
  int32_t want;
};
// Both paths are normalised first, so /home/u/m/__extern/../a counts as /home/u/m/a and is not in
// the area. The component must match whole and in case, and must come directly below the local
// root: __extern2, __EXTERN and /x/__extern below another root all give 0.
const AreaCase kArea[] = {
    {"Inside", "/home/u/m", "/home/u/m/__extern/usr/x", 1},
    {"AreaItself", "/home/u/m", "/home/u/m/__extern", 1},
    {"AreaWithSlash", "/home/u/m", "/home/u/m/__extern/", 1},
    {"DotsNormalised", "/home/u/m/.", "/home/u/m/__extern/../__extern/a", 1},
    {"DotDotLeaves", "/home/u/m", "/home/u/m/__extern/../a", 0},
    {"Mirror", "/home/u/m", "/home/u/m/src/a", 0},
    {"RootItself", "/home/u/m", "/home/u/m", 0},
    {"ExternTwo", "/m", "/m/__extern2/x", 0},
    {"Elsewhere", "/m", "/x/__extern/a", 0},
    {"CaseSensitive", "/m", "/m/__EXTERN/a", 0},
};
class AreaTest : public testing::TestWithParam<AreaCase> {};
TEST_P(AreaTest, TellsTheExternalArea) {
  EXPECT_EQ(trovanel_file_is_external_cache_path(GetParam().local_root, GetParam().path), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(File, AreaTest, testing::ValuesIn(kArea),
                         [](const auto& i) { return std::string(i.param.name); });

// The two mappings are not inverses for a remote folder that is itself called __extern:
// /srv/app/__extern/usr/x goes to /m/__extern/usr/x, which comes back as /usr/x. Code that needs
// the original remote path cannot rebuild it from the local one in this case.
TEST(PathMappingTest, ExternComponentBelowRootMapsBackToItsAbsolutePath) {
  std::array<char, 256> buf;
  ASSERT_EQ(trovanel_file_map_remote_to_local("/srv/app", "/srv/app/__extern/usr/x", "/m", 10, buf.data(),
                                              buf.size()),
            0);
  ASSERT_STREQ(buf.data(), "/m/__extern/usr/x");
  // Copied out because buf is the output of the next call, while the local path is its input and
  // is needed once more after it.
  std::string local = buf.data();
  ASSERT_EQ(trovanel_file_map_local_to_remote("/srv/app", "/m", local.c_str(), buf.data(), buf.size()), 0);
  EXPECT_STREQ(buf.data(), "/usr/x");
  EXPECT_EQ(trovanel_file_is_external_cache_path("/m", local.c_str()), 1);
}

struct NormalizeCase {
  const char* name;
  const char* in;
  const char* want;
};
// The results are worked out on the text alone. A ".." at the root has nothing to remove and is
// dropped, so /../../a gives /a, and /a/.. gives the root rather than an empty string.
const NormalizeCase kNormalize[] = {
    {"Clean", "/a/b", "/a/b"},
    {"RepeatedAndTrailingSlashes", "//a///b//", "/a/b"},
    {"Dot", "/a/./b/.", "/a/b"},
    {"DotDot", "/a/b/../c", "/a/c"},
    {"DotDotAtRoot", "/../../a", "/a"},
    {"Root", "/", "/"},
    {"RootOfDotDots", "/a/..", "/"},
    {"NonAscii", "/\xc3\xa9/./x", "/\xc3\xa9/x"},
};
class NormalizeTest : public testing::TestWithParam<NormalizeCase> {};
TEST_P(NormalizeTest, CleansWithoutTheFileSystem) {
  EXPECT_EQ(normalize_local_path(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(File, NormalizeTest, testing::ValuesIn(kNormalize),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PathMappingTest, RelativeLocalPathsAreTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string base = normalize_local_path(cwd);
  // When the suite runs in "/", the base is left out; otherwise the expected text would begin with
  // two slashes, "//a/c".
  EXPECT_EQ(normalize_local_path("a/./b/../c"), (base == "/" ? "" : base) + "/a/c");
  EXPECT_EQ(normalize_local_path(""), base);
  // The same text is thus mirror-relative when the mirror root is too.
  std::array<char, 64> buf;
  ASSERT_EQ(trovanel_file_map_local_to_remote("/srv", "m", "m/x", buf.data(), buf.size()), 0);
  EXPECT_STREQ(buf.data(), "/srv/x");
  // The relative root "m" stands for a folder below the working directory. From /work it is
  // /work/m, and /m/x is outside it; from "/" it is /m itself, and the same path is inside.
  EXPECT_EQ(trovanel_file_map_local_to_remote("/srv", "m", "/m/x", buf.data(), buf.size()), base == "/" ? 0 : 1);
}

// With the working directory removed, getcwd fails on Linux and a relative path has no base to be
// joined to. Its text is then still cleaned up but stays relative, and absolute paths are handled
// as before.
TEST(PathMappingTest, UnreadableWorkingDirectoryLeavesTextRelative) {
  TempDir dir;
  std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  // Opened before the change of directory, since this descriptor is the way back: the working
  // directory belongs to the whole process, and the tests that follow must not run in a removed
  // one.
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  // The answers are only collected here and compared after fchdir, so that the time spent in the
  // removed folder holds nothing but the calls under test. In "../x" the leading ".." has nothing
  // before it to cancel and is dropped, which leaves "x".
  std::string rel = normalize_local_path("a/../b/./c/");
  std::string up = normalize_local_path("../x");
  std::string abs = normalize_local_path("/m/../n");
  // A relative path never lies within an absolute one, or the other way.
  int32_t mixed = trovanel_file_is_external_cache_path("/m", "m/__extern/a");
  int32_t both = trovanel_file_is_external_cache_path("m", "m/__extern/a");
  ASSERT_EQ(fchdir(back), 0);
  close(back);
  EXPECT_EQ(rel, "b/c");
  EXPECT_EQ(up, "x");
  EXPECT_EQ(abs, "/n");
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(both, 1);
}

// The size convention of the mapping exports: 0 means written, and a buffer that is too small gets
// the needed size, terminator included, with nothing written. A null buffer of size 0 is thus a
// way to ask for the size.
TEST(PathMappingTest, BufferConvention) {
  // "/m/a/b" needs 7 bytes.
  std::array<char, 16> buf;
  buf.fill('\x5a');
  EXPECT_EQ(trovanel_file_map_remote_to_local("/r", "/r/a/b", "/m", 5, nullptr, 0), 7);
  EXPECT_EQ(trovanel_file_map_remote_to_local("/r", "/r/a/b", "/m", 5, buf.data(), 6), 7);
  EXPECT_THAT(buf, testing::Each('\x5a'));
  // Exactly 7 bytes are enough for the six characters of "/m/a/b" and the terminator. The next two
  // checks look at the terminator itself and at the byte after it, so a write one past the given
  // size would be seen.
  EXPECT_EQ(trovanel_file_map_remote_to_local("/r", "/r/a/b", "/m", 5, buf.data(), 7), 0);
  EXPECT_EQ(std::string(buf.data(), 7), std::string("/m/a/b\0", 7));
  EXPECT_EQ(buf[7], '\x5a');
  EXPECT_EQ(trovanel_file_map_local_to_remote("/r", "/m", "/m/a", nullptr, 0), 5);
  // "/m/__extern/a" is 2 + 9 + 2 = 13 characters, and 14 with the terminator.
  EXPECT_EQ(trovanel_file_map_external_remote_to_local("/a", "/m", 5, nullptr, 0), 14);
  // Refusals win over the size: nothing to size.
  EXPECT_EQ(trovanel_file_map_local_to_remote("/r", "/m", "/x", nullptr, 0), 1);
  EXPECT_EQ(trovanel_file_map_remote_to_local("/r", "/x", "/m", 5, nullptr, 0), TROVANEL_ERR_UNMAPPABLE);
}

// Several calls carry both a null and a malformed argument, with the malformed one first in the
// list. Only a check that goes through all the pointers before it looks at any text answers
// TROVANEL_ERR_NULL there.
TEST(PathMappingTest, ArgumentChecksNullFirstThenUtf8InOrder) {
  const char* bad = "\xff";
  char buf[8];
  // Every NULL test comes before any UTF-8 check.
  EXPECT_EQ(trovanel_file_map_remote_to_local(bad, "/a", nullptr, 1, buf, 8), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_map_remote_to_local(nullptr, bad, "/m", 1, buf, 8), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_map_remote_to_local("/r", bad, "/m", 1, buf, 8), TROVANEL_ERR_UTF8);
  EXPECT_EQ(trovanel_file_map_remote_to_local("/r", "/r", bad, 1, buf, 8), TROVANEL_ERR_UTF8);
  EXPECT_EQ(trovanel_file_map_local_to_remote(bad, "/m", nullptr, buf, 8), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_map_local_to_remote("/r", bad, "/m", buf, 8), TROVANEL_ERR_UTF8);
  EXPECT_EQ(trovanel_file_map_external_remote_to_local(bad, nullptr, 1, buf, 8), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_map_external_remote_to_local("/a", bad, 1, buf, 8), TROVANEL_ERR_UTF8);
  EXPECT_EQ(trovanel_file_is_external_cache_path(bad, nullptr), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_is_external_cache_path("/m", bad), TROVANEL_ERR_UTF8);
  // Surrogates and overlong forms are not UTF-8 either.
  EXPECT_EQ(trovanel_file_is_external_cache_path("/m", "/m/\xed\xa0\x80"), TROVANEL_ERR_UTF8);
  // These two bytes are an overlong form of "/". A lenient decoder would read a separator where a
  // comparison of bytes sees none.
  EXPECT_EQ(trovanel_file_is_external_cache_path("/m", "/m/\xc0\xaf"), TROVANEL_ERR_UTF8);
}

// ---- decisions -------------------------------------------------------------

struct GuardCase {
  const char* name;
  uint32_t kind;
  uint64_t size, max;
  int allow_zero;
  int32_t want;
};
// The kind is judged before the sizes: a directory of size 0 gives 2, not 3, and a symlink gives 2
// however large it is. The limit is inclusive, so 10 of 10 passes and 11 of 10 gives 1. allow_zero
// is a C flag for which any nonzero value, here -7, means yes, and it does not lift the size
// limit.
const GuardCase kGuard[] = {
    {"EmptyAllowedAtMaxZero", 0, 0, 0, 1, 0},
    {"EmptyNotAllowed", 0, 0, 100, 0, 3},
    {"TooLarge", 0, 11, 10, 0, 1},
    {"TooLargeWhateverZeroFlag", 0, 11, 10, 1, 1},
    {"EqualToMax", 0, 10, 10, 0, 0},
    {"MaxSizes", 0, UINT64_MAX, UINT64_MAX, 0, 0},
    {"SymlinkWhateverSizes", 2, UINT64_MAX, 0, 0, 2},
    {"DirectoryBeforeEmptiness", 1, 0, 0, 0, 2},
    {"UnknownKind", 3, 1, 10, 1, -1},
    {"HugeKind", UINT32_MAX, 1, 10, 1, -1},
    {"AnyNonzeroFlag", 0, 0, 10, -7, 0},
};
class GuardTest : public testing::TestWithParam<GuardCase> {};
TEST_P(GuardTest, FirstMatchWins) {
  const auto& c = GetParam();
  EXPECT_EQ(trovanel_file_open_guard_reason(c.kind, c.size, c.max, c.allow_zero), c.want);
}
INSTANTIATE_TEST_SUITE_P(File, GuardTest, testing::ValuesIn(kGuard),
                         [](const auto& i) { return std::string(i.param.name); });

// What a decision knows of one state of a file. The two words are compared for equality only, so
// neither has to grow or be in order. When present is 0 the other fields have no meaning, and the
// tables fill them with differing values to show that they are ignored.
struct Stamp {
  int present;
  uint64_t w1, w2;
  uint32_t kind;
};
struct ReloadCase {
  const char* name;
  int gate;
  Stamp base, cur;
  int32_t want;
};
// The rows fix the order of the questions. A gate that is off gives 2 even without a current
// state, and so does a missing baseline; after that a missing current state gives 3. Only when
// both states are there are the words and the kind compared: 0 when all agree, 1 when any one
// differs.
const ReloadCase kReload[] = {
    {"Equal", 1, {1, 5, 6, 0}, {1, 5, 6, 0}, 0},
    {"KindDiffers", 1, {1, 5, 6, 0}, {1, 5, 6, 1}, 1},
    {"FirstWordDiffers", 1, {1, 5, 6, 0}, {1, 4, 6, 0}, 1},
    {"SecondWordDiffers", 1, {1, 5, 6, 0}, {1, 5, 7, 0}, 1},
    {"GateOffWithoutCurrent", 0, {1, 5, 6, 0}, {0, 0, 0, 0}, 2},
    {"GateOffEqual", 0, {1, 5, 6, 0}, {1, 5, 6, 0}, 2},
    {"NoBaseline", 1, {0, 5, 6, 0}, {1, 5, 6, 0}, 2},
    {"NoCurrent", 1, {1, 5, 6, 0}, {0, 5, 6, 0}, 3},
    {"AbsentFieldsIgnored", 1, {1, 5, 6, 0}, {0, 9, 9, 9}, 3},
    {"AnyNonzeroFlag", -1, {2, 5, 6, 0}, {-3, 5, 6, 0}, 0},
};
class ReloadTest : public testing::TestWithParam<ReloadCase> {};
TEST_P(ReloadTest, FirstMatchWins) {
  const auto& c = GetParam();
  EXPECT_EQ(trovanel_file_reload_recommendation(c.gate, c.base.present, c.base.w1, c.base.w2, c.base.kind,
                                                c.cur.present, c.cur.w1, c.cur.w2, c.cur.kind),
            c.want);
}
INSTANTIATE_TEST_SUITE_P(File, ReloadTest, testing::ValuesIn(kReload),
                         [](const auto& i) { return std::string(i.param.name); });

struct SaveCase {
  const char* name;
  Stamp base, cur;
  int32_t want;
};
// A missing baseline wins over a missing current state, giving 1 rather than 2. The current kind
// is then judged before any comparison, so a directory gives 3 even when it equals its baseline,
// and a symlink gives 4. Any remaining difference gives 5. A kind such as 7 is no error here,
// unlike in the open guard: equal states give 0.
const SaveCase kSave[] = {
    {"Equal", {1, 5, 6, 0}, {1, 5, 6, 0}, 0},
    {"NoBaselineNoCurrent", {0, 0, 0, 0}, {0, 0, 0, 0}, 1},
    {"NoCurrent", {1, 5, 6, 0}, {0, 5, 6, 0}, 2},
    {"NowDirectoryEvenWhenEqual", {1, 5, 6, 1}, {1, 5, 6, 1}, 3},
    {"NowSymlink", {1, 5, 6, 0}, {1, 5, 6, 2}, 4},
    {"BaselineKindDiffers", {1, 5, 6, 2}, {1, 5, 6, 0}, 5},
    {"WordDiffers", {1, 5, 6, 0}, {1, 5, 8, 0}, 5},
    {"OtherKindEqual", {1, 5, 6, 7}, {1, 5, 6, 7}, 0},
};
class SaveTest : public testing::TestWithParam<SaveCase> {};
TEST_P(SaveTest, FirstMatchWins) {
  const auto& c = GetParam();
  EXPECT_EQ(trovanel_file_save_decision(c.base.present, c.base.w1, c.base.w2, c.base.kind, c.cur.present,
                                        c.cur.w1, c.cur.w2, c.cur.kind),
            c.want);
}
INSTANTIATE_TEST_SUITE_P(File, SaveTest, testing::ValuesIn(kSave),
                         [](const auto& i) { return std::string(i.param.name); });

// The length is taken at its word: the zero byte at index 3 counts with length 4 and not with
// length 3. A null pointer is fine for an empty range and gives -1 otherwise.
TEST(DecisionTest, BinaryTestScansTheWholeRange) {
  const uint8_t abc0[] = {'a', 'b', 'c', 0};
  EXPECT_EQ(trovanel_file_is_likely_binary(nullptr, 0), 0);
  EXPECT_EQ(trovanel_file_is_likely_binary(nullptr, 1), -1);
  EXPECT_EQ(trovanel_file_is_likely_binary(abc0, 4), 1);
  EXPECT_EQ(trovanel_file_is_likely_binary(abc0, 3), 0);
  std::string big(1 << 20, 'x');
  EXPECT_EQ(trovanel_file_is_likely_binary(reinterpret_cast<const uint8_t*>(big.data()), big.size()), 0);
  // Only the last byte of the mebibyte changes, so a test that looked at just the beginning would
  // still answer 0. A caller that wants to sample a file has to pass a shorter length.
  big.back() = '\0';
  EXPECT_EQ(trovanel_file_is_likely_binary(reinterpret_cast<const uint8_t*>(big.data()), big.size()), 1);
}

TEST(DecisionTest, WireTextTables) {
  EXPECT_EQ(outcome_text(Outcome::kOk), "OK");
  EXPECT_EQ(outcome_text(Outcome::kBlockedBinaryHeuristic), "BLOCKED_BINARY_HEURISTIC");
  EXPECT_EQ(outcome_text(Outcome::kBlockedByPolicy), "BLOCKED_BY_POLICY");
  EXPECT_EQ(outcome_text(Outcome::kRemoteNotFound), "REMOTE_NOT_FOUND");
  EXPECT_EQ(outcome_text(Outcome::kTransportError), "TRANSPORT_ERROR");
  // The reasons' numbers are the open guard's codes.
  EXPECT_EQ(unsupported_text(Unsupported(trovanel_file_open_guard_reason(0, 2, 1, 0))), "file_too_large");
  // The guard's answer is cast straight to the enum, so renumbering either side alone would attach
  // the wrong text. Kind 1 gives code 2, and the empty file below gives code 3.
  EXPECT_EQ(unsupported_text(Unsupported(trovanel_file_open_guard_reason(1, 0, 1, 0))), "unsupported_remote_kind");
  EXPECT_EQ(unsupported_text(Unsupported(trovanel_file_open_guard_reason(0, 0, 1, 0))),
            "zero_byte_read_not_allowed");
}

// ---- atomic write ----------------------------------------------------------

int32_t write_export(const std::string& path, std::string_view bytes) {
  // Goes through the C export, which reports a code, whereas atomic_write returns the error with
  // its text. The length is passed along, so zero bytes in the content would not end it.
  return trovanel_file_atomic_write(path.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(AtomicWriteTest, CreatesParentsAndReplaces) {
  TempDir dir;
  std::string p = dir / "a/b/c.txt";
  ASSERT_EQ(write_export(p, "first"), 0);
  EXPECT_EQ(read_file(p), "first");
  ASSERT_EQ(write_export(p, "second, longer"), 0);
  EXPECT_EQ(read_file(p), "second, longer");
  ASSERT_EQ(write_export(p, "3"), 0);
  EXPECT_EQ(read_file(p), "3");  // replaced, not merged
  EXPECT_THAT(list_dir(dir / "a/b"), testing::ElementsAre("c.txt"));
  struct stat st;
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process: a file created by another thread between these two calls would miss the
  // mask. With a mask of 022, the folder is expected as 0755 and the file as 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// A null pointer is valid content as long as the length is 0, and an empty write still creates the
// file.
TEST(AtomicWriteTest, EmptyContent) {
  TempDir dir;
  EXPECT_EQ(trovanel_file_atomic_write((dir / "null").c_str(), nullptr, 0), 0);
  EXPECT_EQ(write_export(dir / "empty", ""), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "null").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat((dir / "empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(AtomicWriteTest, ArgumentChecks) {
  TempDir dir;
  const uint8_t one = 'x';
  EXPECT_EQ(trovanel_file_atomic_write(nullptr, &one, 1), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_atomic_write((dir / "f").c_str(), nullptr, 1), TROVANEL_ERR_NULL);
  // The path is malformed and the content is null with a length of 1; the null check is the one
  // that answers.
  EXPECT_EQ(trovanel_file_atomic_write("\xff", nullptr, 1), TROVANEL_ERR_NULL);  // NULL first
  EXPECT_EQ(trovanel_file_atomic_write((dir / "\xff").c_str(), &one, 1), TROVANEL_ERR_UTF8);
  EXPECT_THAT(list_dir(dir.path()), testing::IsEmpty());
}

// Replacing by rename needs write permission on the folder, not on the old file. Opening the
// destination for writing would be refused here, unless the suite runs as root.
TEST(AtomicWriteTest, ReadOnlyDestinationIsReplaced) {
  TempDir dir;
  std::string p = dir / "ro.txt";
  write_file(p, "old");
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  ASSERT_EQ(write_export(p, "new"), 0);
  EXPECT_EQ(read_file(p), "new");
}

TEST(AtomicWriteTest, SymlinkDestinationIsReplacedNotFollowed) {
  TempDir dir;
  write_file(dir / "target", "target");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(write_export(dir / "link", "new"), 0);
  EXPECT_EQ(read_file(dir / "target"), "target");
  struct stat st;
  // lstat looks at the name itself. stat would follow a link that had been left in place and
  // report a regular file either way.
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A destination that cannot be written. The setup word selects a branch of the test body, and the
// last branch takes any word not named before it, so a new row needs a branch of its own.
struct FailCase {
  const char* name;
  const char* setup;  // what the destination is
  const char* error;  // the OsError text
};
// Root-proof failures: none relies on permissions.
const FailCase kFail[] = {
    {"DestinationIsDirectory", "dir", "Is a directory (os error 21)"},
    {"ParentIsFile", "parent-file", "File exists (os error 17)"},
    {"NameTooLong", "long-name", "File name too long (os error 36)"},
    {"TrailingSlashOnFile", "trailing-slash", "Not a directory (os error 20)"},
};
class AtomicWriteFailTest : public testing::TestWithParam<FailCase> {};
TEST_P(AtomicWriteFailTest, LeavesNothingBehind) {
  TempDir dir;
  std::string setup = GetParam().setup;
  std::string dest;
  write_file(dir / "keep", "keep");
  if (setup == "dir") {
    dest = dir / "d";
    // The folder has content, so its survival and its place in the listing show that it was not
    // swapped for the file.
    write_file(dir / "d/inner", "inner");
  } else if (setup == "parent-file") {
    dest = dir / "keep/child";
  } else if (setup == "long-name") {
    dest = dir / std::string(256, 'n');  // one past the limit: the temporary fits, the rename fails
  } else {
    dest = dir / "keep/";
  }
  // Taken after the setup and before the first attempt, so that it holds what the setup made and
  // nothing from the writer. Both attempts, the C++ call for the error text and the export for the
  // code, must leave this list as it is.
  auto before = list_dir(dir.path());
  auto err = atomic_write(dest, "content");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), GetParam().error);
  EXPECT_EQ(list_dir(dir.path()), before);
  EXPECT_EQ(read_file(dir / "keep"), "keep");
  EXPECT_EQ(write_export(dest, "content"), TROVANEL_ERR_WRITE_FAILED);
  EXPECT_EQ(list_dir(dir.path()), before);
}
INSTANTIATE_TEST_SUITE_P(File, AtomicWriteFailTest, testing::ValuesIn(kFail),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AtomicWriteTest, ShortWriteRemovesTemporaryAndKeepsDestination) {
  // A file size limit stops the write part way (EFBIG), in a child process
  // so the limit stays there.
  TempDir dir;
  std::string p = dir / "f";
  write_file(p, "old content");
  testing_support::Spawned child = spawn_child("file-size-limit", p, true);
  // Without a started child there is no pipe to read and no pid to wait for.
  ASSERT_TRUE(child.started());
  std::string said;
  char buf[256];
  ssize_t n;
  while ((n = read(child.out.get(), buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  // The loop above ends when the child has closed its end of the pipe. Reading to the end before
  // waiting matters: a child blocked on a full pipe would not exit, and the wait would not return.
  child.out.reset();
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "File too large (os error 27)");
  EXPECT_EQ(read_file(p), "old content");
  EXPECT_THAT(list_dir(dir.path()), testing::ElementsAre("f"));
}

// The temporary lies in the destination's own folder, since a rename is atomic only within one
// file system, and its name is built from the destination's last component and the clock reading.
TEST(AtomicWriteTest, TemporaryNamePattern) {
  EXPECT_EQ(temporary_name("c.txt", 1234), ".c.txt.atomic-1234.part");
  EXPECT_EQ(temporary_name("atomic", 0), ".atomic.atomic-0.part");
  struct SplitCase {
    const char* path;
    const char* dir;
    const char* name;
  };
  // Trailing slashes and a trailing "." are passed over, so "a/b/" and "a/b/." both split into a
  // and b. A path that ends in no usable name, such as "/", "" or "a/..", falls back to the name
  // "atomic", and a bare name gets the folder ".".
  const SplitCase cases[] = {
      {"bare", ".", "bare"},       {"/top", "/", "top"},         {"a/b/c", "a/b", "c"},
      {"a//b", "a", "b"},          {"a/b/", "a", "b"},           {"a/b/.", "a", "b"},
      {"/", ".", "atomic"},        {"", ".", "atomic"},          {"a/..", "a", "atomic"},
      {"..", ".", "atomic"},       {".", ".", "atomic"},         {"//a", "/", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto parts = split_destination(c.path);
    EXPECT_EQ(parts.directory, c.dir);
    EXPECT_EQ(parts.name, c.name);
  }
  // Nanoseconds since the Unix epoch are expected. A clock that counts from boot, or one in
  // microseconds, would stay far below this bound.
  EXPECT_GT(realtime_nanos(), 1600000000ull * 1000000000ull);
}

// Names up to the 255-byte limit: the temporary takes the usual form while
// it fits and a shortened one (still the same folder, still exclusive)
// when it would not, so writing and hydrating such a file works.
struct LongNameCase {
  const char* label;
  std::string name;
  bool shortened;  // with the largest clock reading
};
class AtomicWriteLongNameTest : public testing::TestWithParam<LongNameCase> {};
TEST_P(AtomicWriteLongNameTest, WritesReplacesAndHydrates) {
  const auto& c = GetParam();
  // The largest reading has 20 digits, the most the number can take. The usual form then adds 1 +
  // 8 + 20 + 5 = 34 bytes to the name: 200 bytes become 234 and fit into 255, while 232 would
  // become 266 and have to be shortened.
  const uint64_t kLatest = UINT64_MAX;
  std::string temp = temporary_name(c.name, kLatest);
  EXPECT_LE(temp.size(), 255u);
  std::string usual = "." + c.name + ".atomic-" + std::to_string(kLatest) + ".part";
  if (c.shortened) {
    EXPECT_NE(temp, usual);
    EXPECT_TRUE(temp.ends_with(".atomic-" + std::to_string(kLatest) + ".part")) << temp;
    // Cut between characters, never inside one.
    EXPECT_TRUE(text::is_valid_utf8(temp)) << temp;
    // A name that differs only past the cut gets another temporary.
    std::string other = c.name;
    // Only the last byte is changed, so both names have the same length and the same beginning.
    // Different temporaries then show that the shortened form depends on the part that was cut off
    // as well. The name made of two-byte characters ends in a plain "e", so it stays valid UTF-8.
    other.back() = other.back() == 'x' ? 'y' : 'x';
    EXPECT_NE(temporary_name(other, kLatest), temp);
  } else {
    EXPECT_EQ(temp, usual);
  }

  TempDir dir;
  std::string dest = dir / c.name;
  ASSERT_FALSE(atomic_write(dest, "first").has_value());
  EXPECT_EQ(read_file(dest), "first");
  ASSERT_FALSE(atomic_write(dest, "second").has_value());
  EXPECT_EQ(read_file(dest), "second");
  // Hydration: an empty placeholder filled in place.
  std::string placeholder = dir / ("sub/" + c.name);
  write_file(placeholder, "");
  // Taken before the replacement, which needs it as the placeholder to compare with. The result
  // has to be free of an error and also of the changed mark, since a placeholder that was found
  // changed is not filled.
  auto p = empty_placeholder(placeholder);
  ASSERT_TRUE(p.has_value());
  PlaceholderWrite w = replace_placeholder(placeholder, "hydrated", *p);
  // The text is streamed only when the expectation fails, which is exactly when there is an error
  // to dereference.
  EXPECT_FALSE(w.error.has_value()) << w.error->text();
  EXPECT_FALSE(w.changed);
  EXPECT_EQ(read_file(placeholder), "hydrated");
  EXPECT_THAT(list_dir(dir.path()), testing::UnorderedElementsAre(c.name, "sub"));
  EXPECT_THAT(list_dir(dir / "sub"), testing::ElementsAre(c.name));
}
// For pieces of more than one byte, which the repeating constructor of std::string cannot take:
// 127 times the two bytes plus one more makes 255.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}
INSTANTIATE_TEST_SUITE_P(
    File, AtomicWriteLongNameTest,
    testing::Values(LongNameCase{"Bytes200", std::string(200, 'a'), false},
                    LongNameCase{"Bytes232", std::string(232, 'b'), true},
                    LongNameCase{"Bytes254", std::string(254, 'c'), true},
                    LongNameCase{"Bytes255", std::string(255, 'd'), true},
                    // 127 two-byte characters and one byte: the cut falls inside a character.
                    LongNameCase{"Bytes255TwoByteCharacters", repeated("\xc3\xa9", 127) + "e", true}),
    [](const testing::TestParamInfo<LongNameCase>& i) { return std::string(i.param.label); });

TEST(AtomicWriteTest, PlantedSymlinkAtTemporaryNameDoesNotRedirect) {
  TempDir dir;
  std::string victim = dir / "victim";
  write_file(victim, "precious");
  std::string dest = dir / "out/cache.txt";
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  // The name the clock reading 1000 gives, taken by a link to the victim;
  // and a dangling link at the next one, which would create a file through it.
  std::string planted = dir / "out/.cache.txt.atomic-1000.part";
  std::string dangling = dir / "out/.cache.txt.atomic-1001.part";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(symlink((dir / "created-through-link").c_str(), dangling.c_str()), 0);
  // A clock stuck on one reading still moves on to fresh names.
  int readings = 0;
  auto err = atomic_write_with_clock(dest, "new content", [&] {
    ++readings;
    return uint64_t{1000};
  });
  ASSERT_FALSE(err.has_value()) << err->text();
  // One reading for each attempt: the names for 1000 and 1001 are taken, and the third attempt
  // finds a free one although the clock still says 1000. Creation has to be exclusive for this, as
  // an exclusive open also refuses a name held by a dangling link.
  EXPECT_EQ(readings, 3);
  EXPECT_EQ(read_file(dest), "new content");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_THAT(list_dir(dir.path()), testing::ElementsAre("out", "victim"));
  // Both planted links are still there: the writer cleans up the temporary it made itself and
  // leaves names that were already taken alone.
  EXPECT_THAT(list_dir(dir / "out"), testing::ElementsAre(".cache.txt.atomic-1000.part",
                                                          ".cache.txt.atomic-1001.part", "cache.txt"));
}

TEST(AtomicWriteTest, GivesUpOnEndlesslyTakenNames) {
  // A run of taken names longer than the writer's patience ends in the
  // EEXIST error rather than a loop without end.
  TempDir dir;
  // Takes the names for 5000 to 5999, one unbroken run from the reading at which the clock below
  // is stuck. The links point nowhere, yet each still occupies its name. If the writer were
  // allowed more than 1000 attempts, it would get past the run and this test would need a longer
  // one.
  for (int i = 0; i < 1000; ++i) {
    std::string name = dir / temporary_name("f", 5000 + static_cast<uint64_t>(i));
    ASSERT_EQ(symlink("nowhere", name.c_str()), 0);
  }
  auto err = atomic_write_with_clock(dir / "f", "x", [] { return uint64_t{5000}; });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "File exists (os error 17)");
  EXPECT_EQ(list_dir(dir.path()).size(), 1000u);
}

TEST(AtomicWriteTest, WritersInTheSameNanosecondStayApart) {
  // Two writers whose clock reads the same value every time: with a shared
  // temporary file their contents would interleave.
  TempDir dir;
  std::string dest = dir / "shared";
  // The sizes differ as well as the letters, so a file cut short, or one that mixes both writers,
  // equals neither content.
  const std::string a = content_of('a', 256 << 10), b = content_of('b', 192 << 10);
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 100; ++i) {
      // Both threads want the same name each time, so a collision is the normal case here. It has
      // to end in a move to another name and not in an error, and for that reason every failure is
      // counted.
      if (atomic_write_with_clock(dest, content, [] { return uint64_t{77}; })) ++failures;
    }
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = read_file(dest);
      // An empty result is passed over because the destination does not exist until the first
      // rename. Anything else must be one of the two contents, whole. The count is checked on the
      // main thread once all threads are joined.
      if (!got.empty() && got != a && got != b) ++bad_reads;
    }
  });
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  // Set only after both writers are done, so the reader keeps looking for as long as the file is
  // being replaced.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
  std::string last = read_file(dest);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_THAT(list_dir(dir.path()), testing::ElementsAre("shared"));
}

TEST(AtomicWriteTest, KilledWriterNeverLeavesAPartialFile) {
  TempDir dir;
  std::string dest = dir / "f";
  const std::string old_content = content_of('o', kOldSize), new_content = content_of('n', kNewSize);
  ASSERT_EQ(write_export(dest, old_content), 0);
  std::mt19937 rng(std::random_device{}());
  // leftovers also steers the loop: it runs 20 rounds in any case, then goes on while fewer than 3
  // temporaries were found, and stops at 300 rounds at the latest.
  int seen_new = 0, leftovers = 0;
  // At least 20 rounds, and on until a few kills landed inside a write.
  for (int round = 0; round < 300 && (round < 20 || leftovers < 3); ++round) {
    SCOPED_TRACE(round);
    // Back to the old content, and thus the old size, in each round. Otherwise the new size left
    // from the round before would look like a sign that this round's child is already writing.
    ASSERT_EQ(write_export(dest, old_content), 0);
    pid_t pid = spawn_child("rewrite-loop", dest).pid;
    ASSERT_GT(pid, 0);
    // Wait until the loop runs (its first rename landed), then kill it at
    // a random moment of a later write.
    ASSERT_TRUE(wait_until([&] {
      struct stat st;
      return stat(dest.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kNewSize;
    }));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has no regular way out of its loop, so an ordinary exit means that atomic_write
    // failed in it and the round proved nothing about being killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    std::string got = read_file(dest);
    ASSERT_TRUE(got == old_content || got == new_content) << "size " << got.size();
    seen_new += got == new_content;
    // A killed writer may leave its temporary file; only those may be there.
    for (const auto& name : list_dir(dir.path())) {
      if (name == "f") continue;
      EXPECT_THAT(name, testing::MatchesRegex("\\.f\\.atomic-[0-9]+\\.part"));
      ++leftovers;
      // Removed so that the next round counts only what its own kill left behind; a file counted
      // twice would end the loop too early.
      unlink((dir / name).c_str());
    }
  }
  EXPECT_GT(seen_new, 0);
  // Kills landed inside writes (a temporary file was left), not only
  // between them.
  EXPECT_GE(leftovers, 3);
}

}  // namespace
}  // namespace trovanel::file
