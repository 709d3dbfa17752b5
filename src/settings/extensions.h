// Extension settings (install, remove and probe commands of optional
// components) and their merge into the host's base catalog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace trovanel::settings {

struct ExtensionEntry {
  std::optional<std::string> cwd;  // trimmed, never blank
  std::string id;                  // trimmed, never blank, unique within one list
  std::vector<std::string> install_argv;  // never empty
  std::string label;
  std::vector<std::string> probe_argv;
  std::vector<std::string> remove_argv;  // never empty
};

// The well-formed entries of the document in input order; the first entry
// accepted for an id wins. Anything but an array gives no entries.
std::vector<ExtensionEntry> normalize_extensions(const json::Value& doc);

// Appends one entry as a compact six-member JSON object.
void write_extension(const ExtensionEntry& e, std::string& out);
std::string write_extensions(const std::vector<ExtensionEntry>& entries);
std::string normalize_extensions_json(const json::Value& doc);

// The catalog's objects that have a string id, in order and unchanged, the
// first of each id replaced by the normalised settings entry of that id; then
// the settings entries the catalog lacks, in settings order.
std::string merge_extension_catalog_json(const json::Value& catalog, const json::Value& extensions);

}  // namespace trovanel::settings
