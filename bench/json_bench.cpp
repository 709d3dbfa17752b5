// JSON read and write against RapidJSON on the same inputs: a 1 MiB answer
// line holding one base64 string, a 200 KiB settings-like document of many
// small objects, and nesting 127 levels deep. ReadWrite is what an export
// does with a document: the UTF-8 check (the boundary's, RapidJSON's own
// validation), the read, the write; goal for the settings document: at least
// 1.5 times RapidJSON's speed (ratio at most 0.67). The 1 MiB line stays at
// least 5 times faster than RapidJSON to read (ratio at most 0.2).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <random>
#include <string>

#include "bench_support.h"
#include "json/json.h"
#include "text/utf8.h"

namespace {

std::string base64_line() {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string body(1u << 20, 'A');
  for (char& c : body) c = kAlpha[rng() % 64];
  return R"({"id":"file_open_1766260000000000000","ok":true,"result":{"body_b64":")" + body +
         R"(","metadata":{"kind":"regular_file","size_bytes":786432}}})";
}

std::string settings_doc() {
  std::string s = "[";
  for (int i = 0; s.size() < 200 * 1024; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += R"({"id":"ext-)" + n + R"(","label":"Extension )" + n +
         R"(","install_argv":["pip","install","--user","pkg-)" + n +
         R"("],"remove_argv":["pip","uninstall","-y","pkg-)" + n +
         R"("],"probe_argv":["pip","show","pkg-)" + n + R"("],"cwd":null,"enabled":true,"weight":)" +
         std::to_string(i * 0.25) + R"(,"tags":["python","lint"]})";
  }
  return s + "]";
}

std::string nested_doc() {
  std::string s;
  for (int i = 0; i < 63; ++i) s += R"({"a":[)";
  s += R"({"leaf":1})";
  for (int i = 0; i < 63; ++i) s += "]}";
  return s;
}

const std::string& input(int which) {
  static const std::string a = base64_line(), b = settings_doc(), c = nested_doc();
  return which == 0 ? a : which == 1 ? b : c;
}

void set_bytes(benchmark::State& st, size_t n) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_ReadOurs(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto v = trovanel::json::parse(in);
    if (!v) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  set_bytes(st, in.size());
}

// What the bridge reader does with every answer line: judge it and take its
// id, without building it.
void BM_CheckOurs(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    std::optional<std::string> id;
    if (!trovanel::json::check_with_member(in, "id", &id)) st.SkipWithError("check failed");
    benchmark::DoNotOptimize(id);
  }
  set_bytes(st, in.size());
}

void BM_ReadRapidjson(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    rapidjson::Document d;
    d.Parse(in.data(), in.size());
    if (d.HasParseError()) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  set_bytes(st, in.size());
}

void BM_WriteOurs(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  auto v = trovanel::json::parse(in);
  for (auto _ : st) {
    std::string out = trovanel::json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(st, in.size());
}

void BM_WriteRapidjson(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  rapidjson::Document d;
  d.Parse(in.data(), in.size());
  for (auto _ : st) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  set_bytes(st, in.size());
}

void BM_ReadWriteOurs(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    if (!trovanel::text::is_valid_utf8(in)) st.SkipWithError("not UTF-8");
    auto v = trovanel::json::parse(in);
    if (!v) st.SkipWithError("parse failed");
    std::string out = trovanel::json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(st, in.size());
}

void BM_ReadWriteRapidjson(benchmark::State& st) {
  const std::string& in = input(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(in.data(), in.size());
    if (d.HasParseError()) st.SkipWithError("parse failed");
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  set_bytes(st, in.size());
}

// 0: 1 MiB base64 answer line; 1: 200 KiB settings; 2: 127 levels.
BENCHMARK(BM_ReadOurs)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadRapidjson)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_CheckOurs)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteOurs)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_WriteRapidjson)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadWriteOurs)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadWriteRapidjson)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* op : {"Read", "Write", "ReadWrite"}) {
    for (int i = 0; i < 3; ++i) {
      pairs.emplace_back(std::string("BM_") + op + "Ours/" + std::to_string(i),
                         std::string("BM_") + op + "Rapidjson/" + std::to_string(i));
    }
  }
  for (int i = 0; i < 3; ++i) {
    pairs.emplace_back("BM_CheckOurs/" + std::to_string(i), "BM_ReadRapidjson/" + std::to_string(i));
  }
  return trovanel::bench::run_with_ratios(argc, argv, pairs);
}
