// What the bridge program suites share.
#include "bridge_programs/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bridge_program/bridge.h"
#include "protocol/frame_io.h"
#include "support/spawn.h"
#include "support/support.h"
#include "sys/io.h"
#include "text/base64.h"

namespace trovanel::bridge_testing {

// Runs the bridge core inside the test process and gives the suites helpers for building requests,
// taking answers apart and making file trees. A request goes from send() through one pipe to
// serve_link on the bridge_ thread, which works over the HelperLink of a helper child. Answer
// lines come back through a second pipe, where the reader_ thread files them by id under mu_ and
// wakes callers waiting in answer(). finish() closes the input and then joins both threads; only
// after that is the exit code settled.
PipedChild spawn_piped(std::vector<std::string> argv, const std::vector<std::string>& env, bool pipe_stderr) {
  testing_support::SpawnOptions options;
  options.env = env;
  options.stderr_pipe = pipe_stderr;
  testing_support::Spawned spawned = testing_support::spawn_with_pipes(argv, options);
  EXPECT_TRUE(spawned.started()) << argv[0] << ": " << strerror(spawned.error);
  PipedChild child;
  child.pid = spawned.pid;
  child.in = spawned.in.release();
  child.out = spawned.out.release();
  child.err = spawned.err.release();
  return child;
}

bridge_program::HelperLink start_helper_child() {
  PipedChild child = spawn_piped({TROVANEL_HELPER_PROGRAM});
  bridge_program::HelperLink link;
  link.read_fd = sys::Fd(child.out);
  link.write_fd = sys::Fd(child.in);
  link.child_pid = child.pid;
  // A byte at a time, as the SSH road reads it: the frames that follow the
  // banner at once (the helper's identity) stay in the pipe for the bridge.
  std::string line;
  char c;
  while (::read(child.out, &c, 1) == 1 && c != '\n') line += c;
  // rfind from position 0 tries only the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind(std::string(protocol::kBannerMagic) + " ", 0), 0u) << line;
  link.banner_line = line;
  return link;
}

bridge_program::BridgeOptions frame_options() {
  bridge_program::BridgeOptions o;
  o.host = "helper-child";
  o.helper_revision = std::string(protocol::kHelperRevision);
  o.persistent = true;
  return o;
}

FramePathBridge::FramePathBridge(bridge_program::BridgeOptions options) {
  start(std::move(options), start_helper_child());
}

FramePathBridge::FramePathBridge(bridge_program::BridgeOptions options, bridge_program::HelperLink link) {
  start(std::move(options), std::move(link));
}

void FramePathBridge::start(bridge_program::BridgeOptions options, bridge_program::HelperLink link) {
  // As trovanel-bridge's main does: a helper that is gone shows as a failed
  // write, not as a signal that ends the whole suite.
  signal(SIGPIPE, SIG_IGN);
  // An empty host counts as no options given: the whole struct is replaced, so other fields set
  // without a host are lost.
  if (options.host.empty()) options = frame_options();
  int in[2], out[2];
  // Close-on-exec keeps programs started later from inheriting in_w_; such a copy would hold the
  // input open after finish() closed ours.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  in_r_ = in[0];
  in_w_ = in[1];
  out_r_ = out[0];
  out_w_ = out[1];
  // Taken now, since link is moved into the thread below.
  helper_pid_ = link.child_pid;
  bridge_ = std::thread([this, options, l = std::move(link)]() mutable {
    int code = bridge_program::serve_link(options, std::move(l), in_r_, out_w_);
    ::close(out_w_);  // the host sees the end of output, as when the program exits
    // The output is closed before the code is stored, so a caller that saw the end may still be
    // ahead of exit_code_; finish() joins the thread before it reads it.
    std::lock_guard lock(mu_);
    exit_code_ = code;
  });
  // The handshake is the first line.
  std::string line;
  // Read before reader_ starts, so the handshake is not filed as an answer and handshake() needs
  // no lock. This blocks until the bridge writes a line or closes its output.
  char c;
  while (::read(out_r_, &c, 1) == 1 && c != '\n') line += c;
  handshake_ = line;
  reader_ = std::thread([this] { read_answers(); });
}

FramePathBridge::~FramePathBridge() {
  // Joins both threads first, so neither still uses the two read ends closed next. The write ends
  // are closed by finish() and by the bridge thread.
  finish();
  ::close(out_r_);
  ::close(in_r_);
}

void FramePathBridge::send(std::string_view line) {
  std::string l(line);
  l += '\n';
  // One lock around the whole line keeps requests from several threads from mixing. After finish()
  // in_w_ is -1 and the line is dropped; a failed write shows only as a missing answer.
  std::lock_guard lock(send_mu_);
  if (in_w_ >= 0) (void)sys::write_all(in_w_, l);
}

void FramePathBridge::read_answers() {
  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(out_r_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0, nl;
    // A read may end inside a line. With "ab\ncd" in buf, "ab" is filed, start becomes 3, and the
    // erase below leaves "cd" for the next read to complete.
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      // Answers the bridge makes open with their id; the parse is only for
      // the others (errors), so a large body is not read twice.
      std::string key = "<no id>";
      constexpr std::string_view kHead = "{\"id\":\"";
      size_t end = line.find('"', kHead.size());
      // For {"id":"p2",...} the head is 7 long and end is 9, so the key is the 2 characters
      // between. A backslash before the closing quote means an escaped id, which only the parser
      // reads right; with no backslash, npos is larger than end and the test passes.
      if (line.compare(0, kHead.size(), kHead) == 0 && end != std::string::npos &&
          line.find('\\', kHead.size()) > end) {
        key = line.substr(kHead.size(), end - kHead.size());
      } else if (auto v = json::parse(line); v && v->get_string("id") != nullptr) {
        key = *v->get_string("id");
      }
      std::lock_guard lock(mu_);
      order_.push_back(key);
      // A second answer with the same id replaces one not yet fetched, while order_ keeps both
      // arrivals. Lines without a string id are filed under "<no id>".
      answers_[key] = std::move(line);
      cv_.notify_all();
    }
    buf.erase(0, start);
  }
  std::lock_guard lock(mu_);
  // Set after the last line is filed, so a waiter woken by the end still finds an answer that did
  // come.
  ended_ = true;
  cv_.notify_all();
}

