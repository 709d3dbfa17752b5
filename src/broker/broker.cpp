// Owns the opening of bridge sessions (launch, handshake wait), their
// inspection and their end (reset, shutdown), and the outcome objects.
// Lock order: see session.h. The open lock is held for a whole open call.
#include "broker/broker.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "boundary/boundary.h"
#include "broker/line_reader.h"
#include "broker/stderr_reader.h"
#include "broker/registry.h"
#include "sys/os_error.h"
#include "text/trim.h"

namespace trovanel::broker {

namespace {

using Clock = std::chrono::steady_clock;

// The handshake line is read with a small buffer; the stdout reader that
// inherits it grows it for answers.
constexpr size_t kHandshakeBlock = 8192;
// The handshake wait looks at the process this often, so a bridge that dies
// without closing its output is noticed long before a generous deadline.
constexpr auto kHandshakeSlice = std::chrono::milliseconds(100);
// Once the process is seen gone, how long its first line may still take to
// come through the handshake thread (a loaded machine may not run it at once).
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// ---- the handshake thread and its one-message channel --------------------------

enum class HandshakeKind { kTimedOut, kReadError, kEnd, kInvalid, kLine };

struct HandshakeMessage {
  HandshakeKind kind;
  std::string line;   // kLine: the line without its ending; kInvalid: raw
  std::string error;  // kInvalid
  std::unique_ptr<LineReader> reader;
};

struct HandshakeChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool listening = true;                    // guarded by mu
  bool done = false;                        // guarded by mu
  std::optional<HandshakeMessage> message;  // guarded by mu
};

HandshakeMessage read_handshake(LineReader& reader, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return {HandshakeKind::kTimedOut, {}, {}, nullptr};
  std::string line;
  switch (reader.read_line(line)) {
    case ReadStatus::kEnd: return {HandshakeKind::kEnd, {}, {}, nullptr};
    case ReadStatus::kError:
    case ReadStatus::kNotUtf8:
    case ReadStatus::kAgain: return {HandshakeKind::kReadError, {}, {}, nullptr};
    case ReadStatus::kLine: break;
  }
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  if (body.empty()) {
    return {HandshakeKind::kInvalid, line, std::string(kEmptyHandshakeMessage), nullptr};
  }
  json::ParseError error;
  if (!json::check(body, &error)) {
    return {HandshakeKind::kInvalid, std::string(body), error.text, nullptr};
  }
  return {HandshakeKind::kLine, std::string(body), {}, nullptr};
}

void start_handshake_thread(std::shared_ptr<HandshakeChannel> channel,
                            std::unique_ptr<LineReader> reader, Clock::time_point deadline) {
  std::thread([channel = std::move(channel), reader = std::move(reader), deadline]() mutable {
    boundary::guard([&] {
      HandshakeMessage m = read_handshake(*reader, deadline);
      // The reader travels with the message so that what the bridge wrote
      // after its first line, already buffered, reaches the stdout reader.
      m.reader = std::move(reader);
      std::optional<HandshakeMessage> dropped;
      {
        std::lock_guard<std::mutex> lock(channel->mu);
        if (channel->listening) {
          channel->message = std::move(m);
        } else {
          dropped = std::move(m);
        }
        channel->done = true;
      }
      channel->cv.notify_all();
    });
  }).detach();
}

Clock::time_point deadline_after(std::chrono::milliseconds wait) {
  auto now = Clock::now();
  if (wait <= std::chrono::milliseconds::zero()) return now;
  return now + wait;  // timeout_from_ms keeps this far from overflow
}

OpenOutcome died(BridgeSession& session) {
  OpenOutcome o{OpenKind::kProcessDied, {}, {}, {}, {}, {}};
  WaitResult w = session.try_wait();
  if (w.kind == WaitKind::kExited) o.exit_code = w.code;
  o.stderr_tail = session.stderr_tail(kDefaultTailLimit);
  return o;
}

OpenOutcome timed_out(BridgeSession& session) {
  OpenOutcome o{OpenKind::kHandshakeTimeout, {}, {}, {}, {}, {}};
  o.stderr_tail = session.stderr_tail(kDefaultTailLimit);
  return o;
}

// Steps after the bridge started: wait for the handshake in slices,
// watching the process between slices.
OpenOutcome await_handshake(const std::shared_ptr<BridgeSession>& session,
                            HandshakeChannel& channel, Clock::time_point deadline) {
  std::optional<Clock::time_point> exited;  // grace end once the process is seen gone
  for (;;) {
    auto now = Clock::now();
    const Clock::time_point until = exited ? *exited : deadline;
    auto slice = std::min<Clock::duration>(until > now ? until - now : Clock::duration::zero(),
                                           kHandshakeSlice);
    std::optional<HandshakeMessage> m;
    bool ended = false;
    {
      std::unique_lock<std::mutex> lock(channel.mu);
      channel.cv.wait_for(lock, slice, [&] { return channel.message.has_value() || channel.done; });
      if (channel.message) {
        m = std::move(channel.message);
        channel.message.reset();
      }
      ended = channel.done;
    }
    if (m) {
      switch (m->kind) {
        case HandshakeKind::kLine: {
          OpenOutcome o{OpenKind::kOpened, m->line, {}, {}, {}, {}};
          session->set_handshake(std::move(m->line));
          session->answers().install(std::move(m->reader));
          session->set_closed(false);
          // After the session opened: output that ends it at once (a line
          // that is not UTF-8) must find it open to close.
          session->answers().start_watcher(session);
          return o;
        }
        case HandshakeKind::kInvalid:
          return {OpenKind::kHandshakeInvalidJson, {}, std::move(m->error), std::move(m->line), {}, {}};
        case HandshakeKind::kEnd:
        case HandshakeKind::kReadError: return died(*session);
        case HandshakeKind::kTimedOut: return timed_out(*session);
      }
    }
    if (ended) return died(*session);
    if (exited) {
      if (Clock::now() >= *exited) return died(*session);
    } else if (session->try_wait().kind != WaitKind::kRunning) {
      // A bridge that wrote its first line and exited at once (a refusal
      // envelope, then exit) has left that line in the pipe: the handshake
      // thread gets it, or the end of the stream, as soon as it runs. Only
      // when neither comes within the grace has the bridge died silently.
      exited = std::min(deadline, Clock::now() + kExitGrace);
      continue;
    }
    if (Clock::now() >= deadline) return timed_out(*session);
  }
}

}  // namespace

