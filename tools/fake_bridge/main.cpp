// A scripted bridge for the tests and benchmarks: it speaks the bridge
// protocol (handshake line, then one answer line per request line) and its
// behaviour is chosen entirely through environment variables, which the
// tests pass through the open call's environment JSON.
//
// Handshake (first stdout line):
//   FAKE_BRIDGE_HANDSHAKE        good (default), empty ("\n"), empty_crlf
//                                ("\r\n"), not_json, bad_utf8 (bytes FF FE),
//                                exit (exit with FAKE_BRIDGE_EXIT_CODE before
//                                writing anything), signal (kill itself with
//                                FAKE_BRIDGE_SIGNAL, default 9), silent (write
//                                nothing, stay until stdin ends), close_stdout
//                                (close stdout, stay until stdin ends).
//   FAKE_BRIDGE_HANDSHAKE_LINE   the line written by "good" (no LF); default
//                                {"id":"handshake","ok":true,"result":
//                                {"handshake":{"bridge":"fake","version":1}}}
//   FAKE_BRIDGE_HANDSHAKE_DELAY_MS  sleep before the handshake.
//   FAKE_BRIDGE_HANDSHAKE_WAIT_FILE  wait (up to 60 s) until this path
//                                exists before the handshake.
//   FAKE_BRIDGE_AFTER_HANDSHAKE  text written in the same write(2) right after
//                                the handshake line (escapes below).
//   FAKE_BRIDGE_EXIT_CODE        code for "exit" and FAKE_BRIDGE_EXIT_AFTER
//                                (default 0).
//   FAKE_BRIDGE_EXIT_DELAY_MS    sleep before "exit" / "signal" (lets the
//                                host read what was written to stderr).
//
// Standard error, written before the handshake:
//   FAKE_BRIDGE_STDERR           text written as is (escapes below).
//   FAKE_BRIDGE_STDERR_LINES     N lines "stderr line K\n", K = 1..N.
//   FAKE_BRIDGE_CLOSE_STDERR     1: close stderr after writing them, so a
//                                last line without LF ends there.
//
// Requests (stdin lines; "id", "method" and "params" read with the JSON
// reader; lines that are not JSON objects with a string id are ignored):
//   FAKE_BRIDGE_MODE             echo (default when no reply is configured):
//                                {"id":ID,"ok":true,"result":{"echo":LINE}};
//                                silent: never answer; bad_utf8: answer with
//                                a line holding the byte FF.
//   FAKE_BRIDGE_REPLY            answer template; every {{ID}} becomes the id
//                                as a JSON string body (escaped, no quotes).
//   FAKE_BRIDGE_REPLY_FILE       the template read from this file.
//   FAKE_BRIDGE_FILE_ROOT        answer "file/read" for params.remote_absolute_path
//                                P from the local file ROOT + P (lstat:
//                                regular_file / directory / symlink / other;
//                                missing: error file_read_failed "lstat
//                                failed: <os error text>").
//   FAKE_BRIDGE_DELAY_MS         send each answer this long after its request
//                                arrived; requests are held concurrently.
//   FAKE_BRIDGE_ORDER            reverse or shuffle: hold FAKE_BRIDGE_BATCH
//                                (default 2) requests, then answer them in
//                                reverse / random order; a partial batch is
//                                flushed after FAKE_BRIDGE_BATCH_MS (default
//                                50; 0: only full batches).
//   FAKE_BRIDGE_EXTRA_BEFORE     text written before every answer, in the
//                                same write (escapes below): blank lines,
//                                answers for unknown ids.
//   FAKE_BRIDGE_LINE_END         what ends an answer line (default "\n").
//   FAKE_BRIDGE_EXIT_AFTER       exit with FAKE_BRIDGE_EXIT_CODE when the Nth
//                                request arrives (it and the held ones stay
//                                unanswered).
//   FAKE_BRIDGE_EXIT_KEEP_STDOUT_MS  with FAKE_BRIDGE_EXIT_AFTER: a
//                                grandchild keeps stdout open this long after
//                                the exit (stdin closed), so the host sees
//                                the exit before the end of output.
//   FAKE_BRIDGE_CLOSE_STDIN      1: close stdin right after the handshake and
//                                stay (stdout open) until the parent goes.
//   FAKE_BRIDGE_INFLIGHT_FILE    the highest number of requests held at once
//                                (received, not yet answered), in decimal,
//                                rewritten (temp + rename) when it rises.
//   FAKE_BRIDGE_REQUEST_LOG      every received line appended with a LF.
//   method "fake/report"         always answered at once with
//                                {"args":[...],"blocked":[signals],"cwd":..,
//                                "env":{NAME:value|null for params.env},
//                                "ignored":[signals],"pid":N,"sigpipe":
//                                "default"|"ignore"|"handler"}.
//
// Escapes in FAKE_BRIDGE_STDERR, FAKE_BRIDGE_AFTER_HANDSHAKE,
// FAKE_BRIDGE_EXTRA_BEFORE and FAKE_BRIDGE_LINE_END: \xHH is the byte HH,
// \n, \r, \t the control characters, \\ a backslash; everything else is
// taken as is.
//
// At the end of stdin the bridge flushes what it holds (unless silent) and
// exits 0, so a bridge never outlives its host.
//
// Stalls of the input and held answers: see stalls.h.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stalls.h"
#include "json/json.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"

