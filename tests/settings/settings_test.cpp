// The settings exports, from the C call to the text handed back: argument
// checks, the output buffer convention, each normaliser's rules as tables of
// documents and the texts they must give, realistic documents from files,
// and long lists with repeated ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "settings/code_server.h"
#include "settings/pipeline.h"
#include "settings/settings_common.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace {

using trovanel::testing_support::read_file;

constexpr char kSentinel = '\x5a';

using TextExport = std::function<int32_t(char*, size_t)>;

// Runs a text export by the output buffer convention: the size query, a
// buffer one byte short that must stay untouched, then an exact buffer that
// must receive the text and its NUL and nothing past them.
std::string call_text(const TextExport& f) {
  // A null buffer asks for the size, which counts the NUL. Each call repeats the whole export, so
  // it must give the same answer three times.
  int32_t needed = f(nullptr, 0);
  EXPECT_GT(needed, 0);
  // Returns a text that no export gives, so the caller's comparison fails and shows the code.
  // Going on would turn a negative value into a huge vector size.
  if (needed <= 0) return "<error " + std::to_string(needed) + ">";
  // The 8 spare bytes keep index needed inside the vector, where the check for a write past the
  // NUL looks.
  std::vector<char> buf(static_cast<size_t>(needed) + 8, kSentinel);
  EXPECT_EQ(f(buf.data(), static_cast<size_t>(needed) - 1), needed);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(f(buf.data(), static_cast<size_t>(needed)), 0);
  EXPECT_EQ(buf[static_cast<size_t>(needed) - 1], '\0');
  EXPECT_EQ(buf[static_cast<size_t>(needed)], kSentinel);
  std::string text(buf.data(), static_cast<size_t>(needed) - 1);
  // The text was cut out by size, so a NUL in the middle would go unseen. strlen stops at the
  // first NUL, and the lengths then differ.
  EXPECT_EQ(std::strlen(buf.data()), text.size());
  return text;
}

std::string code_servers(const std::string& doc) {
  // The lambda holds doc by reference, which is sound because call_text is done with it before
  // this function returns.
  return call_text([&](char* o, size_t c) {
    return trovanel_settings_normalize_code_server(doc.c_str(), o, c);
  });
}
std::string extensions(const std::string& doc) {
  return call_text([&](char* o, size_t c) {
    return trovanel_settings_normalize_extensions(doc.c_str(), o, c);
  });
}
std::string merged(const std::string& catalog, const std::string& ext) {
  // The catalog goes first and the settings second. Both are JSON texts, and swapping them changes
  // which side keeps its places.
  return call_text([&](char* o, size_t c) {
    return trovanel_settings_merge_extension_catalog(catalog.c_str(), ext.c_str(), o, c);
  });
}
std::string pipeline(const std::string& doc) {
  return call_text([&](char* o, size_t c) {
    return trovanel_settings_normalize_pipeline(doc.c_str(), o, c);
  });
}

std::string data_file(const std::string& name) {
  return read_file(std::string(TROVANEL_TEST_DATA) + "/settings/" + name);
}

// The expected text of a fixture, which is kept pretty-printed for review.
std::string compact(const std::string& text) {
  // Parsing and writing again removes the layout, so a fixture may be indented freely while the
  // comparison with the export's text stays exact.
  auto v = trovanel::json::parse(text);
  EXPECT_TRUE(v.has_value()) << "fixture is not JSON";
  // The empty text cannot match a normaliser's result, whose shortest form is "[]", so a broken
  // fixture also fails the comparison.
  return v ? trovanel::json::write(*v) : "";
}

struct DocCase {
  const char* name;
  std::string in;
  std::string want;
};
// Shared by the three suites whose rows are DocCase. The names become part of the test names and
// must be unique within a table.
std::string name_of(const testing::TestParamInfo<DocCase>& info) { return info.param.name; }

// ---- setting texts ----------------------------------------------------------

