// The bridge family: every export on one line (and a second text for the
// two-text ones), each through the fenced buffers, each checked against what
// its contract says of the line as the JSON reader sees it.
#include <string>

#include "support.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace trovanel::fuzz {
namespace {

// A status code (nothing written) or the text, as the contract says.
void expect_status(std::string_view name, const TextResult& r, int32_t status) {
  // A 2 alone is ambiguous: it may be a status or the size of a one-character text. call_text
  // settles it by calling again with a buffer of that size and leaves wrote false when the same
  // code comes back, so both parts are needed.
  expect(!r.wrote && r.code == status, name, "status " + std::to_string(status) + " expected");
}

// An empty want is a real expectation too: the export must still write its NUL, so wrote is true
// with an empty text.
void expect_text(std::string_view name, const TextResult& r, std::string_view want) {
  expect(r.wrote && r.text == want, name, std::string(want) + " expected, got " + r.text);
}

// Null covers both a line that did not parse and a lookup that found nothing, so callers test a
// single pointer. The pointer reaches into v, which must outlive it.
const json::Value* member(const json::Document& v, std::string_view key) {
  return v ? v->get(key) : nullptr;
}

}  // namespace

void bridge_one(const uint8_t* data, size_t size) {
  // split_args cuts at NUL bytes, so neither text holds one and c_str() passes each of them whole.
  auto args = split_args(data, size, 2);
  const std::string& line = args[0];
  const std::string& other = args[1];
  const bool line_utf8 = text::is_valid_utf8(line);
  const bool other_utf8 = text::is_valid_utf8(other);

  // Every export runs before any result is judged, so lines that are not UTF-8 or not JSON reach
  // all of them. This one returns its answer as a plain number and needs no output buffer.
  const int32_t valid = trovanel_bridge_response_envelope_valid(line.c_str());
  auto status = one("response_status", trovanel_bridge_response_status, line);
  auto result = one("result_object", trovanel_bridge_result_object, line);
  auto packet = one("parse_response_packet", trovanel_bridge_parse_response_packet, line);
  auto code = one("error_code", trovanel_bridge_error_code, line);
  auto handshake = one("extract_handshake", trovanel_bridge_extract_handshake, line);
  auto mirror = one("parse_mirror_result", trovanel_bridge_parse_mirror_result, line);
  auto label = one("payload_method_label", trovanel_bridge_payload_method_label, line);
  auto message = two("error_message", trovanel_bridge_error_message, line, other);
  auto eof = two("build_eof_error_envelope", trovanel_bridge_build_eof_error_envelope, line, other);

  // One bad text of the two is enough for a refusal: a valid line with a broken second text must
  // still give -2 from both.
  if (!other_utf8 || !line_utf8) {
    expect(message.code == -2 && eof.code == -2, "a text that is not UTF-8 is not refused");
  }
  if (!line_utf8) {
    for (const auto* r : {&status, &result, &packet, &code, &handshake, &mirror, &label}) {
      expect(r->code == -2, "a line that is not UTF-8 is not refused");
    }
    expect(valid == -2, "response_envelope_valid: a line that is not UTF-8 is not refused");
    // The JSON reader relies on its input being UTF-8, so nothing below may run for such a line.
    return;
  }

  // This parse is the reference for the rest of the function. The pointers taken below (ok, error,
  // res, inner and the string views) borrow from v and stay valid until the function ends.
  const auto v = json::parse(line);
  const bool object = v && v->is_object();

  const json::Value* ok = member(v, "ok");
  // Only the presence and type of ok count, not its value: {"ok":false} gives 1, while {"ok":1}
  // and [true] give 0.
  expect(valid == (object && ok != nullptr && ok->is_bool() ? 1 : 0), "response_envelope_valid");

  const json::Value* error = member(v, "error");
  // Null unless error is an object with a string code, so the checks below need not look at the
  // shape of error again.
  const std::string_view* error_code =
      error != nullptr && error->is_object() ? error->get_string("code") : nullptr;
  const std::string_view* error_message =
      error != nullptr && error->is_object() ? error->get_string("message") : nullptr;

  // error_code and payload_method_label are left out because they answer such a line in their own
  // way: status 1 for the first, checked further down with the other lines that have no code, and
  // the text "unknown" for the second.
  for (auto* r : {&status, &result, &packet, &handshake, &mirror}) {
    if (!v) expect_status("a line that is not JSON", *r, 1);
  }
  if (v && !object) {
    for (auto* r : {&status, &result, &packet, &mirror}) expect_status("not an object", *r, 2);
    expect_status("extract_handshake: not an object", handshake, 2);
  }

  if (object) {
    auto s = expect_canonical_json("response_status", status.text);
    json::Object want;
    // The code is expected exactly as it stands in the line, or null without one. This differs
    // from the error_code export, which trims: for " x " this member stays " x " while that export
    // gives "x".
    want.set("error_code", error_code ? json::Value(*error_code) : json::Value());
    const json::Value* is_error = s.get("is_error");
    // The null test comes first, so as_object() is reached only on a value in which the member was
    // found.
    expect(is_error != nullptr && is_error->is_bool() && s.as_object().size() == 2,
           "response_status: not its two members", status.text);
    // is_error is the opposite of ok, but that can be compared only when ok is a boolean. For a
    // missing or otherwise typed ok, just the type of is_error is checked.
    if (ok != nullptr && ok->is_bool() && is_error != nullptr && is_error->is_bool()) {
      expect(is_error->as_bool() == !ok->as_bool(), "response_status: is_error", status.text);
    }
    const json::Value* got_code = s.get("error_code");
    expect(got_code != nullptr && same_value(*got_code, *want.find("error_code")),
           "response_status: error_code", status.text);

    const json::Value* res = v->get("result");
    if (res != nullptr && res->is_object()) {
      expect_text("result_object", result, json::write(*res));
    } else {
      // Status 3 means an object without a result object; a line that is no object at all gives 2
      // above.
      expect_status("result_object: no result object", result, 3);
    }

    auto p = expect_canonical_json("parse_response_packet", packet.text);
    const json::Value* payload = p.get("payload");
    expect(payload != nullptr && same_value(*payload, *v), "parse_response_packet: payload");
    const std::string_view* id = v->get_string("id");
    const json::Value* got_id = p.get("id");
    // Only a string id is carried over: {"id":"7"} gives "7", while {"id":7} or no id gives null.
    expect(got_id != nullptr && (id ? got_id->is_string() && got_id->as_string() == *id
                                    : got_id->is_null()),
           "parse_response_packet: id", packet.text);

    const json::Value* inner = res != nullptr && res->is_object() ? res->get("handshake") : nullptr;
    // One status, 2, stands for every way to miss the shape: ok not true, no result object, or no
    // handshake object in it. {"ok":true,"result":{"handshake":{}}} is enough to get {}.
    if (ok != nullptr && ok->is_bool() && ok->as_bool() && inner != nullptr && inner->is_object()) {
      expect_text("extract_handshake", handshake, json::write(*inner));
    } else {
      expect_status("extract_handshake: not its shape", handshake, 2);
    }

    // The order of these tests is part of the contract: {"ok":false} lacks a result as well, yet
    // must give 2 and not 3.
    if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
      expect_status("parse_mirror_result: ok is not true", mirror, 2);
    } else if (res == nullptr || !res->is_object()) {
      expect_status("parse_mirror_result: no result object", mirror, 3);
    } else {
      auto m = expect_canonical_json("parse_mirror_result", mirror.text);
      // Only the number of members is compared here, not their names or values.
      expect(m.is_object() && m.as_object().size() == 8, "parse_mirror_result: not eight members",
             mirror.text);
    }
  }

  const auto has_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  if (error_code != nullptr && !text::is_blank(*error_code) && !has_nul(*error_code)) {
    expect_text("error_code", code, text::trim(*error_code));
  } else {
    // Reached also for lines that are not JSON or not objects, because error_code is null for
    // them.
    expect_status("error_code: no code", code, 1);
  }

  if (!v) expect_text("payload_method_label: not JSON", label, "unknown");

  // line is known to be UTF-8 here; other need not be, and the two exports that take it were
  // already checked for refusing it.
  if (other_utf8) {
    // Blankness only decides whether the message is used. A message that is used comes back
    // untrimmed, so " busy " keeps its spaces.
    if (error_message != nullptr && !text::is_blank(*error_message) && !has_nul(*error_message)) {
      expect_text("error_message", message, *error_message);
    } else {
      expect_text("error_message: the fallback", message, other);
    }
    auto e = expect_canonical_json("build_eof_error_envelope", eof.text);
    const std::string_view* id = e.get_string("id");
    const json::Object* err = e.get_object("error");
    // Every step down falls back to null, so a missing error object and a message that is missing
    // or not a string all end in the one check below.
    const std::string_view* msg = err != nullptr ? err->find("message") != nullptr &&
                                                      err->find("message")->is_string()
                                                  ? &err->find("message")->as_string()
                                                  : nullptr
                                            : nullptr;
    // The whole line becomes the id, not an id found inside it: for the line {"id":"a"} the
    // expected id is that complete text.
    expect(id != nullptr && *id == line && msg != nullptr && *msg == other,
           "build_eof_error_envelope: id or message", eof.text);
  }
}

}  // namespace trovanel::fuzz
