// The bridge front.
//
// A file's bytes come from the helper in chunks and are turned into base64
// as they arrive. A small file's answer is built whole, in a line whose room
// is reserved once from the size the helper announced, each chunk's credit
// going back as soon as it is encoded. A large file's answer is streamed
// (front.h): each chunk becomes a piece of the line on stdout, and its credit
// goes back once that piece is written.
#include "bridge/front.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <utility>

#include <openssl/evp.h>

#include "boundary/boundary.h"
#include "bridge/watch_json.h"
#include "helper/fs.h"
#include "protocol/frame_io.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "sys/big_buffer.h"
#include "sys/io.h"

namespace trovanel::bridge {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

namespace {

// Unwritten answers past this make the bridge stop taking helper output.
constexpr size_t kOutputBound = 64u << 20;
// Requests waiting for the helper past this make the bridge stop reading
// its input.
constexpr size_t kMaxPending = 1024;
// dispatch runs at depth 0 for the host's own line and adds one for each channel/dispatch inside
// it, so eight wrappers pass and a ninth is refused. This bounds the recursion.
constexpr int kMaxDispatchDepth = 8;

void log_line(std::string_view text) {
  std::string line = "trovanel-bridge: ";
  line += text;
  line += '\n';
  (void)sys::write_all(2, line);
}

// Joined by hand without escaping, so file_kind_name must return text that can stand inside JSON
// quotes as it is.
std::string metadata_json(const protocol::Metadata& m) {
  std::string out = "{\"kind\":\"";
  out += protocol::file_kind_name(m.kind);
  out += "\",\"mode\":";
  out += std::to_string(m.mode);
  out += ",\"mtime_ns\":";
  out += std::to_string(m.mtime_ns);
  out += ",\"size_bytes\":";
  out += std::to_string(m.size_bytes);
  out += '}';
  return out;
}

// The member a write's answer carries when the replaced file's owner or
// group could not be kept.
std::string owner_not_kept_json(const protocol::OwnerNotKept& o) {
  std::string out = ",\"owner_not_kept\":{\"gid\":" + std::to_string(o.gid) + ",\"message\":";
  json::write_string(text::to_text_lossy(o.message), out);
  out += ",\"previous_gid\":" + std::to_string(o.previous_gid) +
         ",\"previous_uid\":" + std::to_string(o.previous_uid) + ",\"uid\":" + std::to_string(o.uid) + '}';
  return out;
}

// Both arguments go in unchanged and must be complete JSON text already; handle_line quotes the id
// once for all later uses.
std::string ok_line(const std::string& id_json, std::string_view result) {
  std::string line = "{\"id\":";
  line += id_json;
  line += ",\"ok\":true,\"result\":";
  line += result;
  line += "}\n";
  return line;
}

// {"code":...,"message":...,"retryable":...}
void append_error_object(std::string& out, Code code, std::string_view message) {
  const auto& info = protocol::code_info(code);
  out += "{\"code\":\"";
  out += info.text;
  out += "\",\"message\":";
  json::write_string(text::to_text_lossy(message), out);
  out += ",\"retryable\":";
  out += info.retryable ? "true" : "false";
  out += '}';
}

std::string error_line(const std::string& id_json, Code code, std::string_view message) {
  std::string line = "{\"error\":";
  append_error_object(line, code, message);
  line += ",\"id\":";
  line += id_json;
  line += ",\"ok\":false}\n";
  return line;
}

std::string too_large(uint64_t size, uint64_t limit) {
  return "the body is " + std::to_string(size) + " bytes, more than the body limit of " +
         std::to_string(limit) + " bytes";
}

std::string listing_too_large(const std::string& path, uint64_t at_least, uint64_t limit) {
  return "the listing of " + path + " takes at least " + std::to_string(at_least) +
         " bytes, more than the body limit of " + std::to_string(limit) + " bytes";
}

// The first byte of a request's payload names the operation; callers append the fields after it
// through a Writer.
std::string request_payload(Op op) { return std::string(1, static_cast<char>(op)); }

// The path with links resolved as far as it exists.
std::string resolved(const std::string& path) {
  char r[PATH_MAX];
  // realpath fails if a part is missing, so the last component is cut off and the rest is tried
  // again. If /srv/link points to /data, which has no "new" in it, /srv/link/new/x becomes
  // /data/new/x.
  if (::realpath(path.c_str(), r) != nullptr) return r;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  std::string parent = resolved(path.substr(0, slash));
  // A parent that resolves to "/" is left out, so the result is "/x" and not "//x".
  return (parent == "/" ? "" : parent) + path.substr(slash);
}

// Whether one folder is the other or lies below it.
bool nested_roots(const std::string& a, const std::string& b) {
  std::string x = resolved(a), y = resolved(b);
  // The character after the shared prefix must be a slash: /a/bc begins with /a/b but is not below
  // it.
  auto below = [](const std::string& inner, const std::string& outer) {
    return inner == outer || outer == "/" ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
  };
  return below(x, y) || below(y, x);
}

// The request's path: remote_absolute_path as text, or, for a name that is
// no UTF-8 (which no JSON text can carry), remote_absolute_path_b64 with
// its exact bytes. False with the code and message of the refusal.
bool path_param(const json::Object& params, std::string* path, Code* code, std::string* fault) {
  const json::Value* text = params.find("remote_absolute_path");
  const json::Value* b64 = params.find("remote_absolute_path_b64");
  if (text != nullptr && b64 != nullptr) {
    *fault = "give params.remote_absolute_path or params.remote_absolute_path_b64, not both";
    return false;
  }
  if (b64 != nullptr) {
    std::string decode_error;
    std::optional<std::string> bytes =
        b64->is_string() ? text::base64_decode(b64->as_string(), &decode_error) : std::nullopt;
    if (!bytes) {
      *fault = b64->is_string() ? "params.remote_absolute_path_b64 is not valid base64: " + decode_error
                                : "params.remote_absolute_path_b64 must be a string";
      return false;
    }
    *path = std::move(*bytes);
  } else if (text != nullptr && text->is_string()) {
    *path = std::string(text->as_string());
  } else {
    *fault = "params.remote_absolute_path must be a string";
    return false;
  }
  if (!helper::valid_absolute_path(*path)) {
    *code = Code::kInvalidPath;
    *fault = "remote_absolute_path must be an absolute path without NUL bytes, not \"" + *path + "\"";
    return false;
  }
  return true;
}

// The path as an answer carries it: the text, and its exact bytes beside it
// when they are no UTF-8 (the text then holds U+FFFD in their place).
// The start of a file/read answer line, up to the body. A line answered
// whole says `ok` first; a streamed one leaves it to the end of its line,
// which is the first moment it is known whether the read succeeded.
std::string read_head(const std::string& id_json, bool ok_first) {
  return "{\"id\":" + id_json + (ok_first ? ",\"ok\":true" : "") + ",\"result\":{\"body_b64\":\"";
}

void append_path_members(const std::string& path, std::string& out) {
  out += "\"remote_absolute_path\":";
  json::write_string(text::to_text_lossy(path), out);
  if (text::is_valid_utf8(path)) return;
  out += ",\"remote_absolute_path_b64\":\"";
  out += text::base64_encode(path);
  out += '"';
}

constexpr MethodInfo kMethodTable[] = {
    {Method::kPing, "bridge/ping"}, {Method::kDispatch, "channel/dispatch"},
    {Method::kList, "dir/list"},    {Method::kRead, "file/read"},
    {Method::kStat, "file/stat"},   {Method::kWrite, "file/write"},
    {Method::kMirror, "mirror"},    {Method::kWatchPoll, "watch/poll"},
    {Method::kWatchStart, "watch/start"}, {Method::kWatchStop, "watch/stop"},
};

std::optional<Method> method_of(std::string_view name) {
  for (const auto& m : kMethodTable)
    if (m.name == name) return m.method;
  return std::nullopt;
}

}  // namespace

std::span<const MethodInfo> methods() { return kMethodTable; }

// SHA-256 over chunks as they come.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  void add(std::string_view b) { ok_ = ok_ && EVP_DigestUpdate(ctx_, b.data(), b.size()) == 1; }
  // Empty when the digest could not be made (which then matches nothing).
  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

std::string sha256_of(std::string_view bytes) {
  Sha256 h;
  h.add(bytes);
  return h.digest();
}

struct Front::Pending {
  std::mutex mu;
  Op op = Op::kPing;
  std::string id_json;
  uint64_t request = 0;
  // The request frame's payload, kept for a repeat on a new link.
  std::string payload;
  // The link generation it was last sent on; 0 before it was sent at all.
  // Whoever moves it forward sends (submit, relink, resend_write).
  std::atomic<uint64_t> sent_gen{0};
  // When the bridge gives the request up (set before it is registered).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The value the host gave, kept for messages; the deadline itself lies later.
  uint64_t timeout_ms = 0;

