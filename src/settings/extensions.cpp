// Extension normalisation and the catalog merge. Ids are compared byte for
// byte through hash tables (accepted ids while normalising, the incoming
// entries by id while merging) so that long catalogs cost linear time.
// Each document is read once, one element at a time, and each entry is
// written out as soon as it is read: a long list is never held whole.
#include "settings/extensions.h"

#include <vector>

#include "settings/settings_common.h"
#include "text/hash.h"
#include "text/trim.h"

namespace trovanel::settings {
namespace {

// Incoming entries by id. The ids are copies: each element of a document is
// gone once it has been read.
using IdIndex = text::TextMap<size_t>;

// A command list leaves out blank texts but keeps the others as they are:
// an argument may need its spaces. Only strings can be blank: every other
// setting text has a letter, a digit or a bracket in it.
bool is_command_text(const json::Value& v) { return !v.is_string() || !text::is_blank(v.as_string()); }

bool has_command_text(const json::Array& items) {
  for (const json::Value& v : items) {
    if (is_command_text(v)) return true;
  }
  return false;
}

void write_command_list(const json::Array* items, std::string& out) {
  out.push_back('[');
  bool first = true;
  if (items != nullptr) {
    for (const json::Value& v : *items) {
      if (!is_command_text(v)) continue;
      if (!first) out.push_back(',');
      first = false;
      write_setting_text(v, out);
    }
  }
  out.push_back(']');
}

// The trimmed member when it is a string that is not blank.
std::optional<std::string_view> trimmed_text(const json::Value& item, std::string_view key) {
  const std::string* s = item.get_string(key);
  if (s == nullptr) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Calls emit for each accepted entry in input order, each while only its
// element is in memory; false when the document is not a list (what was
// emitted then counts for nothing). Checking an id after the entry's other
// checks loses nothing: a rejected entry's id is never remembered either way.
template <class Emit>
bool each_extension(const Document& doc, Emit&& emit) {
  TextSet accepted;
  return doc.each_element([&](const json::Value& item) {
    std::optional<ExtensionEntry> e = extension_of(item);
    if (e && accept_once(accepted, e->id)) emit(*e);
  });
}

}  // namespace

std::optional<ExtensionEntry> extension_of(const json::Value& item) {
  std::optional<std::string_view> id = trimmed_text(item, "id");
  if (!id) return std::nullopt;
  const json::Array* install = item.get_array("install_argv");
  if (install == nullptr || !has_command_text(*install)) return std::nullopt;
  const json::Array* remove = item.get_array("remove_argv");
  if (remove == nullptr || !has_command_text(*remove)) return std::nullopt;
  return ExtensionEntry{trimmed_text(item, "cwd"), *id, install,
                        trimmed_text(item, "label").value_or(*id), item.get_array("probe_argv"),
                        remove};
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
  write_command_list(e.install_argv, out);
  out += ",\"label\":";
  json::write_string(e.label, out);
  out += ",\"probe_argv\":";
  write_command_list(e.probe_argv, out);
  out += ",\"remove_argv\":";
  write_command_list(e.remove_argv, out);
  out.push_back('}');
}

std::string normalize_extensions_json(const Document& doc) {
  std::string out;
  out.reserve(doc.text.size() + 2);
  out.push_back('[');
  bool first = true;
  bool usable = each_extension(doc, [&](const ExtensionEntry& e) {
    if (!first) out.push_back(',');
    first = false;
    write_extension(e, out);
  });
  if (!usable) return "[]";
  out.push_back(']');
  return out;
}

std::string merge_extension_catalog_json(const Document& catalog, const Document& extensions) {
  // The incoming entries, normalised and written at once into one side text,
  // with each id's place in it. Each document is then read only once, one
  // element at a time.
  struct Incoming {
    size_t begin, end;  // the entry's text in `texts`
    bool placed = false;
  };
  std::string texts;
  std::vector<Incoming> incoming;
  IdIndex by_id;  // the ids are unique: the normaliser keeps one per id
  texts.reserve(extensions.text.size());
  bool usable = each_extension(extensions, [&](const ExtensionEntry& e) {
    size_t begin = texts.size();
    write_extension(e, texts);
    by_id.emplace(e.id, incoming.size());
    incoming.push_back(Incoming{begin, texts.size()});
  });
  if (!usable) {
    texts.clear();
    incoming.clear();
    by_id.clear();
  }
  auto text_of = [&](const Incoming& in) {
    return std::string_view(texts).substr(in.begin, in.end - in.begin);
  };

  std::string out;
  out.reserve(catalog.text.size() + texts.size() + 2);
  out.push_back('[');
  bool first = true;
  auto next = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  usable = catalog.each_element([&](const json::Value& item) {
    // Only objects with a string id hold a place; the id is taken as stored.
    const std::string* id = item.get_string("id");
    if (id == nullptr) return;
    next();
    auto it = by_id.find(std::string_view(*id));
    // The first catalog element of an id takes the incoming entry; later
    // ones with the same id find it placed and stay as they are.
    if (it != by_id.end() && !incoming[it->second].placed) {
      incoming[it->second].placed = true;
      out += text_of(incoming[it->second]);
    } else {
      json::write_to(item, out);
    }
  });
  if (!usable) {
    // An unusable catalog holds no places: start again from the entries.
    out.resize(1);
    first = true;
    for (Incoming& in : incoming) in.placed = false;
  }
  for (const Incoming& in : incoming) {
    if (in.placed) continue;
    next();
    out += text_of(in);
  }
  out.push_back(']');
  return out;
}

}  // namespace trovanel::settings
