// The queue family's labels: the pressure class of a bounded queue, and the
// last few items of a label list as a JSON array. Both pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/enum_table.h"

namespace trovanel::queue {

enum class Pressure { kDropped, kAtCap, kHigh, kElevated, kNormal };

struct PressureLabel {
  Pressure pressure;
  std::string_view text;
};
// Every label, once; at most 8 bytes each.
inline constexpr PressureLabel kPressureLabels[] = {
    {Pressure::kDropped, "dropped"}, {Pressure::kAtCap, "at_cap"},
    {Pressure::kHigh, "high"},       {Pressure::kElevated, "elevated"},
    {Pressure::kNormal, "normal"},
};
static_assert(text::rows_follow_enum(kPressureLabels, &PressureLabel::pressure, Pressure::kNormal));

std::string_view pressure_text(Pressure p);

// The first rule that holds: anything dropped; depth at or past capacity;
// then by marks, in ratio mode 75% (high) and 40% but at least 16
// (elevated), otherwise one below capacity (high) and half but at least 2
// (elevated).
Pressure classify_pressure(bool ratio_mode, uint64_t depth, uint64_t dropped_count,
                           uint64_t capacity);

// floor(capacity * factor) computed in IEEE double: capacity rounded to the
// nearest double, one multiplication, truncation toward zero; a product of
// 2^64 or more gives 2^64 - 1. Hosts compare against marks computed the
// same way, so exact integer arithmetic would disagree with them at large
// capacities.
uint64_t ratio_mark(uint64_t capacity, double factor);

// The last `count` items of the list (every separator splits, so empty
// items count) as a compact JSON array of strings; "[]" for an empty list
// or a count of 0. The list must be valid UTF-8.
std::string tail_labels_json(std::string_view labels, uint64_t count);

}  // namespace trovanel::queue
