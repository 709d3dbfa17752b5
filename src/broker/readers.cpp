// Owns the per-bridge reader threads: the stderr reader that fills the
// ring, the stdout reader that routes each answer line to its slot by id,
// and the dispatch trace. Every lock taken here is taken alone (see
// session.h).
#include "broker/readers.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "boundary/boundary.h"
#include "broker/messages.h"
#include "json/json.h"
#include "sys/io.h"

namespace trovanel::broker {

namespace {

// ---- the dispatch trace ---------------------------------------------------

bool tracing() { return getenv(kDispatchDebugVariable.data()) != nullptr; }

// A trace line that cannot be written is lost: the trace is for a person
// watching, never a reason to fail a request.
void trace(const std::string& line) { (void)sys::write_all(2, line); }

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

// The stderr reader's block: stderr lines are short, read as they come.
constexpr size_t kStderrBlock = 8192;
// The stdout reader's block: answers can be tens of MiB on one line, read
// in large blocks (the pipe is asked for the same size, see process.cpp).
constexpr size_t kAnswerBlock = size_t{1} << 20;
// The most settled answers woken together; a steady stream of answers that
// never leaves the buffer empty must not hold back the first ones for long.
constexpr size_t kWakeBatch = 256;
// A dropped huge line must not pin its memory until the next one: a line
// buffer grown past this is given back.
constexpr size_t kKeptLineCapacity = size_t{4} << 20;

}  // namespace

void start_stderr_reader(std::shared_ptr<BridgeSession> session, sys::Fd stderr_read) {
  std::thread([session = std::move(session), fd = std::move(stderr_read)]() mutable {
    boundary::guard([&] {
      LineReader reader(std::move(fd), kStderrBlock);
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
  reader->grow(kAnswerBlock);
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
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
        if (!settled.empty() && (settled.size() >= kWakeBatch || !reader->has_buffered_line())) {
          PendingSlot::wake_group(std::move(settled));
          settled.clear();
        }
      }
      if (!settled.empty()) PendingSlot::wake_group(std::move(settled));
      session->end_requests(false);
      reader.reset();
      session.reset();
    });
  }).detach();
}

}  // namespace trovanel::broker