  // file/read
  std::string path;
  std::string line;  // the answer so far, when it is not being streamed
  text::Base64Appender b64;
  uint64_t body_bytes = 0;
  bool has_body = false;
  // How the answer leaves: built whole; streamed, waiting for stdout or
  // holding it; or given.
  enum class Road { kWhole, kWaiting, kStreaming, kDone };
  Road road = Road::kWhole;
  bool helper_waits = false;  // the helper sends no chunk before the first credit
  uint32_t held = 0;          // chunks in `line` whose credit is withheld
  std::shared_ptr<Output::Stream> stream;
  std::atomic<bool> line_open{false};  // the streamed line has begun and not ended
  // dir/list
  struct Entry {
    std::string name;
    protocol::FileKind kind;
    uint64_t size;
    int64_t mtime;
  };
  std::vector<Entry> entries;
  uint64_t entries_json_bytes = 0;  // at least what the entries take in the answer
  // mirror
  std::shared_ptr<MirrorBuild> mirror;
  // file/write: what was sent, to find out on a new link whether it was
  // applied (the answer lost with the old one).
  std::shared_ptr<const std::string> write_body;
  std::string write_sha;  // SHA-256 of write_body
  bool has_expect = false;
  uint64_t expect_size = 0;
  int64_t expect_mtime = 0;
  std::atomic<bool> resolving{false};  // the frames are those of the read that finds it out
  bool rs_started = false;             // with mu: its Result came
  uint64_t rs_bytes = 0;
  std::unique_ptr<Sha256> rs_sha;
  // identity, at the handshake
  std::condition_variable cv;
  bool done = false;
  std::optional<helper::Identity> identity;
  std::string error;
};

Front::Front(const BridgeOptions& options, int out_fd)
    : options_(options), out_(std::make_unique<Output>(out_fd, kOutputBound)) {
  // A bridge started with next to no descriptors to spare says so and
  // ends (see ready()) rather than aborting.
  if (::pipe2(end_pipe_, O_CLOEXEC) != 0) pipe_error_ = errno;
  timer_ = std::thread([this] { boundary::guard([&] { expire_loop(); }); });
}

Front::~Front() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
  // No frame arrives once the channel is closed; the creators still
  // running may send credits, which a closed channel drops.
  close_lost_links();
  {
    std::unique_ptr<Channel> c;
    {
      std::lock_guard lock(link_mu_);
      c = std::move(channel_);
      live_ = nullptr;
    }
    if (c) c->close();
  }
  abandon_streamer("the bridge stopped before the answer was complete");
  creators_.reset();
  out_->flush();
  // The writer hands credits to the channel: it goes first.
  out_.reset();
  if (end_pipe_[0] >= 0) ::close(end_pipe_[0]);
  if (end_pipe_[1] >= 0) ::close(end_pipe_[1]);
}

void Front::attach(std::unique_ptr<Channel> channel, uint64_t gen) {
  std::lock_guard lock(link_mu_);
  channel_ = std::move(channel);
  live_ = channel_.get();
  gen_ = gen;
}

Front::LinkHandler& Front::next_handler() {
  std::lock_guard lock(link_mu_);
  handlers_.push_back(std::make_unique<LinkHandler>(*this, handlers_.size() + 1));
  return *handlers_.back();
}

void Front::LinkHandler::on_helper_end(const std::string& why) {
  front_.on_link_end(gen_, why);
  ended.store(true);
}

// A frame for a link that is down goes nowhere: whatever it served is sent
// again, whole, on the next one.
void Front::send(Frame f, bool bulk) {
  Channel* c;
  {
    std::lock_guard lock(link_mu_);
    c = live_;
  }
  if (c != nullptr && linked_.load()) c->send(std::move(f), bulk);
}

void Front::send_request_frames(Channel& c, const Pending& p) {
  c.send(Frame{Kind::kRequest, p.request, p.payload}, false);
  if (p.op != Op::kWrite || !p.write_body) return;
  const std::string& body = *p.write_body;
  for (size_t at = 0; at < body.size(); at += protocol::kChunkBytes)
    c.send(Frame{Kind::kBody, p.request, body.substr(at, protocol::kChunkBytes)}, true);
  c.send(Frame{Kind::kEnd, p.request, {}}, true);
}

void Front::claim_and_send(Pending& p) {
  Channel* c;
  uint64_t g;
  {
    std::lock_guard lock(link_mu_);
    c = live_;
    g = gen_;
  }
  if (c == nullptr || !linked_.load()) return;
  uint64_t unsent = 0;
  if (!p.sent_gen.compare_exchange_strong(unsent, g == 0 ? 1 : g)) return;
  send_request_frames(*c, p);
}

uint64_t Front::submit(const std::shared_ptr<Pending>& p) {
  uint64_t n = register_pending(p);
  if (n == 0) return 0;
  claim_and_send(*p);
  return n;
}

