// Reading ruff's findings. Positions count only when they are integers the
// reader held exactly: a row of 3.0 or "3" is no row. Lines keep ruff's row
// number; characters are its 1-based column made 0-based.
#include "tool/ruff.h"

#include <charconv>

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

void write_integer(int64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_position(const Position& p, std::string& out) {
  out += "{\"character\":";
  write_integer(p.character, out);
  out += ",\"line\":";
  write_integer(p.line, out);
  out.push_back('}');
}

}  // namespace

std::optional<LintDiagnostic> diagnostic_of(const json::Value& finding,
                                            std::string_view fallback_path) {
  if (!finding.is_object() || finding.as_object().empty()) return std::nullopt;
  const std::string_view* message = finding.get_string("message");
  if (message == nullptr) return std::nullopt;
  LintDiagnostic d;
  const std::string_view* filename = finding.get_string("filename");
  d.path = filename && !text::is_blank(*filename) ? std::string_view(*filename) : fallback_path;
  d.message = *message;
  if (const std::string_view* code = finding.get_string("code")) {
    std::string_view c = text::trim(*code);
    if (!c.empty()) d.code = c;
  }
  d.range = range_of(finding);
  return d;
}

void write_diagnostic(const LintDiagnostic& d, std::string& out) {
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

std::string ruff_diagnostics_json(std::string_view ruff_json, std::string_view fallback_path) {
  std::string out;
  // The diagnostics are shorter than ruff's findings: reserving the input's
  // length spares a long output its regrowth (copies and page faults on
  // every call).
  out.reserve(ruff_json.size() + 2);
  out.push_back('[');
  bool first = true;
  // Each finding is written as soon as it is read, so a long report is
  // never held whole; what was written counts only if the report reads.
  json::Document doc = json::parse_each(ruff_json, [&](const json::Value& f) {
    std::optional<LintDiagnostic> d = diagnostic_of(f, fallback_path);
    if (!d) return;
    if (!first) out.push_back(',');
    first = false;
    write_diagnostic(*d, out);
  });
  if (!doc || !doc->is_array()) return "[]";
  out.push_back(']');
  return out;
}

}  // namespace trovanel::tool
