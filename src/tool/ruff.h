// ruff's JSON findings turned into the host's diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace trovanel::tool {

struct Position {
  int64_t line;       // ruff's row, as it is
  int64_t character;  // ruff's column less one, never below 0
};

struct Range {
  Position start;
  Position end;
};

// One diagnostic. Its texts point into ruff's document or the fallback
// path, which must outlive it.
struct LintDiagnostic {
  std::optional<std::string_view> code;  // trimmed, never blank
  std::string_view message;
  std::string_view path;
  std::optional<Range> range;
};

// The diagnostic of one element of ruff's array: nothing unless it is an
// object with a string message; no range without an integer start row.
std::optional<LintDiagnostic> diagnostic_of(const json::Value& finding,
                                            std::string_view fallback_path);

// Appends one diagnostic object, with severity "warning" and source "ruff".
void write_diagnostic(const LintDiagnostic& d, std::string& out);

// ruff's text in, the diagnostics of its findings in order out as a compact
// JSON array; "[]" when the text is not JSON or not an array.
std::string ruff_diagnostics_json(std::string_view ruff_json, std::string_view fallback_path);

}  // namespace trovanel::tool