struct SettingTextCase {
  const char* name;
  std::string value;  // JSON text of the value
  std::string want;
};
// Strings pass through without quotes or trimming, null and booleans become capitalised words, and
// arrays and objects become compact JSON with sorted keys. The two integer limits must come back
// digit for digit: through a double, 18446744073709551615 would turn into 18446744073709551616. A
// whole double keeps its fraction, so 1.0 stays distinct from 1.
const SettingTextCase kSettingText[] = {
    {"Null", "null", "None"},
    {"True", "true", "True"},
    {"False", "false", "False"},
    {"StringUntouched", R"("  a b\t")", "  a b\t"},
    {"EmptyString", R"("")", ""},
    {"Unsigned", "18446744073709551615", "18446744073709551615"},
    {"Negative", "-9223372036854775808", "-9223372036854775808"},
    {"WholeDoubleKeepsFraction", "1.0", "1.0"},
    {"DoubleShortest", "0.1", "0.1"},
    {"ArrayCompact", "[ 2 , [ ] ]", "[2,[]]"},
    {"ObjectKeysSorted", R"({ "b" : 1, "a" : "x" })", R"({"a":"x","b":1})"},
};
class SettingTextTest : public testing::TestWithParam<SettingTextCase> {};
TEST_P(SettingTextTest, GivesTheText) {
  auto v = trovanel::json::parse(GetParam().value);
  // Ends the test before an empty result would be dereferenced.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(trovanel::settings::setting_text(*v), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Settings, SettingTextTest, testing::ValuesIn(kSettingText),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- argument checks ---------------------------------------------------------

const char kBadUtf8[] = "[\xff]";

struct ArgCase {
  const char* name;
  // Holds a complete call with its texts bound in, so exports taking one text and the merge taking
  // two fit the same table.
  std::function<int32_t(char*, size_t)> call;
  int32_t want;
};
// A null text gives -1 and text that is not UTF-8 gives -2. Both are negative, so a caller can
// tell them from the positive size returned for a short buffer.
const ArgCase kArgs[] = {
    {"CodeServerNull",
     [](char* o, size_t c) { return trovanel_settings_normalize_code_server(nullptr, o, c); }, -1},
    {"CodeServerBadUtf8",
     [](char* o, size_t c) { return trovanel_settings_normalize_code_server(kBadUtf8, o, c); }, -2},
    {"ExtensionsNull",
     [](char* o, size_t c) { return trovanel_settings_normalize_extensions(nullptr, o, c); }, -1},
    {"ExtensionsBadUtf8",
     [](char* o, size_t c) { return trovanel_settings_normalize_extensions(kBadUtf8, o, c); }, -2},
    {"PipelineNull",
     [](char* o, size_t c) { return trovanel_settings_normalize_pipeline(nullptr, o, c); }, -1},
    {"PipelineBadUtf8",
     [](char* o, size_t c) { return trovanel_settings_normalize_pipeline(kBadUtf8, o, c); }, -2},
    {"MergeCatalogNull",
     [](char* o, size_t c) { return trovanel_settings_merge_extension_catalog(nullptr, "[]", o, c); },
     -1},
    {"MergeSettingsNull",
     [](char* o, size_t c) { return trovanel_settings_merge_extension_catalog("[]", nullptr, o, c); },
     -1},
    // Both NULL tests come before either text is checked.
    {"MergeNullBeatsBadUtf8",
     [](char* o, size_t c) {
       return trovanel_settings_merge_extension_catalog(kBadUtf8, nullptr, o, c);
     },
     -1},
    {"MergeCatalogBadUtf8",
     [](char* o, size_t c) { return trovanel_settings_merge_extension_catalog(kBadUtf8, "[]", o, c); },
     -2},
    {"MergeSettingsBadUtf8",
     [](char* o, size_t c) { return trovanel_settings_merge_extension_catalog("[]", kBadUtf8, o, c); },
     -2},
};
class SettingsArgTest : public testing::TestWithParam<ArgCase> {};
TEST_P(SettingsArgTest, RefusedWithoutWriting) {
  // Large enough for a short result, so a refusal cannot be mistaken for lack of room.
  std::vector<char> buf(64, kSentinel);
  EXPECT_EQ(GetParam().call(buf.data(), buf.size()), GetParam().want);
  EXPECT_THAT(buf, testing::Each(kSentinel));
}
INSTANTIATE_TEST_SUITE_P(Settings, SettingsArgTest, testing::ValuesIn(kArgs),
                         [](const auto& i) { return std::string(i.param.name); });

// "[]" has two characters and a NUL. Two bytes would hold the characters but not the NUL, so the
// call must still return 3 and write nothing. Unusable input is not an error here: it yields the
// empty list.
TEST(SettingsOutputTest, EmptyListNeedsThreeBytes) {
  EXPECT_EQ(trovanel_settings_normalize_code_server("not json", nullptr, 0), 3);
  std::vector<char> buf(8, kSentinel);
  EXPECT_EQ(trovanel_settings_normalize_code_server("{}", buf.data(), 2), 3);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_settings_normalize_code_server("{}", buf.data(), 3), 0);
  EXPECT_EQ(std::string(buf.data()), "[]");
  EXPECT_EQ(buf[3], kSentinel);
}

// The default text is 29 characters: two brackets, a comma, 11 for the quoted "ruff_lint" and 15
// for the quoted "pyright_check". The NUL makes 30. A change to the default stages changes this
// number.
TEST(SettingsOutputTest, DefaultPipelineNeedsThirtyBytes) {
  EXPECT_EQ(trovanel_settings_normalize_pipeline("null", nullptr, 0), 30);
  std::vector<char> buf(40, kSentinel);
  EXPECT_EQ(trovanel_settings_normalize_pipeline("null", buf.data(), 29), 30);
  EXPECT_THAT(buf, testing::Each(kSentinel));
}

