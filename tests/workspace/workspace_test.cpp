// The workspace exports: argument checks in their order, the output buffer
// convention, and the key and root texts as the host receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/support.h"
#include "trovanel/trovanel.h"

namespace {

// 0x5a is the letter Z, which is neither a lowercase hex digit nor a NUL, so a byte the export
// wrote can be told from one it left alone.
constexpr char kSentinel = '\x5a';
constexpr const char* kBadUtf8 = "a\xc3(";  // a lead byte without its continuation

// 64 bytes are well above the 17 a key needs, so a non-zero return means an argument was refused.
// The string is read up to the first NUL, which the export has to write itself.
std::string key_of(const char* target, const char* root, const char* qualifier) {
  std::array<char, 64> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_workspace_cache_key(target, root, qualifier, buf.data(), buf.size()), 0);
  return std::string(buf.data());
}

struct ArgCase {
  const char* name;
  const char* target;
  const char* root;
  const char* qualifier;
  int32_t want;
};

// Rows with two faults pin which one is reported. BadTargetThenNullRoot has a malformed target and
// a missing root, and the missing root wins with -1. The qualifier is the one argument that may be
// null.
const ArgCase kArgs[] = {
    {"BothRequiredNull", nullptr, nullptr, "q", -1},
    {"TargetNull", nullptr, "/", nullptr, -1},
    {"RootNull", "h", nullptr, nullptr, -1},
    // NULL tests come before any UTF-8 check.
    {"BadTargetThenNullRoot", kBadUtf8, nullptr, nullptr, -1},
    {"NullTargetBadRoot", nullptr, kBadUtf8, kBadUtf8, -1},
    {"BadTarget", kBadUtf8, "/", nullptr, -2},
    {"BadRoot", "h", kBadUtf8, nullptr, -2},
    {"BadQualifier", "h", "/", kBadUtf8, -2},
    {"BadTargetAndQualifier", kBadUtf8, "/", kBadUtf8, -2},
    {"NullQualifierIsAbsent", "h", "/", nullptr, 0},
    {"EmptyTexts", "", "", "", 0},
};

class CacheKeyArgsTest : public testing::TestWithParam<ArgCase> {};
TEST_P(CacheKeyArgsTest, ChecksInOrder) {
  const auto& c = GetParam();
  std::array<char, 32> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_workspace_cache_key(c.target, c.root, c.qualifier, buf.data(), buf.size()),
            c.want);
  // A refused call must leave all 32 bytes as they were. Rows that expect 0 skip this, since the
  // key has been written by then.
  if (c.want != 0) {
    EXPECT_THAT(buf, testing::Each(kSentinel));
  }
}
// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CacheKeyArgsTest, testing::ValuesIn(kArgs),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CacheKeyTest, WorkedExample) { EXPECT_EQ(key_of("abc", "/", nullptr), "29bc34d59d21dff8"); }

TEST(CacheKeyTest, RootIsNormalisedBeforeHashing) {
  const std::string k = key_of("h", "/home/u/proj", nullptr);
  EXPECT_EQ(key_of("h", "/home/u/proj/", nullptr), k);
  EXPECT_EQ(key_of("h", "/home/u//proj", nullptr), k);
  EXPECT_EQ(key_of("h", "/home/u/./proj", nullptr), k);
  // Exactly two leading slashes form a root of their own, so this is another directory and needs
  // another key.
  EXPECT_NE(key_of("h", "//home/u/proj", nullptr), k);
  // ".." stays in the text: if x is a symlink, x/.. need not be /home/u.
  EXPECT_NE(key_of("h", "/home/u/x/../proj", nullptr), k);
  EXPECT_EQ(key_of("abc", "", nullptr), key_of("abc", "/", nullptr));
}

TEST(CacheKeyTest, AbsentAndEmptyQualifierDiffer) {
  EXPECT_NE(key_of("h", "/p", nullptr), key_of("h", "/p", ""));
  EXPECT_NE(key_of("h", "/p", nullptr), key_of("h/", "/p", nullptr));
}

// 17 is sixteen hex digits and the terminating NUL. A null buffer returns that size whatever
// capacity is claimed, and a capacity of 16 returns it too, without writing a shortened key.
TEST(CacheKeyTest, AlwaysNeedsSeventeenBytes) {
  std::array<char, 32> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_workspace_cache_key("abc", "/", nullptr, nullptr, 100), 17);
  EXPECT_EQ(trovanel_workspace_cache_key("abc", "/", nullptr, buf.data(), 16), 17);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_workspace_cache_key("abc", "/", nullptr, buf.data(), 17), 0);
  // The explicit length brings the NUL into the comparison; without it the string would end at
  // sixteen characters.
  EXPECT_EQ(std::string(buf.data(), 17), std::string("29bc34d59d21dff8\0", 17));
  EXPECT_EQ(buf[17], kSentinel);
}

struct RootCase {
  const char* name;
  const char* in;
  const char* want;
};

// One slash or three and more give "/", while exactly two stay "//". Input with no component left,
// such as "./", also ends as "/".
const RootCase kRoots[] = {
    {"Empty", "", "/"},         {"Dot", ".", "/"},
    {"DotSlash", "./", "/"},    {"Slash", "/", "/"},
    {"DoubleSlash", "//", "//"}, {"TripleSlash", "///", "/"},
    {"Leading", "////a//b", "/a/b"}, {"DoubleSlashPrefix", "//a/b/", "//a/b"},
    {"DotDotKept", "/a/./b/../c/", "/a/b/../c"}, {"Relative", "a/b", "a/b"},
    {"RelativeDot", "./a", "a"}, {"DotDot", "..", ".."},
    {"Home", "/home/u/", "/home/u"},
};

class NormalizeRootExportTest : public testing::TestWithParam<RootCase> {};
TEST_P(NormalizeRootExportTest, WritesNormalisedRoot) {
  const auto& c = GetParam();
  trovanel::testing_support::expect_text_export(
      [&](char* out, size_t cap) { return trovanel_workspace_normalize_remote_root(c.in, out, cap); },
      c.want);
}
INSTANTIATE_TEST_SUITE_P(Table, NormalizeRootExportTest, testing::ValuesIn(kRoots),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(NormalizeRootExportTest, ArgumentCodes) {
  std::array<char, 8> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_workspace_normalize_remote_root(nullptr, buf.data(), buf.size()), -1);
  EXPECT_EQ(trovanel_workspace_normalize_remote_root(kBadUtf8, buf.data(), buf.size()), -2);
  EXPECT_EQ(trovanel_workspace_normalize_remote_root("/\xed\xa0\x80", buf.data(), buf.size()),
            -2);  // an encoded surrogate is not UTF-8
  // The buffer is shared by the three refused calls, so one look at the end covers them all.
  EXPECT_THAT(buf, testing::Each(kSentinel));
}

}  // namespace