extern char** environ;

namespace {

using namespace trovanel;
using Clock = std::chrono::steady_clock;

const char* env(const char* name) { return getenv(name); }

std::string env_text(const char* name, std::string_view fallback = "") {
  const char* v = env(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

long env_long(const char* name, long fallback) {
  const char* v = env(name);
  if (v == nullptr || *v == '\0') return fallback;
  return strtol(v, nullptr, 10);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (s[i] == '\\' && (next == '\\' || next == 'n' || next == 'r' || next == 't')) {
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
               hex_digit(s[i + 2]) >= 0 && hex_digit(s[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

void write_all(int fd, std::string_view data) {
  if (sys::write_all(fd, data)) _exit(70);  // the host went away
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Appends the standard base64 form of `in`, written in place: answers for
// large files must not be slower to build than to move through the pipe.
void append_base64(std::string_view in, std::string& out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  // Two output symbols per lookup: 12 bits at a time.
  static const auto* pairs = [] {
    auto* t = new char[4096][2];
    for (int v = 0; v < 4096; ++v) {
      t[v][0] = kAlphabet[v >> 6];
      t[v][1] = kAlphabet[v & 63];
    }
    return t;
  }();
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, pairs[v >> 12], 2);
    std::memcpy(o + 2, pairs[v & 0xFFF], 2);
    o += 4;
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

bool read_whole(const std::string& path, size_t size_hint, std::string& out) {
  sys::Fd fd(sys::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  out.resize(size_hint);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t n = sys::retry_eintr([&] { return ::read(fd.get(), out.data() + got, out.size() - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// ---- configuration ------------------------------------------------------

struct Config {
  std::string mode;
  std::string reply;
  bool have_reply = false;
  std::string file_root;
  bool have_file_root = false;
  long delay_ms = 0;
  std::string order;
  size_t batch = 2;
  long batch_ms = 50;
  std::string extra_before;
  std::string line_end = "\n";
  long exit_after = 0;
  int exit_code = 0;
  std::string inflight_file;
  std::string request_log;
};

Config g_cfg;
std::vector<std::string> g_args;
sigset_t g_start_mask;

// ---- output and bookkeeping ---------------------------------------------

std::mutex g_out_mu;
std::mutex g_count_mu;
long g_held = 0;       // guarded by g_count_mu
long g_max_held = 0;   // guarded by g_count_mu

void note_received() {
  std::lock_guard<std::mutex> lock(g_count_mu);
  ++g_held;
  if (g_held > g_max_held) {
    g_max_held = g_held;
    if (!g_cfg.inflight_file.empty()) {
      std::string tmp = g_cfg.inflight_file + ".tmp";
      {
        std::ofstream f(tmp, std::ios::trunc);
        f << g_max_held;
      }
      rename(tmp.c_str(), g_cfg.inflight_file.c_str());
    }
  }
}

// A request stops counting as held before its answer is written: once the
// host has the answer it may send the next request at once.
void send_answer(const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(g_count_mu);
    --g_held;
  }
  // In pieces: a large answer is not copied again just to add its ending.
  std::lock_guard<std::mutex> lock(g_out_mu);
  write_all(1, g_cfg.extra_before);
  write_all(1, answer);
  write_all(1, g_cfg.line_end);
}

// Answers due at once for the lines of one read go out in one write, as a
// bridge under load would send them.
std::string g_immediate;  // only touched by the request loop's thread
long g_immediate_count = 0;

void queue_immediate(const std::string& answer) {
  g_immediate += g_cfg.extra_before;
  g_immediate += answer;
  g_immediate += g_cfg.line_end;
  ++g_immediate_count;
}

void flush_immediate() {
  if (g_immediate.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_count_mu);
    g_held -= g_immediate_count;
  }
  g_immediate_count = 0;
  {
    std::lock_guard<std::mutex> lock(g_out_mu);
    write_all(1, g_immediate);
  }
  g_immediate.clear();
}

// ---- answers --------------------------------------------------------------

std::string id_body(const std::string& id) {
  std::string q = json::quote(id);
  return q.substr(1, q.size() - 2);
}

std::string from_template(const std::string& id) {
  static const std::string kMark = "{{ID}}";
  std::string body = id_body(id);
  std::string out;
  out.reserve(g_cfg.reply.size() + body.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = g_cfg.reply.find(kMark, pos);
    if (hit == std::string::npos) break;
    out.append(g_cfg.reply, pos, hit - pos);
    out += body;
    pos = hit + kMark.size();
  }
  out.append(g_cfg.reply, pos, std::string::npos);
  return out;
}

std::string file_answer(const std::string& id, const json::Value& request) {
  const json::Object* params = request.get_object("params");
  const json::Value* p = params != nullptr ? params->find("remote_absolute_path") : nullptr;
  std::string remote = p != nullptr && p->is_string() ? p->as_string() : "";
  std::string local = g_cfg.file_root + remote;
  json::Object out;
  out.set("id", json::Value(id));
  struct stat st{};
  if (lstat(local.c_str(), &st) != 0) {
    json::Object err;
    err.set("code", "file_read_failed");
    err.set("message", "lstat failed: " + sys::os_error_text(errno));
    err.set("retryable", false);
    out.set("ok", false);
    out.set("error", json::Value(std::move(err)));
    return json::write(json::Value(std::move(out)));
  }
  std::string kind = "other";
  std::string body;
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    kind = "regular_file";
    read_whole(local, static_cast<size_t>(st.st_size), body);
    size = body.size();
  } else if (S_ISDIR(st.st_mode)) {
    kind = "directory";
  } else if (S_ISLNK(st.st_mode)) {
    kind = "symlink";
    size = static_cast<uint64_t>(st.st_size);
  }
  // Written by hand, members in the writer's order, so the body is encoded
  // once straight into the line.
  std::string line = "{\"id\":" + json::quote(id) + ",\"ok\":true,\"result\":{\"body_b64\":\"";
  line.reserve(line.size() + (body.size() + 2) / 3 * 4 + 96);
  append_base64(body, line);
  line += "\",\"metadata\":{\"kind\":" + json::quote(kind) + ",\"size_bytes\":" +
          std::to_string(size) + "}}}";
  return line;
}

const char* sigpipe_disposition() {
  struct sigaction sa{};
  sigaction(SIGPIPE, nullptr, &sa);
  if (sa.sa_handler == SIG_DFL) return "default";
  if (sa.sa_handler == SIG_IGN) return "ignore";
  return "handler";
}

std::string report_answer(const std::string& id, const json::Value& request) {
  json::Object result;
  json::Array args;
  for (const auto& a : g_args) args.emplace_back(a);
  result.set("args", json::Value(std::move(args)));
  json::Array blocked;
  json::Array ignored;
  for (int s = 1; s < 32; ++s) {
    if (sigismember(&g_start_mask, s) == 1) blocked.emplace_back(s);
    struct sigaction sa{};
    if (s != SIGKILL && s != SIGSTOP && sigaction(s, nullptr, &sa) == 0 &&
        sa.sa_handler == SIG_IGN) {
      ignored.emplace_back(s);
    }
  }
  result.set("blocked", json::Value(std::move(blocked)));
  result.set("ignored", json::Value(std::move(ignored)));
  result.set("cwd", json::Value(sys::current_directory().value_or("")));
  json::Object envs;
  const json::Object* params = request.get_object("params");
  const json::Value* names = params != nullptr ? params->find("env") : nullptr;
  if (names != nullptr && names->is_array()) {
    for (const auto& n : names->as_array()) {
      if (!n.is_string()) continue;
      const char* v = getenv(n.as_string().c_str());
      envs.set(n.as_string(), v != nullptr ? json::Value(v) : json::Value());
    }
  }
  result.set("env", json::Value(std::move(envs)));
  result.set("pid", json::Value(static_cast<int64_t>(getpid())));
  result.set("sigpipe", json::Value(sigpipe_disposition()));
  json::Object out;
  out.set("id", json::Value(id));
  out.set("ok", true);
  out.set("result", json::Value(std::move(result)));
  return json::write(json::Value(std::move(out)));
}

std::string echo_answer(const std::string& id, std::string_view line) {
  std::string out = "{\"id\":";
  json::write_string(id, out);
  out += ",\"ok\":true,\"result\":{\"echo\":";
  json::write_string(line, out);
  out += "}}";
  return out;
}

// ---- held answers: delays and batches -----------------------------------

struct Held {
  Clock::time_point due;
  std::string answer;
};

std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
std::deque<Held> g_delayed;         // guarded by g_hold_mu; due times ascend
std::vector<std::string> g_batch;   // guarded by g_hold_mu
Clock::time_point g_batch_touched;  // guarded by g_hold_mu
bool g_input_done = false;          // guarded by g_hold_mu

void flush_batch_locked(std::vector<std::string>& out) {
  out.swap(g_batch);
  if (g_cfg.order == "reverse") {
    std::reverse(out.begin(), out.end());
  } else {
    static std::mt19937 rng(std::random_device{}());
    std::shuffle(out.begin(), out.end(), rng);
  }
}

// One thread sends every held answer when it is due.
void holder_loop() {
  std::unique_lock<std::mutex> lock(g_hold_mu);
  for (;;) {
    std::vector<std::string> ready;
    auto now = Clock::now();
    while (!g_delayed.empty() && g_delayed.front().due <= now) {
      ready.push_back(std::move(g_delayed.front().answer));
      g_delayed.pop_front();
    }
    if (!g_batch.empty() && (g_input_done || (g_cfg.batch_ms > 0 &&
                                              now - g_batch_touched >=
                                                  std::chrono::milliseconds(g_cfg.batch_ms)))) {
      std::vector<std::string> b;
      flush_batch_locked(b);
      for (auto& a : b) ready.push_back(std::move(a));
    }
    if (!ready.empty()) {
      lock.unlock();
      for (const auto& a : ready) send_answer(a);
      lock.lock();
      continue;
    }
    if (g_input_done && g_delayed.empty() && g_batch.empty()) return;
    auto wake = now + std::chrono::hours(1);
    if (!g_delayed.empty()) wake = std::min(wake, g_delayed.front().due);
    if (!g_batch.empty() && g_cfg.batch_ms > 0) {
      wake = std::min(wake, g_batch_touched + std::chrono::milliseconds(g_cfg.batch_ms));
    }
    g_hold_cv.wait_until(lock, wake);
  }
}

void dispatch_answer(std::string answer, Clock::time_point arrived) {
  if (fake_bridge::hold_for_answer_gate(answer, send_answer)) return;
  if (!g_cfg.order.empty()) {
    std::vector<std::string> full;
    {
      std::lock_guard<std::mutex> lock(g_hold_mu);
      g_batch.push_back(std::move(answer));
      g_batch_touched = Clock::now();
      if (g_batch.size() >= g_cfg.batch) flush_batch_locked(full);
    }
    g_hold_cv.notify_all();
    for (const auto& a : full) send_answer(a);
    return;
  }
  if (g_cfg.delay_ms > 0) {
    {
      std::lock_guard<std::mutex> lock(g_hold_mu);
      g_delayed.push_back({arrived + std::chrono::milliseconds(g_cfg.delay_ms), std::move(answer)});
    }
    g_hold_cv.notify_all();
    return;
  }
  if (answer.size() > (size_t{1} << 20)) {
    // Large answers go out on their own rather than through the batch.
    flush_immediate();
    send_answer(answer);
    return;
  }
  queue_immediate(answer);
}

// ---- the request loop ---------------------------------------------------

long g_received = 0;

void exit_now() {
  long keep_ms = env_long("FAKE_BRIDGE_EXIT_KEEP_STDOUT_MS", 0);
  if (keep_ms > 0) {
    // A fresh program rather than a fork: forking a threaded (and possibly
    // sanitised) process is not safe.
    std::string seconds = std::to_string(keep_ms / 1000) + "." + std::to_string(keep_ms % 1000 / 100);
    char sleep_name[] = "sleep";
    char* argv[] = {sleep_name, seconds.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, 0);
    pid_t pid;
    posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  flush_immediate();
  _exit(g_cfg.exit_code);
}

void handle_line(std::string_view line) {
  auto arrived = Clock::now();
  if (!g_cfg.request_log.empty()) {
    int fd = open(g_cfg.request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string l(line);
      l += '\n';
      write_all(fd, l);
      close(fd);
    }
  }
  std::string_view body = line;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  auto request = json::parse(body);
  if (!request || !request->is_object()) return;
  const std::string* id = request->get_string("id");
  if (id == nullptr) return;
  const std::string* method = request->get_string("method");
  if (method != nullptr && *method == "fake/report") {
    note_received();
    queue_immediate(report_answer(*id, *request));
    return;
  }
  ++g_received;
  if (g_cfg.exit_after > 0 && g_received >= g_cfg.exit_after) exit_now();
  note_received();
  if (g_cfg.mode == "silent") return;
  std::string answer;
  if (g_cfg.have_file_root && method != nullptr && *method == "file/read") {
    answer = file_answer(*id, *request);
  } else if (g_cfg.mode == "bad_utf8") {
    answer = "{\"id\":" + json::quote(*id) + ",\"ok\":true,\"result\":\"\xff\"}";
  } else if (g_cfg.have_reply && g_cfg.mode != "echo") {
    answer = from_template(*id);
  } else {
    answer = echo_answer(*id, body);
  }
  dispatch_answer(std::move(answer), arrived);
}

void drain_stdin_and_exit() {
  char buf[4096];
  for (;;) {
    if (sys::retry_eintr([&] { return ::read(0, buf, sizeof buf); }) <= 0) _exit(0);
  }
}

void request_loop() {
  std::thread holder(holder_loop);
  std::string pending;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = fake_bridge::read_requests(0, buf.data(), buf.size());
    if (r <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(r));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      handle_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    flush_immediate();
  }
  {
    std::lock_guard<std::mutex> lock(g_hold_mu);
    g_input_done = true;
  }
  g_hold_cv.notify_all();
  holder.join();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  sigprocmask(SIG_SETMASK, nullptr, &g_start_mask);
  // Large answers are built again for every request: keep their buffers in
  // the heap for reuse rather than mapping and faulting in fresh pages each
  // time, so this bridge's own cost stays small beside what it serves.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);

  g_cfg.mode = env_text("FAKE_BRIDGE_MODE");
  if (const char* r = env("FAKE_BRIDGE_REPLY")) {
    g_cfg.reply = r;
    g_cfg.have_reply = true;
  }
  if (const char* rf = env("FAKE_BRIDGE_REPLY_FILE")) {
    std::ifstream f(rf, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    g_cfg.reply = ss.str();
    g_cfg.have_reply = true;
  }
  if (const char* root = env("FAKE_BRIDGE_FILE_ROOT")) {
    g_cfg.file_root = root;
    g_cfg.have_file_root = true;
  }
  g_cfg.delay_ms = env_long("FAKE_BRIDGE_DELAY_MS", 0);
  g_cfg.order = env_text("FAKE_BRIDGE_ORDER");
  g_cfg.batch = static_cast<size_t>(std::max(1L, env_long("FAKE_BRIDGE_BATCH", 2)));
  g_cfg.batch_ms = env_long("FAKE_BRIDGE_BATCH_MS", 50);
  g_cfg.extra_before = unescape(env_text("FAKE_BRIDGE_EXTRA_BEFORE"));
  g_cfg.line_end = unescape(env_text("FAKE_BRIDGE_LINE_END", "\n"));
  g_cfg.exit_after = env_long("FAKE_BRIDGE_EXIT_AFTER", 0);
  g_cfg.exit_code = static_cast<int>(env_long("FAKE_BRIDGE_EXIT_CODE", 0));
  g_cfg.inflight_file = env_text("FAKE_BRIDGE_INFLIGHT_FILE");
  g_cfg.request_log = env_text("FAKE_BRIDGE_REQUEST_LOG");

  if (const char* e = env("FAKE_BRIDGE_STDERR")) write_all(2, unescape(e));
  long lines = env_long("FAKE_BRIDGE_STDERR_LINES", 0);
  if (lines > 0) {
    std::string flood;
    for (long k = 1; k <= lines; ++k) flood += "stderr line " + std::to_string(k) + "\n";
    write_all(2, flood);
  }
  if (env_long("FAKE_BRIDGE_CLOSE_STDERR", 0) != 0) close(2);

  sleep_ms(env_long("FAKE_BRIDGE_HANDSHAKE_DELAY_MS", 0));
  if (const char* gate = env("FAKE_BRIDGE_HANDSHAKE_WAIT_FILE")) {
    for (int i = 0; i < 12000 && access(gate, F_OK) != 0; ++i) sleep_ms(5);
  }
  std::string handshake = env_text("FAKE_BRIDGE_HANDSHAKE", "good");
  std::string first;
  if (handshake == "good") {
    first = env_text("FAKE_BRIDGE_HANDSHAKE_LINE",
                     R"({"id":"handshake","ok":true,"result":{"handshake":{"bridge":"fake","version":1}}})");
    first += '\n';
  } else if (handshake == "empty") {
    first = "\n";
  } else if (handshake == "empty_crlf") {
    first = "\r\n";
  } else if (handshake == "not_json") {
    first = "this is not json\n";
  } else if (handshake == "bad_utf8") {
    first = "\xff\xfe\n";
  } else if (handshake == "exit") {
    sleep_ms(env_long("FAKE_BRIDGE_EXIT_DELAY_MS", 0));
    _exit(g_cfg.exit_code);
  } else if (handshake == "signal") {
    sleep_ms(env_long("FAKE_BRIDGE_EXIT_DELAY_MS", 0));
    int sig = static_cast<int>(env_long("FAKE_BRIDGE_SIGNAL", SIGKILL));
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
    _exit(99);
  } else if (handshake == "silent") {
    drain_stdin_and_exit();
  } else if (handshake == "close_stdout") {
    close(1);
    drain_stdin_and_exit();
  }
  first += unescape(env_text("FAKE_BRIDGE_AFTER_HANDSHAKE"));
  write_all(1, first);

  if (env_long("FAKE_BRIDGE_CLOSE_STDIN", 0) != 0) {
    pid_t parent = getppid();
    close(0);
    // Stay with stdout open so the session stays Active, but never outlive
    // the host.
    for (int i = 0; i < 1200 && getppid() == parent; ++i) sleep_ms(100);
    _exit(0);
  }
  fake_bridge::start_pipe_holder();
  request_loop();
}
