// Console output plus a closing table of ratios between benchmarks measured
// in the same run (ours against a baseline).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trovanel::bench {

// Of repeated runs (--benchmark_repetitions) the fastest counts: on a
// shared machine noise only ever adds time.
inline void keep_fastest(std::map<std::string, double>& times, const std::string& name, double t) {
  auto [it, fresh] = times.emplace(name, t);
  if (!fresh && t < it->second) it->second = t;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                               : r.time_unit == benchmark::kMicrosecond ? 1e3
                                               : r.time_unit == benchmark::kSecond      ? 1e9
                                                                                        : 1.0);
        keep_fastest(ns_, r.benchmark_name(), ns);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// Runs the registered benchmarks and prints "ours / baseline" for each pair.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           const char* what = "time ratio (ours / baseline; below 1.0 is faster)") {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%s\n", what);
  for (const auto& [ours, base] : pairs) {
    double a = rep.ns(ours), b = rep.ns(base);
    if (a > 0 && b > 0) std::printf("  %-44s / %-44s %.3f\n", ours.c_str(), base.c_str(), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace trovanel::bench
