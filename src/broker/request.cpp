// Owns request dispatch: send_request, the stdout reader that routes each
// answer line to its slot by id, the stderr reader, and the dispatch trace.
// Every lock taken here is taken alone (see session.h).
#include "broker/request.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "boundary/boundary.h"
#include "broker/messages.h"
#include "broker/readers.h"
#include "broker/session.h"
#include "json/json.h"
#include "text/os_error.h"

namespace trovanel::broker {

namespace {

std::string exited_message(const WaitResult& w) {
  if (w.kind == WaitKind::kExited) {
    return std::string(kExitedWithCodeMessage) + std::to_string(w.code);
  }
  return std::string(kExitedMessage);
}

// ---- the dispatch trace ---------------------------------------------------

bool tracing() { return getenv(kDispatchDebugVariable.data()) != nullptr; }

void trace(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(2, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

// The id in double quotes, escaped the way a debug print would show it.
std::string debug_quoted(std::string_view id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Routes one answer line; returns the slot it settled, to be woken.
std::shared_ptr<PendingSlot> dispatch(BridgeSession& session, std::string& line) {
  const bool traced = tracing();
  if (traced) trace("[broker.dispatch] enter line_len=" + std::to_string(line.size()) + "\n");
  // Judged as JSON without building it: an answer may be tens of MiB.
  json::ParseError error;
  std::optional<std::string> id;
  if (!json::check_with_member(line, "id", &id, &error)) {
    if (traced) {
      trace("[broker.dispatch] parse FAILED line_len=" + std::to_string(line.size()) +
            " err=" + error.text + "\n");
    }
    return nullptr;
  }
  if (!id) {
    if (traced) trace("[broker.dispatch] no string id, dropping\n");
    return nullptr;
  }
  auto slot = session.take_pending(*id);
  if (traced) {
    trace("[broker.dispatch] id=" + debug_quoted(*id) +
          " slot_present=" + (slot ? "true" : "false") + "\n");
  }
  if (slot && slot->settle(PendingSlot::State::kAnswered, std::move(line))) return slot;
  return nullptr;
}

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

// ---- readers ------------------------------------------------------------------

void start_stderr_reader(std::shared_ptr<BridgeSession> session, Fd stderr_read) {
  std::thread([session = std::move(session), fd = std::move(stderr_read)]() mutable {
    boundary::guard([&] {
      LineReader reader(std::move(fd), 8192);
      std::string line;
      while (reader.read_line(line) == ReadStatus::kLine) {
        if (!line.empty() && line.back() == '\n') {
          line.pop_back();
          if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        session->append_stderr_line(std::move(line));
        line = std::string();
      }
    });
  }).detach();
}

void start_stdout_reader(std::shared_ptr<BridgeSession> session,
                         std::unique_ptr<LineReader> reader) {
  // Answers can be tens of MiB on one line: read them in large blocks.
  reader->grow(1 << 20);
  std::thread([session = std::move(session), reader = std::move(reader)]() mutable {
    boundary::guard([&] {
      std::string line;
      // Answers that arrived together are settled first and woken together.
      std::vector<std::shared_ptr<PendingSlot>> settled;
      while (reader->read_line(line) == ReadStatus::kLine) {
        strip_line_end(line);
        if (!line.empty()) {
          if (auto slot = dispatch(*session, line)) settled.push_back(std::move(slot));
        }
        // A dropped huge line must not pin its memory until the next one.
        if (line.capacity() > (size_t{4} << 20)) std::string().swap(line);
        if (!settled.empty() && (settled.size() >= 256 || !reader->has_buffered_line())) {
          PendingSlot::wake_group(std::move(settled));
          settled.clear();
        }
      }
      if (!settled.empty()) PendingSlot::wake_group(std::move(settled));
      session->end_requests();
      reader.reset();
      session.reset();
    });
  }).detach();
}

// ---- send_request -------------------------------------------------------------

RequestOutcome send_request(std::string_view session_key, std::string_view request_id,
                            std::string_view line, std::chrono::milliseconds wait) {
  auto session = registry().find(session_key);
  if (!session) return {RequestKind::kSessionMissing, {}};
  if (session->closed()) return {RequestKind::kBrokenPipe, std::string(kNotActiveMessage)};
  WaitResult w = session->try_wait();
  if (w.kind != WaitKind::kRunning) return {RequestKind::kBrokenPipe, exited_message(w)};

  std::string id(request_id);
  auto slot = std::make_shared<PendingSlot>();
  session->add_pending(id, slot);
  session->write_line(line, slot);

  std::string text;
  int err = 0;
  PendingSlot::State state = slot->wait(wait, text, err);
  if (err != 0) {
    WaitResult after = session->try_wait();
    std::string message(kStdinWriteFailedMessage);
    message += err < 0 ? std::string(kWriteZeroMessage) : text::os_error_text(err);
    if (after.kind == WaitKind::kExited) {
      message += kExitCodeSuffixOpen;
      message += std::to_string(after.code);
      message += ')';
    }
    session->take_pending(id);
    return {RequestKind::kBrokenPipe, std::move(message)};
  }
  switch (state) {
    case PendingSlot::State::kAnswered:
      return {RequestKind::kResponse, std::move(text)};
    case PendingSlot::State::kFailed:
      session->take_pending(id);
      return {RequestKind::kBrokenPipe, std::move(text)};
    case PendingSlot::State::kWaiting:
      break;
  }
  session->take_pending(id);
  return {RequestKind::kTimeout, {}};
}

}  // namespace trovanel::broker
