// The remote file path, measured against its baselines in the same run:
//  - base64 decoding throughput (input bytes per second) on one core;
//  - opening a 64 MiB file end to end through the test bridge (its read and
//    encode, the pipe, the broker's routing, the reply's reading, the decode,
//    the atomic write), against moving the same base64 line through a pipe
//    and writing the decoded bytes with plain write(2);
//  - for the breakdown, the bridge alone: the same request written to a
//    bridge of our own and its answer line read off the pipe, no broker;
//  - the host's half alone (the answer line read as JSON, decoded and
//    written atomically), against decoding the same line's body and writing
//    it with write(2): what the transaction adds over the least it must do.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "file/open_transaction.h"
#include "json/json.h"
#include "support/test_bridge.h"
#include "sys/io.h"
#include "text/base64.h"
#include "trovanel/trovanel.h"

namespace {

namespace json = trovanel::json;
namespace text = trovanel::text;
namespace ts = trovanel::testing_support;

constexpr size_t kFileBytes = 64u << 20;
const char kSessionKey[] = "file-bench";

std::string g_base;       // scratch directory
std::string g_content;    // the file's bytes (text, no zero byte)
std::string g_b64;        // its base64
std::string g_reply;      // the bridge's answer line for it, LF included
std::unique_ptr<ts::RawBridge> g_raw;  // a bridge spoken to directly

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "file_bench: %s\n", why.c_str());
  std::exit(1);
}

void write_whole(int fd, std::string_view bytes) {
  if (trovanel::sys::write_all(fd, bytes)) die("write failed");
}

void setup() {
  char templ[] = "/tmp/trovanel-file-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) die("mkdtemp");
  g_base = templ;
  std::mt19937_64 rng(1);
  g_content.resize(kFileBytes);
  for (auto& c : g_content) c = static_cast<char>(' ' + rng() % 95);
  g_b64 = text::base64_encode(g_content);
  std::filesystem::create_directories(g_base + "/remote");
  int fd = ::open((g_base + "/remote/big.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create");
  write_whole(fd, g_content);
  ::close(fd);
  // The answer as the bridge sends it, for the baseline.
  g_reply = R"({"id":"file_open_1","ok":true,"result":{"body_b64":")" + g_b64 +
            R"(","metadata":{"kind":"regular_file","size_bytes":)" + std::to_string(kFileBytes) + "}}}\n";

  // The library's side is what is measured: the bridge sends a prepared
  // answer (its own reading and encoding of the file is not ours to time).
  std::string tmpl = g_reply;
  tmpl.replace(tmpl.find("file_open_1"), 11, "{{ID}}");
  fd = ::open((g_base + "/reply.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create");
  write_whole(fd, std::string_view(tmpl).substr(0, tmpl.size() - 1));
  ::close(fd);
  const ts::BridgeEnv env = {{"FAKE_BRIDGE_REPLY_FILE", g_base + "/reply.json"}};
  ts::BridgeOpen opened = ts::open_bridge_session(kSessionKey, env, 20000, ts::kFakeBridge, "bench");
  if (!opened.opened()) die("bridge did not open: " + opened.outcome);
  g_raw = ts::start_raw_bridge(env);
  if (!g_raw) die("the raw bridge did not start");
}