// ---- code servers ------------------------------------------------------------

std::string cs(const std::string& argv, const std::string& id, const std::string& lifecycle,
               const std::string& globs, const std::string& type) {
  // Builds one expected entry with the keys in sorted order, as the export writes them. argv and
  // globs are inserted as ready JSON, while id, lifecycle and type are put between quotes
  // unescaped, so they must not hold a quote or a backslash.
  return R"({"argv":)" + argv + R"(,"id":")" + id + R"(","lifecycle":")" + lifecycle +
         R"(","match_globs":)" + globs + R"(,"server_type":")" + type + R"("})";
}

// An entry needs a string id that is not blank after trimming and a type that matches a known name
// exactly, without trimming. Trimming covers U+00A0 and U+3000 as well as ASCII space. An id
// counts as taken only once its entry is accepted, so a bogus entry does not block a later good
// one. Elements of argv and match_globs become setting texts and are kept even when empty. The
// type is read from "type" but written as "server_type", and an incoming "server_type" is ignored.
const DocCase kCodeServer[] = {
    {"NotJson", "not json", "[]"},
    {"EmptyText", "", "[]"},
    {"TopObject", R"({"id":"a","type":"exec_once"})", "[]"},
    {"TopString", R"("a")", "[]"},
    {"TopNull", "null", "[]"},
    {"TrailingSecondArray", R"([{"id":"a","type":"exec_once"}][])", "[]"},
    {"WhiteSpaceAroundDocument", " \t\r\n[{\"id\":\"a\",\"type\":\"exec_once\"}]\n ",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"Minimal", R"([{"id":"a","type":"exec_once"}])",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"IdTrimmed", "[{\"id\":\" \\u00a0fmt\\t\\u3000\",\"type\":\"lsp_stdio\"}]",
     "[" + cs("[]", "fmt", "manual", "[]", "lsp_stdio") + "]"},
    {"UnusableIdsDropped",
     R"([{"id":" \u00a0 ","type":"exec_once"},{"id":5,"type":"exec_once"},{"type":"exec_once"},)"
     R"({"id":null,"type":"exec_once"},{"id":"","type":"exec_once"}])",
     "[]"},
    {"UnusableTypesDropped",
     R"([{"id":"a","type":"Exec_once"},{"id":"b","type":" lsp_stdio"},{"id":"c"},)"
     R"({"id":"d","type":null},{"id":"e","type":"exec once"}])",
     "[]"},
    {"NonObjectsSkipped", R"([1,"x",null,[],true,{"id":"a","type":"exec_once"}])",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"IdsEqualAfterTrimKeepFirst",
     R"([{"id":"a","type":"exec_once","argv":["x"]},{"id":" a ","type":"lsp_stdio"}])",
     "[" + cs(R"(["x"])", "a", "manual", "[]", "exec_once") + "]"},
    {"RejectedEntryLeavesNoTrace",
     R"([{"id":"a","type":"bogus"},{"id":"a","type":"lsp_stdio"},{"id":"a","type":"exec_once"}])",
     "[" + cs("[]", "a", "manual", "[]", "lsp_stdio") + "]"},
    {"IdsDifferingInCaseAreDistinct",
     R"([{"id":"A","type":"exec_once"},{"id":"a","type":"exec_once"}])",
     "[" + cs("[]", "A", "manual", "[]", "exec_once") + "," +
         cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"ArgvSettingTexts", R"([{"id":"a","type":"exec_once","argv":[1,true,null,"",[2],false," x "]}])",
     "[" + cs(R"(["1","True","None","","[2]","False"," x "])", "a", "manual", "[]", "exec_once") +
         "]"},
    {"ArgvNestedObjectCompact",
     R"([{"id":"a","type":"exec_once","argv":[{"z":1.0,"a":[ ]}, 2.5]}])",
     "[" + cs(R"(["{\"a\":[],\"z\":1.0}","2.5"])", "a", "manual", "[]", "exec_once") + "]"},
    {"ArgvStringIgnored", R"([{"id":"a","type":"exec_once","argv":"ruff check"}])",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"MatchGlobsLikeArgv",
     R"([{"id":"a","type":"exec_once","match_globs":["*.py","  ",7]},)"
     R"({"id":"b","type":"exec_once","match_globs":{"x":1}}])",
     "[" + cs("[]", "a", "manual", R"(["*.py","  ","7"])", "exec_once") + "," +
         cs("[]", "b", "manual", "[]", "exec_once") + "]"},
    {"LifecycleDefaults",
     R"([{"id":"a","type":"exec_once","lifecycle":"   "},{"id":"b","type":"exec_once","lifecycle":3},)"
     R"({"id":"c","type":"exec_once","lifecycle":null}])",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "," +
         cs("[]", "b", "manual", "[]", "exec_once") + "," +
         cs("[]", "c", "manual", "[]", "exec_once") + "]"},
    {"LifecycleTrimmedNotChecked",
     R"([{"id":"a","type":"exec_once","lifecycle":"  on_save\n"},)"
     R"({"id":"b","type":"lsp_stdio","lifecycle":"Anything Goes"}])",
     "[" + cs("[]", "a", "on_save", "[]", "exec_once") + "," +
         cs("[]", "b", "Anything Goes", "[]", "lsp_stdio") + "]"},
    {"OtherMembersDropped",
     R"([{"label":"Formatter","type":"exec_once","server_type":"lsp_stdio","id":"a","env":{}}])",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"RepeatedKeyKeepsLast", R"([{"id":"a","type":"bogus","type":"exec_once"}])",
     "[" + cs("[]", "a", "manual", "[]", "exec_once") + "]"},
    {"EscapesWritten", R"([{"id":"q\"\\/é","type":"exec_once","argv":["\u0001\n"]}])",
     R"([{"argv":["\u0001\n"],"id":"q\"\\/é","lifecycle":"manual","match_globs":[],"server_type":"exec_once"}])"},
};
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// Nesting at the reader's limit: 127 levels are read (the argv element is
// written back whole as its setting text), 128 make the document unusable.
TEST(CodeServerNestingTest, DepthLimit) {
  // The outer list, the entry and argv are three levels, so 124 more make 127. The 7 inside is a
  // number and adds none.
  std::string deep = nested(124, "7");
  // quote is needed because the nested array comes back as a string element holding its JSON text,
  // not as an array.
  EXPECT_EQ(code_servers(R"([{"id":"a","type":"exec_once","argv":[)" + deep + "]}]"),
            "[" + cs("[" + trovanel::json::quote(deep) + "]", "a", "manual", "[]", "exec_once") +
                "]");
  // One more bracket makes 128 levels. The whole document is then refused, not just this argument
  // or this entry.
  std::string too_deep = nested(125, "7");
  EXPECT_EQ(code_servers(R"([{"id":"a","type":"exec_once","argv":[)" + too_deep + "]}]"), "[]");
  // A list holding only a non-object would give "[]" anyway. What this shows is that the call
  // returns at this depth, where a reader recursing once per bracket without a limit could run out
  // of stack.
  EXPECT_EQ(code_servers(nested(100000, "")), "[]");
}

