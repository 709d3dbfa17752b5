// trovanel-demo: walks the library's road against a bridge and reports.
#include <cstdio>
#include <string>

#include "demo.h"

// The defaults are set before parsing, so parse_options starts from them. An unusable command line
// exits with 2, distinct from the 0 or 1 of run.
int main(int argc, char** argv) {
  demo::Options options;
  options.bridge = DEMO_DEFAULT_BRIDGE;
  options.workspace = DEMO_WORKSPACE;
  options.fixtures = DEMO_FIXTURES;
  std::string error;
  if (!demo::parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "trovanel-demo: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(demo::usage().c_str(), stdout);
    return 0;
  }
  return demo::run(options);
}
