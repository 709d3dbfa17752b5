// Eager hydration, measured against its baselines in the same run:
//  - the candidate search over a generated mirror of 200,000 entries (20,000
//    directories, 500 matching empty placeholders) against GNU find making
//    the same selection;
//  - hydrating 2,000 placeholders through the test bridge answering each
//    read after 2 ms, with 8 workers against 1.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "eager_hydrate/candidates.h"
#include "support/test_bridge.h"
#include "sys/io.h"
#include "trovanel/trovanel.h"

extern char** environ;

namespace {

namespace eh = trovanel::eager_hydrate;
namespace ts = trovanel::testing_support;

constexpr int kDirectories = 20000;      // below the root, "__extern" included
constexpr int kEntries = 200000;         // directories and files
constexpr int kMatching = 500;           // empty a.py / b.toml outside "__extern"
constexpr int kPlaceholders = 2000;      // for the apply
constexpr int kFanout = 8;

std::string g_base;        // the scratch directory holding everything below
std::string g_tree;        // the search's mirror
std::string g_mirror;      // the apply's mirror
std::string g_served;      // what the bridge serves ("/ws" inside)
std::vector<std::string> g_placeholders;
const char kNames[] = "a.py\x1f" "b.toml";
const char kSessionKey[] = "eager-hydrate-bench";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "eager_hydrate_bench: %s\n", why.c_str());
  std::error_code ec;
  if (!g_base.empty()) std::filesystem::remove_all(g_base, ec);
  std::exit(1);
}

void make_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    die("cannot write " + path);
  }
  ::close(fd);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + path);
}

// Directory i (1-based) hangs below directory (i - 1) / kFanout, 0 being the
// root: a tree about five levels deep. Files are spread evenly; every 39th
// directory holds an empty a.py or b.toml (500 of them), every 39th (offset
// 20) a non-empty a.py, and the last directory is an "__extern" area with a
// placeholder that must not be found.
void generate_tree() {
  std::vector<std::string> dirs{g_tree};
  make_dir(g_tree);
  for (int i = 1; i <= kDirectories; ++i) {
    std::string name = i == kDirectories ? "__extern" : "pkg" + std::to_string(i);
    dirs.push_back(dirs[(i - 1) / kFanout] + "/" + name);
    make_dir(dirs.back());
  }
  const int files = kEntries - kDirectories;
  int matching = 0;
  for (int f = 0; f < files; ++f) {
    int d = 1 + f % kDirectories;
    const std::string& dir = dirs[d];
    int slot = f / kDirectories;  // 0..8 within the directory
    if (slot == 0 && d % 39 == 0 && d != kDirectories && matching < kMatching) {
      make_file(dir + (matching % 2 == 0 ? "/a.py" : "/b.toml"), "");
      ++matching;
    } else if (slot == 0 && d % 39 == 20) {
      make_file(dir + "/a.py", "print()\n");
    } else if (slot == 0 && d == kDirectories) {
      make_file(dir + "/a.py", "");
    } else {
      make_file(dir + "/module_" + std::to_string(f) + (slot % 3 == 0 ? ".py" : ".txt"), "");
    }
  }
  if (matching != kMatching) die("tree has " + std::to_string(matching) + " matching files");
}

// 200 directories, each with a.py, b.toml and eight subdirectories holding
// an a.py: 2,000 placeholders, each with a 200-byte remote file.
void generate_apply_tree() {
  make_dir(g_mirror);
  make_dir(g_served);
  make_dir(g_served + "/ws");
  const std::string body(200, 'x');
  for (int d = 0; d < kPlaceholders / 10; ++d) {
    const std::string dir = "/d" + std::to_string(d);
    make_dir(g_mirror + dir);
    make_dir(g_served + "/ws" + dir);
    for (int k = 0; k < 10; ++k) {
      std::string rel = dir;
      if (k == 0) {
        rel += "/a.py";
      } else if (k == 1) {
        rel += "/b.toml";
      } else {
        rel += "/s" + std::to_string(k);
        make_dir(g_mirror + rel);
        make_dir(g_served + "/ws" + rel);
        rel += "/a.py";
      }
      make_file(g_mirror + rel, "");
      make_file(g_served + "/ws" + rel, body);
      g_placeholders.push_back(g_mirror + rel);
    }
  }
}

