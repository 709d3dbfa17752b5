// The mirror report. A count is carried only when the bridge sent an exact
// integer that fits a signed 64-bit value; anything else (a fraction, an
// exponent, a quoted number, an unsigned value past 2^63 - 1) becomes 0
// rather than a guess.
#include "bridge/mirror_report.h"

#include <optional>
#include <string>

#include "json/json.h"
#include "wire/names.h"

namespace trovanel::bridge {

namespace {

namespace mirror = wire::mirror;

constexpr std::string_view kCounts[] = {mirror::kDirectoriesCreated, mirror::kFilePlaceholdersCreated,
                                        mirror::kEntriesScanned, mirror::kEntriesPruned};
constexpr std::string_view kFlags[] = {mirror::kTruncatedByEntryLimit, mirror::kAbortedByFailureBudget};

json::Value count_of(const json::Value* v) {
  std::optional<int64_t> n = v != nullptr ? v->to_int64() : std::nullopt;
  return json::Value(n.value_or(0));
}

json::Value flag_of(const json::Value* v) {
  return json::Value(v != nullptr && v->is_bool() && v->as_bool());
}

json::Value texts_of(const json::Value* v) {
  json::Array texts;
  if (v != nullptr && v->is_array()) {
    for (const json::Value& e : v->as_array()) {
      if (e.is_string()) texts.emplace_back(e.as_string());
    }
  }
  return json::Value(std::move(texts));
}

}  // namespace

Extracted parse_mirror_result(std::string_view response) {
  json::Document v = json::parse(response);
  if (!v) return Extracted{kNotJson, {}};
  const json::Value* ok = v->get(wire::member::kOk);
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return Extracted{kWrongShape, {}};
  const json::Object* result = v->get_object(wire::member::kResult);
  if (result == nullptr) return Extracted{kNoResultObject, {}};

  json::Object report;
  for (std::string_view name : kCounts) report.set(std::string(name), count_of(result->find(name)));
  for (std::string_view name : kFlags) report.set(std::string(name), flag_of(result->find(name)));
  const json::Value* detail = result->find(mirror::kErrorDetail);
  report.set(mirror::kErrorDetail,
             detail != nullptr && detail->is_string() ? *detail : json::Value());
  report.set(mirror::kDeferredDirectories, texts_of(result->find(mirror::kDeferredDirectories)));
  return Extracted{0, json::write(json::Value(std::move(report)))};
}

}  // namespace trovanel::bridge