class CodeServerTest : public testing::TestWithParam<DocCase> {};
TEST_P(CodeServerTest, Normalises) { EXPECT_EQ(code_servers(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Settings, CodeServerTest, testing::ValuesIn(kCodeServer), name_of);

// Walks the server type table: each name is accepted as `type` and comes
// back as `server_type`.
TEST(CodeServerTest, ServerTypeTable) {
  // Reads the table itself, so a type added there is covered without a change here.
  for (const auto& t : trovanel::settings::server_type_names()) {
    std::string name(t.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(code_servers(R"([{"id":"x","type":")" + name + R"("}])"),
              "[" + cs("[]", "x", "manual", "[]", name) + "]");
    // Checks both directions. Two rows sharing a name or sharing a type would fail one of these
    // two lines, since each lookup can give only one answer.
    EXPECT_EQ(trovanel::settings::parse_server_type(t.name), t.type);
    EXPECT_EQ(trovanel::settings::server_type_name(t.type), t.name);
  }
}

TEST(CodeServerFileTest, RealisticSettings) {
  EXPECT_EQ(code_servers(data_file("code_servers.json")),
            compact(data_file("code_servers.expected.json")));
}

// ---- extensions ----------------------------------------------------------------

std::string ext(const std::string& cwd, const std::string& id, const std::string& install,
                const std::string& label, const std::string& probe, const std::string& remove) {
  // Here cwd is inserted as ready JSON because it may be null, so a path must be passed with its
  // quotes. The three argv texts are JSON too. id and label are quoted here without escaping.
  return R"({"cwd":)" + cwd + R"(,"id":")" + id + R"(","install_argv":)" + install +
         R"(,"label":")" + label + R"(","probe_argv":)" + probe + R"(,"remove_argv":)" + remove +
         "}";
}
// The normalised form of an entry that gives only id, install_argv and remove_argv: the label
// falls back on the id, cwd is null and the probe is empty.
const std::string kExtA = ext("null", "a", R"(["pip","install","a"])", "a", "[]", R"(["rm"])");

// An entry needs an id and at least one usable element in both install_argv and remove_argv, while
// the probe may be empty. Unlike code server arguments, blank elements are dropped. Elements that
// stay are not trimmed: the seven in CommandTexts give six, with " pip " keeping its spaces and
// null becoming "None". A label or cwd that is not a string counts as absent and is not converted,
// so label 7 gives the id, not "7".
const DocCase kExtensions[] = {
    {"NotJson", "[{", "[]"},
    // Good entries before the text goes wrong count for nothing.
    {"BrokenAfterGoodEntries",
     R"([{"id":"a","install_argv":["pip","install","a"],"remove_argv":["rm"]},{"id":"b",)", "[]"},
    {"TrailingTextAfterList",
     R"([{"id":"a","install_argv":["pip","install","a"],"remove_argv":["rm"]}] x)", "[]"},
    {"TopObject", R"({"id":"a","install_argv":["x"],"remove_argv":["y"]})", "[]"},
    {"TopNumber", "12", "[]"},
    {"Minimal", R"([{"id":"a","install_argv":["pip","install","a"],"remove_argv":["rm"]}])",
     "[" + kExtA + "]"},
    {"RemoveMissingOrString",
     R"([{"id":"a","install_argv":["x"]},{"id":"b","install_argv":["x"],"remove_argv":"rm b"}])",
     "[]"},
    {"InstallMissingOrObject",
     R"([{"id":"a","remove_argv":["x"]},{"id":"b","install_argv":{"0":"x"},"remove_argv":["y"]}])",
     "[]"},
    {"InstallOnlyBlank",
     "[{\"id\":\"a\",\"install_argv\":[\"\",\"  \",\"\\t\\u00a0\"],\"remove_argv\":[\"y\"]}]", "[]"},
    {"RemoveEmpty", R"([{"id":"a","install_argv":["x"],"remove_argv":[]}])", "[]"},
    {"CommandTexts",
     R"([{"id":"a","install_argv":[" pip ",5,null,true,"",[],{}],"remove_argv":["y"]}])",
     "[" + ext("null", "a", R"([" pip ","5","None","True","[]","{}"])", "a", "[]", R"(["y"])") +
         "]"},
    {"ProbeKeptAndCleaned",
     R"([{"id":"a","install_argv":["x"],"remove_argv":["y"],"probe_argv":["which"," ","a"]},)"
     R"({"id":"b","install_argv":["x"],"remove_argv":["y"],"probe_argv":"which b"},)"
     R"({"id":"c","install_argv":["x"],"remove_argv":["y"],"probe_argv":[""]}])",
     "[" + ext("null", "a", R"(["x"])", "a", R"(["which","a"])", R"(["y"])") + "," +
         ext("null", "b", R"(["x"])", "b", "[]", R"(["y"])") + "," +
         ext("null", "c", R"(["x"])", "c", "[]", R"(["y"])") + "]"},
    {"LabelFallsBackOnTrimmedId",
     R"([{"id":" a ","install_argv":["x"],"remove_argv":["y"]},)"
     R"({"id":"b","label":"  ","install_argv":["x"],"remove_argv":["y"]},)"
     R"({"id":"c","label":7,"install_argv":["x"],"remove_argv":["y"]},)"
     R"({"id":"d","label":" Linter (d) ","install_argv":["x"],"remove_argv":["y"]}])",
     "[" + ext("null", "a", R"(["x"])", "a", "[]", R"(["y"])") + "," +
         ext("null", "b", R"(["x"])", "b", "[]", R"(["y"])") + "," +
         ext("null", "c", R"(["x"])", "c", "[]", R"(["y"])") + "," +
         ext("null", "d", R"(["x"])", "Linter (d)", "[]", R"(["y"])") + "]"},
    {"CwdTrimmedOrNull",
     R"([{"id":"a","cwd":" /opt/tools ","install_argv":["x"],"remove_argv":["y"]},)"
     R"({"id":"b","cwd":"\t","install_argv":["x"],"remove_argv":["y"]},)"
     R"({"id":"c","cwd":["/x"],"install_argv":["x"],"remove_argv":["y"]}])",
     "[" + ext(R"("/opt/tools")", "a", R"(["x"])", "a", "[]", R"(["y"])") + "," +
         ext("null", "b", R"(["x"])", "b", "[]", R"(["y"])") + "," +
         ext("null", "c", R"(["x"])", "c", "[]", R"(["y"])") + "]"},
    {"IdsEqualAfterTrimKeepFirst",
     R"([{"id":"a","install_argv":["pip","install","a"],"remove_argv":["rm"]},)"
     R"({"id":"  a","install_argv":["other"],"remove_argv":["other"]}])",
     "[" + kExtA + "]"},
    {"RejectedEntryLeavesNoTrace",
     R"([{"id":"a","install_argv":["x"]},{"id":"a","install_argv":[" "],"remove_argv":["y"]},)"
     R"({"id":"a","install_argv":["pip","install","a"],"remove_argv":["rm"]}])",
     "[" + kExtA + "]"},
    {"UnusableIdsDropped",
     R"([{"id":"","install_argv":["x"],"remove_argv":["y"]},{"id":1,"install_argv":["x"],)"
     R"("remove_argv":["y"]},{"install_argv":["x"],"remove_argv":["y"]},"a",null])",
     "[]"},
    {"OtherMembersDropped",
     R"([{"remove_argv":["rm"],"version":"1.2","id":"a","install_argv":["pip","install","a"]}])",
     "[" + kExtA + "]"},
};
class ExtensionsTest : public testing::TestWithParam<DocCase> {};
TEST_P(ExtensionsTest, Normalises) { EXPECT_EQ(extensions(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Settings, ExtensionsTest, testing::ValuesIn(kExtensions), name_of);

TEST(ExtensionsFileTest, RealisticSettings) {
  EXPECT_EQ(extensions(data_file("extensions.json")),
            compact(data_file("extensions.expected.json")));
}

// ---- catalog merge -------------------------------------------------------------

struct MergeCase {
  const char* name;
  std::string catalog;
  // Settings as a user would give them. The export normalises them itself before it matches ids.
  std::string settings;
  std::string want;
};

// Input and expected output come in pairs: kSetC and kSetD are settings entries, kOutC and kOutD
// the same entries after normalising.
const std::string kSetC = R"({"id":"C","install_argv":["i","C"],"remove_argv":["r","C"]})";
const std::string kSetD = R"({"id":"D","install_argv":["i","D"],"remove_argv":["r","D"]})";
const std::string kOutC = ext("null", "C", R"(["i","C"])", "C", "[]", R"(["r","C"])");
const std::string kOutD = ext("null", "D", R"(["i","D"])", "D", "[]", R"(["r","D"])");
const std::string kCatA = R"({"id":"A","label":"Alpha","weight":1.0})";
const std::string kCatAOut = R"({"id":"A","label":"Alpha","weight":1.0})";
// The string in install_argv would get a settings entry dropped. A catalog element is not held to
// those rules and comes back with its members intact and only its keys sorted.
const std::string kCatB = R"({"label":"Beta","id":"B","install_argv":"not a list"})";
const std::string kCatBOut = R"({"id":"B","install_argv":"not a list","label":"Beta"})";
// Shares its id with kSetC. The extra member shows that a replacement takes the whole slot:
// nothing of the old element is carried over.
const std::string kCatC = R"({"id":"C","label":"Old C","extra":[1,2]})";

// Catalog elements stay if they are objects with a string id, even an empty one. Each normalised
// settings entry then replaces the first element with the same id, or is appended when there is
// none. With catalog C, A and settings D, C the result is the new C, then A, then D. Settings ids
// are trimmed before matching but catalog ids are not, so " C " in the catalog does not match "C".
const MergeCase kMerge[] = {
    {"CatalogUnusable", "{{", "[" + kSetC + "," + kSetD + "]", "[" + kOutC + "," + kOutD + "]"},
    // A catalog that goes wrong after an element taking an entry's place
    // holds no places at all.
    {"CatalogBrokenAfterAPlace", "[" + kCatC + "," + kCatA + ",", "[" + kSetD + "," + kSetC + "]",
     "[" + kOutD + "," + kOutC + "]"},
    {"SettingsBrokenAfterEntries", "[" + kCatC + "," + kCatA + "]", "[" + kSetC + "," + kSetD + "] ]",
     R"([{"extra":[1,2],"id":"C","label":"Old C"},)" + kCatAOut + "]"},
    {"CatalogNotArray", R"({"id":"C"})", "[" + kSetC + "]", "[" + kOutC + "]"},
    {"SettingsUnusable", "[" + kCatA + ",1,null,{\"id\":3},{\"name\":\"x\"}," + kCatB + "]", "[",
     "[" + kCatAOut + "," + kCatBOut + "]"},
    {"BothUnusable", "x", "y", "[]"},
    {"ReplaceInPlaceAndAppend", "[" + kCatA + "," + kCatB + "," + kCatC + "]",
     "[" + kSetC + "," + kSetD + "]", "[" + kCatAOut + "," + kCatBOut + "," + kOutC + "," + kOutD + "]"},
    {"ReplaceKeepsCatalogPosition", "[" + kCatC + "," + kCatA + "]", "[" + kSetD + "," + kSetC + "]",
     "[" + kOutC + "," + kCatAOut + "," + kOutD + "]"},
    {"CatalogIdNotTrimmed", R"([{"id":" C "}])", "[" + kSetC + "]",
     R"([{"id":" C "},)" + kOutC + "]"},
    {"SettingsIdTrimmedBeforeMatching", R"([{"id":"C","old":true}])",
     R"([{"id":"  C","install_argv":["i","C"],"remove_argv":["r","C"]}])", "[" + kOutC + "]"},
    {"EmptyCatalogIdKeepsPlace", R"([{"id":""},{"id":"A"}])", "[]", R"([{"id":""},{"id":"A"}])"},
    {"OnlyFirstDuplicateReplaced", R"([{"id":"C","n":1},{"id":"A"},{"id":"C","n":2}])",
     "[" + kSetC + "]", "[" + kOutC + R"(,{"id":"A"},{"id":"C","n":2}])"},
    {"DroppedSettingsEntryDoesNothing", R"([{"id":"C","n":1}])",
     R"([{"id":"C","install_argv":["i"]},{"id":"E","install_argv":["i"]}])", R"([{"id":"C","n":1}])"},
    {"DuplicateSettingsFirstWins", R"([{"id":"C"}])",
     "[" + kSetC + R"(,{"id":"C","install_argv":["x"],"remove_argv":["y"]}])", "[" + kOutC + "]"},
    {"CaseMatters", R"([{"id":"c"}])", "[" + kSetC + "]", R"([{"id":"c"},)" + kOutC + "]"},
};
class MergeTest : public testing::TestWithParam<MergeCase> {};
TEST_P(MergeTest, Merges) {
  EXPECT_EQ(merged(GetParam().catalog, GetParam().settings), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Settings, MergeTest, testing::ValuesIn(kMerge),
                         [](const auto& i) { return std::string(i.param.name); });

// Runs the extension rows through the merge as well, so both exports are held to the same rules. A
// row added to kExtensions is checked here too.
TEST(MergeTest, UnusableCatalogGivesNormalisedSettings) {
  for (const auto& c : kExtensions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged("not a catalog", c.in), extensions(c.in));
  }
}

TEST(MergeFileTest, RealisticCatalog) {
  EXPECT_EQ(merged(data_file("catalog.json"), data_file("extensions.json")),
            compact(data_file("catalog_merged.expected.json")));
}

// ---- long lists ------------------------------------------------------------------

// 20,000 entries, each id twice with the second copy different: the first
// copies survive in order, so accepted ids are looked up, not forgotten.
TEST(LongListTest, RepeatedIdsKeepFirstOfEach) {
  const int n = 10000;
  std::string code = "[", exts = "[", want_code = "[", want_ext = "[";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      // The second pass runs backwards, so the distance between two copies varies. The copies of
      // ext-9999 are neighbours, while those of ext-0 stand at the two ends of the list.
      std::string id = "ext-" + std::to_string(pass == 0 ? i : n - 1 - i);
      // Shows in the output which copy survived. Without it, keeping the wrong one would go
      // unnoticed.
      std::string tag = pass == 0 ? "first" : "second";
      if (code.size() > 1) {
        code += ",";
        exts += ",";
      }
      code += R"({"id":")" + id + R"(","type":"exec_once","argv":[")" + tag + R"("]})";
      // Each id carries a trailing space here, so trimming is exercised along the way: the
      // expected text has the id without it.
      exts += R"({"id":")" + id + R"( ","install_argv":[")" + tag + R"("],"remove_argv":["r"]})";
      // Only first copies are expected, so the wanted texts stop growing after the first pass.
      if (pass == 0) {
        if (i != 0) {
          want_code += ",";
          want_ext += ",";
        }
        want_code += cs(R"(["first"])", id, "manual", "[]", "exec_once");
        want_ext += ext("null", id, R"(["first"])", id, "[]", R"(["r"])");
      }
    }
  }
  code += "]";
  exts += "]";
  EXPECT_EQ(code_servers(code), want_code + "]");
  EXPECT_EQ(extensions(exts), want_ext + "]");
}

// A long catalog with every id twice, merged with settings that name every
// other id and as many new ones: replacement hits only the first copy, new
// ids follow in settings order.
TEST(LongListTest, MergeReplacesFirstSlotOfEachId) {
  const int n = 5000;
  std::string catalog = "[", settings = "[", want = "[";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      if (catalog.size() > 1) catalog += ",";
      // The pass number tells the two copies of an id apart in the result.
      catalog += R"({"id":"e)" + std::to_string(i) + R"(","pass":)" + std::to_string(pass) + "}";
    }
  }
  catalog += "]";
  auto entry = [](const std::string& id) {
    return R"({"id":")" + id + R"(","install_argv":["i"],"remove_argv":["r"]})";
  };
  auto out_entry = [](const std::string& id) {
    return ext("null", id, R"(["i"])", id, "[]", R"(["r"])");
  };
  // Visits the odd numbers from 4999 down to 1, which gives 2500 known ids and 2500 new ones.
  // Running against the catalog's order shows that replaced entries keep the catalog's places and
  // do not follow the settings.
  for (int i = n - 1; i >= 0; i -= 2) {
    if (settings.size() > 1) settings += ",";
    settings += entry("e" + std::to_string(i)) + "," + entry("new" + std::to_string(i));
  }
  settings += "]";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      if (want.size() > 1) want += ",";
      std::string id = "e" + std::to_string(i);
      // Only the first copy of an odd id is replaced. The second copy stays as it was, with pass
      // 1, and even ids keep both copies.
      if (pass == 0 && i % 2 == 1) {
        want += out_entry(id);
      } else {
        want += R"({"id":")" + id + R"(","pass":)" + std::to_string(pass) + "}";
      }
    }
  }
  // New ids come after the whole catalog in settings order, new4999 first and new1 last, for 12500
  // entries in all.
  for (int i = n - 1; i >= 0; i -= 2) want += "," + out_entry("new" + std::to_string(i));
  want += "]";
  EXPECT_EQ(merged(catalog, settings), want);
}

