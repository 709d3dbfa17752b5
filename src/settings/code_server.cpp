// Code-server normalisation. Entries are checked in input order and an id is
// remembered only once its entry is accepted, so a malformed entry never
// shadows a later good one with the same id. Accepted ids live in a hash set
// of views into the document: settings lists can be long, and a scan per
// entry would make normalising quadratic.
#include "settings/code_server.h"

#include <unordered_set>

#include "settings/settings_common.h"
#include "text/hash.h"
#include "text/trim.h"

namespace trovanel::settings {
namespace {

struct ServerTypeName {
  ServerType type;
  std::string_view name;
};
constexpr ServerTypeName kServerTypes[] = {{ServerType::kExecOnce, "exec_once"},
                                           {ServerType::kLspStdio, "lsp_stdio"}};

constexpr std::string_view kDefaultLifecycle = "manual";

std::vector<std::string> setting_texts(const json::Value* member) {
  std::vector<std::string> texts;
  if (member == nullptr || !member->is_array()) return texts;
  texts.reserve(member->as_array().size());
  for (const json::Value& v : member->as_array()) texts.push_back(setting_text(v));
  return texts;
}

}  // namespace

std::optional<ServerType> parse_server_type(std::string_view s) {
  for (const auto& t : kServerTypes) {
    if (t.name == s) return t.type;
  }
  return std::nullopt;
}

std::string_view server_type_name(ServerType t) {
  for (const auto& n : kServerTypes) {
    if (n.type == t) return n.name;
  }
  TROVANEL_CHECK(false, "server type without a name");
  return {};
}

std::vector<CodeServerEntry> normalize_code_servers(const json::Value& doc) {
  std::vector<CodeServerEntry> entries;
  if (!doc.is_array()) return entries;
  const json::Array& items = doc.as_array();
  std::unordered_set<std::string_view, text::SeededHash, text::TextEqual> accepted;
  accepted.reserve(items.size());
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    const std::string* raw_id = item.get_string("id");
    if (raw_id == nullptr) continue;
    std::string_view id = text::trim(*raw_id);
    if (id.empty()) continue;
    const std::string* raw_type = item.get_string("type");
    if (raw_type == nullptr) continue;
    std::optional<ServerType> type = parse_server_type(*raw_type);
    if (!type) continue;
    // Nothing below can reject the entry, so the id is taken here.
    if (!accepted.insert(id).second) continue;

    CodeServerEntry e;
    e.argv = setting_texts(item.get("argv"));
    e.id = std::string(id);
    const std::string* lifecycle = item.get_string("lifecycle");
    std::string_view trimmed = lifecycle ? text::trim(*lifecycle) : std::string_view();
    e.lifecycle = std::string(trimmed.empty() ? kDefaultLifecycle : trimmed);
    e.match_globs = setting_texts(item.get("match_globs"));
    e.server_type = *type;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string write_code_servers(const std::vector<CodeServerEntry>& entries) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    const CodeServerEntry& e = entries[i];
    if (i != 0) out.push_back(',');
    // Members in ascending byte order of their keys.
    out += "{\"argv\":";
    write_string_array(e.argv, out);
    out += ",\"id\":";
    json::write_string(e.id, out);
    out += ",\"lifecycle\":";
    json::write_string(e.lifecycle, out);
    out += ",\"match_globs\":";
    write_string_array(e.match_globs, out);
    out += ",\"server_type\":";
    json::write_string(server_type_name(e.server_type), out);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string normalize_code_servers_json(const json::Value& doc) {
  return write_code_servers(normalize_code_servers(doc));
}

}  // namespace trovanel::settings
