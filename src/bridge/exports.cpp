// The bridge family's exports: argument checks, the core call, the output
// buffer. Status codes go back as they are, with nothing written.
#include <cstddef>
#include <cstdint>

#include "boundary/boundary.h"
#include "bridge/envelope.h"
#include "bridge/handshake.h"
#include "bridge/mirror_report.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

namespace {

// A nonzero status returns before write_text, so out stays untouched and r.text, which is filled
// only for status 0, is never read.
int32_t hand_back(const bridge::Extracted& r, char* out, size_t out_cap) {
  if (r.status != 0) return r.status;
  return boundary::write_text(r.text, out, out_cap);
}

// Shared path for cores that take one text and return an Extracted. Cores returning a plain string
// have no status to pass on, so their exports call write_text themselves.
template <class Core>
int32_t one_text(const char* arg, char* out, size_t out_cap, Core core) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(arg);
    // Must come before a[0] is read: a rejected argument ends the call with the boundary's own
    // code and the core never runs.
    if (!a.ok()) return a.code;
    return hand_back(core(a[0]), out, out_cap);
  });
}

}  // namespace

TROVANEL_EXPORT int32_t trovanel_bridge_build_eof_error_envelope(const char* id,
                                                                const char* message, char* out,
                                                                size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(id, message);
    if (!a.ok()) return a.code;
    return boundary::write_text(bridge::build_eof_error_envelope(a[0], a[1]), out, out_cap);
  });
}

// Status 1 covers more than bad JSON here: {"ok":true} has no error.code and also gives 1.
TROVANEL_EXPORT int32_t trovanel_bridge_error_code(const char* response, char* out,
                                                  size_t out_cap) {
  return one_text(response, out, out_cap, bridge::error_code);
}

// A response that is not JSON is no failure here: the fallback is written instead. Both arguments
// are checked first, even when the fallback goes unused.
TROVANEL_EXPORT int32_t trovanel_bridge_error_message(const char* response, const char* fallback,
                                                     char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(response, fallback);
    if (!a.ok()) return a.code;
    return boundary::write_text(bridge::error_message(a[0], a[1]), out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_bridge_extract_handshake(const char* line, char* out,
                                                         size_t out_cap) {
  return one_text(line, out, out_cap, bridge::extract_handshake);
}

// Without a true ok the status is 2; with it but no result object, 3.
TROVANEL_EXPORT int32_t trovanel_bridge_parse_mirror_result(const char* response, char* out,
                                                           size_t out_cap) {
  return one_text(response, out, out_cap, bridge::parse_mirror_result);
}

TROVANEL_EXPORT int32_t trovanel_bridge_parse_response_packet(const char* line, char* out,
                                                             size_t out_cap) {
  return one_text(line, out, out_cap, bridge::parse_response_packet);
}

// A payload that does not parse still succeeds, with the label "unknown".
TROVANEL_EXPORT int32_t trovanel_bridge_payload_method_label(const char* payload, char* out,
                                                            size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(payload);
    if (!a.ok()) return a.code;
    return boundary::write_text(bridge::payload_method_label(a[0]), out, out_cap);
  });
}

// The answer is the return value itself, so 1 means valid here, not kNotJson. {"ok":false} gives
// 1; malformed JSON or a non-boolean ok gives 0.
TROVANEL_EXPORT int32_t trovanel_bridge_response_envelope_valid(const char* line) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(line);
    if (!a.ok()) return a.code;
    return bridge::response_envelope_valid(a[0]) ? 1 : 0;
  });
}

// A missing or non-boolean ok yields is_error false, even beside an error code.
TROVANEL_EXPORT int32_t trovanel_bridge_response_status(const char* response, char* out,
                                                       size_t out_cap) {
  return one_text(response, out, out_cap, bridge::response_status);
}

// {"result":[]} gives 3, since an array is not an object.
TROVANEL_EXPORT int32_t trovanel_bridge_result_object(const char* response, char* out,
                                                     size_t out_cap) {
  return one_text(response, out, out_cap, bridge::result_object);
}
