// The local watcher against `inotifywait -m -r` (inotify-tools) on the same
// trees in the same run: how soon a write can be drained, and how many files
// of a burst into new nested directories are reported at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "trovanel/trovanel.h"

// Times single writes and counts the files of a burst, once through the library's start, drain and
// stop calls and once through an inotifywait child whose output comes over a pipe. The benchmark
// functions make their own temporary trees and leave their figures in g_summary, which main prints
// after the run has ended. drain_into and Inotifywait::next both yield full paths, so either side
// can be compared with the file just written. Where the baseline did not run, the summary shows
// it, and main tests for that before printing the baseline's figures.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLatencyWrites = 1000;
constexpr int kChains = 100;          // 100 chains of 10 nested directories:
constexpr int kDepth = 10;            // 1,000 new directories,
constexpr int kFilesPerDir = 100;     // 100,000 new files
// Both sides of the burst use this limit, so neither gets more patience than the other.
constexpr auto kQuiet = std::chrono::seconds(3);  // no news for this long: done

std::string make_temp_dir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X's inside t itself, so the returned
  // string is the real name; the caller removes the directory.
  std::string t = std::string(base != nullptr && *base ? base : "/tmp") + "/watcher-bench-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The rank is rounded to
// the nearest index: for 1,000 samples p = 0.50 gives 499.5 + 0.5 = index 500, and p = 0.99 gives
// 989.01 + 0.5, cut to index 989.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void append_byte(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
  ::close(fd);
}

