// Code-server settings: the list of external commands the host runs for
// source files, reduced to well-formed entries with their defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace trovanel::settings {

enum class ServerType { kExecOnce, kLspStdio };

// The input spelling of a server type, byte for byte; nullopt for any other.
std::optional<ServerType> parse_server_type(std::string_view s);
std::string_view server_type_name(ServerType t);

struct CodeServerEntry {
  std::vector<std::string> argv;
  std::string id;  // trimmed, never blank, unique within one list
  std::string lifecycle;
  std::vector<std::string> match_globs;
  ServerType server_type;
};

// The well-formed entries of the document in input order; the first entry
// accepted for an id wins. Anything but an array gives no entries.
std::vector<CodeServerEntry> normalize_code_servers(const json::Value& doc);

// The entries as a compact JSON array of five-member objects.
std::string write_code_servers(const std::vector<CodeServerEntry>& entries);
std::string normalize_code_servers_json(const json::Value& doc);

}  // namespace trovanel::settings