std::chrono::milliseconds timeout_from_ms(uint64_t ms) {
  constexpr uint64_t kCap = 10ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(ms > kCap ? kCap : ms));
}

std::optional<EnvPairs> parse_env_json(std::optional<std::string_view> env_json) {
  EnvPairs pairs;
  if (!env_json) return pairs;
  std::string_view trimmed = text::trim(*env_json);
  if (trimmed.empty()) return pairs;
  auto value = json::parse(trimmed);
  if (!value || !value->is_array()) return std::nullopt;
  for (const auto& item : value->as_array()) {
    if (!item.is_array() || item.as_array().size() != 2) return std::nullopt;
    const auto& pair = item.as_array();
    if (!pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    pairs.emplace_back(pair[0].as_string(), pair[1].as_string());
  }
  return pairs;
}

OpenOutcome open_session(std::string_view session_key, std::string_view program,
                         std::string_view helper_revision, const EnvPairs& env,
                         std::chrono::milliseconds timeout) {
  SessionRegistry& reg = registry();
  std::lock_guard<std::mutex> open_lock(reg.open_mu);

  std::optional<std::string> reused = reg.with_locked(session_key, [](BridgeSession* s) {
    std::optional<std::string> line;
    if (s != nullptr && !s->closed() && s->try_wait().kind == WaitKind::kRunning) {
      line = s->handshake();
    }
    return line;
  });
  if (reused) return {OpenKind::kReused, std::move(*reused), {}, {}, {}, {}};

  reset_session(session_key);

  std::string key(session_key);
  std::vector<std::string> args = {"--host", key, "--helper-revision", std::string(helper_revision),
                                   "--persistent"};
  SessionFds fds;
  if (int err = fds.take(); err != 0) {
    return {OpenKind::kSpawnFailed, {}, sys::os_error_text(err), {}, {}, {}};
  }
  SpawnResult started = spawn_bridge(std::string(program), args, env);
  if (!started.spawned) return {OpenKind::kSpawnFailed, {}, std::move(started.error), {}, {}, {}};
  Spawned& s = *started.spawned;

  auto session =
      std::make_shared<BridgeSession>(key, std::move(s.child), std::move(s.stdin_write), std::move(fds));
  if (int err = session->answers().watch_output(s.stdout_read.get()); err != 0) {
    // Never registered, so no request ever saw it: killed and reaped here.
    session->end_requests(true);
    session->kill_child();
    return {OpenKind::kSpawnFailed, {}, sys::os_error_text(err), {}, {}, {}};
  }
  reg.insert(session);
  start_stderr_reader(session, std::move(s.stderr_read));

  Clock::time_point deadline = deadline_after(timeout);
  auto channel = std::make_shared<HandshakeChannel>();
  start_handshake_thread(channel, std::make_unique<LineReader>(std::move(s.stdout_read), kHandshakeBlock),
                         deadline);
  OpenOutcome outcome = await_handshake(session, *channel, deadline);

  // Stop listening: a message still to come is dropped by the thread, one
  // already here is dropped now; either way its reader closes stdout.
  std::optional<HandshakeMessage> unused;
  {
    std::lock_guard<std::mutex> lock(channel->mu);
    channel->listening = false;
    unused = std::move(channel->message);
    channel->message.reset();
  }
  if (outcome.kind != OpenKind::kOpened) reset_session(session_key);
  return outcome;
}

bool reset_session(std::string_view session_key) {
  std::shared_ptr<BridgeSession> session = registry().remove(session_key);
  if (!session) return false;
  session->end_requests(true);
  session->kill_child();
  return true;
}

uint64_t shutdown_all() {
  uint64_t removed = 0;
  for (const auto& key : registry().keys()) {
    if (reset_session(key)) ++removed;
  }
  return removed;
}

bool is_active(std::string_view session_key) {
  return registry().with_locked(session_key, [](BridgeSession* s) {
    return s != nullptr && !s->closed() && s->try_wait().kind == WaitKind::kRunning;
  });
}

std::string handshake_line(std::string_view session_key) {
  return registry().with_locked(session_key, [](BridgeSession* s) {
    return s != nullptr ? s->handshake().value_or(std::string()) : std::string();
  });
}

std::string stderr_tail(std::string_view session_key, uint64_t limit) {
  if (limit == 0) limit = kDefaultTailLimit;
  return registry().with_locked(session_key, [&](BridgeSession* s) {
    return s != nullptr ? s->stderr_tail(limit) : std::string();
  });
}

json::Value to_json(const OpenOutcome& o) {
  json::Object obj;
  obj.set("kind", json::Value(name_of(o.kind)));
  switch (o.kind) {
    case OpenKind::kOpened:
    case OpenKind::kReused:
      obj.set("handshake_json", json::Value(o.handshake_json));
      break;
    case OpenKind::kSpawnFailed:
      obj.set("error", json::Value(o.error));
      break;
    case OpenKind::kHandshakeTimeout:
      obj.set("stderr_tail", json::Value(o.stderr_tail));
      break;
    case OpenKind::kProcessDied:
      obj.set("exit_code", o.exit_code ? json::Value(static_cast<int64_t>(*o.exit_code)) : json::Value());
      obj.set("stderr_tail", json::Value(o.stderr_tail));
      break;
    case OpenKind::kHandshakeInvalidJson:
      obj.set("error", json::Value(o.error));
      obj.set("raw", json::Value(o.raw));
      break;
  }
  return json::Value(std::move(obj));
}

std::string write_outcome(const RequestOutcome& o) {
  // Written straight out rather than through a tree: it is one per request,
  // and the answer line inside it is the only part of any size. The keys are
  // in the order the tree would write them.
  std::string out;
  out.reserve(o.text.size() + o.text.size() / 4 + 48);
  out += '{';
  if (o.kind == RequestKind::kBrokenPipe) {
    out += "\"error\":";
    json::write_string(o.text, out);
    out += ',';
  }
  out += "\"kind\":";
  json::write_string(name_of(o.kind), out);
  if (o.kind == RequestKind::kResponse) {
    out += ",\"response\":";
    json::write_string(o.text, out);
  }
  out += '}';
  return out;
}

}  // namespace trovanel::broker
