// The mirror answer reduced to a fixed report: every member present and
// typed, whatever the bridge left out or sent in another type. Pure.
#pragma once

#include <string_view>

#include "bridge/envelope.h"

namespace trovanel::bridge {

// kNotJson; kWrongShape when not an object or `ok` is not true;
// kNoResultObject when `result` is missing or not an object. Otherwise the
// report: aborted_by_failure_budget, deferred_directories,
// directories_created, entries_pruned, entries_scanned, error_detail,
// file_placeholders_created, truncated_by_entry_limit.
Extracted parse_mirror_result(std::string_view response);

}  // namespace trovanel::bridge
