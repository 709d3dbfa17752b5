// Extension settings (install, remove and probe commands of optional
// components) and their merge into the host's base catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "settings/settings_common.h"

namespace trovanel::settings {

// One accepted entry. It points into the settings document, which must
// outlive it: normalising copies nothing until the text is written. The
// command lists are written without their blank texts.
struct ExtensionEntry {
  std::optional<std::string_view> cwd;  // trimmed, never blank
  std::string_view id;                  // trimmed, never blank, unique within one list
  const json::Array* install_argv;      // has a text that is not blank
  std::string_view label;               // trimmed, never blank
  const json::Array* probe_argv;        // nullptr: absent or not an array
  const json::Array* remove_argv;       // has a text that is not blank
};

// The entry an element of the settings array stands for, if it is well
// formed (whatever other entries hold).
std::optional<ExtensionEntry> extension_of(const json::Value& item);

// Appends one entry as a compact six-member JSON object.
void write_extension(const ExtensionEntry& e, std::string& out);
// The well-formed entries of the document in input order as a compact JSON
// array; the first entry accepted for an id wins. Anything but an array
// gives the empty array.
std::string normalize_extensions_json(const Document& doc);

// The catalog's objects that have a string id, in order and unchanged, the
// first of each id replaced by the normalised settings entry of that id; then
// the settings entries the catalog lacks, in settings order.
std::string merge_extension_catalog_json(const Document& catalog, const Document& extensions);

}  // namespace trovanel::settings
