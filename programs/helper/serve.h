// trovanel-helper's core: the banner, then the engine behind frames on two
// descriptors.
#pragma once

#include <string_view>

namespace trovanel::helper {

// Writes the banner to out_fd and serves the frames read from in_fd until
// that input ends (or breaks), then exits the process with 0 (1 for a broken
// stream): at the end of its input the bridge is gone, and waiting for
// writes to it would only delay the exit.
// preamble: written just before the banner, in the same write.
[[noreturn]] void serve_stdio(int in_fd, int out_fd, std::string_view preamble = {});

}  // namespace trovanel::helper