// GNU find's run of the same selection, its output read through a pipe.
size_t run_find() {
  const char* argv[] = {"find", g_tree.c_str(), "-name", "__extern", "-prune", "-o", "(",
                        "-name", "a.py", "-o", "-name", "b.toml", ")", "-type", "f",
                        "-empty", "-print", nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    die("cannot start find");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  size_t lines = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = trovanel::sys::retry_eintr([&] { return ::read(fds[0], buf, sizeof buf); });
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  ::close(fds[0]);
  int status = 0;
  (void)trovanel::sys::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  return lines;
}

size_t run_search() {
  static const trovanel::text::TextSet names = eh::split_name_list(kNames);
  return eh::find_hydration_candidates(g_tree, names).size();
}

void BM_CandidateSearch(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = run_search();
    if (n != kMatching) state.SkipWithError("wrong number of candidates");
    benchmark::DoNotOptimize(n);
  }
}

void BM_GnuFind(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = run_find();
    if (n != kMatching) state.SkipWithError("find printed a different number of paths");
    benchmark::DoNotOptimize(n);
  }
}

void open_session() {
  ts::BridgeOpen r = ts::open_bridge_session(
      kSessionKey, {{"FAKE_BRIDGE_FILE_ROOT", g_served}, {"FAKE_BRIDGE_DELAY_MS", "2"}}, 20000,
      ts::kFakeBridge, "bench");
  if (!r.opened()) die("cannot open the test bridge: " + r.outcome);
}

void BM_Apply(benchmark::State& state) {
  const uint64_t workers = static_cast<uint64_t>(state.range(0));
  std::string report(1 << 22, '\0');
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& p : g_placeholders) {
      if (::truncate(p.c_str(), 0) != 0) die("cannot empty " + p);
    }
    state.ResumeTiming();
    int32_t rc = trovanel_eager_hydrate_apply(g_mirror.c_str(), kSessionKey, "/ws", kNames,
                                              kPlaceholders, 0, 1 << 20, 8000, 0, 20000, workers,
                                              report.data(), report.size());
    if (rc != 0 || std::string(report.c_str()).find("\"failed\":0,") == std::string::npos) {
      state.SkipWithError("hydration failed");
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(kPlaceholders) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CandidateSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GnuFind)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Apply)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Apply)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/eager-hydrate-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  g_base = templ;
  g_tree = g_base + "/tree";
  g_mirror = g_base + "/mirror";
  g_served = g_base + "/served";
  std::fprintf(stderr, "generating %d entries in %s ...\n", kEntries, g_base.c_str());
  generate_tree();
  generate_apply_tree();
  // Warm the page cache and check that both make the same selection.
  for (int i = 0; i < 2; ++i) {
    if (run_search() != kMatching) die("the search found a different number of candidates");
    if (run_find() != kMatching) die("find printed a different number of paths");
  }
  open_session();

  benchmark::Initialize(&argc, argv);
  trovanel::bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double search = reporter.real_ns("BM_CandidateSearch");
  double find = reporter.real_ns("BM_GnuFind");
  double one = reporter.real_ns("BM_Apply/1");
  double eight = reporter.real_ns("BM_Apply/8");
  std::printf("\n");
  if (search > 0 && find > 0) {
    std::printf("candidate search / GNU find, time ratio: %.3f (goal <= 1.0)\n", search / find);
  }
  if (one > 0 && eight > 0) {
    std::printf("apply, 1 worker / 8 workers, speed-up: %.2fx (goal >= 6x)\n", one / eight);
  }
  benchmark::Shutdown();

  trovanel_broker_reset(kSessionKey);
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
  return 0;
}
