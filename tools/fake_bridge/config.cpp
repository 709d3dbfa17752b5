/*
 * Reads the bridge's settings from the environment and the command line into the shared g_cfg, and
 * holds the small text, write and sleep helpers. load_config has to run before anything reads
 * g_cfg, and before the signal mask is changed, since it records the mask found at that moment.
 * Text settings that may hold control characters pass through unescape on the way in.
 */
#include "config.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "sys/io.h"

namespace trovanel::fake_bridge {

Config g_cfg;

const char* env(const char* name) { return getenv(name); }

// A variable that is set but empty counts as a value here, whereas env_long treats it as unset.
std::string env_text(const char* name, std::string_view fallback) {
  const char* v = env(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

long env_long(const char* name, long fallback) {
  const char* v = env(name);
  if (v == nullptr || *v == '\0') return fallback;
  // Text without a leading number gives 0, not the fallback, and "12x" gives 12.
  return strtol(v, nullptr, 10);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works from left to right and consumes each escape whole, so two backslashes and an n give a
// backslash and an n, not a newline. \x41 gives A. An unknown or cut-off escape such as \x4 is
// kept as written.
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
  // _exit ends every thread at once and runs no exit handlers.
  if (sys::write_all(fd, data)) _exit(70);  // the host went away
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void load_config(int argc, char** argv) {
  // A null new set leaves the mask unchanged and only reads it.
  sigprocmask(SIG_SETMASK, nullptr, &g_cfg.start_mask);
  for (int i = 1; i < argc; ++i) g_cfg.args.emplace_back(argv[i]);

  g_cfg.mode = env_text("FAKE_BRIDGE_MODE");
  if (const char* r = env("FAKE_BRIDGE_REPLY")) {
    g_cfg.reply = r;
    g_cfg.have_reply = true;
  }
  // Comes after FAKE_BRIDGE_REPLY, so the file's content wins when both are set.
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
  // Clamped before the cast, because a negative number would turn into a huge size_t; -3 becomes
  // 1.
  g_cfg.batch = static_cast<size_t>(std::max(1L, env_long("FAKE_BRIDGE_BATCH", 2)));
  g_cfg.batch_ms = env_long("FAKE_BRIDGE_BATCH_MS", 50);
  g_cfg.extra_before = unescape(env_text("FAKE_BRIDGE_EXTRA_BEFORE"));
  g_cfg.line_end = unescape(env_text("FAKE_BRIDGE_LINE_END", "\n"));
  g_cfg.exit_after = env_long("FAKE_BRIDGE_EXIT_AFTER", 0);
  g_cfg.exit_code = static_cast<int>(env_long("FAKE_BRIDGE_EXIT_CODE", 0));
  g_cfg.inflight_file = env_text("FAKE_BRIDGE_INFLIGHT_FILE");
  g_cfg.request_log = env_text("FAKE_BRIDGE_REQUEST_LOG");

}

}  // namespace trovanel::fake_bridge
