// The local_watcher family's exports. Start reports every failure as the
// handle 0, bad arguments included.
#include <cstddef>
#include <cstdint>

#include "boundary/boundary.h"
#include "local_watcher/watcher_registry.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

// The root is checked before the registry sees it, so a rejected argument starts no watcher.
TROVANEL_EXPORT uint64_t trovanel_local_watcher_start(const char* root) {
  return boundary::guard([&]() -> uint64_t {
    auto a = boundary::texts(root);
    if (!a.ok()) return 0;
    return local_watcher::registry().start(a[0]);
  });
}

TROVANEL_EXPORT int32_t trovanel_local_watcher_drain(uint64_t handle, char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    // Tested before drain is called, so a call without a buffer never reaches the watcher. A drain
    // that yields no text returns the same code, so callers cannot tell the two apart.
    if (out == nullptr) return boundary::kErrNull;
    auto text = local_watcher::drain(handle, out_cap);
    if (!text) return boundary::kErrNull;
    return boundary::write_text(*text, out, out_cap);
  });
}

// Gives 1 when the registry reports the handle stopped and 0 when it does not.
TROVANEL_EXPORT int32_t trovanel_local_watcher_stop(uint64_t handle) {
  return boundary::guard([&]() -> int32_t { return local_watcher::registry().stop(handle) ? 1 : 0; });
}
