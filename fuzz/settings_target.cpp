// The settings and tool families: documents in, clean JSON out. Every
// result is JSON in the writer's form, text that is not JSON gives the
// defaults, and a normalised list normalises to itself.
#include <string>

#include "support.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace trovanel::fuzz {
namespace {

// Compared byte for byte with the export's text, so it must stay in the writer's form, without
// spaces.
constexpr std::string_view kDefaultPipeline = R"(["ruff_lint","pyright_check"])";

// The result of a valid call: written, JSON in the writer's form, an array.
json::Value expect_list(std::string_view name, const TextResult& r) {
  // An empty list is still written, as "[]"; a status code is never a valid answer here.
  expect(r.wrote, name, "no text written");
  auto v = expect_canonical_json(name, r.text);
  expect(v.is_array(), name, "not an array: " + r.text);
  // A failure hook may return instead of ending the run, and then this value need not be an array.
  // Callers test is_array() again before they use it as one.
  return v;
}

// Normalising a normalised list changes nothing.
void expect_fixed_point(std::string_view name, OneText fn, const TextResult& r) {
  // expect_list has already reported a missing text, so nothing is left to feed back.
  if (!r.wrote) return;
  auto again = one(name, fn, r.text);
  expect(again.wrote && again.text == r.text, name, "normalising again changes " + r.text + " into " + again.text);
}

}  // namespace

void settings_one(const uint8_t* data, size_t size) {
  auto args = split_args(data, size, 2);
  const std::string& doc = args[0];
  const std::string& other = args[1];
  const bool doc_utf8 = text::is_valid_utf8(doc);
  const bool other_utf8 = text::is_valid_utf8(other);

  auto code_server = one("normalize_code_server", trovanel_settings_normalize_code_server, doc);
  auto extensions = one("normalize_extensions", trovanel_settings_normalize_extensions, doc);
  auto pipeline = one("normalize_pipeline", trovanel_settings_normalize_pipeline, doc);
  // The merge runs in both orders so that each text is tried as the first and as the second
  // argument. The two results are not expected to be equal.
  auto merged = two("merge_extension_catalog", trovanel_settings_merge_extension_catalog, doc, other);
  auto merged_back = two("merge_extension_catalog", trovanel_settings_merge_extension_catalog, other, doc);
  auto ruff = two("parse_ruff_diagnostics", trovanel_tool_parse_ruff_diagnostics, doc, other);

  // doc is an argument of all six calls, in merged_back as the second one, so each of them must
  // refuse it.
  if (!doc_utf8) {
    for (const auto* r : {&code_server, &extensions, &pipeline, &merged, &merged_back, &ruff}) {
      expect(r->code == -2, "a document that is not UTF-8 is not refused");
    }
    return;
  }
  // Only the calls that take the second text can refuse it. The three single-text results are
  // still checked below.
  if (!other_utf8) {
    for (const auto* r : {&merged, &merged_back, &ruff}) {
      expect(r->code == -2, "a second text that is not UTF-8 is not refused");
    }
  }

  expect_list("normalize_code_server", code_server);
  expect_list("normalize_extensions", extensions);
  auto stages = expect_list("normalize_pipeline", pipeline);
  // An empty pipeline is never a result: even a text that is not JSON gives the default stages.
  expect(!stages.is_array() || !stages.as_array().empty(), "normalize_pipeline: an empty pipeline");
  // Only extensions and pipelines are fed back through their own export; code_server is checked
  // for its form alone.
  expect_fixed_point("normalize_extensions", trovanel_settings_normalize_extensions, extensions);
  expect_fixed_point("normalize_pipeline", trovanel_settings_normalize_pipeline, pipeline);

  if (!json::check(doc)) {
    expect(code_server.text == "[]", "normalize_code_server: not JSON gives no servers");
    expect(extensions.text == "[]", "normalize_extensions: not JSON gives no extensions");
    expect(pipeline.text == kDefaultPipeline, "normalize_pipeline: not JSON gives the default");
    // With a broken second text ruff holds -2 and no text, so the comparison would fail for the
    // wrong reason.
    if (other_utf8) expect(ruff.text == "[]", "parse_ruff_diagnostics: not JSON gives none");
  }
  if (other_utf8) {
    expect_list("merge_extension_catalog", merged);
    expect_list("merge_extension_catalog", merged_back);
    auto diagnostics = expect_list("parse_ruff_diagnostics", ruff);
    if (diagnostics.is_array()) {
      for (const auto& d : diagnostics.as_array()) {
        const std::string_view* path = d.get_string("path");
        // Both members must be strings: a null path, for instance, fails just like a missing one.
        expect(d.get_string("message") != nullptr && path != nullptr,
               "parse_ruff_diagnostics: a diagnostic without message or path", ruff.text);
      }
    }
  }
}

}  // namespace trovanel::fuzz
