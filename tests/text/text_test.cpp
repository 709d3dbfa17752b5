/*
 * Checks trimming, UTF-8 validation and lossy conversion against tables, then probes the C-string
 * scan on its own. Each table row becomes one named test, and related functions run on the same
 * row so that they must agree with each other. The scan tests move the start, the length and a bad
 * byte through an aligned buffer, and cut sequences short with the terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/trim.h"
#include "text/utf8.h"

namespace trovanel::text {
namespace {

struct TrimCase {
  const char* name;
  std::string_view in, want;
};
// White space here is Unicode's, not just ASCII. U+200B has no width but is not white space, so it
// stays.
const TrimCase kTrim[] = {
    {"Ascii", " \ta\n", "a"},
    {"AllAsciiWhite", "\t\n\v\f\r ", ""},
    {"NoBreakAndIdeographic", "\t\u00a0\u3000", ""},
    {"NextLine", "\u0085x\u0085", "x"},
    {"Ogham", "\u1680x", "x"},
    {"EnQuadToHairSpace", "\u2000\u200ax\u2005", "x"},
    {"LineAndParagraph", "\u2028x\u2029", "x"},
    {"NarrowAndMedium", "\u202fx\u205f", "x"},
    {"ZeroWidthKept", "\u200ba\u200b", "\u200ba\u200b"},
    {"InsideKept", " a \u00a0 b ", "a \u00a0 b"},
    {"NonWhiteNonAscii", "\u00e9", "\u00e9"},
    {"FourByteKept", " \U0001F600 ", "\U0001F600"},
    {"Empty", "", ""},
};
class TrimTest : public testing::TestWithParam<TrimCase> {};
TEST_P(TrimTest, StripsBothEnds) {
  EXPECT_EQ(trim(GetParam().in), GetParam().want);
  EXPECT_EQ(is_blank(GetParam().in), GetParam().want.empty());
}
INSTANTIATE_TEST_SUITE_P(Text, TrimTest, testing::ValuesIn(kTrim),
                         [](const auto& i) { return std::string(i.param.name); });

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};
// Each maximal broken piece becomes one U+FFFD. E4 B8 is a proper start of a sequence, so the two
// bytes give one mark; 80 cannot follow E0, so E0 80 AF gives three.
const Utf8Case kUtf8[] = {
    {"Ascii", "abc", true, "abc"},
    {"TwoThreeFour", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true,
     "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
    {"MaxScalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"LoneContinuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
    {"OverlongTwo", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"OverlongThree", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"AboveMax", "\xF4\x90\x80\x80", false,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"TruncatedThree", "\xE4\xB8z", false, "\xEF\xBF\xBDz"},
    {"TruncatedFourAtEnd", "\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
    {"Latin1", "caf\xE9", false, "caf\xEF\xBF\xBD"},
    {"F5Lead", "\xF5\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
};
class Utf8Test : public testing::TestWithParam<Utf8Case> {};
TEST_P(Utf8Test, ValidatesAndConverts) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  // This takes a C string, so a row with a NUL inside would be measured short.
  EXPECT_EQ(measure_utf8(c.bytes.c_str()).has_value(), c.valid);
  EXPECT_EQ(to_text_lossy(c.bytes), c.lossy);
}
INSTANTIATE_TEST_SUITE_P(Text, Utf8Test, testing::ValuesIn(kUtf8),
                         [](const auto& i) { return std::string(i.param.name); });

// The C-string scan reads aligned blocks: every start offset and every place
// of the first non-ASCII byte and of the terminator must be handled.
TEST(Utf8Test, MeasureAtEveryAlignment) {
  alignas(64) char buf[128];
  for (size_t start = 0; start < 32; ++start) {
    for (size_t len = 0; len < 40; ++len) {
      // -1 stands for no bad byte; the places tried after it are 6, 13, 20 and so on below len.
      for (int bad = -1; bad < static_cast<int>(len); bad += 7) {
        // Non-zero filler behind the terminator makes a scan that runs past it report a wrong
        // size.
        std::fill(buf, buf + sizeof buf, 'x');
        char* s = buf + start;
        for (size_t i = 0; i < len; ++i) s[i] = 'a';
        s[len] = '\0';
        if (bad >= 0) s[bad] = '\x80';
        auto m = measure_utf8(s);
        if (bad >= 0) {
          EXPECT_FALSE(m) << start << " " << len << " " << bad;
        } else {
          ASSERT_TRUE(m);
          EXPECT_EQ(m->size(), len);
        }
      }
    }
  }
}

TEST(Utf8Test, SequenceCutByTheTerminatorIsInvalid) {
  EXPECT_FALSE(measure_utf8("ab\xE4\xB8"));
  EXPECT_FALSE(measure_utf8("\xF0\x9F"));
  auto m = measure_utf8("\xE4\xB8\xAD!");
  ASSERT_TRUE(m);
  // The size counts bytes: three for the character and one for the "!".
  EXPECT_EQ(m->size(), 4u);
}

}  // namespace
}  // namespace trovanel::text