std::optional<std::string> FramePathBridge::answer(const std::string& id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return answers_.count(id) != 0 || ended_; });
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  std::string line = std::move(it->second);
  // Taking the answer out lets a test use the same id again: the next call waits for a new line
  // instead of returning the old one.
  answers_.erase(it);
  return line;
}

std::vector<std::string> FramePathBridge::arrival_order() {
  std::lock_guard lock(mu_);
  return order_;
}

bool FramePathBridge::ended_within(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return ended_; });
}

int FramePathBridge::finish() {
  {
    // Closing under send_mu_ keeps a send() on another thread from writing to a closed descriptor.
    // The -1 makes a second finish() skip the close.
    std::lock_guard lock(send_mu_);
    if (in_w_ >= 0) ::close(in_w_);
    in_w_ = -1;
  }
  // reader_ keeps draining the output meanwhile, so a bridge with much left to write is not stuck
  // on a full pipe.
  if (bridge_.joinable()) bridge_.join();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  return exit_code_.value_or(-1);
}

json::Value parse(std::string_view line) {
  json::ParseError err;
  auto v = json::parse(line, &err);
  EXPECT_TRUE(v) << err.text << " in " << line.substr(0, 300);
  return v ? std::move(*v) : json::Value();
}

json::Value result_of(std::string_view line) {
  json::Value v = parse(line);
  const json::Value* r = v.get("result");
  return r != nullptr ? *r : json::Value();
}

std::string error_code_of(std::string_view line) {
  return testing_support::error_member(parse(line), "code").value_or("");
}

std::string error_message_of(std::string_view line) {
  return testing_support::error_member(parse(line), "message").value_or("");
}

void expect_error(const std::string& answer, const std::string& code, const std::string& in_message) {
  EXPECT_EQ(error_code_of(answer), code) << answer;
  EXPECT_NE(error_message_of(answer).find(in_message), std::string::npos) << answer;
  json::Value v = parse(answer);
  const json::Value* ok = v.get("ok");
  // The type is tested before as_bool(), so an absent or non-boolean member is a test failure
  // here.
  EXPECT_TRUE(ok != nullptr && ok->is_bool() && !ok->as_bool()) << answer;
  const json::Object* e = v.get_object("error");
  const json::Value* retryable = e != nullptr ? e->find("retryable") : nullptr;
  EXPECT_TRUE(retryable != nullptr && retryable->is_bool()) << answer;
}

int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

std::string body_from(const json::Value& r) {
  const std::string_view* b = r.get_string("body_b64");
  EXPECT_NE(b, nullptr);
  auto bytes = text::base64_decode(b != nullptr ? *b : "");
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : "";
}

std::string body_of(const std::string& line) { return body_from(result_of(line)); }

const json::Object& metadata_of(const json::Value& result) {
  // Static, because a reference is returned. Otherwise the reference points into result, so
  // callers must keep that value alive while they use it.
  static const json::Object kNone;
  const json::Object* m = result.get_object("metadata");
  EXPECT_NE(m, nullptr);
  return m != nullptr ? *m : kNone;
}

int64_t int_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  EXPECT_TRUE(v != nullptr && v->to_int64()) << key;
  return v != nullptr && v->to_int64() ? *v->to_int64() : -1;
}

std::string str_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // Records no failure when the member is missing or not a string, unlike int_member.
  return std::string(v != nullptr && v->is_string() ? v->as_string() : "");
}

std::string request_line(const std::string& id, const std::string& method, const json::Object& params) {
  json::Object o;
  o.set("id", json::Value(id));
  o.set("method", json::Value(method));
  o.set("params", json::Value(params));
  return json::write(json::Value(std::move(o)));
}

json::Object path_params(const std::string& path) {
  json::Object p;
  p.set("remote_absolute_path", json::Value(path));
  return p;
}

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps, so the same size and seed give the same text. The upper bits are
    // used because the low bits of such a generator repeat quickly. With seed 0, x goes from 1 to
    // 1103527590, x >> 16 is 16838, and 16838 % 26 = 16 gives 'q'.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

size_t make_tree(const std::string& root, int dirs, int files_per_dir) {
  std::filesystem::create_directories(root);
  for (int d = 0; d < dirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < files_per_dir; ++f) {
      // Without O_TRUNC a file that already exists keeps its content.
      int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  // Each folder counts itself and its files, and root is left out: 40 folders of 49 files give 40
  // * 50 = 2000.
  return static_cast<size_t>(dirs) * (1 + files_per_dir);
}

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code forms a missing root gives an empty list instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trovanel::bridge_testing
