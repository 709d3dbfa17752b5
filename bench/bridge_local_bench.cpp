// trovanel-bridge on KEY local, measured in the same run against plain
// programs doing the same work:
//  - mirror 100,000 entries in 10,000 folders into an empty mirror, through
//    the library's broker, against a single-threaded program fed by a local
//    `find ROOT -printf '%y %P\n'` that creates the same folders and empty
//    files one at a time (goal <= 1.0, aim 0.5);
//  - the same mirror into a mirror that already holds everything (the
//    listing and the existence checks alone), against the same program;
//  - peak resident memory of the bridge while a 64 MiB read and 64 small
//    reads are in flight (goal: at most twice the answer line plus 32 MiB).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "json/json.h"
#include "trovanel/trovanel.h"

// Generates one folder tree in a temporary directory, has the bridge and then a plain find-fed
// loop copy its structure, and prints how their times compare. main fills the three globals and
// builds the tree before a benchmark runs, since every benchmark reads them. The benchmarks work
// in pairs, each function on a local folder of its own, and time only the mirroring, by hand. The
// bridge side opens a session under one shared key and resets it when done. Memory is measured
// last, in a session of its own, and any failed check ends the process through die.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = trovanel::json;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 10000;
constexpr int kFilesPerFolder = 9;
// Each folder counts as itself plus its 9 files: 10,000 * (9 + 1) = 100,000. The tree's root is
// not counted.
constexpr int kEntries = kFolders * (kFilesPerFolder + 1);
constexpr size_t kBigFile = 64u << 20;
const char kKey[] = "local";

std::string g_base, g_remote, g_revision;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bridge_local_bench: %s\n", why.c_str());
  std::exit(1);
}

// Returns what the program wrote to stdout. The exit status is not passed on; main judges the text
// instead.
std::string run_capture(const std::vector<std::string>& args) {
  int p[2];
  // Close-on-exec keeps both pipe ends out of the child, which gets only the duplicate that dup2
  // puts on its stdout.
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // The parent's write end had to be closed first: while it is open, read would never report end
  // of file.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}

// 100 folders of 99 folders each (10,000 folders), 9 empty files in every
// folder (90,000 files).
void make_tree() {
  // create_directories also makes missing parents, so the first call creates g_remote and the
  // tree's root as well.
  auto fill = [](const std::string& dir) {
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      int fd = ::open((dir + "/file_" + std::to_string(f) + ".py").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) die("cannot create the tree");
      ::close(fd);
    }
  };
  for (int p = 0; p < 100; ++p) {
    std::string parent = g_remote + "/tree/p" + std::to_string(p);
    fill(parent);
    // One less than 100, because the parent is a folder too: 100 * (1 + 99) = 10,000.
    for (int c = 0; c < kFolders / 100 - 1; ++c) fill(parent + "/d" + std::to_string(c));
  }
}

void open_local() {
  std::string out(4096, '\0');
  trovanel_broker_reset(kKey);
  int32_t rc = trovanel_broker_open_session(kKey, TROVANEL_BRIDGE_PROGRAM, g_revision.c_str(), nullptr, 30000,
                                            out.data(), out.size());
  // A zero return code is not enough; the outcome text must also say the session opened.
  if (rc != 0 || std::string(out.c_str()).find("\"opened\"") == std::string::npos) die("open failed: " + out);
}

// Sends one request and returns its outcome. Callers pass the same id that stands inside `line`.
// Each call has its own buffer, so the memory test can call this from many threads at once.
std::string request(const std::string& id, const std::string& line, size_t cap = 1 << 20) {
  std::string out(cap, '\0');
  int32_t rc = trovanel_broker_request(kKey, id.c_str(), line.c_str(), 600000, out.data(), out.size());
  if (rc != 0) die("request " + id + " failed: " + std::to_string(rc));
  // The buffer is zero-filled and larger than the text, so the result is cut at the first NUL.
  return std::string(out.c_str());
}

std::string mirror_line(const std::string& local) {
  // json::quote supplies the quotation marks around both paths. With entry_limit 0 the whole tree
  // must still be listed, as check_mirror insists on all 100,000 entries.
  return R"({"id":"m","method":"mirror","params":{"defer":[],"entry_limit":0,"failure_budget":0,"local_root":)" +
         json::quote(local) + R"(,"remote_root":)" + json::quote(g_remote + "/tree") + "}}";
}

