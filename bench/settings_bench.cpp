// Settings and ruff exports against the bare JSON read of the same input,
// at 1,000 and 10,000 entries. After Google Benchmark's table a summary
// prints, for each export and size, its time beside json::parse's time for
// the same text, their ratio (goal: at most 3) and the 10,000 / 1,000 ratio
// (goal: under 12, i.e. no worse than linear growth with some slack).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "json/json.h"
#include "trovanel/trovanel.h"

namespace {

// Extension settings: mostly good entries, some rejected and some repeats,
// so both the checks and the accepted-id lookups are exercised.
std::string extension_settings(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ",\n";
    std::string id = "tool-" + std::to_string(i % 10 == 9 ? i - 1 : i);
    s += R"({"id":" )" + id + R"( ","label":"Tool number )" + std::to_string(i) +
         R"(","install_argv":["uv","pip","install",")" + id + R"(==1.)" + std::to_string(i % 50) +
         R"(.0"],"remove_argv":["uv","pip","uninstall",")" + id + R"("],)";
    if (i % 7 == 3) {
      s += R"("probe_argv":"not a list"})";
    } else if (i % 13 == 5) {
      s += R"("probe_argv":[" "],"remove_argv":[""]})";
    } else {
      s += R"("probe_argv":[")" + id + R"(","--version"],"cwd":" /opt/tools/)" + id + R"( "})";
    }
  }
  return s + "]";
}

// A base catalog: every other id is one the settings also name.
std::string catalog(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ",\n";
    std::string id = "tool-" + std::to_string(i * 2);
    s += R"({"id":")" + id + R"(","label":"Catalog )" + id +
         R"(","install_argv":["pip","install",")" + id + R"("],"remove_argv":["pip","uninstall","-y",")" +
         id + R"("],"tags":["lint","python"],"size_mb":)" + std::to_string(i % 90) +
         R"(.5,"homepage":"https://example.org/)" + id + R"("})";
  }
  return s + "]";
}

// ruff check --output-format json: every finding with its fix and link.
std::string ruff_output(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ",\n";
    std::string row = std::to_string(i % 2000 + 1);
    std::string file = "/home/dev/projects/app/src/pkg/module_" + std::to_string(i / 40) + ".py";
    if (i % 3 == 0) {
      s += R"({"cell":null,"code":"F401","end_location":{"column":10,"row":)" + row +
           R"(},"filename":")" + file +
           R"(","fix":{"applicability":"safe","edits":[{"content":"","end_location":{"column":1,"row":)" +
           row + R"(},"location":{"column":1,"row":)" + row +
           R"(}}],"message":"Remove unused import: `os`"},"location":{"column":8,"row":)" + row +
           R"(},"message":"`os` imported but unused","noqa_row":)" + row +
           R"(,"url":"https://docs.astral.sh/ruff/rules/unused-import"})";
    } else {
      s += R"({"cell":null,"code":"E501","end_location":{"column":117,"row":)" + row +
           R"(},"filename":")" + file + R"(","fix":null,"location":{"column":89,"row":)" + row +
           R"j(},"message":"Line too long (116 > 88)","noqa_row":)j" + row +
           R"(,"url":"https://docs.astral.sh/ruff/rules/line-too-long"})";
    }
  }
  return s + "]";
}

struct Inputs {
  std::string extensions, catalog, ruff;
};
const Inputs& inputs(int n) {
  static std::map<int, Inputs>* cache = new std::map<int, Inputs>;
  auto it = cache->find(n);
  if (it == cache->end()) {
    it = cache->emplace(n, Inputs{extension_settings(n), catalog(n), ruff_output(n)}).first;
  }
  return it->second;
}

void parse_or_fail(benchmark::State& state, const std::string& text) {
  auto v = trovanel::json::parse(text);
  if (!v) state.SkipWithError("input is not JSON");
  benchmark::DoNotOptimize(v);
}

// Runs an export into a buffer that fits, so the copy is measured too.
template <class F>
void run_export(benchmark::State& state, F call) {
  int32_t needed = call(nullptr, 0);
  if (needed <= 0) {
    state.SkipWithError("export failed");
    return;
  }
  std::vector<char> buf(static_cast<size_t>(needed));
  for (auto _ : state) {
    int32_t rc = call(buf.data(), buf.size());
    if (rc != 0) state.SkipWithError("export did not write");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * needed);
}

void BM_ReadExtensions(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  for (auto _ : state) parse_or_fail(state, in.extensions);
}
void BM_NormalizeExtensions(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  run_export(state, [&](char* o, size_t c) {
    return trovanel_settings_normalize_extensions(in.extensions.c_str(), o, c);
  });
}
void BM_ReadCatalogAndExtensions(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    parse_or_fail(state, in.catalog);
    parse_or_fail(state, in.extensions);
  }
}
void BM_MergeExtensionCatalog(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  run_export(state, [&](char* o, size_t c) {
    return trovanel_settings_merge_extension_catalog(in.catalog.c_str(), in.extensions.c_str(), o,
                                                     c);
  });
}
void BM_ReadRuff(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  for (auto _ : state) parse_or_fail(state, in.ruff);
}
void BM_ParseRuffDiagnostics(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  run_export(state, [&](char* o, size_t c) {
    return trovanel_tool_parse_ruff_diagnostics(in.ruff.c_str(), "fallback.py", o, c);
  });
}

// Pairs of (export, bare read of its input), in the order of the summary.
struct Pair {
  const char* label;
  const char* export_name;
  const char* read_name;
};
const Pair kPairs[] = {
    {"normalize_extensions", "BM_NormalizeExtensions", "BM_ReadExtensions"},
    {"merge_extension_catalog", "BM_MergeExtensionCatalog", "BM_ReadCatalogAndExtensions"},
    {"parse_ruff_diagnostics", "BM_ParseRuffDiagnostics", "BM_ReadRuff"},
};
const int kSizes[] = {1000, 10000};

}  // namespace

BENCHMARK(BM_ReadExtensions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeExtensions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadCatalogAndExtensions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeExtensionCatalog)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRuff)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseRuffDiagnostics)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // CPU time: every call runs on the calling thread alone, and on a shared
  // machine the wall clock also counts the time others hold the core, which
  // grows with a call's length.
  trovanel::bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The read's own growth is printed too: it bounds what the export's can be.
  std::printf("\nCPU time of the fastest repetition:\n");
  std::printf("%-26s %7s %12s %12s %12s %11s %11s\n", "export", "entries", "export_us",
              "read_us", "export/read", "export_10k/1k", "read_10k/1k");
  for (const Pair& p : kPairs) {
    double first_export = 0, first_read = 0;
    for (int n : kSizes) {
      std::string suffix = "/" + std::to_string(n);
      const double export_us = reporter.cpu_ns(p.export_name + suffix) / 1000;
      const double read_us = reporter.cpu_ns(p.read_name + suffix) / 1000;
      if (export_us == 0 || read_us == 0) continue;
      char export_growth[32] = "", read_growth[32] = "";
      if (n == kSizes[0]) {
        first_export = export_us;
        first_read = read_us;
      } else if (first_export > 0 && first_read > 0) {
        std::snprintf(export_growth, sizeof export_growth, "%.2f", export_us / first_export);
        std::snprintf(read_growth, sizeof read_growth, "%.2f", read_us / first_read);
      }
      std::printf("%-26s %7d %12.1f %12.1f %12.2f %13s %11s\n", p.label, n, export_us, read_us,
                  export_us / read_us, export_growth, read_growth);
    }
  }
  std::printf("goals: export/read <= 3, export_10k/1k < 12\n");
  return 0;
}
