// Handshake extraction and method labels. Only the export checks the
// handshake's shape; the broker accepts any JSON first line.
#include "bridge/handshake.h"

#include <optional>

#include "json/json.h"

namespace trovanel::bridge {

Extracted extract_handshake(std::string_view line) {
  json::Document v = json::parse(line);
  if (!v) return Extracted{kNotJson, {}};
  const json::Value* ok = v->get("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return Extracted{kWrongShape, {}};
  const json::Object* result = v->get_object("result");
  const json::Value* handshake = result != nullptr ? result->find("handshake") : nullptr;
  if (handshake == nullptr || !handshake->is_object()) return Extracted{kWrongShape, {}};
  return Extracted{0, json::write(*handshake)};
}

std::string payload_method_label(std::string_view payload) {
  json::Document v = json::parse(payload);
  const std::string_view* method = v ? v->get_string("method") : nullptr;
  if (method == nullptr) return std::string(kUnknownMethod);
  if (*method != kDispatchMethod) {
    if (method->find('\0') != std::string_view::npos) return std::string(kUnknownMethod);
    return std::string(*method);
  }
  // One level only: a wrapped wrapper is labelled as the wrapper.
  const json::Object* params = v->get_object("params");
  const json::Value* body = params != nullptr ? params->find("body") : nullptr;
  const std::string_view* inner = body != nullptr ? body->get_string("method") : nullptr;
  std::string_view label = inner != nullptr ? *inner : *method;
  // A C string cannot carry a NUL: the label would reach the host cut short.
  if (label.find('\0') != std::string_view::npos) return std::string(kUnknownMethod);
  return std::string(label);
}

}  // namespace trovanel::bridge
