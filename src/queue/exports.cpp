// The queue family: two pure exports.
#include "boundary/boundary.h"
#include "queue/labels.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

TROVANEL_EXPORT int32_t trovanel_queue_pressure_label(int ratio_mode, uint64_t depth,
                                                      uint64_t dropped_count, uint64_t capacity,
                                                      char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    const auto label = queue::pressure_text(
        queue::classify_pressure(ratio_mode != 0, depth, dropped_count, capacity));
    // Labels are at most 8 bytes, so the common rule writes exactly when
    // out_cap exceeds the label's length and never reaches its -4.
    return boundary::write_text(label, out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_queue_tail_labels_json(const char* labels, uint64_t count,
                                                        char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(labels);
    if (!a.ok()) return a.code;
    return boundary::write_text(queue::tail_labels_json(a[0], count), out, out_cap);
  });
}
