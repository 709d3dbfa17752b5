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
      return std::string(v.as_string());
    default:
      return json::write(v);
  }
}

void write_setting_text(const json::Value& v, std::string& out) {
  if (v.is_string()) {
    json::write_string(v.as_string(), out);
  } else {
    json::write_string(setting_text(v), out);
  }
}

}  // namespace trovanel::settings
