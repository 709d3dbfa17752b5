// Pipeline normalisation: unknown, repeated or mistyped stage names are
// dropped, and a setting that names no known stage runs the whole pipeline.
#include "settings/pipeline.h"

#include <algorithm>

#include "text/enum_table.h"
#include "text/trim.h"

namespace trovanel::settings {
namespace {

constexpr StageName kStages[] = {{Stage::kRuffLint, "ruff_lint"},
                                 {Stage::kPyrightCheck, "pyright_check"}};
static_assert(text::rows_follow_enum(kStages, &StageName::stage, Stage::kPyrightCheck));

std::vector<Stage> default_pipeline() {
  std::vector<Stage> all;
  for (const auto& s : kStages) all.push_back(s.stage);
  return all;
}

void add_named_stage(const json::Value& v, std::vector<Stage>& stages) {
  if (!v.is_string()) return;
  std::optional<Stage> s = parse_stage(text::trim(v.as_string()));
  if (!s) return;
  if (std::find(stages.begin(), stages.end(), *s) != stages.end()) return;
  stages.push_back(*s);
}

}  // namespace

std::span<const StageName> stage_names() { return kStages; }

std::string_view stage_name(Stage s) { return kStages[static_cast<size_t>(s)].name; }

std::optional<Stage> parse_stage(std::string_view s) {
  for (const auto& n : kStages) {
    if (n.name == s) return n.stage;
  }
  return std::nullopt;
}

std::vector<Stage> normalize_pipeline(const json::Value& doc) {
  std::vector<Stage> stages;
  if (doc.is_string()) {
    add_named_stage(doc, stages);
  } else if (doc.is_array()) {
    // At most one of each stage can be kept, so the list check stays cheap
    // however long the array is.
    for (const json::Value& v : doc.as_array()) {
      if (stages.size() == std::size(kStages)) break;
      add_named_stage(v, stages);
    }
  }
  if (stages.empty()) return default_pipeline();
  return stages;
}

std::string write_pipeline(const std::vector<Stage>& stages) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < stages.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_string(stage_name(stages[i]), out);
  }
  out.push_back(']');
  return out;
}

std::string normalize_pipeline_json(const Document& doc) {
  return write_pipeline(normalize_pipeline(doc.read()));
}

}  // namespace trovanel::settings
