// The ruff diagnostics export from the C call to the text handed back:
// argument checks, the output buffer convention, the reading rules as a
// table of findings, and ruff's real output format from a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace {

// Fills buffers before a call, so that a write where none is allowed shows up.
constexpr char kSentinel = '\x5a';

// Runs the export by the output buffer convention: the size query, a buffer
// one byte short that must stay untouched, then an exact buffer.
std::string diagnostics(const std::string& ruff, const std::string& fallback) {
  // The texts are fixed here, so the calls below differ in nothing but the buffer and its
  // capacity.
  auto f = [&](char* o, size_t c) {
    return trovanel_tool_parse_ruff_diagnostics(ruff.c_str(), fallback.c_str(), o, c);
  };
  int32_t needed = f(nullptr, 0);
  EXPECT_GT(needed, 0);
  // EXPECT_GT does not end the function. Returning an error text makes the caller's comparison
  // fail, and keeps a negative result from being cast to a huge size.
  if (needed <= 0) return "<error " + std::to_string(needed) + ">";
  size_t n = static_cast<size_t>(needed);
  // The eight spare bytes give the check of buf[n] something to read behind the exact size.
  std::vector<char> buf(n + 8, kSentinel);
  // One byte short still has room for the text without its terminator, so this also shows that the
  // terminator counts. For "[]" the size is 3, and a capacity of 2 is refused.
  EXPECT_EQ(f(buf.data(), n - 1), needed);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(f(buf.data(), n), 0);
  EXPECT_EQ(buf[n - 1], '\0');
  EXPECT_EQ(buf[n], kSentinel);
  return std::string(buf.data(), n - 1);
}

// One expected diagnostic; an empty code or range means the key is absent.
std::string diag(const std::string& path, const std::string& message, const std::string& code = "",
                 const std::string& range = "") {
  // The results are compared as text, so the keys must come in the writer's order: code, message,
  // path, range, severity, source. The values are pasted in as they are, so callers pass text
  // already escaped for JSON.
  std::string s = "{";
  if (!code.empty()) s += R"("code":")" + code + R"(",)";
  s += R"("message":")" + message + R"(","path":")" + path + R"(")";
  if (!range.empty()) s += R"(,"range":)" + range;
  return s + R"(,"severity":"warning","source":"ruff"})";
}
// Takes start before end and line before column, while the text has end before start and character
// before line. range(3, 4, 3, 7) gives
// {"end":{"character":7,"line":3},"start":{"character":4,"line":3}}.
std::string range(int64_t sl, int64_t sc, int64_t el, int64_t ec) {
  return R"({"end":{"character":)" + std::to_string(ec) + R"(,"line":)" + std::to_string(el) +
         R"(},"start":{"character":)" + std::to_string(sc) + R"(,"line":)" + std::to_string(sl) +
         "}}";
}
std::string one(const std::string& d) { return "[" + d + "]"; }

struct RuffCase {
  const char* name;
  // Anything but one complete JSON array gives "[]", even when whole findings come before the
  // break. Within an array, an element without a string message is skipped and the others are
  // kept.
  std::string in;
  // A code that is blank or not a string is left out, while a filename like that is replaced by
  // the fallback. A code is trimmed when kept; a filename and a message are not.
  std::string want;
  std::string fallback = "fallback.py";
};

