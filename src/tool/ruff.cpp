// Reading ruff's findings. Positions count only when they are integers the
// reader held exactly: a row of 3.0 or "3" is no row. Lines keep ruff's row
// number; characters are its 1-based column made 0-based.
#include "tool/ruff.h"

#include "json/json.h"
#include "text/trim.h"

namespace trovanel::tool {
namespace {

constexpr std::string_view kSeverity = "warning";
constexpr std::string_view kSource = "ruff";

std::optional<int64_t> integer_member(const json::Object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::Value* v = o->find(key);
  if (v == nullptr) return std::nullopt;
  return v->to_int64();
}

int64_t character_of(std::optional<int64_t> column) {
  return column && *column > 1 ? *column - 1 : 0;
}

std::optional<Range> range_of(const json::Value& finding) {
  const json::Object* start = finding.get_object("location");
  std::optional<int64_t> row = integer_member(start, "row");
  if (!row) return std::nullopt;
  std::optional<int64_t> column = integer_member(start, "column");
  const json::Object* end = finding.get_object("end_location");
  std::optional<int64_t> end_row = integer_member(end, "row");
  std::optional<int64_t> end_column = integer_member(end, "column");
  Range r;
  r.start = Position{*row, character_of(column)};
  // A missing end column falls back on the start column, then on column 1;
  // both fallbacks come out as the start's character or 0.
  r.end = Position{end_row.value_or(*row), character_of(end_column ? end_column : column)};
  return r;
}

void write_position(const Position& p, std::string& out) {
  out += "{\"character\":";
  out += std::to_string(p.character);
  out += ",\"line\":";
  out += std::to_string(p.line);
  out.push_back('}');
}

}  // namespace

std::vector<LintDiagnostic> parse_ruff_diagnostics(std::string_view ruff_json,
                                                   std::string_view fallback_path) {
  std::vector<LintDiagnostic> out;
  std::optional<json::Value> doc = json::parse(ruff_json);
  if (!doc || !doc->is_array()) return out;
  const json::Array& findings = doc->as_array();
  out.reserve(findings.size());
  for (const json::Value& f : findings) {
    if (!f.is_object() || f.as_object().empty()) continue;
    const std::string* message = f.get_string("message");
    if (message == nullptr) continue;
    LintDiagnostic d;
    const std::string* filename = f.get_string("filename");
    d.path = filename && !text::is_blank(*filename) ? std::string(*filename)
                                                    : std::string(fallback_path);
    d.message = *message;
    if (const std::string* code = f.get_string("code")) {
      std::string_view c = text::trim(*code);
      if (!c.empty()) d.code = std::string(c);
    }
    d.range = range_of(f);
    out.push_back(std::move(d));
  }
  return out;
}

std::string write_diagnostics(const std::vector<LintDiagnostic>& diagnostics) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < diagnostics.size(); ++i) {
    const LintDiagnostic& d = diagnostics[i];
    if (i != 0) out.push_back(',');
    // Members in ascending byte order of their keys.
    out.push_back('{');
    if (d.code) {
      out += "\"code\":";
      json::write_string(*d.code, out);
      out.push_back(',');
    }
    out += "\"message\":";
    json::write_string(d.message, out);
    out += ",\"path\":";
    json::write_string(d.path, out);
    if (d.range) {
      out += ",\"range\":{\"end\":";
      write_position(d.range->end, out);
      out += ",\"start\":";
      write_position(d.range->start, out);
      out.push_back('}');
    }
    out += ",\"severity\":";
    json::write_string(kSeverity, out);
    out += ",\"source\":";
    json::write_string(kSource, out);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace trovanel::tool
