// The shared rules of the settings exports: setting texts and documents.
#include "settings/settings_common.h"

namespace trovanel::settings {

std::string setting_text(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "None";
    case json::Type::kBool:
      return v.as_bool() ? "True" : "False";
    case json::Type::kString:
      return v.as_string();
    default:
      return json::write(v);
  }
}

json::Value read_document(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return json::Value();
  return std::move(*v);
}

void write_string_array(const std::vector<std::string>& items, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_string(items[i], out);
  }
  out.push_back(']');
}

}  // namespace trovanel::settings
