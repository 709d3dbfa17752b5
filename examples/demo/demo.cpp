// The demo's steps. Each step either prints its one line or throws Failure
// with a one-line reason; run() turns that into the exit code.
#include "demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <trovanel/trovanel.h>

#include "json_lite.h"

namespace demo {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
// Joins names and paths into the single C string the library takes. A control character is used,
// so commas and spaces inside a name do not split it.
constexpr char kSep = '\x1f';
// 8 MiB, that is 8388608 bytes. Hydration and the single-file open get the same limit.
constexpr uint64_t kMaxBytes = 8u << 20;
constexpr uint64_t kSniffBytes = 8192;
// Hydration's settings: they do well over a link with a 50 ms round trip
// once the files are read ahead with the mirror (most reads then need no
// round trip; the rest share 8 at a time), and cost nothing on this machine.
constexpr int32_t kHydrateBatch = 64;
constexpr int32_t kHydrateWorkers = 8;
// One minute for an ordinary call. Mirroring and prefetching pass ten times this, 600 seconds.
constexpr uint64_t kTimeoutMs = 60000;
// once_text allocates and zero-fills the full 64 MiB for every request, because such a call cannot
// be repeated with a larger buffer.
constexpr size_t kAnswerCap = 64u << 20;

// run() catches std::exception, so an exception from the standard library ends the demo in the
// same way as this one.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- calling the library ---------------------------------------------------

// A pure export: ask with a modest buffer, grow it when the text needs more.
// nullopt for a status code (1, 2, 3) or an error code.
template <class Call>
std::optional<std::string> pure_text(Call call) {
  // The starting size also keeps the status codes apart from sizes: a code of 1, 2 or 3 is far
  // below 4096 and cannot be taken for a request for more room.
  std::string buf(4096, '\0');
  for (;;) {
    int32_t rc = call(buf.data(), buf.size());
    if (rc == 0) {
      // The text ends at its first NUL; the rest of the buffer is padding and is cut off.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // Only a number above the current size means "this much is needed". With 4096 bytes, 3 is a
    // status and gives nullopt, while 5000 grows the buffer and asks again. Each retry therefore
    // has a strictly larger buffer.
    if (rc < 0 || static_cast<size_t>(rc) <= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(rc));
  }
}

// An export with side effects: one call, with a buffer large enough.
template <class Call>
std::string once_text(const char* what, size_t cap, Call call) {
  std::string buf(cap, '\0');
  int32_t rc = call(buf.data(), buf.size());
  // Any code but 0 is final, even "buffer too small": asking again would carry out the side effect
  // a second time.
  if (rc != 0) {
    throw Failure(std::string(what) + " returned " + std::to_string(rc) +
                  (rc > 0 ? " (answer larger than the buffer)" : ""));
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The second argument names the text in the error message, so the reader learns which answer could
// not be parsed.
Json parse_or_fail(const std::string& text, const char* what) {
  std::optional<Json> v = parse_json(text);
  if (!v) throw Failure(std::string(what) + " is not JSON");
  return *v;
}

// Three bytes become four characters of six bits each: "Man" is 0x4D616E, which splits into 19,
// 22, 5 and 46 and gives "TWFu".
std::string base64(std::string_view bytes) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The group count is rounded up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap round
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts through uint8_t matter: where char is signed, a byte above 127 would be
    // sign-extended and spill into the other bits of n.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. "M" gives "TQ==" and "Ma" gives "TWE=": the missing bytes
  // count as zero bits and the padding shows how many were missing.
  if (i < bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot read " + p.string());
  std::ostringstream s;
  // For an empty file this insertion sets the fail bit on s, but str() still returns the empty
  // string, so an empty file is no error.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split(const std::string& joined) {
  std::vector<std::string> out;
  // Without this an empty answer would come back as a list with one empty path instead of no
  // paths.
  if (joined.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find(kSep, start);
    // At the last item end is npos, and npos - start is still larger than what is left, so substr
    // takes the rest of the text.
    out.push_back(joined.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The reverse of split for non-empty items. A separator is written only once out holds something,
// so a leading empty item would vanish; parse_options drops empty names from --names.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += kSep;
    out += s;
  }
  return out;
}

// ---- the report --------------------------------------------------------------

// A progress line for a step that takes more than a moment: on a terminal
// it is rewritten in place, elsewhere it is printed at most once a second.
class Progress {
 public:
  // The status callback runs on the progress thread while the step is still working, so it may
  // read only what the step does not change meanwhile. The callers here read mirror_, candidates_
  // and the disk.
  Progress(std::string label, std::function<std::string()> status)
      : label_(std::move(label)), status_(std::move(status)), tty_(isatty(1) == 1) {
    // Started in the constructor's body, when every member loop() uses has already been
    // initialised.
    thread_ = std::thread([this] { loop(); });
  }
  // Runs when the step's function returns, before Report prints the result, so the progress line
  // is gone by the time the step's own line appears.
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Joining comes before shown_ is read: after it no other thread can write that field, so no
    // lock is needed.
    thread_.join();
    if (shown_ && tty_) std::printf("\r\033[K");
    std::fflush(stdout);
  }

 private:
  void loop() {
    // A step that ends within 400 ms shows no progress line at all.
    auto first = std::chrono::milliseconds(400);
    auto every = tty_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, first, [&] { return done_; })) return;
    // Sets the start back by the wait just spent, so the first line reads about 0.4 s and not 0.0
    // s.
    auto start = Clock::now() - first;
    do {
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      // Printed with mu_ held, so the destructor waits for a status call in progress to finish. A
      // slow callback delays the end of its step by that much.
      std::printf(tty_ ? "\r\033[K      ... %s: %s (%.1f s)" : "      ... %s: %s (%.1f s)\n",
                  label_.c_str(), status_().c_str(), s);
      std::fflush(stdout);
      shown_ = true;
    } while (!cv_.wait_for(lock, every, [&] { return done_; }));
  }

  std::string label_;
  std::function<std::string()> status_;
  bool tty_;
  // Tells the destructor whether there is a line to erase; written by the progress thread, read
  // after the join.
  bool shown_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

class Report {
 public:
  template <class F>
  void step(const char* name, F&& body) {
    ++index_;
    // Set before the body runs, so that when the body throws, run() can still name the step that
    // failed.
    current_ = name;
    auto start = Clock::now();
    // An exception passes straight through here: a failed step prints no line on standard output.
    std::string line = body();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The widths only pad. A result longer than 58 characters is printed whole and pushes the time
    // to the right.
    std::printf("%2d %-11s %-58s %7.0f ms\n", index_, name, line.c_str(), ms);
    std::fflush(stdout);
  }
  const std::string& current() const { return current_; }

 private:
  int index_ = 0;
  // The name reported when prepare() throws, since that happens before the first step.
  std::string current_ = "setup";
};

// ---- the steps -------------------------------------------------------------------

uint32_t kind_code(const std::string& kind) {
  if (kind == "directory") return TROVANEL_KIND_DIRECTORY;
  if (kind == "symlink") return TROVANEL_KIND_SYMLINK;
  // Any other text counts as a regular file.
  return TROVANEL_KIND_REGULAR_FILE;
}

// The host's stamp of a remote version: modification time and size.
struct Stamp {
  // word_1 is the modification time in nanoseconds and word_2 the size in bytes, as stamp_of fills
  // them; save() hands them to the library in this order.
  uint64_t word_1 = 0, word_2 = 0;
  uint32_t kind = 0;
};

Stamp stamp_of(const Json& metadata) {
  return {static_cast<uint64_t>(metadata["mtime_ns"].as_int()),
          static_cast<uint64_t>(metadata["size_bytes"].as_int()),
          kind_code(metadata["kind"].as_text())};
}

// Holds what one step leaves for the next, so the order of calls matters. prepare() settles both
// folders, and open_session() must precede whatever goes through the broker. candidates() fills
// the names hydrate() uses, open() records the version save() compares against, and watch() makes
// the edit that save() sends.
class Demo {
 public:
  explicit Demo(const Options& o) : o_(o), key_(o.host) {}

  void prepare() {
    // The mirror folder is judged first, so a refused one leaves nothing behind.
    if (!o_.mirror.empty()) {
      // The path is made absolute and freed of "." and ".." without looking at the disk. Trailing
      // slashes go next, since paths are built as mirror_ + "/" + name and watch() compares them
      // as text. A lone "/" is kept.
      mirror_ = fs::absolute(o_.mirror).lexically_normal().string();
      while (mirror_.size() > 1 && mirror_.back() == '/') mirror_.pop_back();
      check_mirror_folder(mirror_);
      make_mirror_folder();
    }
    // Without a remote root the demo works on its own copy of the example workspace, so the later
    // edit and save leave the original as it was.
    if (o_.remote_root.empty()) {
      if (o_.host != "local") throw Failure("--host other than local needs --remote-root");
      work_ = make_work_dir();
      remote_root_ = (work_ / "remote").string();
      std::error_code ec;
      // The target does not exist yet, so the contents of the workspace land directly in "remote"
      // and not in a subfolder of it.
      fs::copy(o_.workspace, remote_root_, fs::copy_options::recursive, ec);
      if (ec) {
        throw Failure("cannot copy the example workspace " + o_.workspace + " to " + remote_root_ +
                      ": " + ec.message());
      }
    } else {
      // A given root is used in place, not copied: the save step writes to the core.py below it.
      remote_root_ = o_.remote_root;
      while (remote_root_.size() > 1 && remote_root_.back() == '/') remote_root_.pop_back();
    }
    if (o_.mirror.empty()) {
      // The temporary folder may already exist because it holds the copy; the mirror then goes
      // beside it in the same folder.
      if (work_.empty()) work_ = make_work_dir();
      mirror_ = (work_ / "mirror").string();
      make_mirror_folder();
    }
    std::printf("trovanel demo %s: host %s, remote %s\n", TROVANEL_VERSION_STRING, key_.c_str(),
                remote_root_.c_str());
  }

  // The helper revision the bridge carries, as `PROGRAM --version` names it:
  // "trovanel-bridge 1.0.0 helper-revision 1.0.0-p3".
  std::string carried_revision() const {
    // The path goes through a shell, so it is wrapped in single quotes and each quote inside it is
    // closed, escaped and reopened: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : o_.bridge) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string command = quoted + "' --version 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) throw Failure("cannot run " + o_.bridge + " --version");
    char line[512] = {0};
    // Only the first line is read, up to 511 characters, so the revision has to stand there.
    bool got = std::fgets(line, sizeof line, p) != nullptr;
    // Closed before the answer is judged, so the child process is reaped on the failure path too.
    // The status is also non-zero when the shell cannot find the program.
    int status = ::pclose(p);
    std::string text = got ? line : "";
    size_t at = text.find("helper-revision ");
    if (status != 0 || at == std::string::npos) {
      throw Failure(o_.bridge + " --version did not name a helper revision (is it a trovanel "
                    "bridge? see --bridge)");
    }
    // 16 is the length of "helper-revision " with its space, so what remains of the line is the
    // revision and its newline, which the loop below strips.
    std::string rev = text.substr(at + 16);
    while (!rev.empty() && (rev.back() == '\n' || rev.back() == ' ')) rev.pop_back();
    return rev;
  }

  // A mirror goes into a new or empty folder: the demo never mixes its
  // files with what is already there.
  static void check_mirror_folder(const std::string& path) {
    std::error_code ec;
    // The link itself is looked at first, so a dangling symlink counts as something that is there
    // and not as a free name.
    fs::file_status st = fs::symlink_status(path, ec);
    // Tested before ec, because a missing path can set ec as well, and here it is the good case.
    if (st.type() == fs::file_type::not_found) return;
    if (ec) throw Failure("cannot look at the mirror folder " + path + ": " + ec.message());
    // A link to a folder is accepted. A dangling link gets the type not_found here and is refused
    // just below as not a folder.
    if (st.type() == fs::file_type::symlink) st = fs::status(path, ec);
    if (st.type() != fs::file_type::directory) {
      throw Failure("--mirror " + path + " is not a folder (give a new or empty folder)");
    }
    fs::directory_iterator it(path, ec);
    if (ec) throw Failure("cannot read the mirror folder " + path + ": " + ec.message());
    // A default-constructed iterator is the end, so one entry of any kind, hidden files included,
    // is enough to refuse the folder.
    if (it != fs::directory_iterator()) {
      throw Failure("--mirror " + path + " exists and is not empty (give a new or empty folder)");
    }
  }

  void make_mirror_folder() const {
    std::error_code ec;
    // Makes missing parents too and accepts a folder that already exists, which is the case for an
    // empty folder given with --mirror.
    fs::create_directories(mirror_, ec);
    if (ec || !fs::is_directory(mirror_)) {
      throw Failure("cannot make the mirror folder " + mirror_ + ": " +
                    (ec ? ec.message() : "something else is there"));
    }
  }

  // The bridge's refusal as it gave it: its code, its message, and whether
  // trying again may help. nullopt when the line is no error envelope.
  static std::optional<std::string> refusal(const std::string& line) {
    std::optional<Json> first = parse_json(line);
    // Only an explicit "ok": false is a refusal. A line where ok is absent, true or not a boolean
    // gives nullopt, and the caller then reports the raw line.
    if (!first || (*first)["ok"].type != Json::Type::kBool || (*first)["ok"].boolean) return std::nullopt;
    const Json& error = (*first)["error"];
    std::string code = error["code"].as_text("no code");
    std::string message = error["message"].as_text("no message");
    const Json& retryable = error["retryable"];
    bool again = retryable.type == Json::Type::kBool && retryable.boolean;
    return code + ": " + message + (again ? " (retryable)" : "");
  }

  std::string open_session() {
    // A revision given on the command line spares the extra run of the bridge that
    // carried_revision() needs.
    std::string revision = o_.helper_revision.empty() ? carried_revision() : o_.helper_revision;
    std::string text = once_text("open_session", 1 << 20, [&](char* out, size_t cap) {
      return trovanel_broker_open_session(key_.c_str(), o_.bridge.c_str(), revision.c_str(),
                                          nullptr, kTimeoutMs, out, cap);
    });
    Json outcome = parse_or_fail(text, "the open outcome");
    std::string kind = outcome["kind"].as_text();
    // A session that was already open serves as well as a new one; any other kind ends the step.
    if (kind != "opened" && kind != "reused") {
      // The end of the bridge's stderr stands in when the outcome carries no error text.
      std::string why = outcome["error"].as_text(outcome["stderr_tail"].as_text());
      throw Failure("bridge " + o_.bridge + ": " + kind + (why.empty() ? "" : ": " + why));
    }
    std::string line = outcome["handshake_json"].as_text();
    std::optional<std::string> hs = pure_text([&](char* out, size_t cap) {
      return trovanel_bridge_extract_handshake(line.c_str(), out, cap);
    });
    if (!hs) {
      // A bridge that refuses sends an error envelope in place of the handshake, so the same line
      // is read a second time as a refusal to show the bridge's own reason.
      if (std::optional<std::string> why = refusal(line)) {
        throw Failure("the bridge refused the session: " + *why);
      }
      throw Failure("the bridge's first line is not a handshake: " + line);
    }
    Json h = parse_or_fail(*hs, "the handshake");
    return kind + " " + key_ + " (transport " + h["transport"].as_text("?") + ", protocol " +
           std::to_string(h["protocol_version"].as_int()) + ", helper " +
           h["helper_revision"].as_text("?") + ")";
  }

  // One request through the broker; the answer's result object, or Failure
  // with the bridge's error.
  Json request(const std::string& method, const std::string& params, uint64_t timeout_ms) {
    // The ids run demo_1, demo_2 and so on. The counter moves before the call, so a request that
    // failed does not give its id to the next one.
    std::string id = "demo_" + std::to_string(++requests_);
    // The id in the line must equal the one handed to the broker below. params is inserted as it
    // stands, so callers pass a finished JSON object and put their strings through quote().
    std::string line = "{\"id\":" + quote(id) + ",\"method\":" + quote(method) +
                       ",\"params\":" + params + "}";
    std::string text = once_text("request", kAnswerCap, [&](char* out, size_t cap) {
      return trovanel_broker_request(key_.c_str(), id.c_str(), line.c_str(), timeout_ms, out,
                                     cap);
    });
    Json outcome = parse_or_fail(text, "the request outcome");
    std::string kind = outcome["kind"].as_text();
    // There are two layers to check: this one says whether an answer came back at all, and the ok
    // field further down says whether the bridge did what was asked.
    if (kind != "response") {
      throw Failure(method + ": " + kind + " " + outcome["error"].as_text());
    }
    // Kept as raw text because mirror() passes it on to the library's own parser. The next request
    // overwrites it.
    response_ = outcome["response"].as_text();
    Json answer = parse_or_fail(response_, "the answer");
    // A missing ok, or one that is not a boolean, counts as a failure.
    if (answer["ok"].type != Json::Type::kBool || !answer["ok"].boolean) {
      throw Failure(method + ": " + answer["error"]["code"].as_text("error") + ": " +
                    answer["error"]["message"].as_text());
    }
    return answer["result"];
  }

  std::string mirror() {
    // The answer arrives only when the whole tree is done, so progress is measured by counting
    // what is already on disk.
    Progress progress("mirroring", [&] {
      return std::to_string(count_entries(mirror_)) + " entries laid down";
    });
    // The files hydration will fill are read ahead while the tree is
    // walked, so their reads need no round trip of their own. The names
    // of --all-py are known only from the mirror: they are read ahead by
    // the candidates step instead.
    std::string prefetch;
    if (!o_.all_py && !o_.names.empty()) {
      std::string names;
      for (const auto& n : o_.names) names += (names.empty() ? "" : ",") + quote(n);
      prefetch = ",\"prefetch\":{\"names\":[" + names + "]}";
    }
    Json answer = request("mirror",
            "{\"local_root\":" + quote(mirror_) + prefetch + ",\"remote_root\":" + quote(remote_root_) + "}",
            10 * kTimeoutMs);
    // Reads response_ from the request just above; another request in between would replace the
    // text it needs.
    std::optional<std::string> r = pure_text([&](char* out, size_t cap) {
      return trovanel_bridge_parse_mirror_result(response_.c_str(), out, cap);
    });
    if (!r) throw Failure("the mirror answer has no report");
    Json m = parse_or_fail(*r, "the mirror report");
    // A report can parse well and still carry an error, so this is checked before its counts are
    // shown.
    if (!m["error_detail"].is_null()) throw Failure("mirror: " + m["error_detail"].as_text());
    return std::to_string(m["entries_scanned"].as_int()) + " entries: " +
           std::to_string(m["directories_created"].as_int()) + " folders, " +
           std::to_string(m["file_placeholders_created"].as_int()) + " placeholders" +
           (m["truncated_by_entry_limit"].boolean ? " (truncated)" : "") + ", " +
           std::to_string(answer["files_prefetched"].as_int()) +
           " read ahead";
  }

  std::string candidates() {
    names_ = o_.names;
    if (o_.all_py) {
      // Hydration goes by file name, not by path, so a set is used: ten __init__.py files give one
      // name, and the order is the same on every run.
      std::set<std::string> py;
      for (const auto& e : fs::recursive_directory_iterator(mirror_)) {
        if (e.is_regular_file() && e.path().extension() == ".py") py.insert(e.path().filename());
      }
      names_.assign(py.begin(), py.end());
    }
    std::string names = join(names_);
    std::optional<std::string> found = pure_text([&](char* out, size_t cap) {
      return trovanel_eager_hydrate_find_candidates(mirror_.c_str(), names.c_str(), out, cap);
    });
    if (!found) throw Failure("find_candidates failed");
    candidates_ = split(*found);
    // The names are known only now, so the read-ahead that mirror() left out for --all-py is asked
    // for here, before hydrate() needs it. The result is not used; a refusal still fails the step.
    if (o_.all_py && !names_.empty()) {
      std::string quoted;
      for (const auto& n : names_) quoted += (quoted.empty() ? "" : ",") + quote(n);
      request("prefetch", "{\"names\":[" + quoted + "],\"remote_root\":" + quote(remote_root_) + "}",
              10 * kTimeoutMs);
    }
    std::string shown;
    // At most two names are shown and the rest are counted: five names read as "a, b +3".
    for (size_t i = 0; i < names_.size() && i < 2; ++i) shown += (i ? ", " : "") + names_[i];
    if (names_.size() > 2) shown += " +" + std::to_string(names_.size() - 2);
    return std::to_string(candidates_.size()) + " placeholders named " + shown;
  }

  std::string hydrate() {
    std::string names = join(names_);
    Progress progress("hydrating", [&] {
      size_t filled = 0;
      for (const auto& c : candidates_) {
        struct stat st;
        // A file counts as filled once it has a size, so one whose real content is empty is not
        // counted and the number can stay below the total. This affects only the progress line.
        if (::stat(c.c_str(), &st) == 0 && st.st_size > 0) ++filled;
      }
      return std::to_string(filled) + "/" + std::to_string(candidates_.size()) + " filled";
    });
    std::string text = once_text("eager_hydrate_apply", kAnswerCap, [&](char* out, size_t cap) {
      // The library is given the names, not the paths in candidates_; those serve only the
      // progress line above.
      return trovanel_eager_hydrate_apply(mirror_.c_str(), key_.c_str(), remote_root_.c_str(),
                                          names.c_str(), kHydrateBatch, 0, kMaxBytes, kSniffBytes, 1,
                                          kTimeoutMs, kHydrateWorkers, out, cap);
    });
    Json r = parse_or_fail(text, "the hydration report");
    int64_t failed = r["failed"].as_int();
    // One failed file fails the step, which is why the line below can state "0 failed" as fixed
    // text.
    if (failed != 0) throw Failure(std::to_string(failed) + " placeholders failed to hydrate");
    return std::to_string(r["hydrated"].items.size()) + " hydrated (batches of " + std::to_string(kHydrateBatch) +
           ", " + std::to_string(kHydrateWorkers) + " workers), " +
           std::to_string(r["skipped_existing"].as_int()) + " skipped, 0 failed";
  }

  // Does not throw on an outcome other than OK. It hands the outcome back so that each caller can
  // decide what it accepts.
  Json open_one(const std::string& rel, std::string& outcome) {
    std::string remote = remote_root_ + "/" + rel;
    std::string local = mirror_ + "/" + rel;
    std::string text = once_text("open_transaction", 1 << 20, [&](char* out, size_t cap) {
      return trovanel_file_open_transaction(key_.c_str(), remote.c_str(), local.c_str(), kMaxBytes,
                                            kSniffBytes, 1, kTimeoutMs, out, cap);
    });
    Json o = parse_or_fail(text, "the open outcome");
    outcome = o["outcome"].as_text();
    return o;
  }

  std::string open() {
    std::string outcome;
    Json ok = open_one(kEdited, outcome);
    if (outcome != "OK") throw Failure(std::string(kEdited) + ": " + outcome + " " + ok["detail"].as_text());
    // The version the edit starts from. save() compares the remote with it, so it must be taken
    // before the edit and from the same open.
    baseline_ = stamp_of(ok["metadata"]);
    baseline_mtime_ = ok["metadata"]["mtime_ns"].as_int();
    std::string binary;
    // Here the outcome is only shown, whatever it is; core.py is the one file that has to open
    // with OK.
    open_one("data/logo.png", binary);
    return "core.py " + outcome + ", " + std::to_string(ok["bytes_written"].as_int()) +
           " bytes; logo.png " + binary;
  }

  std::string watch() {
    // Started before the edit, as a watcher started later could miss it.
    uint64_t handle = trovanel_local_watcher_start(mirror_.c_str());
    if (handle == 0) throw Failure("cannot watch " + mirror_);
    std::string edited = mirror_ + "/" + kEdited;
    {
      std::ofstream out(edited, std::ios::app);
      out << "\n\ndef restock(store: Store, item: Item, count: int) -> None:\n"
             "    store.receive(item, count)\n";
      if (!out) throw Failure("cannot edit " + edited);
    }
    std::set<std::string> seen;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string buf(1 << 16, '\0');
    // The reported path must match character for character, which relies on mirror_ being absolute
    // and without a trailing slash.
    while (!seen.count(edited) && Clock::now() < deadline) {
      // A result of 0 means the paths were written, and a positive one is the buffer size needed.
      // A negative one falls through to the short sleep and is tried again until the deadline.
      int32_t rc = trovanel_local_watcher_drain(handle, buf.data(), buf.size());
      if (rc == 0) {
        // c_str() makes split() stop at the first NUL; the whole string would bring the padding
        // along with the last path.
        for (auto& p : split(buf.c_str())) seen.insert(p);
      } else if (rc > 0) {
        buf.resize(static_cast<size_t>(rc));  // the paths wait for the next drain
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopped before the result is judged, so a timeout does not leave the watcher running.
    trovanel_local_watcher_stop(handle);
    if (!seen.count(edited)) throw Failure("the watcher did not report " + edited);
    return std::to_string(seen.size()) + " path(s) drained after the edit: " + kEdited;
  }

  // Someone makes a file on the remote machine: the bridge's watch of the
  // remote tree tells the host. The note is removed again. Where the remote
  // folder is not reachable from here, the saved file is written once more
  // through the bridge instead, and the event says it was the bridge's own
  // (self).
  std::string remote_change() {
    // The watch has to be in place before the file is written, or there might be no event to wait
    // for.
    Json w = request("watch/start", "{\"remote_root\":" + quote(remote_root_) + "}", kTimeoutMs);
    int64_t id = w["watch_id"].as_int(-1);
    std::string mode = w["mode"].as_text("?");
    const bool here = fs::is_directory(remote_root_);
    const std::string rel = here ? std::string("remote-note.txt") : std::string(kEdited);
    const std::string target = remote_root_ + "/" + rel;
    // Taken before the write, so the time shown covers the write as well as the event's way back.
    auto start = Clock::now();
    if (here) {
      std::ofstream out(target, std::ios::trunc);
      out << "written on the remote side\n";
      if (!out) throw Failure("cannot write " + target);
    } else {
      Json w = request("file/write", "{\"body_b64\":" + quote(base64(read_file(mirror_ + "/" + kEdited))) +
                                         ",\"remote_absolute_path\":" + quote(target) + "}",
                       kTimeoutMs);
      // This write gives the remote file a new modification time. Without the same time on the
      // mirror's copy, the refresh below could list it as changed.
      keep_in_step(kEdited, w["metadata"]);
    }
    // The position in the event stream. Each poll passes on the "next" of the one before, so it
    // asks for what came after that.
    std::string after = "0";
    std::string kind;
    bool self = false;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // The deadline is looked at between polls, and a poll may wait 2 seconds for events, so the
    // loop can run somewhat past 20 seconds.
    while (kind.empty() && Clock::now() < deadline) {
      Json r = request("watch/poll",
                       "{\"after\":" + after + ",\"wait_ms\":2000,\"watch_id\":" + std::to_string(id) + "}",
                       kTimeoutMs);
      after = std::to_string(r["next"].as_int(0));
      for (const auto& e : r["events"].items) {
        // Other paths are passed over. There is no break on a match, so if one answer holds
        // several events for the file, the last one is shown.
        if (e["path"].as_text() != rel) continue;
        kind = e["kind"].as_text();
        self = e["self"].boolean;
      }
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Stopped before the verdict at the end, so the watch is also ended when no event arrived.
    request("watch/stop", "{\"watch_id\":" + std::to_string(id) + "}", kTimeoutMs);
    // The host brings its mirror up to date: the new file's placeholder is
    // laid down, and hydrated files the remote changed would be listed.
    Json m = request("mirror",
                     "{\"local_root\":" + quote(mirror_) + ",\"refresh\":true,\"remote_root\":" +
                         quote(remote_root_) + "}",
                     10 * kTimeoutMs);
    if (!m["error_detail"].is_null()) throw Failure("mirror refresh: " + m["error_detail"].as_text());
    std::string refreshed = "; refresh +" + std::to_string(m["file_placeholders_created"].as_int()) + ", " +
                            std::to_string(m["changed_files"].items.size()) + " stale";
    // The note is removed only after the refresh, which has to find it to lay down its
    // placeholder.
    if (here) {
      std::error_code ec;
      fs::remove(target, ec);
    }
    // Left until now so that a timeout still stops the watch and removes the note first.
    if (kind.empty()) throw Failure("the watch did not report " + target);
    return kind + " " + rel + (self ? " (self)" : "") + " arrived in " + std::to_string(static_cast<int>(ms)) +
           " ms (" + mode + ")" + refreshed;
  }

  // After a save the mirror file holds what the remote holds; given the
  // remote's new modification time, as hydration gives it, a mirror
  // refresh sees it in step instead of listing it as changed.
  void keep_in_step(const std::string& rel, const Json& metadata) {
    int64_t ns = metadata["mtime_ns"].as_int(-1);
    // No modification time came back, so the file keeps the one it has.
    if (ns < 0) return;
    // The first entry is the access time, set to now; the second is the modification time, split
    // into seconds and the rest. 1500000001 ns becomes 1 s and 500000001 ns.
    struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    ::utimensat(AT_FDCWD, (mirror_ + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // Asks for the remote's present version, lets the library decide, then writes on condition that
  // the version still holds. baseline_ is not renewed afterwards, so another save would need
  // another open() first.
  std::string save() {
    std::string remote = remote_root_ + "/" + kEdited;
    Json st = request("file/stat", "{\"remote_absolute_path\":" + quote(remote) + "}", kTimeoutMs);
    // The stamp is taken from "metadata" when the answer has it, otherwise from the answer itself.
    Stamp now = stamp_of(st["metadata"].is_null() ? st : st["metadata"]);
    // Compares the version recorded by open() with the one just read. Only 0 lets the save go on.
    int32_t decision = trovanel_file_save_decision(1, baseline_.word_1, baseline_.word_2,
                                                   baseline_.kind, 1, now.word_1, now.word_2,
                                                   now.kind);
    if (decision != 0) throw Failure("save decision " + std::to_string(decision) + " (remote changed?)");
    // Read from the mirror after watch() has appended to it, so the body holds the edit.
    std::string body = read_file(mirror_ + "/" + kEdited);
    // The bridge checks the remote against the same version once more, so a
    // change between the decision and the write is a write_conflict.
    std::string expect = "{\"mtime_ns\":" + std::to_string(baseline_mtime_) +
                         ",\"size_bytes\":" + std::to_string(baseline_.word_2) + "}";
    Json w = request("file/write", "{\"body_b64\":" + quote(base64(body)) + ",\"expect\":" +
                                       expect + ",\"remote_absolute_path\":" + quote(remote) + "}",
                     kTimeoutMs);
    // An answer without a size gives -1, which no body length can equal, so the check below fails.
    int64_t size = w["metadata"]["size_bytes"].as_int(-1);
    keep_in_step(kEdited, w["metadata"]);
    if (size != static_cast<int64_t>(body.size())) {
      throw Failure("file/write left " + std::to_string(size) + " bytes, not " +
                    std::to_string(body.size()));
    }
    return "decision 0 (may save); file/write wrote " + std::to_string(size) + " bytes";
  }

  std::string diagnostics() {
    // Works on a stored report, so this step needs neither ruff nor the bridge.
    std::string ruff = read_file(fs::path(o_.fixtures) / "ruff_report.json");
    std::optional<std::string> d = pure_text([&](char* out, size_t cap) {
      return trovanel_tool_parse_ruff_diagnostics(ruff.c_str(), "src/inventory/report.py", out,
                                                  cap);
    });
    Json list = parse_or_fail(d.value_or(""), "the diagnostics");
    // A map keeps the codes sorted: F401, E501, F401 is shown as "E501 x1, F401 x2".
    std::map<std::string, int> by_code;
    for (const auto& item : list.items) ++by_code[item["code"].as_text("-")];
    std::string shown;
    for (const auto& [code, n] : by_code) shown += (shown.empty() ? "" : ", ") + code + " x" + std::to_string(n);
    return std::to_string(list.items.size()) + " ruff diagnostics: " + shown;
  }

  std::string settings() {
    // The three exports have the same form, so one lambda serves them all. It returns the document
    // before and after normalising, which lets the line show kept against given, such as "3/4
    // servers".
    auto normalise = [&](auto fn, const char* file) {
      std::string doc = read_file(fs::path(o_.fixtures) / file);
      std::optional<std::string> out =
          pure_text([&](char* buf, size_t cap) { return fn(doc.c_str(), buf, cap); });
      return std::pair(parse_or_fail(doc, file), parse_or_fail(out.value_or(""), file));
    };
    auto [servers_in, servers] = normalise(trovanel_settings_normalize_code_server, "code_servers.json");
    auto [extensions_in, extensions] = normalise(trovanel_settings_normalize_extensions, "extensions.json");
    auto [pipeline_in, pipeline] = normalise(trovanel_settings_normalize_pipeline, "pipeline.json");
    std::string steps;
    for (const auto& s : pipeline.items) steps += (steps.empty() ? "" : " -> ") + s.text;
    return std::to_string(servers.items.size()) + "/" + std::to_string(servers_in.items.size()) +
           " servers, " + std::to_string(extensions.items.size()) + "/" +
           std::to_string(extensions_in.items.size()) + " extensions; " + steps;
  }

  std::string shutdown() {
    int32_t n = trovanel_broker_shutdown_all();
    // The count alone does not prove that this session ended, so the broker is asked about its key
    // as well.
    if (trovanel_broker_is_active(key_.c_str()) != 0) throw Failure("the bridge is still active");
    return std::to_string(n) + " bridge(s) stopped";
  }

  const std::string& mirror_path() const { return mirror_; }

  // Removes the temporary folder unless asked to keep it; the folder removed,
  // or "" when nothing was.
  std::string clean_up() {
    // With --mirror the copy of the workspace stays too, because it is the remote side of the
    // mirror the user keeps.
    if (work_.empty() || o_.keep || !o_.mirror.empty()) return "";
    std::error_code ec;
    fs::remove_all(work_, ec);
    if (ec) {
      // A folder that cannot be removed is only a warning and does not change the exit code.
      std::fprintf(stderr, "trovanel-demo: cannot remove %s: %s\n", work_.c_str(), ec.message().c_str());
      return "";
    }
    return work_.string();
  }

 private:
  // Relative to both roots. open, watch and save work on this file, so a workspace given with
  // --remote-root must contain it.
  static constexpr const char* kEdited = "src/inventory/core.py";

  static fs::path make_work_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) throw Failure("no folder for temporary files: " + ec.message() + " (see TMPDIR)");
    std::string tmpl = (base / "trovanel-demo-XXXXXX").string();
    // mkdtemp creates the folder and replaces the X's in place, so tmpl holds the real name
    // afterwards. That is why a writable string is passed.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw Failure("cannot make a temporary folder in " + base.string() + ": " + std::strerror(errno) +
                    " (see TMPDIR)");
    }
    return tmpl;
  }

  static size_t count_entries(const std::string& root) {
    size_t n = 0;
    std::error_code ec;
    // Runs on the progress thread, where an uncaught exception would end the whole process, so the
    // forms that take an error code are used. An error simply ends the count early, which can
    // happen while the tree is changing.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // A reference, not a copy: the options must outlive the Demo.
  const Options& o_;
  std::string key_;
  // Empty until a temporary folder has been made; prepare() and clean_up() both test for that.
  fs::path work_;
  std::string remote_root_, mirror_;
  std::vector<std::string> names_, candidates_;
  std::string response_;
  uint64_t requests_ = 0;
  Stamp baseline_;
  int64_t baseline_mtime_ = 0;
};

}  // namespace

// The options and defaults listed here repeat what parse_options does, so a change there needs the
// same change here.
std::string usage() {
  return "usage: trovanel-demo [--host KEY --remote-root DIR] [--mirror DIR] [--bridge PROGRAM]\n"
         "                     [--helper-revision REV] [--names A,B,...] [--all-py]\n"
         "Walks the whole road once and prints one line per step: open a bridge session,\n"
         "mirror a workspace, hydrate placeholders, open a file, watch an edit, save it back,\n"
         "parse ruff findings, normalise settings, shut down.\n"
         "  --host KEY         session key; \"local\" (default) needs no SSH, any other key is\n"
         "                     an SSH destination the bridge connects to\n"
         "  --remote-root DIR  the workspace on the host (default for local: a fresh copy of\n"
         "                     examples/workspace)\n"
         "  --mirror DIR       where to lay the mirror down (new or empty); the mirror and\n"
         "                     the temporary copy are then kept\n"
         "  --keep             keep the temporary folder (the copy of the workspace and the\n"
         "                     mirror), which is otherwise removed at the end\n"
         "  --bridge PROGRAM   the bridge program (default: the one built beside the demo,\n"
         "                     or $TROVANEL_BRIDGE)\n"
         "  --helper-revision REV  the helper revision to ask for (default: the one\n"
         "                     PROGRAM --version names)\n"
         "  --names A,B,...    the file names to hydrate (default __init__.py,pyproject.toml,\n"
         "                     README.md,.python-version)\n"
         "  --all-py           hydrate every .py name found in the mirror\n"
         "  --help             this text\n";
}

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  // Read before the arguments, so --bridge wins over the variable. An empty variable counts as
  // unset.
  if (const char* b = std::getenv("TROVANEL_BRIDGE"); b != nullptr && *b != '\0') o.bridge = b;
  o.names = {"__init__.py", "pyproject.toml", "README.md", ".python-version"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value, whatever it looks like, and moves i past it so the
    // loop does not read it as an option.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a later mistake on the same line is still reported as an
      // error.
      o.help = true;
    } else if (a == "--host") {
      if (!value(o.host)) return false;
    } else if (a == "--remote-root") {
      if (!value(o.remote_root)) return false;
    } else if (a == "--mirror") {
      if (!value(o.mirror)) return false;
    } else if (a == "--bridge") {
      if (!value(o.bridge)) return false;
    } else if (a == "--helper-revision") {
      if (!value(o.helper_revision)) return false;
    } else if (a == "--names") {
      std::string list;
      if (!value(list)) return false;
      // The given list replaces the default names and does not add to them. Empty parts are
      // dropped, so "a,,b" gives a and b.
      o.names.clear();
      std::stringstream s(list);
      for (std::string n; std::getline(s, n, ',');) {
        if (!n.empty()) o.names.push_back(n);
      }
    } else if (a == "--all-py") {
      o.all_py = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  // Checked after the loop, so --host and --remote-root may come in either order.
  if (o.host.empty()) {
    error = "--host needs a non-empty key";
    return false;
  }
  if (o.host != "local" && o.remote_root.empty()) {
    error = "--host " + o.host + " needs --remote-root";
    return false;
  }
  return true;
}

int run(const Options& options) {
  // Declared outside the try block, so the handler can still clean up what the steps left behind.
  Demo demo(options);
  Report report;
  auto total = Clock::now();
  try {
    // Not a numbered step: it prints its own heading, and its errors are reported under "setup".
    demo.prepare();
    report.step("session", [&] { return demo.open_session(); });
    report.step("mirror", [&] { return demo.mirror(); });
    report.step("candidates", [&] { return demo.candidates(); });
    report.step("hydrate", [&] { return demo.hydrate(); });
    report.step("open", [&] { return demo.open(); });
    report.step("watch", [&] { return demo.watch(); });
    report.step("save", [&] { return demo.save(); });
    // Must follow save: where the remote folder is not reachable from here it writes core.py
    // again, and the version recorded by open() would then no longer match.
    report.step("remote", [&] { return demo.remote_change(); });
    report.step("diagnostics", [&] { return demo.diagnostics(); });
    report.step("settings", [&] { return demo.settings(); });
    report.step("shutdown", [&] { return demo.shutdown(); });
  } catch (const std::exception& e) {
    // The bridges are stopped before clean_up() removes the folder a local one has been working
    // in.
    trovanel_broker_shutdown_all();
    std::fprintf(stderr, "trovanel-demo: step %s failed: %s\n", report.current().c_str(), e.what());
    demo.clean_up();
    return 1;
  }
  // The total includes prepare() but not the removal of the temporary folder.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - total).count();
  std::string removed = demo.clean_up();
  if (removed.empty()) {
    std::printf("done in %.0f ms; mirror: %s\n", ms, demo.mirror_path().c_str());
  } else {
    std::printf("done in %.0f ms; removed %s (--keep keeps it)\n", ms, removed.c_str());
  }
  return 0;
}

}  // namespace demo
