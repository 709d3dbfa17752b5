// Pipeline settings: which checking stages run, in which order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "settings/settings_common.h"

namespace trovanel::settings {

enum class Stage { kRuffLint, kPyrightCheck };

struct StageName {
  Stage stage;
  std::string_view name;
};
// Every stage with its name, in the order of the default pipeline.
std::span<const StageName> stage_names();

std::string_view stage_name(Stage s);
// The stage spelled exactly so (after trimming is the caller's business).
std::optional<Stage> parse_stage(std::string_view s);

// The stages named by the document (an array of strings, or one string), in
// order of first appearance; every stage in default order when it names none.
std::vector<Stage> normalize_pipeline(const json::Value& doc);

std::string write_pipeline(const std::vector<Stage>& stages);
std::string normalize_pipeline_json(const Document& doc);

}  // namespace trovanel::settings