// Drains everything queued now into `into`; false for a failed drain.
bool drain_into(uint64_t h, std::vector<char>& buf, std::vector<std::string>& into) {
  int32_t r = trovanel_local_watcher_drain(h, buf.data(), buf.size());
  // A positive result asks for a larger buffer. Doubling it leaves room for paths queued between
  // the two calls, and the loop tries again if even that was not enough. The caller's buffer stays
  // grown for later drains.
  while (r > 0) {  // too small: the paths stayed queued
    buf.resize(static_cast<size_t>(r) * 2);
    r = trovanel_local_watcher_drain(h, buf.data(), buf.size());
  }
  if (r != 0) return false;
  std::string_view text(buf.data());
  // Paths are separated by 0x1f with none needed after the last: "a\x1fb" yields "a", then "b"
  // with at == npos, which ends the loop. An empty text adds nothing, and earlier entries of
  // `into` are kept.
  while (!text.empty()) {
    size_t at = text.find('\x1f');
    into.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return true;
}

// inotifywait as a child, its event lines read from a pipe.
class Inotifywait {
 public:
  explicit Inotifywait(const std::string& dir) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the adddup2 copies on 1 and 2
    // survive the exec. With the parent's write ends closed after the spawn, the child's exit then
    // shows up as end of file.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // %w%f joins the watched directory and the name, so a line can be compared with a full path.
    // argv points into these strings, so args must stay alive and unchanged until the spawn.
    std::vector<std::string> args = {"inotifywait", "-m", "-r", "--format", "%w%f", "-e",
                                     "create,modify,attrib,delete,moved_from,moved_to", dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok_ = ::posix_spawnp(&pid_, "inotifywait", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // It says on stderr when every watch is in place (or why it failed).
    std::string line;
    // The 30 seconds apply to a single line, not to the whole start-up. If the child exits early,
    // read_line meets end of file and ready_ stays false.
    while (ok_ && read_line(err_, line, std::chrono::seconds(30), err_buf_)) {
      if (line.find("Watches established") != std::string::npos) {
        ready_ = true;
        break;
      }
    }
  }
  ~Inotifywait() {
    // Without a started child there is nothing to signal or reap, and a kill with pid -1 would
    // reach every process this user may signal.
    if (ok_) {
      ::kill(pid_, SIGTERM);
      int status;
      // Reaps the child so that no zombie is left; a signal may interrupt the wait, which is then
      // repeated.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(out_);
    ::close(err_);
  }
  bool ready() const { return ready_; }

  // One event line, or false after `wait` without one.
  bool next(std::string& line, Clock::duration wait) { return read_line(out_, line, wait, out_buf_); }

 private:
  // Returns one line without its LF. Bytes read past it stay in `buf` for the next call, which is
  // why stdout and stderr have a buffer each. False means timeout, error or end of file.
  static bool read_line(int fd, std::string& line, Clock::duration wait, std::string& buf) {
    auto end = Clock::now() + wait;
    for (;;) {
      // The buffer is searched before the clock is looked at, so lines already read are handed out
      // even when the time is up.
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      // Worked out anew on each pass, so partial lines and interrupted polls do not extend the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  bool ready_ = false;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

struct Summary {
  double ours_p50_us = 0, ours_p99_us = 0;
  double base_p50_us = 0, base_p99_us = 0;
  // -1 means not measured, which differs from a run that reported 0 files.
  long ours_files = -1, base_files = -1, created = 0;
  bool ours_overflowed = false;
  bool have_baseline = false;
} g_summary;

// (a) Write one byte, then poll the drain until the file shows up.
void BM_WriteToDrainable(benchmark::State& st) {
  std::string dir = make_temp_dir();
  std::string file = dir + "/latency.txt";
  // The file exists before the watch starts, so the timed writes modify a known file rather than
  // create one.
  append_byte(file);
  uint64_t h = trovanel_local_watcher_start(dir.c_str());
  if (h == 0) {
    st.SkipWithError("start failed");
    return;
  }
  std::vector<char> buf(1 << 16);
  std::vector<double> us;
  for (auto _ : st) {
    std::vector<std::string> got;
    // A report left over from the previous write names the same path and would end the wait too
    // early.
    drain_into(h, buf, got);  // nothing older may count
    got.clear();
    auto t0 = Clock::now();
    append_byte(file);
    while (std::find(got.begin(), got.end(), file) == got.end()) drain_into(h, buf, got);
    // The loop above spins without sleeping, so no sleep interval is added to the latency. The
    // time includes append_byte's open, write and close, as it does in the baseline.
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  trovanel_local_watcher_stop(h);
  std::filesystem::remove_all(dir);
  g_summary.ours_p50_us = percentile(us, 0.50);
  g_summary.ours_p99_us = percentile(us, 0.99);
  st.counters["p50_us"] = g_summary.ours_p50_us;
  st.counters["p99_us"] = g_summary.ours_p99_us;
}
// With the count fixed at 1,000, ten samples lie above the p99 index of 989.
BENCHMARK(BM_WriteToDrainable)->Iterations(kLatencyWrites)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The baseline of (a): the same write, until inotifywait prints its line.
void BM_WriteToInotifywaitLine(benchmark::State& st) {
  std::string dir = make_temp_dir();
  std::string file = dir + "/latency.txt";
  append_byte(file);
  Inotifywait iw(dir);
  if (!iw.ready()) {
    st.SkipWithError("inotifywait not available (Debian package inotify-tools)");
    std::filesystem::remove_all(dir);
    return;
  }
  std::vector<double> us;
  std::string line;
  for (auto _ : st) {
    auto t0 = Clock::now();
    append_byte(file);
    // Lines for other paths are skipped. next() sleeps in poll, so the wake-up after inotifywait's
    // output is part of the measured time.
    while (iw.next(line, std::chrono::seconds(10)) && line != file) {
    }
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  std::filesystem::remove_all(dir);
  g_summary.base_p50_us = percentile(us, 0.50);
  g_summary.base_p99_us = percentile(us, 0.99);
  st.counters["p50_us"] = g_summary.base_p50_us;
  st.counters["p99_us"] = g_summary.base_p99_us;
}
BENCHMARK(BM_WriteToInotifywaitLine)->Iterations(kLatencyWrites)->UseManualTime()->Unit(benchmark::kMicrosecond);

// (b) 100,000 files, each directory filled the moment it is made, watched by
// both at once; then each is drained until it has been quiet for a while.
void BM_BurstIntoNewDirectories(benchmark::State& st) {
  for (auto _ : st) {
    std::string dir = make_temp_dir();
    uint64_t h = trovanel_local_watcher_start(dir.c_str());
    Inotifywait iw(dir);
    g_summary.have_baseline = iw.ready();
    // Tells files from directories by the first letter of the last component: "/c3/n1/f7" counts,
    // "/c3/n1" does not. A path ending in a slash leaves an empty component and is refused.
    auto is_file = [](std::string_view p) {
      size_t slash = p.rfind('/');
      return slash != std::string::npos && p.compare(slash + 1, 1, "f") == 0;
    };
    // Its output is read as it comes, or a full pipe would hold it up.
    std::unordered_set<std::string> theirs;
    std::thread reader;
    if (iw.ready()) {
      // Only this thread touches `theirs` until the join below, so the set needs no lock.
      reader = std::thread([&] {
        std::string line;
        while (iw.next(line, kQuiet)) {
          if (is_file(line)) theirs.insert(line);
        }
      });
    }

    auto t0 = Clock::now();
    long created = 0;
    for (int c = 0; c < kChains; ++c) {
      std::string d = dir + "/c" + std::to_string(c);
      for (int depth = 0; depth < kDepth; ++depth) {
        // d grows in place: c5, c5/n1, and so on to c5/n1/.../n9, ten levels with the chain's own
        // directory as the first.
        if (depth > 0) d += "/n" + std::to_string(depth);
        if (::mkdir(d.c_str(), 0755) != 0) std::abort();
        // inotify does not watch subdirectories by itself. Files made before a new directory has
        // its watch raise no event there, and a watcher must find them by listing the directory;
        // this loop provokes that race.
        for (int f = 0; f < kFilesPerDir; ++f) {
          std::string p = d + "/f" + std::to_string(f);
          int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) std::abort();
          ::close(fd);
          ++created;
        }
      }
    }
    double create_s = std::chrono::duration<double>(Clock::now() - t0).count();

    std::unordered_set<std::string> ours;
    std::vector<char> buf(1 << 20);
    auto last_news = Clock::now();
    // Stops early once all files are in. Otherwise only a file not seen before restarts the quiet
    // period, so repeated reports cannot keep the loop going.
    while (Clock::now() - last_news < kQuiet && static_cast<long>(ours.size()) < created) {
      std::vector<std::string> got;
      drain_into(h, buf, got);
      for (auto& p : got) {
        if (p == dir) g_summary.ours_overflowed = true;  // the rescan notice
        if (is_file(p) && ours.insert(p).second) last_news = Clock::now();
      }
      // Pauses 2 ms when nothing was queued, so that waiting does not keep a core busy.
      if (got.empty()) ::usleep(2000);
    }
    trovanel_local_watcher_stop(h);

    // Must come before theirs.size() is read, since the thread may still be inserting.
    if (reader.joinable()) reader.join();  // ends after it has been quiet as long
    g_summary.created = created;
    g_summary.ours_files = static_cast<long>(ours.size());
    g_summary.base_files = iw.ready() ? static_cast<long>(theirs.size()) : -1;
    st.counters["created"] = static_cast<double>(created);
    st.counters["ours"] = static_cast<double>(ours.size());
    st.counters["inotifywait"] = static_cast<double>(g_summary.base_files);
    st.counters["create_s"] = create_s;
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_BurstIntoNewDirectories)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Has to run first: the benchmarks fill g_summary, which is printed below.
  trovanel::bench::run_with_ratios(
      argc, argv, {{"BM_WriteToDrainable", "BM_WriteToInotifywaitLine"}},
      "mean latency ratio (ours / inotifywait; below 1.0 is sooner)");
  const auto& s = g_summary;
  std::printf("\nwrite -> reported, over %d writes:\n", kLatencyWrites);
  std::printf("  local watcher (drainable)   p50 %8.1f us   p99 %8.1f us\n", s.ours_p50_us,
              s.ours_p99_us);
  // Stays 0 if the baseline was skipped; the test also keeps the ratio from dividing by zero.
  if (s.base_p50_us > 0) {
    std::printf("  inotifywait (line printed)  p50 %8.1f us   p99 %8.1f us   p50 ratio %.2f\n",
                s.base_p50_us, s.base_p99_us, s.ours_p50_us / s.base_p50_us);
  }
  // Still -1 when the burst did not run, for instance because a filter left it out; `created`
  // would then be 0 and the shares meaningless.
  if (s.ours_files >= 0) {
    std::printf("\n%ld files created in %d new nested directories:\n", s.created,
                kChains * kDepth);
    std::printf("  local watcher reported  %7ld (%.2f%%)%s\n", s.ours_files,
                100.0 * static_cast<double>(s.ours_files) / static_cast<double>(s.created),
                s.ours_overflowed ? "  [kernel queue overflowed: root queued for a rescan]" : "");
    if (s.have_baseline) {
      std::printf("  inotifywait -m -r       %7ld (%.2f%%)\n", s.base_files,
                  100.0 * static_cast<double>(s.base_files) / static_cast<double>(s.created));
    } else {
      std::printf("  inotifywait -m -r       not available (Debian package inotify-tools)\n");
    }
  }
  return 0;
}
