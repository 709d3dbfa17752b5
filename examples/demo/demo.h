// The demo host: one walk along the library's whole road, each step one
// line of report.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct Options {
  std::string host = "local";  // the session key; "local" needs no SSH
  std::string remote_root;     // default: a fresh copy of the example workspace
  std::string mirror;          // default: a fresh folder beside that copy
  std::string bridge;          // the bridge program
  std::string helper_revision; // default: what `bridge --version` names
  std::string workspace;       // the example workspace to copy for "local"
  std::string fixtures;        // the folder of ruff_report.json, settings.json
  std::vector<std::string> names;  // the names to hydrate
  bool all_py = false;         // hydrate every .py name found in the mirror
  bool keep = false;           // keep the temporary folder (kept anyway with --mirror)
  bool help = false;
};

// Reads the command line; false with a one-line reason when it is unusable.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
std::string usage();

// Runs every step; the exit code (0, or 1 after a one-line reason on stderr).
int run(const Options& options);

}  // namespace demo
