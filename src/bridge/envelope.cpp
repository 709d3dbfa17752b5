// The envelope readers. Members are looked up by exact key at the top level
// only (and inside the top-level `error` for its code and message): a bridge
// may nest anything it likes in `result`, and none of it may be mistaken for
// the envelope's own members.
#include "bridge/envelope.h"

#include <optional>
#include <utility>

#include "json/json.h"
#include "text/trim.h"

namespace trovanel::bridge {

namespace {

// The top-level object, or the status that says why there is none.
struct Read {
  int32_t status = 0;
  json::Document value;
};

Read read_object(std::string_view line) {
  Read r;
  r.value = json::parse(line);
  if (!r.value) {
    r.status = kNotJson;
  } else if (!r.value->is_object()) {
    r.status = kWrongShape;
  }
  return r;
}

const std::string_view* error_member(const json::Value& envelope, std::string_view key) {
  const json::Object* error = envelope.get_object("error");
  if (error == nullptr) return nullptr;
  const json::Value* v = error->find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

Extracted text_of(json::Value v) { return Extracted{0, json::write(v)}; }

}  // namespace

bool response_envelope_valid(std::string_view line) {
  json::Document v = json::parse(line);
  if (!v) return false;
  const json::Value* ok = v->get("ok");
  return ok != nullptr && ok->is_bool();
}

Extracted parse_response_packet(std::string_view line) {
  Read r = read_object(line);
  if (r.status != 0) return Extracted{r.status, {}};
  const std::string_view* id = r.value->get_string("id");
  // Written around the document rather than copied into a new value: the
  // payload may be large. Members in key order: "id", then "payload".
  std::string text = "{\"id\":";
  if (id != nullptr) {
    json::write_string(*id, text);
  } else {
    text += "null";
  }
  text += ",\"payload\":";
  json::write_to(*r.value, text);
  text.push_back('}');
  return Extracted{0, std::move(text)};
}

Extracted result_object(std::string_view response) {
  Read r = read_object(response);
  if (r.status != 0) return Extracted{r.status, {}};
  const json::Value* result = r.value->get("result");
  if (result == nullptr || !result->is_object()) return Extracted{kNoResultObject, {}};
  return Extracted{0, json::write(*result)};
}

Extracted response_status(std::string_view response) {
  Read r = read_object(response);
  if (r.status != 0) return Extracted{r.status, {}};
  // The two members are independent: a bridge that says ok and still sends
  // an error code is reported as it is, not reconciled.
  const std::string_view* code = error_member(*r.value, "code");
  const json::Value* ok = r.value->get("ok");
  json::Object status;
  status.set("error_code", code != nullptr ? json::Value(*code) : json::Value());
  status.set("is_error", ok != nullptr && ok->is_bool() && !ok->as_bool());
  return text_of(std::move(status));
}

Extracted error_code(std::string_view response) {
  json::Document v = json::parse(response);
  if (!v) return Extracted{kNotJson, {}};
  const std::string_view* code = error_member(*v, "code");
  if (code == nullptr) return Extracted{kNotJson, {}};
  std::string_view trimmed = text::trim(*code);
  // A C string cannot carry a NUL: such a code would reach the host cut
  // short, a different code. It is no code at all.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return Extracted{kNotJson, {}};
  return Extracted{0, std::string(trimmed)};
}

std::string error_message(std::string_view response, std::string_view fallback) {
  json::Document v = json::parse(response);
  if (v) {
    const std::string_view* message = error_member(*v, "message");
    // Blankness decides, but the message itself goes back untrimmed. One
    // holding a NUL would reach the host cut short: the fallback instead.
    if (message != nullptr && !text::is_blank(*message) && message->find('\0') == std::string_view::npos) {
      return std::string(*message);
    }
  }
  return std::string(fallback);
}

std::string build_eof_error_envelope(std::string_view id, std::string_view message) {
  json::Object error;
  error.set("code", json::Value(kStdoutEofCode));
  error.set("message", json::Value(message));
  error.set("retryable", true);
  json::Object envelope;
  envelope.set("error", std::move(error));
  envelope.set("id", json::Value(id));
  envelope.set("ok", false);
  envelope.set("result", json::Value());
  return json::write(json::Value(std::move(envelope)));
}

}  // namespace trovanel::bridge
