// Read-ahead between JSON and frames.
#include "bridge_program/prefetch_request.h"

#include <algorithm>

#include "helper/fs.h"
#include "wire/names.h"

namespace trovanel::bridge_program {

using protocol::Code;

namespace {

// Checks the read-ahead parameters, writes them into a request, and turns watch events into cache
// drops. parse_prefetch stops at the first fault, and its paths come out relative to the remote
// root, while the cache is touched with full paths that join_below rebuilds. Limits that are too
// large are lowered silently, not refused.
bool plain_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<PrefetchRequest> parse_prefetch(const json::Object& params, bool allow_paths,
                                              const std::string& remote_root, uint64_t max_body_bytes,
                                              Code* code, std::string* fault) {
  *code = Code::kBadRequest;
  const std::string where = allow_paths ? "params." : "params.prefetch.";
  PrefetchRequest out;
  if (const json::Value* v = params.find(wire::param::kNames); v != nullptr && !v->is_null()) {
    // Once ok is false the loop ends, so as_array is reached only for an array.
    bool ok = v->is_array();
    for (size_t i = 0; ok && i < v->as_array().size(); ++i) {
      const json::Value& n = v->as_array()[i];
      ok = n.is_string() && plain_name(n.as_string());
      if (ok) out.names.emplace_back(n.as_string());
    }
    if (!ok) {
      *fault = where + "names must be an array of file names (no \"/\")";
      return std::nullopt;
    }
  }
  if (const json::Value* v = params.find(wire::param::kPaths); v != nullptr && !v->is_null()) {
    if (!allow_paths) {
      *fault = where + "paths is for the prefetch method; a mirror reads ahead by names";
      return std::nullopt;
    }
    if (!v->is_array()) {
      *fault = where + "paths must be an array of absolute paths below remote_root";
      return std::nullopt;
    }
    // Trailing slashes go so that the prefix lengths below hold: "/srv//" becomes "/srv".
    std::string root = remote_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) {
        *fault = where + "paths must be an array of absolute paths below remote_root";
        return std::nullopt;
      }
      std::string_view p = e.as_string();
      std::string_view prefix = root == "/" ? std::string_view("/") : std::string_view(root);
      // With root "/srv", "/srv/a/b" passes and "/srvx/a" fails, since the character after the
      // prefix is "x". Root "/" already ends in its slash, so no further one is looked for.
      bool below = helper::valid_absolute_path(p) && p.size() > prefix.size() && p.starts_with(prefix) &&
                   (root == "/" || p[prefix.size()] == '/');
      // "/srv/a/b" gives "a/b": the prefix's four characters and the slash are skipped. For root
      // "/" just the one slash is.
      std::string_view rel = below ? p.substr(root == "/" ? 1 : prefix.size() + 1) : std::string_view();
      // An empty rest would be the root itself, and a trailing slash would name a folder, not a
      // file.
      if (!below || rel.empty() || rel.back() == '/') {
        *code = Code::kInvalidPath;
        *fault = "prefetch paths must be absolute paths of files below remote_root, not \"" + std::string(p) + "\"";
        return std::nullopt;
      }
      out.paths.emplace_back(rel);
    }
  }
  for (auto [key, field] : {std::pair{wire::param::kMaxFileBytes, &out.max_file_bytes},
                            std::pair{wire::param::kMaxTotalBytes, &out.max_total_bytes}}) {
    // Absent or null keeps the default already in the field.
    const json::Value* v = params.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->to_uint64()) {
      *fault = where + std::string(key) + " must be a non-negative integer";
      return std::nullopt;
    }
    *field = *v->to_uint64();
  }
  out.max_file_bytes = std::min({out.max_file_bytes, protocol::kPrefetchFileCap, max_body_bytes});
  // A total beyond the cache's capacity would fetch bodies that put has no room to keep.
  out.max_total_bytes = std::min(out.max_total_bytes, PrefetchCache::kCapacityBytes);
  return out;
}

// Each list goes as its count and then its strings, so an empty list still writes a 0. The reading
// side depends on this order: names, paths, file limit, total limit.
void put_prefetch(protocol::Writer& w, const PrefetchRequest& p) {
  for (const auto* list : {&p.names, &p.paths}) {
    w.varint(list->size());
    for (const auto& s : *list) w.bytes(s);
  }
  w.varint(p.max_file_bytes);
  w.varint(p.max_total_bytes);
}

bool touch_watch_events(PrefetchCache& cache, const std::string& root, std::string_view payload) {
  protocol::Reader r(payload);
  while (r.ok() && !r.at_end()) {
    protocol::WatchEvent e = protocol::get_watch_event(r);
    // Checked before the event is used, so a broken one touches nothing. Events ahead of it in the
    // payload have already dropped their entries.
    if (!r.ok()) return false;
    // An empty path stands for the whole root, so everything at or below it is dropped.
    if (e.path.empty()) {
      cache.touch_below(root);
    } else if ((e.flags & protocol::kEventIsDir) != 0) {
      // A folder event drops the entries beneath it too: "a" under "/srv" covers "/srv/a/b".
      cache.touch_below(join_below(root, e.path));
    } else {
      cache.touch(join_below(root, e.path));
    }
  }
  return r.ok();
}

}  // namespace trovanel::bridge_program
