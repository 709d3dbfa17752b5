// What the bridge program suites share: trovanel-helper started directly as
// a child, the bridge core serving over it in this process (the frame
// path), and small JSON and file helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_program/options.h"
#include "bridge_program/transport.h"
#include "json/json.h"

namespace trovanel::bridge_testing {

// trovanel-helper on two pipes, its banner read; fails the test when it
// does not start.
// A program started with its stdin and stdout on pipes (stderr inherited),
// and NAME=VALUE pairs added to this process's environment. pid is -1 when
// it could not start (a test failure is recorded).
struct PipedChild {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
  int err = -1;  // our end of its stderr, when asked for
};
PipedChild spawn_piped(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                       bool pipe_stderr = false);

bridge_program::HelperLink start_helper_child();

// The bridge core serving over a helper child, fed and read through pipes
// like the real program's stdin and stdout.
class FramePathBridge {
 public:
  explicit FramePathBridge(bridge_program::BridgeOptions options = {});
  // Over a helper of the caller's: its banner read, its pipes in `link`.
  FramePathBridge(bridge_program::BridgeOptions options, bridge_program::HelperLink link);
  ~FramePathBridge();
  FramePathBridge(const FramePathBridge&) = delete;
  FramePathBridge& operator=(const FramePathBridge&) = delete;

  // Writes one request line (LF added); any thread.
  void send(std::string_view line);
  // The answer line with this id, waiting up to `wait`; nullopt if none.
  std::optional<std::string> answer(const std::string& id,
                                    std::chrono::milliseconds wait = std::chrono::seconds(120));
  std::optional<std::string> request(const std::string& id, std::string_view line) {
    send(line);
    return answer(id);
  }
  const std::string& handshake() const { return handshake_; }
  // Ids in the order their answers arrived.
  std::vector<std::string> arrival_order();

  pid_t helper_pid() const { return helper_pid_; }
  // Ends the bridge's input; returns its exit code once it returned.
  int finish();
  // Whether the bridge returned (its output ended) within the wait.
  bool ended_within(std::chrono::milliseconds wait);

 private:
  void start(bridge_program::BridgeOptions options, bridge_program::HelperLink link);
  void read_answers();
  int in_w_ = -1, in_r_ = -1, out_r_ = -1, out_w_ = -1;
  pid_t helper_pid_ = -1;
  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
  std::vector<std::string> order_;              // guarded by mu_
  bool ended_ = false;                          // guarded by mu_
  std::optional<int> exit_code_;                // guarded by mu_
  std::string handshake_;
  std::thread bridge_, reader_;
};

// The default options the frame path tests use: host "helper-child".
bridge_program::BridgeOptions frame_options();

// Parses a line; fails the test when it is not JSON.
json::Value parse(std::string_view line);
// result / error members of an answer line ("" when absent).
json::Value result_of(std::string_view line);
std::string error_code_of(std::string_view line);
std::string error_message_of(std::string_view line);

// Expects an error answer: ok false, this code, a message holding
// in_message, a boolean retryable.
void expect_error(const std::string& answer, const std::string& code, const std::string& in_message = "");
// The decoded body_b64 of a result, and of an answer line's result (a test
// failure when it is absent or no base64).
std::string body_from(const json::Value& result);
std::string body_of(const std::string& line);
// A result's metadata object (a test failure when absent), and members of
// an object as an integer (a failure when none; -1) and as text ("" when none).
const json::Object& metadata_of(const json::Value& result);
int64_t int_member(const json::Object& o, std::string_view key);
std::string str_member(const json::Object& o, std::string_view key);
// A path's modification time as the bridge reports it (lstat).
int64_t mtime_ns(const std::string& path);

// A JSON request line.
std::string request_line(const std::string& id, const std::string& method, const json::Object& params);
json::Object path_params(const std::string& path);

// Content of a given size that is not all one byte (so a cut shows).
std::string pattern(size_t size, unsigned seed = 1);

// A tree under root with `dirs` folders of `files_per_dir` files each
// (folders d0..dN-1, each with f0..fK-1), returns the entry count.
size_t make_tree(const std::string& root, int dirs, int files_per_dir);

// Every path below root, relative, sorted ("" excluded).
std::vector<std::string> list_tree(const std::string& root);

}  // namespace trovanel::bridge_testing
