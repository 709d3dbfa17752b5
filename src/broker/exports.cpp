// The broker family's exports: argument checks, then the core, then the
// output buffer.
#include "boundary/boundary.h"
#include "broker/broker.h"
#include "broker/request.h"
#include "json/json.h"
#include "sys/big_buffer.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

// Only unusable arguments come back as error codes; a failed spawn, a timeout or a dead bridge is
// an outcome object in `out`. The call can block for the whole handshake wait, and opens for other
// keys queue behind it.
TROVANEL_EXPORT int32_t trovanel_broker_open_session(const char* session_key, const char* program,
                                                     const char* helper_revision,
                                                     const char* env_json, uint64_t timeout_ms,
                                                     char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts_in_turn(session_key, program, helper_revision,
                                     boundary::Optional{env_json});
    if (!a.ok()) return a.code;
    // A null env_json must stay distinct from a given one, so presence is tested before a[3] is
    // used; null and blank text both end as an empty list of pairs.
    auto env = broker::parse_env_json(a.present[3] ? std::optional<std::string_view>(a[3])
                                                   : std::nullopt);
    // Checked before open_session, which may reset the key's current bridge: a malformed
    // environment leaves that bridge untouched.
    if (!env) return boundary::kErrEnvJson;
    auto outcome = broker::open_session(a[0], a[1], a[2], *env, broker::timeout_from_ms(timeout_ms));
    // The session stays registered whatever write_text returns; while its bridge runs, opening the
    // same key again reports kReused with the stored line.
    return boundary::write_text(json::write(broker::to_json(outcome)), out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_broker_handshake(const char* session_key, char* out,
                                                  size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(session_key);
    if (!a.ok()) return a.code;
    // An unknown key and a session without a stored handshake both give empty text, not an error.
    return boundary::write_text(broker::handshake_line(a[0]), out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_broker_is_active(const char* session_key) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(session_key);
    if (!a.ok()) return a.code;
    return broker::is_active(a[0]) ? 1 : 0;
  });
}

TROVANEL_EXPORT int32_t trovanel_broker_reset(const char* session_key) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(session_key);
    if (!a.ok()) return a.code;
    // 1 means this call removed a session; a second reset in a row gives 0.
    return broker::reset_session(a[0]) ? 1 : 0;
  });
}

TROVANEL_EXPORT int32_t trovanel_broker_shutdown_all(void) {
  // The 64-bit count has to be narrowed to the int32_t result.
  return boundary::guard([&]() -> int32_t { return boundary::clamp_count(broker::shutdown_all()); });
}

TROVANEL_EXPORT int32_t trovanel_broker_request(const char* session_key, const char* request_id,
                                                const char* request_line, uint64_t timeout_ms,
                                                char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts_in_turn(session_key, request_id, request_line);
    if (!a.ok()) return a.code;
    auto outcome = broker::send_request(a[0], a[1], a[2], broker::timeout_from_ms(timeout_ms));
    // Must come before the recycling below, which moves away the text that write_outcome reads.
    int32_t written = boundary::write_text(broker::write_outcome(outcome), out, out_cap);
    sys::recycle_big_buffer(std::move(outcome.text));
    return written;
  });
}

TROVANEL_EXPORT int32_t trovanel_broker_stderr_tail(const char* session_key, uint64_t byte_limit,
                                                    char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(session_key);
    if (!a.ok()) return a.code;
    // A byte_limit of 0 selects the 800 default, not an empty tail.
    return boundary::write_text(broker::stderr_tail(a[0], byte_limit), out, out_cap);
  });
}
