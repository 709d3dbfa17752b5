// The watch/ methods between JSON and frames.
#include "bridge_program/watch_json.h"

#include <algorithm>
#include <vector>

#include "text/base64.h"
#include "helper/fs.h"
#include "text/utf8.h"
#include "json/object_writer.h"
#include "wire/names.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Op;

namespace {

constexpr uint64_t kMaxWaitMs = 60000;
constexpr uint64_t kMaxEvents = 100000;

// An optional non-negative integer member; false (with the fault) when it
// is there and is not one.
bool uint_member(const json::Object& params, const char* key, uint64_t* out, std::string* fault) {
  const json::Value* v = params.find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->to_uint64()) {
    *fault = std::string("params.") + key + " must be a non-negative integer";
    return false;
  }
  *out = *v->to_uint64();
  return true;
}

}  // namespace

std::optional<std::string> watch_request(Op op, const json::Object& params, Code* code, std::string* fault) {
  *code = Code::kBadRequest;
  std::string payload(1, static_cast<char>(op));
  protocol::Writer w(payload);
  if (op == Op::kWatchStart) {
    const json::Value* root = params.find("remote_root");
    if (root == nullptr || !root->is_string()) {
      *fault = "watch/start needs params.remote_root as a string";
      return std::nullopt;
    }
    if (!helper::valid_absolute_path(root->as_string())) {
      *code = Code::kInvalidPath;
      *fault = "remote_root must be an absolute path, not \"" + std::string(root->as_string()) + "\"";
      return std::nullopt;
    }
    std::vector<std::string_view> exclude;
    if (const json::Value* e = params.find("exclude"); e != nullptr && !e->is_null()) {
      bool ok = e->is_array();
      if (ok) {
        for (const auto& n : e->as_array()) {
          if (!n.is_string() || n.as_string().empty() || n.as_string().find('/') != std::string_view::npos) {
            ok = false;
            break;
          }
          exclude.push_back(n.as_string());
        }
      }
      if (!ok) {
        *fault = "params.exclude must be an array of folder names";
        return std::nullopt;
      }
    }
    w.bytes(root->as_string());
    w.varint(exclude.size());
    for (auto n : exclude) w.bytes(n);
    return payload;
  }
  uint64_t id = 0;
  const json::Value* idv = params.find("watch_id");
  if (idv == nullptr || !idv->to_uint64()) {
    *fault = "params.watch_id must be the integer watch/start gave";
    return std::nullopt;
  }
  id = *idv->to_uint64();
  w.varint(id);
  if (op == Op::kWatchStop) return payload;
  uint64_t after = 0, wait_ms = 0, max_events = 0;
  if (!uint_member(params, "after", &after, fault) || !uint_member(params, "wait_ms", &wait_ms, fault) ||
      !uint_member(params, "max_events", &max_events, fault))
    return std::nullopt;
  w.varint(after);
  w.varint(std::min(wait_ms, kMaxWaitMs));
  w.varint(std::min(max_events, kMaxEvents));
  return payload;
}

std::optional<uint64_t> watch_started_id(std::string_view payload) {
  protocol::Reader r(payload);
  uint64_t id = r.varint();
  if (!r.ok()) return std::nullopt;
  return id;
}

std::optional<std::string> watch_result(Op op, std::string_view payload, uint64_t shown_id) {
  protocol::Reader r(payload);
  if (op == Op::kWatchStop) {
    if (!r.done()) return std::nullopt;
    std::string out;
    json::ObjectWriter(out).boolean("stopped", true).close();
    return out;
  }
  r.varint();  // the helper's id: the host is shown shown_id
  uint8_t mode = r.u8();
  uint64_t watched = r.varint();
  uint64_t scanned = r.varint();
  if (!r.done() || mode > static_cast<uint8_t>(protocol::WatchMode::kMixed)) return std::nullopt;
  std::string out;
  json::ObjectWriter(out)
      .text("mode", protocol::watch_mode_name(static_cast<protocol::WatchMode>(mode)))
      .number("scanned_folders", scanned)
      .number("watch_id", shown_id)
      .number("watched_folders", watched)
      .close();
  return out;
}

bool append_watch_events(std::string_view payload, std::string& events) {
  protocol::Reader r(payload);
  while (r.ok() && !r.at_end()) {
    protocol::WatchEvent e = protocol::get_watch_event(r);
    if (!r.ok()) return false;
    bool present = (e.flags & protocol::kEventPresent) != 0;
    if (!events.empty()) events += ',';
    json::ObjectWriter w(events);
    w.boolean("is_dir", (e.flags & protocol::kEventIsDir) != 0).text("kind", protocol::watch_kind_name(e.kind));
    if (present) w.number(wire::result::kMtimeNs, e.mtime_ns);
    else w.raw(wire::result::kMtimeNs, "null");
    w.text("path", text::to_text_lossy(e.path));
    // The text alone may name another path, or none: the exact bytes too.
    if (!text::is_valid_utf8(e.path)) w.text("path_b64", text::base64_encode(e.path));
    w.boolean("self", (e.flags & protocol::kEventSelf) != 0).number("seq", e.seq);
    if (present) w.number(wire::result::kSizeBytes, e.size_bytes);
    else w.raw(wire::result::kSizeBytes, "null");
    w.close();
  }
  return r.ok();
}

std::optional<std::string> watch_poll_result(const std::string& events, std::string_view end) {
  protocol::Reader r(end);
  uint64_t next = r.varint();
  uint8_t flags = r.u8();
  if (!r.done()) return std::nullopt;
  std::string out;
  out.reserve(events.size() + 64);
  json::ObjectWriter w(out);
  w.open("events") += '[';
  out += events;
  out += ']';
  w.number("next", next)
      .boolean("resync", (flags & protocol::kPollResync) != 0)
      .boolean("snapshot", (flags & protocol::kPollSnapshot) != 0)
      .close();
  return out;
}

}  // namespace trovanel::bridge_program