void check_mirror(const std::string& outcome, bool fresh) {
  // The report sits inside a JSON string, so its quotes arrive escaped and the pattern contains
  // the backslashes. A fresh mirror must report 100,000 - 10,000 = 90,000 files created, a
  // repeated one 0; both must have scanned every entry.
  std::string want = fresh ? "\\\"file_placeholders_created\\\":" + std::to_string(kEntries - kFolders)
                           : "\\\"file_placeholders_created\\\":0";
  if (outcome.find(want) == std::string::npos || outcome.find("\\\"entries_scanned\\\":" + std::to_string(kEntries)) == std::string::npos)
    die("unexpected mirror answer: " + outcome.substr(0, 600));
}

void BM_MirrorLocal(benchmark::State& state) {
  open_local();
  const std::string local = g_base + "/ours";
  for (auto _ : state) {
    std::error_code ec;
    // Removed before the clock starts, so deletion is not timed. A missing folder, as on the first
    // pass, is no error.
    fs::remove_all(local, ec);
    auto t0 = Clock::now();
    check_mirror(request("m", mirror_line(local)), true);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Two iterations give 200,000 entries, which the library divides by the summed manual time.
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEntries, benchmark::Counter::kIsRate);
  trovanel_broker_reset(kKey);
}

void BM_MirrorLocalExisting(benchmark::State& state) {
  open_local();
  // A separate folder, so the removal in BM_MirrorLocal cannot empty it. The filling request below
  // goes unchecked because its count of created files depends on the repetition.
  const std::string local = g_base + "/ours-existing";
  request("m", mirror_line(local));  // fresh on the first repetition only
  for (auto _ : state) {
    auto t0 = Clock::now();
    check_mirror(request("m", mirror_line(local)), false);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  trovanel_broker_reset(kKey);
}

// find's listing read line by line, each folder and empty file made on the
// spot, one at a time.
size_t find_into(const std::string& local) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string root = g_remote + "/tree";
  // No shell is involved: find itself turns the backslash and n into a newline. -mindepth 1 drops
  // the root, which would make 100,001 lines. A folder line reads "d p0/d3", and find lists a
  // folder before its contents, so each mkdir finds its parent.
  const char* argv[] = {"find", root.c_str(), "-mindepth", "1", "-printf", "%y %P\\n", nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) != 0) die("cannot run find");
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  size_t entries = trovanel::bench::find_listing_into(p[0], local, true, [] {});
  ::close(p[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return entries;
}

void BM_MirrorFindBaseline(benchmark::State& state) {
  const std::string local = g_base + "/baseline";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(local, ec);
    // The listing leaves out the root, so nothing in find_into would create this folder.
    fs::create_directories(local);
    auto t0 = Clock::now();
    size_t n = find_into(local);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (n != static_cast<size_t>(kEntries)) die("find listed a different tree");
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEntries, benchmark::Counter::kIsRate);
}

void BM_MirrorFindBaselineExisting(benchmark::State& state) {
  const std::string local = g_base + "/baseline-existing";
  fs::create_directories(local);
  // Untimed filling run. In the timed runs each mkdir and exclusive open then fails because the
  // entry exists, which makes this the counterpart of the bridge's existence checks.
  find_into(local);
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t n = find_into(local);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (n != static_cast<size_t>(kEntries)) die("find listed a different tree");
  }
}

// UseManualTime makes the SetIterationTime values count, leaving out the cleanup inside the loops.
// The function names must match the pairs given in main, or no ratio is printed.
BENCHMARK(BM_MirrorLocal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MirrorFindBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MirrorLocalExisting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MirrorFindBaselineExisting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- memory -------------------------------------------------------------

uint64_t peak_rss_kib(pid_t pid) {
  // VmHWM is the kernel's high-water mark, so it can be read after the load has passed. Parsing
  // starts behind the 6 characters of the label and stops at the unit; 0 means the line was not
  // found.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Finds the child of this process that runs the bridge program, or -1. The path is made canonical
// because /proc's exe links are resolved. If several match, the last one read wins.
pid_t bridge_pid() {
  std::string want = fs::canonical(TROVANEL_BRIDGE_PROGRAM).string();
  DIR* d = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    // Names that are not numbers, such as "self", become 0 and are skipped.
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string s;
    std::getline(stat, s);
    // The command name in parentheses may itself hold spaces or parentheses, so the last one is
    // the anchor. The parent's id starts 4 characters on: "42 (a b) S 17" gives 17.
    size_t close = s.rfind(')');
    int ppid = close != std::string::npos ? atoi(s.c_str() + close + 4) : -1;
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == want && ppid == getpid()) found = pid;
  }
  if (d != nullptr) closedir(d);
  return found;
}

