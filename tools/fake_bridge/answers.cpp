#include "answers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config.h"
#include "text/base64.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"
#include "json/object_writer.h"
#include "wire/names.h"

namespace trovanel::fake_bridge {
namespace {

namespace member = wire::member;

// The size hint only sets the first buffer size; the file may be longer or shorter by the time it
// is read.
bool read_whole(const std::string& path, size_t size_hint, std::string& out) {
  sys::Fd fd(sys::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  out.resize(size_hint);
  size_t got = 0;
  for (;;) {
    // Room must be left before each read, because a read of zero bytes returns 0 and would look
    // like the end of the file. With a hint of 0 the buffer grows to 4096; with an exact hint of
    // 10 it grows to 4116 and the next read finds the end.
    if (got == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t n = sys::retry_eintr([&] { return ::read(fd.get(), out.data() + got, out.size() - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Strips the outer quotes but keeps the escapes, so a template can carry the mark inside its own
// quotes. The id a"b becomes a\"b.
std::string id_body(const std::string& id) {
  std::string q = json::quote(id);
  return q.substr(1, q.size() - 2);
}

std::string from_template(const std::string& id) {
  static const std::string kMark = "{{ID}}";
  std::string body = id_body(id);
  std::string out;
  out.reserve(g_cfg.reply.size() + body.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = g_cfg.reply.find(kMark, pos);
    if (hit == std::string::npos) break;
    out.append(g_cfg.reply, pos, hit - pos);
    out += body;
    // The search goes on in the template, not in the output, so an id that itself contains the
    // mark is not expanded again.
    pos = hit + kMark.size();
  }
  out.append(g_cfg.reply, pos, std::string::npos);
  return out;
}

std::string file_answer(const std::string& id, const json::Value& request) {
  const json::Object* params = request.get_object(member::kParams);
  const json::Value* p = params != nullptr ? params->find(wire::param::kRemoteAbsolutePath) : nullptr;
  std::string remote(p != nullptr && p->is_string() ? p->as_string() : "");
  std::string local = g_cfg.file_root + remote;
  json::Object out;
  out.set(member::kId, json::Value(id));
  struct stat st{};
  if (lstat(local.c_str(), &st) != 0) {
    json::Object err;
    err.set(member::kCode, wire::code::kFileReadFailed);
    err.set(member::kMessage, "lstat failed: " + sys::os_error_text(errno));
    err.set(member::kRetryable, false);
    out.set(member::kOk, false);
    out.set(member::kError, json::Value(std::move(err)));
    return json::write(json::Value(std::move(out)));
  }
  std::string_view kind = wire::kind::kOther;
  std::string body;
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    kind = wire::kind::kRegularFile;
    read_whole(local, static_cast<size_t>(st.st_size), body);
    size = body.size();
  } else if (S_ISDIR(st.st_mode)) {
    kind = wire::kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    kind = wire::kind::kSymlink;
    size = static_cast<uint64_t>(st.st_size);
  }
  // Written member by member, in the writer's order, so the body is
  // encoded once straight into the line.
  std::string line;
  line.reserve(id.size() + (body.size() + 2) / 3 * 4 + 128);
  json::ObjectWriter w(line);
  w.text(member::kId, id).boolean(member::kOk, true);
  json::ObjectWriter r(w.open(member::kResult));
  text::append_base64(body, r.open(wire::param::kBodyB64) += '"');
  line += '"';
  json::ObjectWriter(r.open(wire::result::kMetadata))
      .text(wire::result::kKind, kind)
      .number(wire::result::kSizeBytes, size)
      .close();
  r.close();
  w.close();
  return line;
}

const char* sigpipe_disposition() {
  struct sigaction sa{};
  // With a null new action, sigaction only reports the current one.
  sigaction(SIGPIPE, nullptr, &sa);
  if (sa.sa_handler == SIG_DFL) return "default";
  if (sa.sa_handler == SIG_IGN) return "ignore";
  return "handler";
}

std::string echo_answer(const std::string& id, std::string_view line) {
  std::string out;
  json::ObjectWriter w(out);
  w.text(member::kId, id).boolean(member::kOk, true);
  json::ObjectWriter(w.open(member::kResult)).text("echo", line).close();
  w.close();
  return out;
}

}  // namespace

std::string report_answer(const std::string& id, const json::Value& request) {
  json::Object result;
  json::Array args;
  for (const auto& a : g_cfg.args) args.emplace_back(a);
  result.set("args", json::Value(std::move(args)));
  json::Array blocked;
  json::Array ignored;
  for (int s = 1; s < 32; ++s) {
    if (sigismember(&g_cfg.start_mask, s) == 1) blocked.emplace_back(s);
    struct sigaction sa{};
    if (s != SIGKILL && s != SIGSTOP && sigaction(s, nullptr, &sa) == 0 &&
        sa.sa_handler == SIG_IGN) {
      ignored.emplace_back(s);
    }
  }
  result.set("blocked", json::Value(std::move(blocked)));
  result.set("ignored", json::Value(std::move(ignored)));
  result.set("cwd", json::Value(sys::current_directory().value_or("")));
  json::Object envs;
  const json::Object* params = request.get_object(member::kParams);
  const json::Value* names = params != nullptr ? params->find("env") : nullptr;
  if (names != nullptr && names->is_array()) {
    for (const auto& n : names->as_array()) {
      if (!n.is_string()) continue;
      const char* v = getenv(std::string(n.as_string()).c_str());
      envs.set(n.as_string(), v != nullptr ? json::Value(v) : json::Value());
    }
  }
  result.set("env", json::Value(std::move(envs)));
  result.set("pid", json::Value(static_cast<int64_t>(getpid())));
  result.set("sigpipe", json::Value(sigpipe_disposition()));
  json::Object out;
  out.set(member::kId, json::Value(id));
  out.set(member::kOk, true);
  out.set(member::kResult, json::Value(std::move(result)));
  return json::write(json::Value(std::move(out)));
}

std::string answer_for(const std::string& id, const json::Value& request, std::string_view line) {
  const std::string_view* method = request.get_string(member::kMethod);
  if (g_cfg.have_file_root && method != nullptr && *method == wire::method::kRead) {
    return file_answer(id, request);
  }
  if (g_cfg.mode == "bad_utf8") return "{\"id\":" + json::quote(id) + ",\"ok\":true,\"result\":\"\xff\"}";
  if (g_cfg.have_reply && g_cfg.mode != "echo") return from_template(id);
  return echo_answer(id, line);
}

}  // namespace trovanel::fake_bridge