void Front::credit(uint64_t request, uint32_t n) {
  std::string p;
  protocol::Writer(p).u32(n);
  send(Frame{Kind::kCredit, request, std::move(p)});
}

uint64_t Front::register_pending(std::shared_ptr<Pending> p) {
  std::unique_lock lock(mu_);
  uint64_t n = next_request_++;
  p->request = n;
  if (helper_ended_ && p->op != Op::kIdentity) {
    // The sweep of end_session is over: answer here, or never.
    std::string why = end_reason_;
    Code code = end_code_;
    lock.unlock();
    answer_now(error_line(p->id_json, code, "the helper has ended: " + why));
    return 0;
  }
  pending_[n] = std::move(p);
  return n;
}

void Front::answer(uint64_t request, std::string line) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request);
    if (it == pending_.end()) return;  // answered already
    p = std::move(it->second);
    pending_.erase(it);
  }
  // A line on stdout already is this request's answer: it ends itself, as
  // an error when it must (abandon_streamer, give_up), and no second line
  // may follow under the same id.
  if (!p->line_open.load()) out_->push(std::move(line));
  cv_.notify_all();
}

// For requests that were never registered or have already been taken out of pending_; answer would
// drop their lines.
void Front::answer_now(std::string line) { out_->push(std::move(line)); }

void Front::settle(uint64_t request) {
  {
    std::lock_guard lock(mu_);
    pending_.erase(request);
  }
  cv_.notify_all();
}

void Front::want_stream(const std::shared_ptr<Pending>& p) {
  p->road = Pending::Road::kWaiting;
  {
    std::lock_guard lock(stream_mu_);
    if (streamer_) {
      stream_queue_.push_back(p);
      return;
    }
    streamer_ = p;
  }
  start_streaming(*p);
}

void Front::start_streaming(Pending& p) {
  p.road = Pending::Road::kStreaming;
  p.stream = out_->begin_stream();
  p.line_open.store(true);
  const uint64_t n = p.request;
  std::function<void()> written;
  if (p.held > 0) written = [this, n, k = p.held] { credit(n, k); };
  p.held = 0;
  // Its `ok` is written last, when it is known (see read_head).
  std::string line = std::exchange(p.line, std::string());
  const std::string whole = read_head(p.id_json, true);
  if (line.compare(0, whole.size(), whole) == 0) line.replace(0, whole.size(), read_head(p.id_json, false));
  out_->push_piece(*p.stream, std::move(line), std::move(written));
  if (p.helper_waits) credit(n, protocol::kStreamWindow);
}

void Front::end_streamed(Pending& p, std::string tail) {
  out_->end_stream(*p.stream, std::move(tail));
  p.line_open.store(false);
  p.stream.reset();
  p.road = Pending::Road::kDone;
  std::lock_guard lock(stream_mu_);
  if (streamer_.get() == &p) streamer_.reset();
}

void Front::leave_stream_queue(Pending& p) {
  p.road = Pending::Road::kWhole;
  std::lock_guard lock(stream_mu_);
  if (streamer_.get() == &p) streamer_.reset();  // its turn had come, but not its line
  std::erase_if(stream_queue_, [&](const std::shared_ptr<Pending>& q) { return q.get() == &p; });
}

void Front::promote_next() {
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard lock(stream_mu_);
      if (streamer_ || stream_queue_.empty()) return;
      next = std::move(stream_queue_.front());
      stream_queue_.pop_front();
      streamer_ = next;
    }
    std::lock_guard lock(next->mu);
    bool live;
    {
      // A helper that is gone sends no chunk: its line would never end.
      std::lock_guard l(mu_);
      live = !helper_ended_ && linked_.load() && pending_.count(next->request) > 0;
    }
    if (live && next->road == Pending::Road::kWaiting) {
      start_streaming(*next);
      return;
    }
    std::lock_guard l(stream_mu_);
    if (streamer_ == next) streamer_.reset();
  }
}

void Front::abandon_streamer(std::string_view why) {
  std::shared_ptr<Pending> s;
  {
    std::lock_guard lock(stream_mu_);
    s = streamer_;
  }
  if (!s) return;
  std::lock_guard lock(s->mu);
  if (s->road == Pending::Road::kStreaming) fail_read(*s, Code::kHelperFailed, why);
}

void Front::finish_read(Pending& p, std::string tail) {
  if (p.road == Pending::Road::kStreaming) {
    std::string last;
    p.b64.finish(last);
    last += tail;
    last += "},\"ok\":true}\n";
    end_streamed(p, std::move(last));
    settle(p.request);
    return;
  }
  if (p.road == Pending::Road::kWaiting) leave_stream_queue(p);  // all of it came before its turn
  p.b64.finish(p.line);
  p.line += tail;
  p.line += "}}\n";
  p.road = Pending::Road::kDone;
  answer(p.request, std::move(p.line));
}

void Front::fail_read(Pending& p, Code code, std::string_view message) {
  switch (p.road) {
    case Pending::Road::kDone:
      return;
    case Pending::Road::kStreaming: {
      // The line's start is on stdout already: it ends as valid JSON with
      // the body cut and closed, no metadata, and an error beside the result.
      std::string tail = "\"},\"error\":";
      append_error_object(tail, code, message);
      tail += ",\"ok\":false}\n";
      end_streamed(p, std::move(tail));
      settle(p.request);
      return;
    }
    case Pending::Road::kWaiting:
      leave_stream_queue(p);
      [[fallthrough]];
    case Pending::Road::kWhole:
      p.line = std::string();
      p.road = Pending::Road::kDone;
      answer(p.request, error_line(p.id_json, code, message));
      return;
  }
}

void Front::give_up(const std::shared_ptr<Pending>& p, Code code, std::string_view message) {
  {
    std::lock_guard lock(p->mu);
    if (p->op != Op::kRead) {
      answer_now(error_line(p->id_json, code, message));
    } else if (p->road == Pending::Road::kStreaming) {
      fail_read(*p, code, message);
    } else if (p->road != Pending::Road::kDone) {
      if (p->road == Pending::Road::kWaiting) leave_stream_queue(*p);
      p->line = std::string();
      p->road = Pending::Road::kDone;
      answer_now(error_line(p->id_json, code, message));
    }
  }
  promote_next();
}

void Front::error_now(const std::string& id_json, Code code, std::string_view message) {
  answer_now(error_line(id_json, code, message));
}

bool Front::helper_ended() {
  std::lock_guard lock(mu_);
  return helper_ended_;
}

std::string Front::helper_end_reason() {
  std::lock_guard lock(mu_);
  return end_reason_;
}

void Front::on_helper_end(const std::string& why) {
  uint64_t gen;
  {
    std::lock_guard lock(link_mu_);
    gen = gen_;
  }
  on_link_end(gen, why);
}

