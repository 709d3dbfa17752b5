// Peak memory of a trovanel-bridge serving many large file/read requests at
// once: the SSH suite's bound and the memory probe (tests/ssh) share it.
// Uses no test framework.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trovanel::testing_support {

struct BridgeReadsRun {
  std::string failure;    // empty when every answer came back whole and right
  uint64_t peak_kib = 0;  // the bridge's VmHWM once every answer was read
  double read_seconds = 0;  // from the end of the pause to the last answer
};

// Starts `bridge` with --host key --helper-revision revision --persistent
// (env added to this process's environment), waits for its handshake, sends
// `reads` file/read requests for `path` at once, leaves its stdout unread
// for `pause` (a host busy elsewhere), then reads every answer and checks
// that each carries exactly `expected_b64` as its body. The bridge's peak
// resident size is taken before its input is closed.
BridgeReadsRun run_concurrent_reads(const std::string& bridge, const std::string& key,
                                    const std::string& revision,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    const std::string& path, const std::string& expected_b64,
                                    int reads, std::chrono::milliseconds pause);

// The helper revision `bridge --version` names ("" when it names none).
std::string bridge_helper_revision(const std::string& bridge);

}  // namespace trovanel::testing_support
