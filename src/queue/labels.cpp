// Owns the pressure rules and the tail of a label list.
#include "queue/labels.h"

#include <algorithm>

#include "json/json.h"
#include "text/wire.h"

namespace trovanel::queue {

std::string_view pressure_text(Pressure p) {
  return kPressureLabels[static_cast<size_t>(p)].text;
}

uint64_t ratio_mark(uint64_t capacity, double factor) {
  const double product = static_cast<double>(capacity) * factor;
  // Converting a double at or past 2^64 to an integer is undefined.
  if (product >= 0x1p64) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

Pressure classify_pressure(bool ratio_mode, uint64_t depth, uint64_t dropped_count,
                           uint64_t capacity) {
  if (dropped_count != 0) return Pressure::kDropped;
  if (depth >= capacity) return Pressure::kAtCap;  // capacity >= 1 from here on
  uint64_t high_mark;
  uint64_t elevated_mark;
  if (ratio_mode) {
    high_mark = ratio_mark(capacity, 0.75);
    elevated_mark = std::max<uint64_t>(16, ratio_mark(capacity, 0.4));
  } else {
    high_mark = capacity - 1;
    elevated_mark = std::max<uint64_t>(2, capacity / 2);
  }
  if (depth >= high_mark) return Pressure::kHigh;
  return depth < elevated_mark ? Pressure::kNormal : Pressure::kElevated;
}

std::string tail_labels_json(std::string_view labels, uint64_t count) {
  if (labels.empty() || count == 0) return "[]";
  // The last `count` items start after the count-th separator from the
  // end, or at the start when there are fewer separators.
  size_t begin = 0;
  uint64_t seen = 0;
  for (size_t i = labels.size(); i > 0; --i) {
    if (labels[i - 1] == text::kListSeparator && ++seen == count) {
      begin = i;
      break;
    }
  }
  std::string_view rest = labels.substr(begin);
  std::string out = "[";
  for (;;) {
    const size_t cut = rest.find(text::kListSeparator);
    json::write_string(rest.substr(0, cut), out);
    if (cut == std::string_view::npos) break;
    out += ',';
    rest.remove_prefix(cut + 1);
  }
  out += ']';
  return out;
}

}  // namespace trovanel::queue