void Front::on_link_end(uint64_t gen, const std::string& why) {
  std::function<void(const std::string&)> lost;
  {
    std::lock_guard lock(link_mu_);
    if (gen != gen_) return;  // a link on trial, or one replaced already
    lost = relink_;
    if (lost) linked_.store(false);
  }
  if (!lost) {
    end_session(Code::kHelperFailed, why, "the helper ended before answering: " + why);
    return;
  }
  reset_for_repeat(why);
  lost(why);
}

void Front::enable_relink(std::function<void(const std::string&)> lost) {
  std::lock_guard lock(link_mu_);
  relink_ = std::move(lost);
  keep_bodies_.store(relink_ != nullptr);
}

void Front::reset_for_repeat(const std::string& why) {
  std::vector<std::shared_ptr<Pending>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, p] : pending_)
      if (p->op != Op::kIdentity) all.push_back(p);
  }
  std::vector<std::shared_ptr<Pending>> cut;
  for (auto& sp : all) {
    Pending& p = *sp;
    std::lock_guard lock(p.mu);
    switch (p.op) {
      case Op::kRead:
        if (p.road == Pending::Road::kStreaming) {
          // Its line's start is on stdout: a repeat would be a second
          // answer under the same id.
          fail_read(p, Code::kLinkLost,
                    "the link to the helper was lost after this answer's line had begun (" + why +
                        "); read it again");
          break;
        }
        if (p.road == Pending::Road::kDone) break;
        if (p.road == Pending::Road::kWaiting) leave_stream_queue(p);
        p.road = Pending::Road::kWhole;
        p.line = std::string();
        p.b64 = text::Base64Appender();
        p.body_bytes = 0;
        p.has_body = false;
        p.helper_waits = false;
        p.held = 0;
        p.stream.reset();
        break;
      case Op::kList:
        p.entries = {};
        p.entries_json_bytes = 0;
        break;
      case Op::kMirror:
        // The listing that came is laid down already; a walk run again
        // would count it as found, not created.
        if (p.sent_gen.load() != 0) cut.push_back(sp);
        break;
      case Op::kWatchStart:
      case Op::kWatchPoll:
      case Op::kWatchStop:
        // A watch lives in the helper: it ended with the link. A request
        // not yet sent goes to the new helper, where an old watch id is
        // unknown_watch; one sent is answered link_lost.
        if (p.sent_gen.load() != 0) cut.push_back(sp);
        break;
      case Op::kWrite:
        p.rs_started = false;
        p.rs_bytes = 0;
        p.rs_sha.reset();
        break;
      default:
        break;
    }
  }
  for (auto& p : cut) {
    bool was_pending;
    {
      std::lock_guard lock(mu_);
      was_pending = pending_.erase(p->request) > 0;
    }
    if (!was_pending) continue;
    if (p->op == Op::kMirror) {
      give_up(p, Code::kLinkLost, "the link to the helper was lost while the mirror ran (" + why + "); run it again");
    } else {
      give_up(p, Code::kLinkLost,
              "the link to the helper was lost (" + why +
                  "); watches end with it: start the watch again and poll it with the last cursor");
    }
  }
  cv_.notify_all();
}

Front::Replay Front::relink(std::unique_ptr<Channel> channel, const LinkHandler& handler) {
  Replay r;
  Channel* c = channel.get();
  const uint64_t g = handler.gen();
  {
    std::lock_guard lock(link_mu_);
    if (channel_) retired_.push_back(std::move(channel_));
    channel_ = std::move(channel);
    live_ = c;
    gen_ = g;
    linked_.store(true);
  }
  std::vector<std::shared_ptr<Pending>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, p] : pending_)
      if (p->op != Op::kIdentity) all.push_back(p);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->request < b->request; });
  for (auto& sp : all) {
    Pending& p = *sp;
    if (p.op == Op::kWrite) {
      // Under its lock: the read that finds a write out and the write sent
      // again after it must never both be on one link.
      std::lock_guard lock(p.mu);
      uint64_t s = p.sent_gen.load();
      if (s >= g || !p.sent_gen.compare_exchange_strong(s, g)) continue;
      if (s == 0) {
        send_request_frames(*c, p);
        ++r.repeated;
        continue;
      }
      p.resolving.store(true);
      p.rs_started = false;
      p.rs_bytes = 0;
      std::string payload = request_payload(Op::kRead);
      protocol::Writer w(payload);
      w.bytes(p.path);
      w.varint(options_.max_body_bytes);
      c->send(Frame{Kind::kRequest, p.request, std::move(payload)}, false);
      ++r.resolving;
      continue;
    }
    uint64_t s = p.sent_gen.load();
    bool won = false;
    while (s < g && !(won = p.sent_gen.compare_exchange_weak(s, g))) {
    }
    if (!won) continue;
    send_request_frames(*c, p);
    ++r.repeated;
  }
  promote_next();
  return r;
}

void Front::close_lost_links() {
  std::vector<std::unique_ptr<Channel>> gone;
  {
    std::lock_guard lock(link_mu_);
    if (!linked_.load() && channel_) {
      live_ = nullptr;
      retired_.push_back(std::move(channel_));
    }
    gone = std::move(retired_);
    retired_.clear();
  }
  for (auto& c : gone) c->close();
  // Kept: a sender may still hold the pointer it read.
  std::lock_guard lock(link_mu_);
  for (auto& c : gone) retired_.push_back(std::move(c));
}

void Front::end_session(Code code, const std::string& why, const std::string& message) {
  // Everything in flight is answered before the bridge goes, so a host
  // never waits out its own timeout for a request nobody serves any more.
  // A request registered later finds helper_ended_ set and is answered by
  // register_pending; answer() drops whatever comes after this.
  std::vector<std::shared_ptr<Pending>> orphans;
  {
    std::lock_guard lock(mu_);
    helper_ended_ = true;
    end_reason_ = why;
    end_code_ = code;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->op == Op::kIdentity) {  // identify() reports it
        ++it;
        continue;
      }
      orphans.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
  }
  // give_up ends a line already begun on stdout rather than adding a
  // second answer under its id, and takes a read waiting for its turn out
  // of the queue.
  for (auto& p : orphans) give_up(p, code, message);
  abandon_streamer(why);
  cv_.notify_all();
  char c = 1;
  (void)sys::retry_eintr([&] { return ::write(end_pipe_[1], &c, 1); });
}

