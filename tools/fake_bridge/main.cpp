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
//   FAKE_BRIDGE_EXIT_AFTER_HANDSHAKE  1: exit with FAKE_BRIDGE_EXIT_CODE right
//                                after writing the handshake line (a bridge
//                                that refuses with an envelope and leaves).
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
// config.cpp reads these variables, answers.cpp builds the answers,
// gates.cpp decides when they go out, stalls.cpp stalls the input and holds
// answers back (its variables are listed in stalls.h); this file holds the
// handshake and the request loop.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answers.h"
#include "config.h"
#include "gates.h"
#include "stalls.h"
#include "json/json.h"
#include "sys/fd.h"
#include "sys/io.h"

extern char** environ;

namespace trovanel::fake_bridge {
namespace {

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
    sys::Fd fd(sys::retry_eintr([&] {
      return ::open(g_cfg.request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }));
    if (fd.valid()) {
      std::string l(line);
      l += '\n';
      write_all(fd.get(), l);
    }
  }
  std::string_view body = line;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  auto request = json::parse(body);
  if (!request || !request->is_object()) return;
  const std::string_view* id_text = request->get_string("id");
  if (id_text == nullptr) return;
  const std::string id(*id_text);
  const std::string_view* method = request->get_string("method");
  if (method != nullptr && *method == "fake/report") {
    note_received();
    queue_immediate(report_answer(id, *request));
    return;
  }
  ++g_received;
  if (g_cfg.exit_after > 0 && g_received >= g_cfg.exit_after) exit_now();
  note_received();
  if (g_cfg.mode == "silent") return;
  dispatch_answer(answer_for(id, *request, body), arrived);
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
    ssize_t r = read_requests(0, buf.data(), buf.size());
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
  input_done();
  holder.join();
  _exit(0);
}

}  // namespace
}  // namespace trovanel::fake_bridge

using namespace trovanel::fake_bridge;

int main(int argc, char** argv) {
  // Large answers are built again for every request: keep their buffers in
  // the heap for reuse rather than mapping and faulting in fresh pages each
  // time, so this bridge's own cost stays small beside what it serves.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  load_config(argc, argv);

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
  if (env_long("FAKE_BRIDGE_EXIT_AFTER_HANDSHAKE", 0) != 0) _exit(g_cfg.exit_code);

  if (env_long("FAKE_BRIDGE_CLOSE_STDIN", 0) != 0) {
    pid_t parent = getppid();
    close(0);
    // Stay with stdout open so the session stays Active, but never outlive
    // the host.
    for (int i = 0; i < 1200 && getppid() == parent; ++i) sleep_ms(100);
    _exit(0);
  }
  start_pipe_holder();
  request_loop();
}