// Rows pass through unchanged; columns go down by one but not below 0. A missing end row or column
// takes the start's, so start 3:5 with end column 8 gives range(3, 4, 3, 7). Without an integer
// start row there is no range at all, and 3.0 is no integer. A number beyond int64 counts as
// missing: as a row it drops the range, as a start column it gives 0. An end before its start is
// kept as it comes.
const RuffCase kRuff[] = {
    {"EmptyText", "", "[]"},
    {"NotJson", "E501 line too long", "[]"},
    {"TopObject", R"({"message":"m"})", "[]"},
    {"TrailingText", R"([{"message":"m"}] [])", "[]"},
    {"BrokenAfterFindings", R"([{"message":"m"},{"message":"n"},{"message")", "[]"},
    {"NonObjectsAndEmptyObjectsSkipped", R"([1,"m",null,{},[],true])", "[]"},
    {"MessageMissingOrNotString",
     R"([{"filename":"a.py"},{"message":3,"filename":"a.py"},{"message":null},{"message":["m"]}])",
     "[]"},
    {"EmptyMessageKept", R"([{"message":""}])", one(diag("fallback.py", ""))},
    {"MessageNotTrimmed", R"([{"message":"  spaced\t"}])", one(diag("fallback.py", "  spaced\\t"))},
    {"FilenameFallsBack",
     "[{\"message\":\"a\",\"filename\":null},{\"message\":\"b\"},{\"message\":\"c\",\"filename\":\"\"},"
     "{\"message\":\"d\",\"filename\":\" \\t\\u3000\"},{\"message\":\"e\",\"filename\":7}]",
     "[" + diag("fallback.py", "a") + "," + diag("fallback.py", "b") + "," +
         diag("fallback.py", "c") + "," + diag("fallback.py", "d") + "," +
         diag("fallback.py", "e") + "]"},
    {"FilenameKeepsSpaces", R"([{"message":"m","filename":" src/a b.py "}])",
     one(diag(" src/a b.py ", "m"))},
    {"EmptyFallbackUsedAsIs", R"([{"message":"m"}])", one(diag("", "m")), ""},
    {"CodeLeftOut",
     R"([{"message":"a","code":null},{"message":"b"},{"message":"c","code":"  "},{"message":"d","code":401}])",
     "[" + diag("fallback.py", "a") + "," + diag("fallback.py", "b") + "," +
         diag("fallback.py", "c") + "," + diag("fallback.py", "d") + "]"},
    {"CodeTrimmed", R"([{"message":"m","code":" F401\n"}])", one(diag("fallback.py", "m", "F401"))},
    {"StartOnly", R"([{"message":"m","location":{"row":3,"column":5}}])",
     one(diag("fallback.py", "m", "", range(3, 4, 3, 4)))},
    {"NoStartColumnEndGiven",
     R"([{"message":"m","location":{"row":3},"end_location":{"row":4,"column":10}}])",
     one(diag("fallback.py", "m", "", range(3, 0, 4, 9)))},
    {"EndColumnOnly",
     R"([{"message":"m","location":{"row":3,"column":5},"end_location":{"column":8}}])",
     one(diag("fallback.py", "m", "", range(3, 4, 3, 7)))},
    {"EndRowOnly", R"([{"message":"m","location":{"row":3,"column":5},"end_location":{"row":6}}])",
     one(diag("fallback.py", "m", "", range(3, 4, 6, 4)))},
    {"NoColumnsAtAll", R"([{"message":"m","location":{"row":3},"end_location":{}}])",
     one(diag("fallback.py", "m", "", range(3, 0, 3, 0)))},
    {"EndLocationNotObject",
     R"([{"message":"m","location":{"row":3,"column":5},"end_location":null}])",
     one(diag("fallback.py", "m", "", range(3, 4, 3, 4)))},
    {"EndNumbersNotIntegers",
     R"([{"message":"m","location":{"row":3,"column":5},"end_location":{"row":4.0,"column":"9"}}])",
     one(diag("fallback.py", "m", "", range(3, 4, 3, 4)))},
    {"RowNotInteger",
     R"([{"message":"a","location":{"row":3.0,"column":5}},)"
     R"({"message":"b","location":{"row":"3","column":5},"end_location":{"row":4,"column":1}},)"
     R"({"message":"c","location":{"column":5},"end_location":{"row":4,"column":1}},)"
     R"({"message":"d","location":{"row":3e0}},{"message":"e","location":{}},)"
     R"({"message":"f","location":[3,5]},{"message":"g","end_location":{"row":4,"column":1}}])",
     "[" + diag("fallback.py", "a") + "," + diag("fallback.py", "b") + "," +
         diag("fallback.py", "c") + "," + diag("fallback.py", "d") + "," +
         diag("fallback.py", "e") + "," + diag("fallback.py", "f") + "," +
         diag("fallback.py", "g") + "]"},
    {"RowsUnchangedColumnsFloorAtZero",
     R"([{"message":"a","location":{"row":0,"column":0}},)"
     R"({"message":"b","location":{"row":-2,"column":1},"end_location":{"row":-1,"column":-5}},)"
     R"({"message":"c","location":{"row":1,"column":2},"end_location":{"column":0}}])",
     "[" + diag("fallback.py", "a", "", range(0, 0, 0, 0)) + "," +
         diag("fallback.py", "b", "", range(-2, 0, -1, 0)) + "," +
         diag("fallback.py", "c", "", range(1, 1, 1, 0)) + "]"},
    {"SignedRangeLimits",
     R"([{"message":"a","location":{"row":9223372036854775807,"column":9223372036854775807}},)"
     R"({"message":"b","location":{"row":-9223372036854775808,"column":-9223372036854775808}},)"
     R"({"message":"c","location":{"row":9223372036854775808}},)"
     R"({"message":"d","location":{"row":1,"column":18446744073709551615}}])",
     "[" +
         diag("fallback.py", "a", "",
              range(INT64_MAX, INT64_MAX - 1, INT64_MAX, INT64_MAX - 1)) +
         "," + diag("fallback.py", "b", "", range(INT64_MIN, 0, INT64_MIN, 0)) + "," +
         diag("fallback.py", "c") + "," + diag("fallback.py", "d", "", range(1, 0, 1, 0)) + "]"},
    {"SeverityAndSourceFixed",
     R"([{"message":"m","severity":"error","source":"pyright","fix":{"applicability":"safe"}}])",
     one(diag("fallback.py", "m"))},
    {"InputOrderKept",
     R"([{"message":"z","location":{"row":9}},{"message":"a","location":{"row":1}}])",
     "[" + diag("fallback.py", "z", "", range(9, 0, 9, 0)) + "," +
         diag("fallback.py", "a", "", range(1, 0, 1, 0)) + "]"},
    {"EscapesWritten", R"([{"message":"say \"hi\"\\\u001f/é","filename":"dir\\f.py"}])",
     one(diag(R"(dir\\f.py)", R"(say \"hi\"\\\u001f/é)"))},
};
class RuffTest : public testing::TestWithParam<RuffCase> {};
TEST_P(RuffTest, Parses) {
  // Going through diagnostics puts each row through the size query and the short buffer as well.
  EXPECT_EQ(diagnostics(GetParam().in, GetParam().fallback), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Tool, RuffTest, testing::ValuesIn(kRuff),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RuffFileTest, RealCheckOutput) {
  std::string dir = std::string(TROVANEL_TEST_DATA) + "/tool/";
  // The expected file is parsed and written again, so its layout does not matter, just its
  // content.
  auto want = trovanel::json::parse(trovanel::testing_support::read_file(dir + "ruff_check.expected.json"));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(diagnostics(trovanel::testing_support::read_file(dir + "ruff_check.json"), "unused.py"),
            trovanel::json::write(*want));
}

// No limit on the number of findings, and the order is the input's.
TEST(RuffFileTest, ManyFindingsInOrder) {
  const int n = 20000;
  std::string in = "[", want = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) {
      in += ",";
      want += ",";
    }
    in += R"({"code":"E1","message":"m","location":{"row":)" + std::to_string(i) + "}}";
    // The input has no filename and no column, so the path is the fallback and both columns are 0:
    // i = 7 gives range(7, 0, 7, 0).
    want += diag("f.py", "m", "E1", range(i, 0, i, 0));
  }
  EXPECT_EQ(diagnostics(in + "]", "f.py"), want + "]");
}