// Waits until no request is pending, then flushes. It gives up early when the helper has ended,
// since its answers will not come, or when the output has failed, since they could not be written.
void Front::drain() {
  std::unique_lock lock(mu_);
  while (!pending_.empty() && !helper_ended_) {
    lock.unlock();
    if (out_->failed()) return;
    lock.lock();
    // The time limit makes the loop look at the output's state again even if nobody notifies cv_.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  lock.unlock();
  out_->flush();
}

void Front::expect_pushed_identity() {
  auto p = std::make_shared<Pending>();
  p->op = Op::kIdentity;
  p->id_json = "\"handshake\"";
  p->request = protocol::kPushedIdentityRequest;
  std::lock_guard lock(mu_);
  pending_[p->request] = p;
  pushed_identity_ = std::move(p);
}

std::optional<helper::Identity> Front::identify(std::chrono::milliseconds wait, std::string* error,
                                                Channel* via, const LinkHandler* via_handler) {
  std::shared_ptr<Pending> p;
  if (via == nullptr) {
    std::lock_guard lock(mu_);
    p = std::exchange(pushed_identity_, nullptr);
  }
  uint64_t n = protocol::kPushedIdentityRequest;
  if (!p) {
    p = std::make_shared<Pending>();
    p->op = Op::kIdentity;
    p->id_json = "\"handshake\"";
    n = register_pending(p);
    if (via != nullptr) {
      via->send(Frame{Kind::kRequest, n, request_payload(Op::kIdentity)}, false);
    } else {
      send(Frame{Kind::kRequest, n, request_payload(Op::kIdentity)});
    }
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(p->mu);
  while (!p->done) {
    if (via_handler != nullptr ? via_handler->ended.load() : helper_ended()) {
      *error = via_handler != nullptr ? std::string("the new link's helper stream ended") : helper_end_reason();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the helper did not say who it runs as within " + std::to_string(wait.count()) + " ms";
      break;
    }
    p->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  {
    std::lock_guard l(mu_);
    pending_.erase(n);
  }
  if (p->identity) return p->identity;
  if (error->empty()) *error = p->error;
  return std::nullopt;
}

void Front::handle_line(std::string_view line) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.size() < kMaxPending || helper_ended_; });
  }
  if (!text::is_valid_utf8(line)) {
    log_line("skipped a request line that is not UTF-8");
    return;
  }
  static constexpr std::array<std::string_view, 2> kBodyPath = {"params", "body_b64"};
  json::Lifted lifted;
  json::ParseError err;
  auto v = json::parse_lifting(line, kBodyPath, &lifted, &err);
  if (!v) {
    log_line("skipped a request line that is not JSON: " + err.text);
    return;
  }
  const std::string_view* id = v->get_string("id");
  if (id == nullptr) {
    log_line("skipped a request without a string id");
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (helper_ended_) {
      Code code = end_code_;
      std::string why = end_reason_;
      lock.unlock();
      error_now(json::quote(*id), code, "the helper has ended: " + why);
      return;
    }
  }
  std::string_view body;
  if (lifted.found) body = line.substr(lifted.begin, lifted.end - lifted.begin);
  dispatch(*v, json::quote(*id), body, lifted.found, 0, std::nullopt);
}

void Front::refuse(const std::string& id_json, std::string_view message) {
  error_now(id_json, Code::kBadRequest, message);
}

void Front::set_deadline(Pending& p, std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return;
  // The library waits max(timeout_ms, 1 s) for a file read; past that and
  // a second more nobody waits, and the work is only cost.
  uint64_t wait = std::max<uint64_t>(*timeout_ms, 1000) + 1000;
  // With timeout_ms 200 the deadline is 2000 ms away, with 5000 it is 6000 ms.
  p.timeout_ms = *timeout_ms;
  p.deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::min<uint64_t>(wait, uint64_t{1} << 40));
  std::lock_guard lock(mu_);
  ++with_deadline_;
}

void Front::expire_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    timer_cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (with_deadline_ == 0) continue;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Pending>> expired;
    with_deadline_ = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->deadline) ++with_deadline_;
      if (it->second->deadline && *it->second->deadline <= now) {
        --with_deadline_;
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    lock.unlock();
    cv_.notify_all();
    for (auto& p : expired) {
      send(Frame{Kind::kCancel, p->request, {}});
      log_line("gave up request " + p->id_json + " after its timeout_ms of " + std::to_string(p->timeout_ms));
      give_up(p, Code::kTimeout,
              "no answer within timeout_ms " + std::to_string(p->timeout_ms) +
                  " (and a second more); the request was cancelled");
    }
    lock.lock();
  }
}

