// Orchestration state, queue labels and workspace keys: the costs a host pays
// per call, each beside the plain alternative it could have written itself.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "queue/labels.h"
#include "trovanel/trovanel.h"
#include "workspace_identity/identity.h"
#include "workspace_identity/siphash.h"

namespace {

// Baseline for the generation: a bare mutex-guarded counter.
std::mutex g_mu;
uint64_t g_counter = 0;

void BM_BumpExport(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(trovanel_orch_bump_connect_generation());
}
void BM_BumpBaseline(benchmark::State& st) {
  for (auto _ : st) {
    std::lock_guard lock(g_mu);
    benchmark::DoNotOptimize(++g_counter);
  }
}
// Thread counts 1 and 8 give the cost without and with contention. Google Benchmark adds them to
// the name as /threads:N, and the pairs in main have to spell that suffix out.
BENCHMARK(BM_BumpExport)->Threads(1)->Threads(8);
BENCHMARK(BM_BumpBaseline)->Threads(1)->Threads(8);

// Baseline for the lanes: std::hash over std::string keys, unseeded.
std::mutex g_lane_mu;
std::unordered_map<std::string, uint32_t> g_lanes;

void BM_LaneEnterExitExport(benchmark::State& st) {
  // The name is built before the timed loop, so the loop holds the two calls and no string
  // building.
  const std::string lane = "editor.interactive.lane-" + std::to_string(st.thread_index());
  for (auto _ : st) {
    benchmark::DoNotOptimize(trovanel_orch_enter_interactive_lane(lane.c_str()));
    benchmark::DoNotOptimize(trovanel_orch_exit_interactive_lane(lane.c_str()));
  }
}
void BM_LaneEnterExitBaseline(benchmark::State& st) {
  const std::string lane = "editor.interactive.lane-" + std::to_string(st.thread_index());
  for (auto _ : st) {
    {
      // The lock is taken twice per iteration because enter and exit are two separate calls on the
      // export's side as well.
      std::lock_guard lock(g_lane_mu);
      // operator[] inserts a missing lane with count 0, so the first enter makes it 1.
      benchmark::DoNotOptimize(++g_lanes[lane]);
    }
    {
      std::lock_guard lock(g_lane_mu);
      auto it = g_lanes.find(lane);
      // Each enter is followed by its exit, so the count is 1 here and the erase branch runs: an
      // iteration pays for inserting and removing a node, not just for a counter. The find cannot
      // miss, since the enter above put the lane in.
      if (it->second >= 2) {
        benchmark::DoNotOptimize(--it->second);
      } else {
        g_lanes.erase(it);
      }
    }
  }
}
BENCHMARK(BM_LaneEnterExitExport);
BENCHMARK(BM_LaneEnterExitBaseline);

// The key against the bare digest of its already built message.
void BM_CacheKeyExport(benchmark::State& st) {
  char out[17];
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        trovanel_workspace_cache_key("build-host-17", "/home/u//proj/./src/", "py311", out, 17));
  }
}
void BM_CacheKeyBaselineDigest(benchmark::State& st) {
  // The message is built outside the loop, which leaves only the digest in the timing.
  const std::string m = workspace_identity::identity_message(
      workspace_identity::make_identity("build-host-17", "/home/u/proj/src", "py311"));
  for (auto _ : st) benchmark::DoNotOptimize(workspace_identity::siphash13(0, 0, m));
}
BENCHMARK(BM_CacheKeyExport);
BENCHMARK(BM_CacheKeyBaselineDigest);

// The tail of a long list against splitting all of it first.
const std::string& long_list() {
  // Built on the first call and then shared by both tail benchmarks. The string is deliberately
  // left on the heap, so no destructor runs at exit.
  static const std::string* s = [] {
    auto* l = new std::string;
    for (int i = 0; i < 100000; ++i) {
      if (i > 0) *l += '\x1f';
      *l += "label-" + std::to_string(i);
    }
    return l;
  }();
  return *s;
}

void BM_TailLabelsExport(benchmark::State& st) {
  const std::string& l = long_list();
  std::vector<char> out(4096);
  for (auto _ : st) {
    benchmark::DoNotOptimize(trovanel_queue_tail_labels_json(l.c_str(), 8, out.data(), out.size()));
  }
}
void BM_TailLabelsBaselineSplitAll(benchmark::State& st) {
  const std::string& l = long_list();
  for (auto _ : st) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
      size_t cut = l.find('\x1f', start);
      // On the last label cut is npos, and substr clamps the huge length to the end of the text,
      // so that label is pushed before the break.
      items.push_back(l.substr(start, cut - start));
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    std::string json = "[";
    // Takes indexes 99992 to 99999 of the 100000 labels. The subtraction relies on the list having
    // at least 8.
    for (size_t i = items.size() - 8; i < items.size(); ++i) {
      if (json.size() > 1) json += ',';
      json += '"' + items[i] + '"';
    }
    json += ']';
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_TailLabelsExport);
BENCHMARK(BM_TailLabelsBaselineSplitAll);

void BM_PressureLabelExport(benchmark::State& st) {
  char out[16];
  uint64_t depth = 0;
  for (auto _ : st) {
    // The mask cycles the depth through 0 to 1023, so successive calls do not repeat one input.
    benchmark::DoNotOptimize(trovanel_queue_pressure_label(1, depth++ & 1023, 0, 1000, out, 16));
  }
}
BENCHMARK(BM_PressureLabelExport);

}  // namespace

// Each pair names the export first and its baseline second. The pressure label has no baseline and
// so no pair.
int main(int argc, char** argv) {
  return trovanel::bench::run_with_ratios(
      argc, argv,
      {{"BM_BumpExport/threads:1", "BM_BumpBaseline/threads:1"},
       {"BM_BumpExport/threads:8", "BM_BumpBaseline/threads:8"},
       {"BM_LaneEnterExitExport", "BM_LaneEnterExitBaseline"},
       {"BM_CacheKeyExport", "BM_CacheKeyBaselineDigest"},
       {"BM_TailLabelsExport", "BM_TailLabelsBaselineSplitAll"}});
}
