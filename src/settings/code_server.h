// Code-server settings: the list of external commands the host runs for
// source files, reduced to well-formed entries with their defaults.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "settings/settings_common.h"

namespace trovanel::settings {

enum class ServerType { kExecOnce, kLspStdio };

struct ServerTypeName {
  ServerType type;
  std::string_view name;  // both the input `type` and the output `server_type`
};
std::span<const ServerTypeName> server_type_names();

// The input spelling of a server type, byte for byte; nullopt for any other.
std::optional<ServerType> parse_server_type(std::string_view s);
std::string_view server_type_name(ServerType t);

// One accepted entry. It points into the settings document, which must
// outlive it: normalising copies nothing until the text is written.
struct CodeServerEntry {
  const json::Array* argv;  // nullptr: absent or not an array
  std::string_view id;      // trimmed, never blank, unique within one list
  std::string_view lifecycle;
  const json::Array* match_globs;  // nullptr: absent or not an array
  ServerType server_type;
};

// The entry an element of the settings array stands for, if it is well
// formed (whatever other entries hold).
std::optional<CodeServerEntry> code_server_of(const json::Value& item);

// Appends one entry as a compact five-member JSON object, its arrays as
// setting texts.
void write_code_server(const CodeServerEntry& e, std::string& out);

// The well-formed entries of the document in input order as a compact JSON
// array; the first entry accepted for an id wins. Anything but an array
// gives the empty array.
std::string normalize_code_servers_json(const Document& doc);

}  // namespace trovanel::settings