void Front::dispatch(const json::Value& request, const std::string& id_json,
                     std::string_view lifted_body, bool has_lifted, int depth,
                     std::optional<uint64_t> timeout_ms) {
  const std::string_view* method = request.get_string("method");
  if (method == nullptr) {
    error_now(id_json, Code::kBadRequest, "the request has no string \"method\"");
    return;
  }
  static const json::Object kNoParams;
  const json::Object* params = &kNoParams;
  if (const json::Value* pv = request.get("params")) {
    if (!pv->is_object()) {
      error_now(id_json, Code::kBadRequest, "\"params\" must be an object");
      return;
    }
    params = &pv->as_object();
  }
  // timeout_ms belongs beside params, but some hosts put it inside; either
  // way it must be a count of milliseconds.
  // The outermost one given counts.
  for (const json::Value* t : {request.get("timeout_ms"), params->find("timeout_ms")}) {
    if (t == nullptr) continue;
    if (!t->to_uint64()) {
      error_now(id_json, Code::kBadRequest, "\"timeout_ms\" must be a non-negative integer");
      return;
    }
    if (!timeout_ms) timeout_ms = *t->to_uint64();
  }
  auto m = method_of(*method);
  if (!m) {
    error_now(id_json, Code::kUnknownMethod, "unknown method \"" + std::string(*method) + "\"");
    return;
  }

  if (*m == Method::kDispatch) {
    const json::Value* body = params->find("body");
    if (body == nullptr || !body->is_object()) {
      error_now(id_json, Code::kBadRequest, "channel/dispatch needs an object in params.body");
      return;
    }
    if (depth >= kMaxDispatchDepth) {
      error_now(id_json, Code::kBadRequest,
                "channel/dispatch nested deeper than " + std::to_string(kMaxDispatchDepth) + " levels");
      return;
    }
    dispatch(*body, id_json, {}, false, depth + 1, timeout_ms);
    return;
  }
  if (*m == Method::kMirror) {
    start_mirror(*params, id_json, timeout_ms);
    return;
  }

  if (*m == Method::kWatchStart || *m == Method::kWatchPoll || *m == Method::kWatchStop) {
    Op op = *m == Method::kWatchStart ? Op::kWatchStart : *m == Method::kWatchPoll ? Op::kWatchPoll : Op::kWatchStop;
    Code code = Code::kBadRequest;
    std::string fault;
    auto payload = watch_request(op, *params, &code, &fault);
    if (!payload) {
      error_now(id_json, code, fault);
      return;
    }
    auto p = std::make_shared<Pending>();
    p->id_json = id_json;
    p->op = op;
    p->payload = std::move(*payload);
    set_deadline(*p, timeout_ms);
    submit(p);
    return;
  }

  auto p = std::make_shared<Pending>();
  p->id_json = id_json;
  set_deadline(*p, timeout_ms);
  if (*m == Method::kPing) {
    p->op = Op::kPing;
    p->payload = request_payload(Op::kPing);
    submit(p);
    return;
  }

  Op op = *m == Method::kRead   ? Op::kRead
          : *m == Method::kStat ? Op::kStat
          : *m == Method::kList ? Op::kList
                                : Op::kWrite;
  std::string path;
  {
    std::string fault;
    Code code = Code::kBadRequest;
    if (!path_param(*params, &path, &code, &fault)) {
      error_now(id_json, code, fault);
      return;
    }
  }
  p->op = op;
  p->path = path;

  std::string payload = request_payload(op);
  protocol::Writer w(payload);
  w.bytes(path);
  if (op == Op::kRead) w.varint(options_.max_body_bytes);
  if (op != Op::kWrite) {
    p->payload = std::move(payload);
    submit(p);
    return;
  }

  // file/write: the body is decoded here and travels as raw chunks.
  std::string_view b64;
  if (has_lifted) {
    b64 = lifted_body;
  } else if (const json::Value* b = params->find("body_b64"); b != nullptr && b->is_string()) {
    b64 = b->as_string();
  } else {
    error_now(id_json, Code::kBadRequest, "params.body_b64 must be a string");
    return;
  }
  std::string decode_error;
  auto body = text::base64_decode(b64, &decode_error);
  if (!body) {
    error_now(id_json, Code::kBadRequest, "params.body_b64 is not valid base64: " + decode_error);
    return;
  }
  if (body->size() > options_.max_body_bytes) {
    error_now(id_json, Code::kFileTooLarge, too_large(body->size(), options_.max_body_bytes));
    return;
  }
  uint8_t flags = 0;
  uint64_t expect_size = 0;
  int64_t expect_mtime = 0;
  if (const json::Value* e = params->find("expect"); e != nullptr && !e->is_null()) {
    const json::Value* sz = e->get("size_bytes");
    const json::Value* mt = e->get("mtime_ns");
    if (!e->is_object() || sz == nullptr || mt == nullptr || !sz->to_uint64() || !mt->to_int64()) {
      error_now(id_json, Code::kBadRequest,
                "params.expect must be an object with integer size_bytes and mtime_ns");
      return;
    }
    flags |= protocol::kWriteHasExpect;
    expect_size = *sz->to_uint64();
    expect_mtime = *mt->to_int64();
  }
  for (auto [key, bit] : {std::pair{"create_parents", protocol::kWriteCreateParents},
                          std::pair{"force", protocol::kWriteForce}}) {
    const json::Value* c = params->find(key);
    if (c == nullptr || c->is_null()) continue;
    if (!c->is_bool()) {
      error_now(id_json, Code::kBadRequest, std::string("params.") + key + " must be true or false");
      return;
    }
    if (c->as_bool()) flags |= bit;
  }
  w.u8(flags);
  w.varint(expect_size);
  w.i64(expect_mtime);
  w.varint(body->size());
  p->payload = std::move(payload);
  p->has_expect = (flags & protocol::kWriteHasExpect) != 0;
  p->expect_size = expect_size;
  p->expect_mtime = expect_mtime;
  const bool keep = keep_bodies_.load();
  if (keep) p->write_sha = sha256_of(*body);
  p->write_body = std::make_shared<const std::string>(std::move(*body));
  body.reset();
  submit(p);
  // Without reconnects nothing sends it again: the queued chunks are all
  // that is needed of it.
  if (!keep) {
    std::lock_guard lock(p->mu);
    p->write_body.reset();
  }
}

void Front::start_mirror(const json::Object& params, const std::string& id_json,
                         std::optional<uint64_t> timeout_ms) {
  MirrorParams mp;
  const json::Value* rr = params.find("remote_root");
  const json::Value* lr = params.find("local_root");
  if (rr == nullptr || !rr->is_string() || lr == nullptr || !lr->is_string()) {
    error_now(id_json, Code::kBadRequest, "mirror needs params.remote_root and params.local_root as strings");
    return;
  }
  mp.remote_root = rr->as_string();
  mp.local_root = lr->as_string();
  for (auto* root : {&mp.remote_root, &mp.local_root}) {
    if (!helper::valid_absolute_path(*root)) {
      error_now(id_json, Code::kInvalidPath, "mirror roots must be absolute paths, not \"" + *root + "\"");
      return;
    }
  }
  for (auto [key, field] : {std::pair{"entry_limit", &mp.entry_limit}, std::pair{"failure_budget", &mp.failure_budget}}) {
    const json::Value* v = params.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->to_uint64()) {
      error_now(id_json, Code::kBadRequest, std::string("params.") + key + " must be a non-negative integer");
      return;
    }
    *field = *v->to_uint64();
  }
  if (const json::Value* d = params.find("defer"); d != nullptr && !d->is_null()) {
    if (!d->is_array()) {
      error_now(id_json, Code::kBadRequest, "params.defer must be an array of folder names");
      return;
    }
    for (const auto& e : d->as_array()) {
      if (!e.is_string()) {
        error_now(id_json, Code::kBadRequest, "params.defer must be an array of folder names");
        return;
      }
      mp.defer.emplace_back(e.as_string());
    }
  }
  {
    std::lock_guard lock(creators_mu_);
    if (!creators_) creators_ = std::make_unique<CreatorPool>(8);
  }

  auto p = std::make_shared<Pending>();
  p->op = Op::kMirror;
  p->id_json = id_json;
  set_deadline(*p, timeout_ms);
  // Numbered first: the hooks need the number.
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = next_request_++;
    p->request = n;
  }
  MirrorBuild::Hooks hooks;
  hooks.credit = [this, n](uint32_t k) { credit(n, k); };
  hooks.cancel = [this, n] { send(Frame{Kind::kCancel, n, {}}); };
  hooks.done = [this, n, id_json](std::string result) { answer(n, ok_line(id_json, result)); };
  std::string error;
  std::vector<std::string> defer = mp.defer;
  std::string remote_root = mp.remote_root;
  std::string local_root = mp.local_root;
  uint64_t entry_limit = mp.entry_limit;
  // On this machine one root inside the other would have the walk list
  // what the mirror creates, without end.
  if (options_.host == "local" && nested_roots(remote_root, local_root)) {
    error_now(id_json, Code::kBadRequest, "the mirror's local_root and remote_root lie inside one another");
    return;
  }
  p->mirror = MirrorBuild::open(std::move(mp), *creators_, std::move(hooks), &error);
  if (!p->mirror) {
    error_now(id_json, Code::kFileWriteFailed, "cannot open the mirror root: " + error);
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (helper_ended_) {
      Code code = end_code_;
      std::string why = end_reason_;
      lock.unlock();
      error_now(id_json, code, "the helper has ended: " + why);
      return;
    }
  }
  std::string payload = request_payload(Op::kMirror);
  protocol::Writer w(payload);
  w.bytes(remote_root);
  w.varint(entry_limit);
  // Over a link the listing is compressed; in process it would only cost.
  w.u8(options_.host != "local" ? protocol::kMirrorCompress : 0);
  w.varint(defer.size());
  for (const auto& d : defer) w.bytes(d);
  p->payload = std::move(payload);
  {
    std::lock_guard lock(mu_);
    pending_[n] = p;
  }
  claim_and_send(*p);
}

