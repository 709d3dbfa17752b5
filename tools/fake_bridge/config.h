// The test bridge's configuration: what the environment asks of it (every
// variable is listed in main.cpp), read once at start, and the small helpers
// every part uses.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trovanel::fake_bridge {

struct Config {
  std::vector<std::string> args;  // the command line after the program
  sigset_t start_mask;             // the signal mask it was started with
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

// Read from the environment and the command line before anything else runs;
// read-only afterwards.
extern Config g_cfg;
void load_config(int argc, char** argv);

const char* env(const char* name);
std::string env_text(const char* name, std::string_view fallback = "");
long env_long(const char* name, long fallback);
// The escapes of the text variables: \xHH, \n, \r, \t and \\.
std::string unescape(std::string_view s);

// Whole writes; a failed one means the host went away, and the bridge ends.
void write_all(int fd, std::string_view data);
void sleep_ms(long ms);

}  // namespace trovanel::fake_bridge