TEST(RuffOutputTest, EmptyListNeedsThreeBytes) {
  std::vector<char> buf(8, kSentinel);
  // An object is not a list of findings, so the result is "[]": two characters and the terminator.
  EXPECT_EQ(trovanel_tool_parse_ruff_diagnostics("{}", "", nullptr, 0), 3);
  EXPECT_EQ(trovanel_tool_parse_ruff_diagnostics("{}", "", buf.data(), 2), 3);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_tool_parse_ruff_diagnostics("{}", "", buf.data(), 3), 0);
  // Building the string from the bare pointer relies on the terminator being written.
  EXPECT_EQ(std::string(buf.data()), "[]");
  EXPECT_EQ(buf[3], kSentinel);
}

struct ArgCase {
  const char* name;
  const char* ruff;
  const char* fallback;
  // -1 is for a null argument and -2 for invalid UTF-8. Both are negative, so neither can be
  // mistaken for success or a needed size.
  int32_t want;
};
// C3 opens a two-byte sequence, but 28 is no continuation byte.
const char kBad[] = "[\xc3\x28]";
// Both arguments are checked for null before either is checked for UTF-8, so a null fallback gives
// -1 even beside a bad first text. The fallback is checked even when the list is empty and has no
// use for it.
const ArgCase kArgs[] = {
    {"RuffNull", nullptr, "f.py", -1},
    {"FallbackNull", "[]", nullptr, -1},
    {"NullBeatsBadUtf8", kBad, nullptr, -1},
    {"RuffBadUtf8", kBad, "f.py", -2},
    {"FallbackBadUtf8", "[]", "\xed\xa0\x80", -2},
    {"BothBadUtf8", kBad, "\xff", -2},
};
class RuffArgTest : public testing::TestWithParam<ArgCase> {};
TEST_P(RuffArgTest, RefusedWithoutWriting) {
  // 64 bytes would hold the "[]" result, so a refusal here comes from the arguments and not from
  // the capacity.
  std::vector<char> buf(64, kSentinel);
  EXPECT_EQ(trovanel_tool_parse_ruff_diagnostics(GetParam().ruff, GetParam().fallback, buf.data(),
                                                 buf.size()),
            GetParam().want);
  EXPECT_THAT(buf, testing::Each(kSentinel));
}
INSTANTIATE_TEST_SUITE_P(Tool, RuffArgTest, testing::ValuesIn(kArgs),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
