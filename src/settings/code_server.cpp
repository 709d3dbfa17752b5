// Code-server normalisation. Entries are checked in input order and an id is
// remembered only once its entry is accepted, so a malformed entry never
// shadows a later good one with the same id. Accepted ids live in a hash
// set: settings lists can be long, and a scan per entry would make
// normalising quadratic.
#include "settings/code_server.h"

#include "settings/settings_common.h"
#include "text/enum_table.h"
#include "text/hash.h"
#include "text/trim.h"

namespace trovanel::settings {
namespace {

constexpr ServerTypeName kServerTypes[] = {{ServerType::kExecOnce, "exec_once"},
                                           {ServerType::kLspStdio, "lsp_stdio"}};
static_assert(text::rows_follow_enum(kServerTypes, &ServerTypeName::type, ServerType::kLspStdio));

constexpr std::string_view kDefaultLifecycle = "manual";

// Every element's setting text, blank ones included.
void write_setting_texts(const json::Array* items, std::string& out) {
  out.push_back('[');
  if (items != nullptr) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (i != 0) out.push_back(',');
      write_setting_text((*items)[i], out);
    }
  }
  out.push_back(']');
}

}  // namespace

std::span<const ServerTypeName> server_type_names() { return kServerTypes; }

std::optional<ServerType> parse_server_type(std::string_view s) {
  for (const auto& t : kServerTypes) {
    if (t.name == s) return t.type;
  }
  return std::nullopt;
}

std::string_view server_type_name(ServerType t) { return kServerTypes[static_cast<size_t>(t)].name; }

std::optional<CodeServerEntry> code_server_of(const json::Value& item) {
  const std::string* raw_id = item.get_string("id");
  if (raw_id == nullptr) return std::nullopt;
  std::string_view id = text::trim(*raw_id);
  if (id.empty()) return std::nullopt;
  const std::string* raw_type = item.get_string("type");
  if (raw_type == nullptr) return std::nullopt;
  std::optional<ServerType> type = parse_server_type(*raw_type);
  if (!type) return std::nullopt;
  const std::string* lifecycle = item.get_string("lifecycle");
  std::string_view trimmed = lifecycle ? text::trim(*lifecycle) : std::string_view();
  return CodeServerEntry{item.get_array("argv"), id, trimmed.empty() ? kDefaultLifecycle : trimmed,
                         item.get_array("match_globs"), *type};
}

void write_code_server(const CodeServerEntry& e, std::string& out) {
  // Members in ascending byte order of their keys.
  out += "{\"argv\":";
  write_setting_texts(e.argv, out);
  out += ",\"id\":";
  json::write_string(e.id, out);
  out += ",\"lifecycle\":";
  json::write_string(e.lifecycle, out);
  out += ",\"match_globs\":";
  write_setting_texts(e.match_globs, out);
  out += ",\"server_type\":";
  json::write_string(server_type_name(e.server_type), out);
  out.push_back('}');
}

std::string normalize_code_servers_json(const Document& doc) {
  std::string out;
  out.reserve(doc.text.size() + 2);
  out.push_back('[');
  TextSet accepted;
  bool first = true;
  // Each entry is written as soon as it is read: a long list is never held
  // whole. Checking the id last loses nothing: a rejected entry's id is
  // never remembered either way.
  bool usable = doc.each_element([&](const json::Value& item) {
    std::optional<CodeServerEntry> e = code_server_of(item);
    if (!e || !accept_once(accepted, e->id)) return;
    if (!first) out.push_back(',');
    first = false;
    write_code_server(*e, out);
  });
  if (!usable) return "[]";
  out.push_back(']');
  return out;
}

}  // namespace trovanel::settings