void Front::on_frame(Frame f) {
  out_->wait_for_room();
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(f.request);
    if (it == pending_.end()) return;  // answered, or cut short, already
    p = it->second;
  }
  {
    std::lock_guard lock(p->mu);
    handle_frame(p, f);
  }
  promote_next();
}

void Front::handle_frame(const std::shared_ptr<Pending>& sp, Frame& f) {
  Pending& p = *sp;
  if (p.op == Op::kWrite && p.resolving.load()) {
    resolve_frame(p, f);
    return;
  }
  if (f.kind == Kind::kError) {
    auto e = protocol::parse_error_payload(f.payload);
    Code code = e ? e->code : Code::kHelperFailed;
    std::string message = e ? e->message : "the helper sent a malformed error";
    if (p.op == Op::kIdentity) {
      p.error = message;
      p.done = true;
      p.cv.notify_all();
      return;
    }
    if (p.op == Op::kRead) {
      fail_read(p, code, message);
      return;
    }
    answer(p.request, error_line(p.id_json, code, message));
    return;
  }
  protocol::Reader r(f.payload);
  switch (p.op) {
    case Op::kPing: {
      if (f.kind != Kind::kResult) return;
      std::string rev(r.bytes());
      std::string result = "{\"helper_revision\":";
      json::write_string(text::to_text_lossy(rev), result);
      result += ",\"pong\":true}";
      answer(p.request, ok_line(p.id_json, result));
      return;
    }
    case Op::kIdentity: {
      if (f.kind != Kind::kResult) return;
      helper::Identity id;
      id.user = r.bytes();
      id.home = r.bytes();
      id.os = r.bytes();
      id.arch = r.bytes();
      if (r.ok() && !r.at_end()) id.machine = r.bytes();  // a helper that says which machine
      if (r.done()) p.identity = std::move(id);
      else p.error = "the helper's identity answer is malformed";
      p.done = true;
      p.cv.notify_all();
      return;
    }
    case Op::kStat:
    case Op::kWrite: {
      if (f.kind != Kind::kResult) return;
      protocol::Metadata m = protocol::get_metadata(r);
      std::string result = "{\"metadata\":" + metadata_json(m);
      if (p.op == Op::kWrite && r.ok() && !r.at_end()) result += owner_not_kept_json(protocol::get_owner_not_kept(r));
      result += '}';
      answer(p.request, r.done() ? ok_line(p.id_json, result)
                                 : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    case Op::kRead: {
      if (f.kind == Kind::kResult) {
        if (p.has_body || p.road == Pending::Road::kDone) return;  // one Result only
        protocol::Metadata m = protocol::get_metadata(r);
        bool has_body = r.u8() != 0;
        if (!r.done()) {
          answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
          return;
        }
        std::string head = read_head(p.id_json, true);
        if (!has_body) {
          std::string tail = "\",\"metadata\":" + metadata_json(m) + ",";
          append_path_members(p.path, tail);
          answer(p.request, head + tail + "}}\n");
          return;
        }
        if (m.size_bytes > options_.max_body_bytes) {
          // It grew between the helper's checks: refused before any of it
          // is sent, as a file too large at the start always is.
          send(Frame{Kind::kCancel, p.request, {}});
          answer(p.request, error_line(p.id_json, Code::kFileTooLarge,
                                       p.path + ": " + too_large(m.size_bytes, options_.max_body_bytes)));
          return;
        }
        p.has_body = true;
        if (m.size_bytes > protocol::kWholeAnswerBytes) {
          // The helper holds the chunks back until this line holds stdout.
          p.helper_waits = true;
          p.line = std::move(head);
          want_stream(sp);
          return;
        }
        p.line = sys::buffer_for(head.size() + (m.size_bytes + 2) / 3 * 4 + p.path.size() * 2 + 256);
        p.line = head;
        return;
      }
      if (!p.has_body || p.road == Pending::Road::kDone) return;
      if (f.kind == Kind::kBody) {
        p.body_bytes += f.payload.size();
        if (p.body_bytes > options_.max_body_bytes) {
          send(Frame{Kind::kCancel, p.request, {}});
          fail_read(p, Code::kFileTooLarge,
                    p.path + " grew while being read: " + too_large(p.body_bytes, options_.max_body_bytes));
          return;
        }
        switch (p.road) {
          case Pending::Road::kStreaming: {
            std::string piece;
            piece.reserve(f.payload.size() / 3 * 4 + 4);
            p.b64.append(piece, f.payload);
            out_->push_piece(*p.stream, std::move(piece), [this, n = p.request] { credit(n, 1); });
            return;
          }
          case Pending::Road::kWaiting:
            p.b64.append(p.line, f.payload);
            ++p.held;
            return;
          case Pending::Road::kWhole:
            p.b64.append(p.line, f.payload);
            if (p.body_bytes > protocol::kWholeAnswerBytes) {
              // It grew past what is answered whole: the rest streams.
              ++p.held;
              want_stream(sp);
            } else {
              credit(p.request, 1);
            }
            return;
          case Pending::Road::kDone:
            return;
        }
        return;
      }
      if (f.kind == Kind::kEnd) {
        protocol::Metadata m = protocol::get_metadata(r);
        // The size is that of the bytes sent: a file that changed while
        // being read is reported as it was read.
        m.size_bytes = p.body_bytes;
        std::string tail = "\",\"metadata\":";
        tail += metadata_json(m);
        tail += ',';
        append_path_members(p.path, tail);
        finish_read(p, std::move(tail));
      }
      return;
    }
    case Op::kList: {
      if (f.kind == Kind::kBody) {
        while (r.ok() && !r.at_end()) {
          Pending::Entry e;
          e.name = r.bytes();
          uint8_t k = r.u8();
          e.kind = k <= protocol::kMaxFileKind ? static_cast<protocol::FileKind>(k) : protocol::FileKind::kOther;
          e.size = r.varint();
          e.mtime = r.i64();
          if (!r.ok()) break;
          // The fewest bytes an entry can take in the answer: its name,
          // the shortest kind, one digit for each number, the punctuation.
          p.entries_json_bytes += e.name.size() + 53;
          if (!text::is_valid_utf8(e.name)) p.entries_json_bytes += (e.name.size() + 2) / 3 * 4 + 13;
          p.entries.push_back(std::move(e));
        }
        if (p.entries_json_bytes > options_.max_body_bytes) {
          // Known too large already: the rest is neither fetched nor kept.
          send(Frame{Kind::kCancel, p.request, {}});
          p.entries = {};
          answer(p.request, error_line(p.id_json, Code::kListingTooLarge,
                                       listing_too_large(p.path, p.entries_json_bytes, options_.max_body_bytes)));
          return;
        }
        credit(p.request, 1);
        return;
      }
      if (f.kind == Kind::kEnd) {
        std::sort(p.entries.begin(), p.entries.end(),
                  [](const Pending::Entry& a, const Pending::Entry& b) { return a.name < b.name; });
        std::string result = "{\"entries\":[";
        for (size_t i = 0; i < p.entries.size(); ++i) {
          const auto& e = p.entries[i];
          if (i > 0) result += ',';
          result += "{\"kind\":\"";
          result += protocol::file_kind_name(e.kind);
          result += "\",\"mtime_ns\":";
          result += std::to_string(e.mtime);
          result += ",\"name\":";
          json::write_string(text::to_text_lossy(e.name), result);
          // The text alone could name another entry, or none: the exact
          // bytes go beside it.
          if (!text::is_valid_utf8(e.name)) {
            result += ",\"name_b64\":\"";
            result += text::base64_encode(e.name);
            result += '"';
          }
          result += ",\"size_bytes\":";
          result += std::to_string(e.size);
          result += '}';
        }
        result += "]}";
        p.entries = {};
        if (result.size() > options_.max_body_bytes) {
          answer(p.request, error_line(p.id_json, Code::kListingTooLarge,
                                       listing_too_large(p.path, result.size(), options_.max_body_bytes)));
          return;
        }
        answer(p.request, ok_line(p.id_json, result));
      }
      return;
    }
    case Op::kMirror:
      if (f.kind == Kind::kListing) p.mirror->on_batch(f.payload);
      if (f.kind == Kind::kEnd) p.mirror->on_end(f.payload);
      return;
    case Op::kWatchStart:
    case Op::kWatchStop: {
      if (f.kind != Kind::kResult) return;
      auto result = watch_result(p.op, f.payload);
      answer(p.request, result ? ok_line(p.id_json, *result)
                               : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    case Op::kWatchPoll: {
      // The events gather in `line` until the End; the helper sends them
      // without waiting for credit, bounded by what its journal keeps.
      if (f.kind == Kind::kBody && !append_watch_events(f.payload, p.line)) {
        send(Frame{Kind::kCancel, p.request, {}});
        answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed events from the helper"));
      } else if (f.kind == Kind::kBody && p.line.size() > options_.max_body_bytes) {
        send(Frame{Kind::kCancel, p.request, {}});
        p.line = std::string();
        answer(p.request, error_line(p.id_json, Code::kListingTooLarge,
                                     "the events take more than the body limit of " +
                                         std::to_string(options_.max_body_bytes) + " bytes; ask for fewer"));
      } else if (f.kind == Kind::kEnd) {
        auto result = watch_poll_result(p.line, f.payload);
        p.line = std::string();
        answer(p.request, result ? ok_line(p.id_json, *result)
                                 : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      }
      return;
    }
  }
}

}  // namespace trovanel::bridge

namespace trovanel::bridge {

void Front::resolve_frame(Pending& p, Frame& f) {
  if (f.kind == Kind::kError) {
    auto e = protocol::parse_error_payload(f.payload);
    const bool missing = e && e->code == Code::kFileReadFailed &&
                         e->message.find("No such file or directory") != std::string::npos;
    // A write that was to create the file and did not: nothing is there
    // to replace twice.
    if (missing && !p.has_expect) {
      resend_write(p);
      return;
    }
    answer(p.request,
           error_line(p.id_json, Code::kWriteConflict,
                      "the link was lost before the write's answer came, and the target cannot be checked on the "
                      "new link (" +
                          (e ? e->message : std::string("a malformed error")) + "); nothing was written again"));
    return;
  }
  protocol::Reader r(f.payload);
  if (f.kind == Kind::kResult) {
    if (p.rs_started) return;
    protocol::Metadata m = protocol::get_metadata(r);
    bool has_body = r.u8() != 0;
    if (!r.done()) {
      answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    p.rs_started = true;
    p.rs_bytes = 0;
    p.rs_sha = std::make_unique<Sha256>();
    if (!has_body) {
      resolve_decide(p, m);
      return;
    }
    // A large file's chunks wait for a first credit.
    if (m.size_bytes > protocol::kWholeAnswerBytes) credit(p.request, protocol::kStreamWindow);
    return;
  }
  if (!p.rs_started || !p.rs_sha) return;
  if (f.kind == Kind::kBody) {
    p.rs_bytes += f.payload.size();
    p.rs_sha->add(f.payload);
    credit(p.request, 1);
    return;
  }
  if (f.kind == Kind::kEnd) {
    protocol::Metadata m = protocol::get_metadata(r);
    m.size_bytes = p.rs_bytes;
    resolve_decide(p, m);
  }
}

void Front::resolve_decide(Pending& p, const protocol::Metadata& m) {
  const bool regular = m.kind == protocol::FileKind::kRegular;
  std::string digest = p.rs_sha ? p.rs_sha->digest() : std::string();
  p.rs_sha.reset();
  if (regular && p.write_body && m.size_bytes == p.write_body->size() && !digest.empty() &&
      digest == p.write_sha) {
    log_line("the write of " + p.id_json + " had been applied before the link was lost: answered from the file");
    answer(p.request, ok_line(p.id_json, "{\"metadata\":" + metadata_json(m) + "}"));
    return;
  }
  if (p.has_expect && regular && m.size_bytes == p.expect_size && m.mtime_ns == p.expect_mtime) {
    resend_write(p);
    return;
  }
  answer(p.request,
         error_line(p.id_json, Code::kWriteConflict,
                    "the link was lost before the write's answer came; on the new link the target holds neither "
                    "the body sent nor what expect describes: it has size_bytes " +
                        std::to_string(m.size_bytes) + " and mtime_ns " + std::to_string(m.mtime_ns) +
                        "; nothing was written again"));
}

void Front::resend_write(Pending& p) {
  p.resolving.store(false);
  p.rs_started = false;
  Channel* c;
  uint64_t g;
  {
    std::lock_guard lock(link_mu_);
    c = live_;
    g = gen_;
  }
  // Found out on a link that is gone already: the next one finds it out
  // again (sent_gen stays behind it).
  if (c == nullptr || !linked_.load() || p.sent_gen.load() != g) return;
  log_line("the write of " + p.id_json + " had not been applied before the link was lost: sent again");
  send_request_frames(*c, p);
}

}  // namespace trovanel::bridge