// ---- pipeline --------------------------------------------------------------------

const std::string kDefault = R"(["ruff_lint","pyright_check"])";
// Accepts a list or a single string. Strings are trimmed and compared exactly, repeats are dropped
// and the order of first appearance is kept. Elements that are not strings are ignored rather than
// turned into text, and a nested list is not searched. The default applies only when nothing known
// is left: "mypy" with "ruff_lint" gives just "ruff_lint", while "mypy" alone would give both
// stages.
const DocCase kPipeline[] = {
    {"NotJson", "ruff_lint", kDefault},
    {"Null", "null", kDefault},
    {"Number", "3", kDefault},
    {"Boolean", "true", kDefault},
    {"Object", R"({"ruff_lint":true})", kDefault},
    {"EmptyArray", "[]", kDefault},
    {"OnlyPyright", R"(["pyright_check"])", R"(["pyright_check"])"},
    {"FirstAppearanceOrder", R"(["pyright_check","ruff_lint","pyright_check"])",
     R"(["pyright_check","ruff_lint"])"},
    {"ElementsTrimmed", "[\"\\u00a0pyright_check\\n\",\" ruff_lint\\t\"]",
     R"(["pyright_check","ruff_lint"])"},
    {"CapitalsAndInnerSpaceIgnored", R"(["Ruff_lint","pyright check","ruff_lint"])",
     R"(["ruff_lint"])"},
    {"NothingKnown", R"(["mypy",3,["ruff_lint"],{"x":"pyright_check"},null])", kDefault},
    {"UnknownThenKnown", R"(["mypy","ruff_lint"])", R"(["ruff_lint"])"},
    {"SingleString", R"("pyright_check")", R"(["pyright_check"])"},
    {"SingleStringTrimmed", R"("  pyright_check ")", R"(["pyright_check"])"},
    {"SingleUnknownString", R"("flake8")", kDefault},
    {"TrailingText", R"(["pyright_check"] x)", kDefault},
};
class PipelineTest : public testing::TestWithParam<DocCase> {};
TEST_P(PipelineTest, Normalises) { EXPECT_EQ(pipeline(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Settings, PipelineTest, testing::ValuesIn(kPipeline), name_of);

// Walks the stage table: each name, alone or repeated, gives just that stage,
// and the default lists every stage in table order.
TEST(PipelineTest, StageTable) {
  std::string all = "[";
  for (const auto& s : trovanel::settings::stage_names()) {
    SCOPED_TRACE(std::string(s.name));
    std::string one = trovanel::json::quote(s.name);
    // Naming the stage twice checks in one call that it is accepted and that the repeat is
    // dropped.
    EXPECT_EQ(pipeline("[" + one + "," + one + "]"), "[" + one + "]");
    EXPECT_EQ(trovanel::settings::parse_stage(s.name), s.stage);
    EXPECT_EQ(trovanel::settings::stage_name(s.stage), s.name);
    // The bracket is already in the text, so a size above 1 means that a stage has been added and
    // a comma is due.
    all += (all.size() > 1 ? "," : "") + one;
  }
  // An empty list must give every stage in table order. A stage added to the table therefore joins
  // the default, and kDefault and the 30-byte size test have to change with it.
  EXPECT_EQ(pipeline("[]"), all + "]");
}

TEST(PipelineFileTest, RealisticSettings) {
  // The expected text is spelled out here because it is short. It is not in default order, so
  // falling back on the default would fail the test.
  EXPECT_EQ(pipeline(data_file("pipeline.json")), R"(["pyright_check","ruff_lint"])");
}

}  // namespace
