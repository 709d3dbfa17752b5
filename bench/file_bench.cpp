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
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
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
#include "text/base64.h"
#include "trovanel/trovanel.h"

extern char** environ;

namespace {

namespace json = trovanel::json;
namespace text = trovanel::text;

constexpr size_t kFileBytes = 64u << 20;
const char kSessionKey[] = "file-bench";

std::string g_base;       // scratch directory
std::string g_content;    // the file's bytes (text, no zero byte)
std::string g_b64;        // its base64
std::string g_reply;      // the bridge's answer line for it, LF included
pid_t g_raw_pid = -1;     // a bridge spoken to directly
int g_raw_in = -1, g_raw_out = -1;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "file_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string encode(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void spawn_raw_bridge();

void setup() {
  char templ[] = "/tmp/trovanel-file-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) die("mkdtemp");
  g_base = templ;
  std::mt19937_64 rng(1);
  g_content.resize(kFileBytes);
  for (auto& c : g_content) c = static_cast<char>(' ' + rng() % 95);
  g_b64 = encode(g_content);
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
  std::string env = json::write(json::Value(json::Array{
      json::Value(json::Array{json::Value("FAKE_BRIDGE_REPLY_FILE"), json::Value(g_base + "/reply.json")})}));
  char out[4096];
  if (trovanel_broker_open_session(kSessionKey, TROVANEL_FAKE_BRIDGE, "bench", env.c_str(), 20000, out,
                                   sizeof out) != 0 ||
      std::strstr(out, "\"opened\"") == nullptr) {
    die(std::string("bridge did not open: ") + out);
  }
  spawn_raw_bridge();
}

// Reads up to and including the next LF (the bridge's output is only ever
// whole lines, so nothing after it is lost between calls).
bool read_line(int fd, std::string& line) {
  line.clear();
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(chunk, static_cast<size_t>(n));
    if (chunk[n - 1] == '\n') return true;
  }
}

void spawn_raw_bridge() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("FAKE_BRIDGE_REPLY_FILE=" + g_base + "/reply.json");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string prog = TROVANEL_FAKE_BRIDGE;
  char a1[] = "--host", a2[] = "raw", a3[] = "--helper-revision", a4[] = "bench", a5[] = "--persistent";
  char* argv[] = {prog.data(), a1, a2, a3, a4, a5, nullptr};
  if (posix_spawn(&g_raw_pid, prog.c_str(), &fa, nullptr, argv, env.data()) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  g_raw_in = in[1];
  g_raw_out = out[0];
  std::string handshake;
  if (!read_line(g_raw_out, handshake)) die("no handshake from the raw bridge");
}

void BM_BridgeAnswerOnly64MiB(benchmark::State& state) {
  std::string line;
  const std::string request =
      R"({"id":"raw","method":"file/read","params":{"remote_absolute_path":"/big.txt"},"timeout_ms":60000,"trace":"off"})"
      "\n";
  for (auto _ : state) {
    write_whole(g_raw_in, request);
    if (!read_line(g_raw_out, line)) state.SkipWithError("bridge ended");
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
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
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
  trovanel::bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double open = rep.ns("BM_OpenTransaction64MiB/min_time:3.000/real_time");
  const double bridge = rep.ns("BM_BridgeAnswerOnly64MiB/min_time:3.000/real_time");
  const double pipe_base = rep.ns("BM_PipeDecodeWriteBaseline/min_time:3.000/real_time");
  const double judge = rep.ns("BM_ReplyJudging64MiB/min_time:3.000/real_time");
  const double write_base = rep.ns("BM_DecodeWriteBaseline/min_time:3.000/real_time");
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
  ::close(g_raw_in);  // the bridge exits at the end of its input
  ::close(g_raw_out);
  waitpid(g_raw_pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
  return 0;
}