void BM_BridgeAnswerOnly64MiB(benchmark::State& state) {
  std::string line;
  const std::string request =
      R"({"id":"raw","method":"file/read","params":{"remote_absolute_path":"/big.txt"},"timeout_ms":60000,"trace":"off"})"
      "\n";
  for (auto _ : state) {
    write_whole(g_raw->to_bridge.get(), request);
    if (!ts::read_bridge_line(g_raw->from_bridge.get(), line)) state.SkipWithError("bridge ended");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_BridgeAnswerOnly64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Base64Decode(benchmark::State& state) {
  std::string out(text::base64_decoded_capacity(g_b64.size()), '\0');
  for (auto _ : state) {
    auto n = text::base64_decode_into(g_b64, out.data());
    if (!n) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_b64.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

// The decode into a fresh buffer of its own (fresh pages cost as much as
// the decode; the transaction decodes in place instead).
void BM_Base64DecodeAllocating(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = text::base64_decode(g_b64);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_b64.size()));
}
BENCHMARK(BM_Base64DecodeAllocating)->Unit(benchmark::kMillisecond);

void BM_OpenTransaction64MiB(benchmark::State& state) {
  std::string cache = g_base + "/mirror/big.txt";
  char out[4096];
  for (auto _ : state) {
    int32_t rc = trovanel_file_open_transaction(kSessionKey, "/big.txt", cache.c_str(), kFileBytes, 8192, 0,
                                                60000, out, sizeof out);
    if (rc != 0 || std::strstr(out, "\"OK\"") == nullptr) state.SkipWithError(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_OpenTransaction64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The baselines' common part: decode once into `bytes`, write with write(2).
void decode_and_write(benchmark::State& state, std::string_view b64, std::string& bytes,
                      const std::string& path) {
  auto n = text::base64_decode_into(b64, bytes.data());
  if (!n) {
    state.SkipWithError("decode failed");
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die("open");
  write_whole(fd, std::string_view(bytes.data(), *n));
  ::close(fd);
}

// The least any implementation must do: the answer line crosses a pipe from
// another thread, its base64 is decoded once, and the bytes are written to a
// file with write(2).
void BM_PipeDecodeWriteBaseline(benchmark::State& state) {
  std::string path = g_base + "/baseline.txt";
  std::string line;
  std::string bytes(text::base64_decoded_capacity(g_b64.size()), '\0');
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    std::thread writer([w = fds[1]] {
      write_whole(w, g_reply);
      ::close(w);
    });
    line.clear();
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = trovanel::sys::retry_eintr([&] { return ::read(fds[0], chunk, sizeof chunk); });
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    writer.join();
    ::close(fds[0]);
    size_t start = line.find("\"body_b64\":\"") + 12;
    size_t end = line.find('"', start);
    decode_and_write(state, std::string_view(line).substr(start, end - start), bytes, path);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_PipeDecodeWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ReplyJudging64MiB(benchmark::State& state) {
  trovanel::file::OpenRequest r;
  std::string cache = g_base + "/mirror/judged.txt";
  r.local_cache_path = cache;
  r.max_bytes = kFileBytes;
  r.binary_sniff_bytes = 8192;
  for (auto _ : state) {
    state.PauseTiming();
    std::string line = g_reply.substr(0, g_reply.size() - 1);  // as the broker hands it over
    state.ResumeTiming();
    trovanel::file::OpenOutcome o = trovanel::file::interpret_reply(std::move(line), r);
    if (o.kind != trovanel::file::Outcome::kOk) state.SkipWithError("not OK");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_ReplyJudging64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DecodeWriteBaseline(benchmark::State& state) {
  std::string path = g_base + "/baseline2.txt";
  std::string bytes(text::base64_decoded_capacity(g_b64.size()), '\0');
  for (auto _ : state) {
    decode_and_write(state, g_b64, bytes, path);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_DecodeWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  trovanel::bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double open = rep.real_ns("BM_OpenTransaction64MiB");
  const double bridge = rep.real_ns("BM_BridgeAnswerOnly64MiB");
  const double pipe_base = rep.real_ns("BM_PipeDecodeWriteBaseline");
  const double judge = rep.real_ns("BM_ReplyJudging64MiB");
  const double write_base = rep.real_ns("BM_DecodeWriteBaseline");
  std::printf("\ntime ratios (ours / baseline)\n");
  if (open > 0 && pipe_base > 0) {
    std::printf("  end-to-end open / pipe + decode + write(2)             %.3f (goal <= 1.5)\n", open / pipe_base);
  }
  if (open > 0 && bridge > 0 && pipe_base > 0) {
    std::printf("  end-to-end open less the bridge's own answer time / same %.3f\n", (open - bridge) / pipe_base);
  }
  if (judge > 0 && write_base > 0) {
    std::printf("  answer judged and written / decode + write(2)          %.3f\n", judge / write_base);
  }
  benchmark::Shutdown();
  trovanel_broker_reset(kSessionKey);
  g_raw.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
  return 0;
}
