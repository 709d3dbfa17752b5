// Extension normalisation and the catalog merge. Ids are compared byte for
// byte through hash tables (accepted ids while normalising, the first catalog
// slot of each id while merging) so that long catalogs cost linear time.
#include "settings/extensions.h"

#include <unordered_map>
#include <unordered_set>

#include "settings/settings_common.h"
#include "text/hash.h"
#include "text/trim.h"

namespace trovanel::settings {
namespace {

using ViewSet = std::unordered_set<std::string_view, text::SeededHash, text::TextEqual>;
using ViewIndex = std::unordered_map<std::string_view, size_t, text::SeededHash, text::TextEqual>;

// A command list leaves out blank texts but keeps the others as they are:
// an argument may need its spaces.
std::vector<std::string> command_list(const json::Array& items) {
  std::vector<std::string> argv;
  argv.reserve(items.size());
  for (const json::Value& v : items) {
    if (v.is_string()) {
      if (!text::is_blank(v.as_string())) argv.push_back(v.as_string());
      continue;
    }
    // Only strings can be blank: every other setting text has a letter,
    // a digit or a bracket in it.
    argv.push_back(setting_text(v));
  }
  return argv;
}

// The trimmed member when it is a string that is not blank.
std::optional<std::string_view> trimmed_text(const json::Value& item, std::string_view key) {
  const std::string* s = item.get_string(key);
  if (s == nullptr) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::vector<ExtensionEntry> normalize_extensions(const json::Value& doc) {
  std::vector<ExtensionEntry> entries;
  if (!doc.is_array()) return entries;
  const json::Array& items = doc.as_array();
  ViewSet accepted;
  accepted.reserve(items.size());
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    std::optional<std::string_view> id = trimmed_text(item, "id");
    if (!id) continue;
    if (accepted.contains(*id)) continue;
    const json::Array* install = item.get_array("install_argv");
    if (install == nullptr) continue;
    const json::Array* remove = item.get_array("remove_argv");
    if (remove == nullptr) continue;

    ExtensionEntry e;
    e.install_argv = command_list(*install);
    if (e.install_argv.empty()) continue;
    e.remove_argv = command_list(*remove);
    if (e.remove_argv.empty()) continue;
    if (const json::Array* probe = item.get_array("probe_argv")) e.probe_argv = command_list(*probe);
    e.id = std::string(*id);
    e.label = std::string(trimmed_text(item, "label").value_or(*id));
    if (auto cwd = trimmed_text(item, "cwd")) e.cwd = std::string(*cwd);
    // The id is remembered only now: a rejected entry leaves no trace.
    accepted.insert(*id);
    entries.push_back(std::move(e));
  }
  return entries;
}

void write_extension(const ExtensionEntry& e, std::string& out) {
  // Members in ascending byte order of their keys.
  out += "{\"cwd\":";
  if (e.cwd) {
    json::write_string(*e.cwd, out);
  } else {
    out += "null";
  }
  out += ",\"id\":";
  json::write_string(e.id, out);
  out += ",\"install_argv\":";
  write_string_array(e.install_argv, out);
  out += ",\"label\":";
  json::write_string(e.label, out);
  out += ",\"probe_argv\":";
  write_string_array(e.probe_argv, out);
  out += ",\"remove_argv\":";
  write_string_array(e.remove_argv, out);
  out.push_back('}');
}

std::string write_extensions(const std::vector<ExtensionEntry>& entries) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_extension(entries[i], out);
  }
  out.push_back(']');
  return out;
}

std::string normalize_extensions_json(const json::Value& doc) {
  return write_extensions(normalize_extensions(doc));
}

std::string merge_extension_catalog_json(const json::Value& catalog, const json::Value& extensions) {
  std::vector<ExtensionEntry> incoming = normalize_extensions(extensions);

  // One slot per catalog object with a string id; the id is taken as stored.
  struct Slot {
    const json::Value* element;
    const ExtensionEntry* replacement = nullptr;
  };
  std::vector<Slot> slots;
  ViewIndex first_slot;
  if (catalog.is_array()) {
    const json::Array& items = catalog.as_array();
    slots.reserve(items.size());
    first_slot.reserve(items.size());
    for (const json::Value& item : items) {
      const std::string* id = item.get_string("id");
      if (id == nullptr) continue;
      first_slot.emplace(*id, slots.size());  // keeps the first slot of an id
      slots.push_back(Slot{&item});
    }
  }

  std::vector<const ExtensionEntry*> appended;
  for (const ExtensionEntry& e : incoming) {
    auto it = first_slot.find(std::string_view(e.id));
    if (it != first_slot.end()) {
      slots[it->second].replacement = &e;
    } else {
      appended.push_back(&e);
    }
  }

  std::string out;
  out.push_back('[');
  bool first = true;
  for (const Slot& s : slots) {
    if (!first) out.push_back(',');
    first = false;
    if (s.replacement != nullptr) {
      write_extension(*s.replacement, out);
    } else {
      json::write_to(*s.element, out);
    }
  }
  for (const ExtensionEntry* e : appended) {
    if (!first) out.push_back(',');
    first = false;
    write_extension(*e, out);
  }
  out.push_back(']');
  return out;
}

}  // namespace trovanel::settings
