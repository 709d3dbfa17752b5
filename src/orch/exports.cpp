// The orch family: thin over the process-wide OrchState. Argument checks come
// first, so a call that fails them never creates the state.
#include "boundary/boundary.h"
#include "orch/orch_state.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

TROVANEL_EXPORT uint64_t trovanel_orch_bump_connect_generation(void) {
  return boundary::guard([&]() -> uint64_t { return orch::orch_state().bump_generation(); });
}

// Stale means unequal to the current generation, so after a bump from 4 to 5 token 4 gives 1,
// token 5 gives 0, and a token of 6 would give 1 too.
TROVANEL_EXPORT int32_t trovanel_orch_is_connect_token_stale(uint64_t token) {
  return boundary::guard(
      [&]() -> int32_t { return orch::orch_state().is_stale(token) ? 1 : 0; });
}

// Replaces the stored token and host together, without comparing the token with the generation.
TROVANEL_EXPORT int32_t trovanel_orch_set_connect_inflight(uint64_t token, const char* host) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(host);
    if (!a.ok()) return a.code;
    orch::orch_state().set_inflight(token, a[0]);
    return 0;
  });
}

// Clears only when the token is the one last stored: after sets with 5 and then 6, clearing 5
// returns 0 and leaves the newer host in place.
TROVANEL_EXPORT int32_t trovanel_orch_clear_connect_inflight_if(uint64_t token) {
  return boundary::guard(
      [&]() -> int32_t { return orch::orch_state().clear_inflight_if(token) ? 1 : 0; });
}

TROVANEL_EXPORT int32_t trovanel_orch_inflight_host(char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    // The copy is taken under the connect lock; the caller's buffer is
    // written after it is released.
    const std::string host = orch::orch_state().inflight_host();
    // With nothing in flight the host is empty, the same text as a stored empty host.
    return boundary::write_text(host, out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_orch_enter_interactive_lane(const char* lane) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(lane);
    if (!a.ok()) return a.code;
    // The count is unsigned 32-bit and may exceed what int32_t can hold.
    return boundary::clamp_count(orch::orch_state().enter_lane(a[0]));
  });
}

// Entries nest: after two enters, the first exit returns 1 with the lane still paused, the second
// returns 0 and releases it.
TROVANEL_EXPORT int32_t trovanel_orch_exit_interactive_lane(const char* lane) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(lane);
    if (!a.ok()) return a.code;
    return boundary::clamp_count(orch::orch_state().exit_lane(a[0]));
  });
}

TROVANEL_EXPORT int32_t trovanel_orch_lane_is_paused(const char* lane) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(lane);
    if (!a.ok()) return a.code;
    return orch::orch_state().lane_is_paused(a[0]) ? 1 : 0;
  });
}
