// A bridge program run as a host runs it, without the library: its stdin
// and stdout on pipes, its stderr inherited, every wait bounded. And what
// the local and SSH suites check alike over it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trovanel::testing_support {

class BridgeProcess {
 public:
  // `program` with `args`, NAME=VALUE pairs of `env` added to this
  // process's environment; null when it cannot be started.
  static std::unique_ptr<BridgeProcess> start(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& env = {});
  ~BridgeProcess();  // kills and reaps it
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its stdout, to wait on; and whether output read from it waits unread.
  int output_fd() const { return out_; }
  bool has_buffered_output() const { return !buf_.empty(); }
  // One line, LF added; false when the bridge's input is closed or broken.
  bool send(const std::string& line);
  void close_input();
  // Closes its input and waits up to `wait` for it to end; its exit code,
  // or nullopt when it did not end (it is then killed when this goes).
  std::optional<int> finish(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Bytes written to its input that it has not read yet.
  size_t unread_input() const;
  // The next line without its LF; nullopt at the end of its output or when
  // none arrives within `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(120));
  // Every line until its output ends, and its exit code; nullopt when the
  // output does not end within `wait`.
  std::optional<std::pair<std::vector<std::string>, int>> rest(
      std::chrono::milliseconds wait = std::chrono::seconds(120));

 private:
  BridgeProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  bool ended_ = false;
};

// Sends request lines of 9 MiB, over the line limit of a bridge started
// with TROVANEL_BRIDGE_MAX_BODY_BYTES=3000, then a bridge/ping, and checks
// (GoogleTest expectations) what came back before the ping's answer: one
// bad_request for each line whose id leads it (ids in escapes, blanks and
// small members first included), nothing for a line whose only early ids
// are nested or quoted, or whose id is not a string.
void expect_overlong_lines_answered(BridgeProcess& bridge);

}  // namespace trovanel::testing_support
