// ruff's JSON findings turned into the host's diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovanel::tool {

struct Position {
  int64_t line;       // ruff's row, as it is
  int64_t character;  // ruff's column less one, never below 0
};

struct Range {
  Position start;
  Position end;
};

struct LintDiagnostic {
  std::optional<std::string> code;  // trimmed, never blank
  std::string message;
  std::string path;
  std::optional<Range> range;
};

// The findings of ruff's output in order. Unusable text, a document that is
// not an array, and findings without a string message give nothing; a
// finding without a usable start row keeps no range.
std::vector<LintDiagnostic> parse_ruff_diagnostics(std::string_view ruff_json,
                                                   std::string_view fallback_path);

// A compact JSON array of diagnostic objects, each with severity "warning"
// and source "ruff".
std::string write_diagnostics(const std::vector<LintDiagnostic>& diagnostics);

}  // namespace trovanel::tool
