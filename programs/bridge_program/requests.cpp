// Requests: lines decoded, their params checked, and each method's request
// made and submitted.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"
#include "bridge_program/prefetch_request.h"
#include "bridge_program/watch_json.h"
#include "helper/fs.h"
#include "sys/big_buffer.h"
#include "json/json.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "wire/names.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;
namespace member = wire::member;
namespace param = wire::param;

namespace {

// Requests waiting for the helper past this make the bridge stop reading
// its input.
constexpr size_t kMaxPending = 1024;
// Counts envelopes, not requests: handle_line starts at depth 0 and each channel/dispatch adds 1,
// so eight nested envelopes pass and the ninth, met at depth 8, is refused. This bounds the
// recursion in dispatch.
constexpr int kMaxDispatchDepth = 8;

// The path with links resolved as far as it exists.
std::string resolved(const std::string& path) {
  char r[PATH_MAX];
  // realpath fails when a part of the path is missing, so the last name is cut off and the rest
  // tried again. With /data a link to /mnt/d and nothing below it, /data/new/sub becomes
  // /mnt/d/new/sub.
  if (::realpath(path.c_str(), r) != nullptr) return r;
  size_t slash = path.rfind('/');
  // Ends the recursion: a path directly below "/" has no parent left to resolve and is returned as
  // given.
  if (slash == std::string::npos || slash == 0) return path;
  std::string parent = resolved(path.substr(0, slash));
  // A parent that resolves to "/" is dropped, since the remainder already begins with a slash and
  // the result would otherwise start with two.
  return (parent == "/" ? "" : parent) + path.substr(slash);
}

// Whether one folder is the other or lies below it.
bool nested_roots(const std::string& a, const std::string& b) {
  std::string x = resolved(a), y = resolved(b);
  auto below = [](const std::string& inner, const std::string& outer) {
    // The character after the prefix must be a slash: /srv/ab starts with /srv/a, but its
    // character at index 6 is "b", so it is not below. "/" needs its own case because it already
    // ends in the slash looked for.
    return inner == outer || outer == "/" ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
  };
  // Tested both ways round, so the order of the arguments does not matter; equal folders count as
  // nested.
  return below(x, y) || below(y, x);
}

// The request's path: remote_absolute_path as text, or, for a name that is
// no UTF-8 (which no JSON text can carry), remote_absolute_path_b64 with
// its exact bytes. False with the code and message of the refusal.
bool path_param(const json::Object& params, std::string* path, Code* code, std::string* fault) {
  const json::Value* text = params.find(param::kRemoteAbsolutePath);
  const json::Value* b64 = params.find(param::kRemoteAbsolutePathB64);
  if (text != nullptr && b64 != nullptr) {
    *fault = "give params.remote_absolute_path or params.remote_absolute_path_b64, not both";
    // The code is left as the caller set it here and at the other refusals about the parameter's
    // form; only a path that fails the check at the end changes it to kInvalidPath.
    return false;
  }
  if (b64 != nullptr) {
    std::string decode_error;
    std::optional<std::string> bytes =
        b64->is_string() ? text::base64_decode(b64->as_string(), &decode_error) : std::nullopt;
    // Empty both for a value that is no string and for a failed decode; the message tells the two
    // apart by asking for the type again.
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
  // Both forms meet here, so decoded bytes must pass the same test as a path given as text.
  if (!helper::valid_absolute_path(*path)) {
    *code = Code::kInvalidPath;
    *fault = "remote_absolute_path must be an absolute path without NUL bytes, not \"" + *path + "\"";
    return false;
  }
  return true;
}

// The one list of method names: method_of looks requests up in it and methods() hands it out. A
// new row also needs its own branch in dispatch, because whatever reaches the last choice there is
// taken for a write.
constexpr MethodInfo kMethodTable[] = {
    {Method::kPing, wire::method::kPing},         {Method::kDispatch, wire::method::kDispatch},
    {Method::kList, wire::method::kList},         {Method::kRead, wire::method::kRead},
    {Method::kStat, wire::method::kStat},         {Method::kWrite, wire::method::kWrite},
    {Method::kMirror, wire::method::kMirror},     {Method::kPrefetch, wire::method::kPrefetch},
    {Method::kWatchPoll, wire::method::kWatchPoll},
    {Method::kWatchStart, wire::method::kWatchStart}, {Method::kWatchStop, wire::method::kWatchStop},
};

std::optional<Method> method_of(std::string_view name) {
  for (const auto& m : kMethodTable)
    if (m.name == name) return m.method;
  return std::nullopt;
}

}  // namespace

// The span points into a constant table that lives as long as the program, so callers may keep it.
std::span<const MethodInfo> methods() { return kMethodTable; }

void Front::handle_line(std::string_view line) {
  {
    // With 1023 requests pending the line goes on, with 1024 it waits here before being parsed.
    // The end of the helper also ends the wait, so that the line can still get its answer below.
    // The lock is released before the request is added, so this is a check at the entrance and not
    // an exact cap.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.size() < kMaxPending || helper_ended_; });
  }
  // Until the id is known there is nothing to address an answer to, so this and the next two
  // failures are logged and the line dropped.
  if (!text::is_valid_utf8(line)) {
    log_line("skipped a request line that is not UTF-8");
    return;
  }
  // Names the one value whose place in the line the parser reports: body_b64 directly in the outer
  // params. A write wrapped in channel/dispatch has its body deeper, so that one is read from the
  // parsed JSON instead.
  static constexpr std::array<std::string_view, 2> kBodyPath = {member::kParams, param::kBodyB64};
  json::Lifted lifted;
  json::ParseError err;
  auto v = json::parse_lifting(line, kBodyPath, &lifted, &err);
  if (!v) {
    log_line("skipped a request line that is not JSON: " + err.text);
    return;
  }
  // The id must be a string; a number as id counts as none, and the request is not answered.
  const std::string_view* id = v->get_string(member::kId);
  if (id == nullptr) {
    log_line("skipped a request without a string id");
    return;
  }
  // From here on the id travels as quoted JSON text, ready to be put into an answer line. Once
  // this call has answered, the request must not be dispatched as well.
  if (answered_as_ended(json::quote(*id))) return;
  std::string_view body;
  // A view into the line, not a copy: it holds only while the caller keeps the line, which is
  // enough because dispatch decodes it before returning.
  if (lifted.found) body = line.substr(lifted.begin, lifted.end - lifted.begin);
  dispatch(*v, json::quote(*id), body, lifted.found, 0, std::nullopt);
}

void Front::refuse(const std::string& id_json, std::string_view message) {
  error_now(id_json, Code::kBadRequest, message);
}

// Checks run from the general to the particular: method, params, timeout, then what each method
// needs. A refusal is answered under id_json before returning, so no caller has to report it. For
// a nested request id_json and timeout_ms come from the enclosing one.
void Front::dispatch(const json::Value& request, const std::string& id_json,
                     std::string_view lifted_body, bool has_lifted, int depth,
                     std::optional<uint64_t> timeout_ms) {
  const std::string_view* method = request.get_string(member::kMethod);
  if (method == nullptr) {
    error_now(id_json, Code::kBadRequest, "the request has no string \"method\"");
    return;
  }
  // Stands in for absent params, so the code below can look parameters up without a null test. It
  // is static because params keeps its address.
  static const json::Object kNoParams;
  const json::Object* params = &kNoParams;
  if (const json::Value* pv = request.get(member::kParams)) {
    if (!pv->is_object()) {
      error_now(id_json, Code::kBadRequest, "\"params\" must be an object");
      return;
    }
    params = &pv->as_object();
  }
  // timeout_ms belongs beside params, but some hosts put it inside; either
  // way it must be a count of milliseconds.
  // The outermost one given counts.
  for (const json::Value* t : {request.get(member::kTimeoutMs), params->find(member::kTimeoutMs)}) {
    // Both places are checked even when one value is already settled, so a malformed inner one is
    // refused too. The first value found stays: 5000 on an envelope beats 100 in its body, and a
    // given 0 counts as given.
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

  // The body is a request of its own with method and params. An id inside it is not read; the
  // answer goes out under the outer id.
  if (*m == Method::kDispatch) {
    const json::Value* body = params->find(param::kBody);
    if (body == nullptr || !body->is_object()) {
      error_now(id_json, Code::kBadRequest, "channel/dispatch needs an object in params.body");
      return;
    }
    if (depth >= kMaxDispatchDepth) {
      error_now(id_json, Code::kBadRequest,
                "channel/dispatch nested deeper than " + std::to_string(kMaxDispatchDepth) + " levels");
      return;
    }
    // No lifted text is passed on: its offsets belong to the outer params, and an inner write must
    // take its body from its own.
    dispatch(*body, id_json, {}, false, depth + 1, timeout_ms);
    return;
  }
  if (*m == Method::kMirror || *m == Method::kPrefetch) {
    start_mirror(*params, id_json, timeout_ms, *m == Method::kPrefetch);
    return;
  }

  if (*m == Method::kWatchStart || *m == Method::kWatchPoll || *m == Method::kWatchStop) {
    Op op = *m == Method::kWatchStart ? Op::kWatchStart : *m == Method::kWatchPoll ? Op::kWatchPoll : Op::kWatchStop;
    Code code = Code::kBadRequest;
    std::string fault;
    // Checks the parameters and encodes them in one step; an empty result means code and fault say
    // what was wrong.
    auto payload = watch_request(op, *params, &code, &fault);
    if (!payload) {
      error_now(id_json, code, fault);
      return;
    }
    auto p = std::make_shared<Pending>();
    p->id_json = id_json;
    p->op = op;
    // The read-ahead cache learns each watch's root, so the events the
    // bridge passes on drop what they name.
    if (op == Op::kWatchStart) {
      if (const json::Value* root = params->find(param::kRemoteRoot)) p->path = std::string(root->as_string());
    } else {
      // The number is read back from the encoded payload, so this must come before the payload is
      // moved into the request below.
      p->watch_host = WatchBook::watch_id_of(*payload).value_or(0);
      WatchBook::Failure failure;
      // A poll or stop for a watch that is unknown or has already failed is answered here without
      // asking the helper; a failed one repeats the failure recorded for it.
      switch (watches_.state(p->watch_host, &failure)) {
        case WatchBook::State::kUnknown:
          error_now(id_json, Code::kUnknownWatch, "no watch " + std::to_string(p->watch_host) + " in this session");
          return;
        case WatchBook::State::kFailed:
          answer_now(failed_watch_line(op, p->watch_host, id_json, failure));
          return;
        case WatchBook::State::kLive:
          break;
      }
    }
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

  // Ping, watches, mirrors and envelopes have returned by now, so what is left after read, stat
  // and list can only be a write.
  Op op = *m == Method::kRead   ? Op::kRead
          : *m == Method::kStat ? Op::kStat
          : *m == Method::kList ? Op::kList
                                : Op::kWrite;
  std::string path;
  {
    std::string fault;
    // The default for a parameter of the wrong form; path_param replaces it only when the path
    // itself is not acceptable.
    Code code = Code::kBadRequest;
    if (!path_param(*params, &path, &code, &fault)) {
      error_now(id_json, code, fault);
      return;
    }
  }
  p->op = op;
  p->path = path;
  if (op == Op::kRead) {
    // Read ahead: no round trip. Every guard of the remote read holds for
    // the entry (a regular file within the body limit), else it goes there.
    if (auto e = prefetch_.take(path);
        e && e->metadata.kind == protocol::FileKind::kRegular && e->body.size() <= options_.max_body_bytes) {
      // Base64 turns 3 bytes into 4 characters, so a body of 3,000,000 bytes needs 4,000,000;
      // twice the path and 256 more are asked for the padding and the text around it. Asking for
      // it all at once spares regrowing a large line.
      std::string line = sys::buffer_for(e->body.size() / 3 * 4 + path.size() * 2 + 256);
      line += read_head(id_json, true);
      text::append_base64(e->body, line);
      line += read_tail(e->metadata, path);
      line += kWholeReadEnd;
      answer_now(std::move(line));
      return;
    }
  } else if (op == Op::kWrite) {
    // Comes before the body is checked, so a write refused further down has reached the cache as
    // well.
    prefetch_.touch(path);
  }

  // The writer appends to this string, so it may be moved away only after the last field. Every
  // operation here starts with the path; read adds the body limit, stat and list add nothing.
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
  // The flag decides, not the length of the text, so an empty body_b64 counts as given and not as
  // missing.
  if (has_lifted) {
    b64 = lifted_body;
  } else if (const json::Value* b = params->find(param::kBodyB64); b != nullptr && b->is_string()) {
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
  // The limit applies to the decoded bytes: with a limit of 3 MiB, 4 MiB of base64 text still
  // fits.
  if (body->size() > options_.max_body_bytes) {
    error_now(id_json, Code::kFileTooLarge, too_large(body->size(), options_.max_body_bytes));
    return;
  }
  uint8_t flags = 0;
  uint64_t expect_size = 0;
  int64_t expect_mtime = 0;
  // An explicit null means the same as leaving expect out. Otherwise both numbers are required;
  // the time is signed, so one before 1970 is accepted.
  if (const json::Value* e = params->find(param::kExpect); e != nullptr && !e->is_null()) {
    const json::Value* sz = e->get(wire::result::kSizeBytes);
    const json::Value* mt = e->get(wire::result::kMtimeNs);
    if (!e->is_object() || sz == nullptr || mt == nullptr || !sz->to_uint64() || !mt->to_int64()) {
      error_now(id_json, Code::kBadRequest,
                "params.expect must be an object with integer size_bytes and mtime_ns");
      return;
    }
    // The bit, not the values, says that an expectation was given: size 0 and time 0 are a real
    // expectation and differ from none.
    flags |= protocol::kWriteHasExpect;
    expect_size = *sz->to_uint64();
    expect_mtime = *mt->to_int64();
  }
  for (auto [key, bit] : {std::pair{param::kCreateParents, protocol::kWriteCreateParents},
                          std::pair{param::kForce, protocol::kWriteForce}}) {
    const json::Value* c = params->find(key);
    // Absent, null and false all leave the bit clear; other types are refused rather than read as
    // true or false.
    if (c == nullptr || c->is_null()) continue;
    if (!c->is_bool()) {
      error_now(id_json, Code::kBadRequest, std::string("params.").append(key) + " must be true or false");
      return;
    }
    if (c->as_bool()) flags |= bit;
  }
  // These fields follow the path in fixed order. Size and time are written even without an
  // expectation, as zeros, so the layout does not change with the flags. Only the body's length
  // goes in here, not its bytes.
  w.u8(flags);
  w.varint(expect_size);
  w.i64(expect_mtime);
  w.varint(body->size());
  p->payload = std::move(payload);
  p->has_expect = (flags & protocol::kWriteHasExpect) != 0;
  p->expect_size = expect_size;
  p->expect_mtime = expect_mtime;
  // Read once, so that the hash taken here and the decision after submit agree even if the setting
  // changes in between.
  const bool keep = keep_bodies_.load();
  // The hash has to be taken before the next line moves the bytes out of body.
  if (keep) p->write_sha = sha256_of(*body);
  p->write_body = std::make_shared<const std::string>(std::move(*body));
  body.reset();
  submit(p);
  // Without reconnects nothing sends it again: the queued chunks are all
  // that is needed of it.
  if (!keep) {
    // Once submitted the request may be in use elsewhere, so the body is let go under the
    // request's lock, and only after submit has had it.
    std::lock_guard lock(p->mu);
    p->write_body.reset();
  }
}

// Takes the callback out and clears the field before calling it, so a second call finds nothing
// and the callback runs at most once. The explicit null is needed because a moved-from
// std::function has no defined content.
void Front::settle_compare(Pending& p, bool same) {
  std::function<void(bool)> done = std::move(p.compared);
  p.compared = nullptr;
  if (done) done(same);
}

// A request the bridge makes for itself, for the mirror's compare hook: it has no host id and no
// deadline here, and its outcome goes to done through settle_compare. The path and the whole bytes
// to compare travel in the payload.
void Front::compare_remote(const std::string& path, const std::string& bytes, std::function<void(bool)> done) {
  auto p = std::make_shared<Pending>();
  p->op = Op::kCompare;
  p->compared = std::move(done);
  std::string payload = request_payload(Op::kCompare);
  protocol::Writer w(payload);
  w.bytes(path);
  w.bytes(bytes);
  p->payload = std::move(payload);
  submit(p);
}

// Serves both mirror and prefetch. All parameters are checked first, then the request gets its
// number and, for a mirror, its local side is opened; only after that is it made pending and sent.
// A refusal on the way therefore leaves nothing waiting for the helper.
void Front::start_mirror(const json::Object& params, const std::string& id_json,
                         std::optional<uint64_t> timeout_ms, bool prefetch_only) {
  MirrorParams mp;
  const json::Value* rr = params.find(param::kRemoteRoot);
  const json::Value* lr = params.find(param::kLocalRoot);
  if (rr == nullptr || !rr->is_string() || (!prefetch_only && (lr == nullptr || !lr->is_string()))) {
    error_now(id_json, Code::kBadRequest,
              prefetch_only ? "prefetch needs params.remote_root as a string"
                            : "mirror needs params.remote_root and params.local_root as strings");
    return;
  }
  mp.remote_root = rr->as_string();
  if (!prefetch_only) mp.local_root = lr->as_string();
  for (auto* root : {&mp.remote_root, &mp.local_root}) {
    if (prefetch_only && root == &mp.local_root) continue;
    if (!helper::valid_absolute_path(*root)) {
      error_now(id_json, Code::kInvalidPath, "mirror roots must be absolute paths, not \"" + *root + "\"");
      return;
    }
  }
  for (auto [key, field] : {std::pair{param::kEntryLimit, &mp.entry_limit},
                            std::pair{param::kFailureBudget, &mp.failure_budget}}) {
    // A prefetch skips both limits, even malformed ones; the default entry limit is still sent for
    // it.
    if (prefetch_only) break;
    const json::Value* v = params.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->to_uint64()) {
      error_now(id_json, Code::kBadRequest, std::string("params.").append(key) + " must be a non-negative integer");
      return;
    }
    *field = *v->to_uint64();
  }
  if (const json::Value* v = params.find(param::kRefresh); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) {
      error_now(id_json, Code::kBadRequest, "params.refresh must be a boolean");
      return;
    }
    mp.refresh = v->as_bool();
  }
  if (const json::Value* d = params.find(param::kDefer); d != nullptr && !d->is_null()) {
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
  // Read-ahead: a mirror's `prefetch` object, or the prefetch method's own
  // params. With read-ahead off it is checked, and nothing is read.
  std::optional<PrefetchRequest> ahead;
  {
    const json::Value* pf = prefetch_only ? nullptr : params.find(param::kPrefetch);
    if (prefetch_only || (pf != nullptr && !pf->is_null())) {
      if (pf != nullptr && !pf->is_object()) {
        error_now(id_json, Code::kBadRequest,
                  "params.prefetch must be an object {names, max_file_bytes, max_total_bytes}");
        return;
      }
      Code code = Code::kBadRequest;
      std::string fault;
      // A prefetch request carries the settings directly in its params, a mirror in a nested
      // object; the flag tells the parser which of the two it gets.
      ahead = parse_prefetch(prefetch_only ? params : pf->as_object(), prefetch_only, mp.remote_root,
                             options_.max_body_bytes, &code, &fault);
      if (!ahead) {
        error_now(id_json, code, fault);
        return;
      }
      // Dropped only after parsing, so a faulty request is refused whether or not read-ahead is
      // on.
      if (!prefetch_.enabled()) ahead.reset();
    }
  }
  if (prefetch_only && !ahead) {
    // With read-ahead off a prefetch has nothing to do, so it succeeds at once with zero counts
    // and the helper is not asked.
    answer_now(ok_line(id_json, prefetch_result(0, 0)));
    return;
  }
  if (!prefetch_only) {
    // The pool is made by the first mirror and shared by later ones; the lock keeps two from each
    // making one. A prefetch creates nothing locally and does without.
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
    // A refusal after this point leaves the number unused, so gaps in the sequence are normal.
    n = next_request_++;
    p->request = n;
  }
  // Trailing slashes go, so that /srv/data/ and /srv/data give the same root for the read-ahead
  // cache; "/" itself stays. The helper is still sent the root as the host wrote it.
  std::string root_path = mp.remote_root;
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  if (ahead) {
    // Must exist before the hooks are built, because the body hook below captures its id. That
    // hook loads the value anew for each body, so it sees one set later.
    p->ticket = std::make_unique<Pending::Ticket>(prefetch_);
    p->prefetch_root = root_path;
  }
  std::string error;
  // These copies are needed because mp is moved into MirrorBuild::open, while the payload is
  // written after that.
  std::vector<std::string> defer = mp.defer;
  std::string remote_root = mp.remote_root;
  std::string local_root = mp.local_root;
  uint64_t entry_limit = mp.entry_limit;
  bool refresh = mp.refresh && !prefetch_only;
  if (!prefetch_only) {
    MirrorBuild::Hooks hooks;
    hooks.credit = [this, n](uint32_t k) { credit(n, k); };
    hooks.cancel = [this, n] { send(Frame{Kind::kCancel, n, {}}); };
    // The hooks hold the request's number and not the Pending itself, which would otherwise own a
    // mirror that owns it in turn.
    hooks.done = [this, n, id_json](std::string result) { answer(n, ok_line(id_json, result)); };
    hooks.compare = [this](const std::string& path, const std::string& bytes, std::function<void(bool)> done) {
      compare_remote(path, bytes, std::move(done));
    };
    if (ahead)
      hooks.body = [this, ticket = p->ticket->id, root_path](std::string_view rel, const protocol::Metadata& m,
                                                            std::string_view body) {
        return prefetch_.put(ticket->load(), join_below(root_path, rel), m, body);
      };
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
  }
  // Asked again because the helper may have ended while the local root was being opened.
  if (answered_as_ended(id_json)) return;
  std::string payload = request_payload(Op::kMirror);
  protocol::Writer w(payload);
  w.bytes(remote_root);
  w.varint(entry_limit);
  // Over a link the listing is compressed; in process it would only cost.
  uint8_t flags = options_.host != "local" ? protocol::kMirrorCompress : 0;
  if (refresh) flags |= protocol::kMirrorStamps;
  // This bit and the block written by put_prefetch below hang on the same condition and must stay
  // together, as the bit announces the block. A prefetch always has it, having returned earlier
  // otherwise.
  if (ahead) flags |= protocol::kMirrorPrefetch;
  if (prefetch_only) flags |= protocol::kMirrorBodiesOnly;
  w.u8(flags);
  // The count comes first so the reader knows where the names end.
  w.varint(defer.size());
  for (const auto& d : defer) w.bytes(d);
  if (ahead) put_prefetch(w, *ahead);
  p->payload = std::move(payload);
  {
    std::lock_guard lock(mu_);
    // Registered before sending, so that an answer arriving at once finds its request. The payload
    // is set before that, while nobody else can see the request.
    pending_[n] = p;
  }
  // The number was already given out above for the hooks, so the request is sent from here rather
  // than through submit.
  claim_and_send(*p);
}

}  // namespace trovanel::bridge_program