void measure_peak_memory() {
  {
    std::string big(kBigFile, '\0');
    // Steps through the alphabet by 7919 % 26 = 15, which visits all 26 letters: a, p, e and so
    // on, with no line break.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    std::ofstream(g_remote + "/big.txt", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    for (int i = 0; i < 64; ++i) std::ofstream(g_remote + "/small" + std::to_string(i)) << "small file " << i << "\n";
  }
  open_local();
  pid_t bridge = bridge_pid();
  if (bridge < 0) die("cannot find the bridge process");
  // Also a high-water mark, taken before any read is sent.
  uint64_t idle = peak_rss_kib(bridge);
  std::atomic<size_t> answer_bytes{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::string line = R"({"id":"big","method":"file/read","params":{"remote_absolute_path":)" +
                       json::quote(g_remote + "/big.txt") + "}}";
    // Room for 4 answer bytes per 3 file bytes plus 2 MiB, 91,575,636 bytes in all; the default 1
    // MiB could not hold it.
    answer_bytes = request("big", line, kBigFile / 3 * 4 + (2 << 20)).size();
  });
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] {
      // `i` is captured by value because the loop moves on while the thread runs.
      std::string id = "small" + std::to_string(i);
      request(id, R"({"id":")" + id + R"(","method":"file/read","params":{"remote_absolute_path":)" +
                      json::quote(g_remote + "/small" + std::to_string(i)) + "}}");
    });
  for (auto& t : threads) t.join();
  double mib = 1024.0;
  double peak = static_cast<double>(peak_rss_kib(bridge)) / mib;
  // Bytes to MiB, while the peaks above come in KiB. An answer of 89,478,484 bytes is 85.3 MiB and
  // sets the goal at 202.7 MiB.
  double line = static_cast<double>(answer_bytes.load()) / (1 << 20);
  std::printf("\npeak resident memory of trovanel-bridge (KEY local), a 64 MiB read and 64 small reads in flight:\n"
              "  %.1f MiB (idle %.1f MiB; answer line %.1f MiB; goal <= 2 x line + 32 MiB = %.1f MiB)\n",
              peak, static_cast<double>(idle) / mib, line, 2 * line + 32);
  trovanel_broker_reset(kKey);
}

}  // namespace

int main(int argc, char** argv) {
  std::string version = run_capture({TROVANEL_BRIDGE_PROGRAM, "--version"});
  size_t at = version.find("helper-revision ");
  if (at == std::string::npos) die("unexpected --version: " + version);
  // Skips the 16 characters of the label and takes all that follows, so the revision must be the
  // last thing printed.
  g_revision = version.substr(at + 16);
  while (!g_revision.empty() && (g_revision.back() == '\n' || g_revision.back() == '\r')) g_revision.pop_back();

  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so templ then holds the
  // real path.
  std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/trovanel-bridge-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  g_base = templ;
  g_remote = g_base + "/remote";
  std::fprintf(stderr, "generating %d entries in %s ...\n", kEntries, g_remote.c_str());
  make_tree();

  trovanel::bench::run_with_ratios(
      argc, argv,
      {{"BM_MirrorLocal", "BM_MirrorFindBaseline"}, {"BM_MirrorLocalExisting", "BM_MirrorFindBaselineExisting"}},
      "time ratio (ours / baseline; goal <= 1.0, aim 0.5)");
  // Runs whatever benchmark filter was given, and needs g_remote, so it comes before the cleanup.
  measure_peak_memory();
  std::error_code ec;
  fs::remove_all(g_base, ec);
  return 0;
}
