// The identity component on its own: SipHash against published vectors, the
// remote root normalisation, the hashed message and the cache key.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace_identity/identity.h"
#include "workspace_identity/remote_root_pathlib.h"
#include "workspace_identity/siphash.h"

namespace workspace_identity {
namespace {

// The reference key 00 01 .. 0f as two little-endian words.
constexpr uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// The reference message of length n: the bytes 00, 01, .., n-1.
std::string ref_message(size_t n) {
  // The message holds a NUL from length 1 on, so it is built by appending to a std::string and its
  // size, not a terminator, marks its end.
  std::string m;
  for (size_t i = 0; i < n; ++i) m += static_cast<char>(i);
  return m;
}

// The length is the whole input, because ref_message derives the bytes from it. The tables sit
// around the eight-byte word: seven bytes share the final block with SipHash's length byte, while
// eight fill a word and leave a final block with no message bytes.
struct SipVector {
  const char* name;
  size_t length;
  uint64_t want;
};

// SipHash-2-4 vectors published with the reference implementation.
const SipVector kSip24[] = {
    {"Empty", 0, 0x726fdb47dd0e0e31ULL},    {"OneByte", 1, 0x74f839c593dc67fdULL},
    {"SevenBytes", 7, 0xab0200f58b01d137ULL}, {"OneWord", 8, 0x93f5f5799a932462ULL},
    {"FifteenBytes", 15, 0xa129ca6149be45e5ULL}, {"TwoWords", 16, 0x3f2acc7f57c29bdbULL},
    {"SixtyThreeBytes", 63, 0x958a324ceb064572ULL},
};

// SipHash-1-3 under the same key and messages, as carried by widely used
// hash-table implementations of it.
const SipVector kSip13[] = {
    {"Empty", 0, 0xabac0158050fc4dcULL},    {"OneByte", 1, 0xc9f49bf37d57ca93ULL},
    {"SevenBytes", 7, 0xd3927d989bb11140ULL}, {"OneWord", 8, 0x369095118d299a8eULL},
    {"FifteenBytes", 15, 0xd320d86d2a519956ULL}, {"TwoWords", 16, 0xcc4fdd1a7d908b66ULL},
    {"SixtyThreeBytes", 63, 0x9d199062b7bbb3a8ULL},
};

// SipHash-1-3 under the all-zero key, the key of the workspace cache key,
// as published by a language runtime's test suite for its own string hash.
const SipVector kSip13ZeroKey[] = {
    {"Empty", 0, 0xd1fba762150c532cULL},    {"OneByte", 1, 0x68a914128e01e473ULL},
    {"TwoBytes", 2, 0x010bac45c41e3669ULL}, {"SevenBytes", 7, 0x2f098ab0c751325aULL},
    {"OneWord", 8, 0xead411e67ebe2eeaULL},  {"FifteenBytes", 15, 0xf30eb725bb91c9eaULL},
    {"TwoWords", 16, 0x8972188433a5c5b7ULL},
};

// One function names the rows of all three instantiations, as their parameter type is the same.
std::string vector_name(const testing::TestParamInfo<SipVector>& i) { return i.param.name; }

// Each variant has a fixture of its own because an instantiation runs every TEST_P of its fixture.
// With a shared one, the 1-3 vectors would also be run through siphash24.
class SipHash24Test : public testing::TestWithParam<SipVector> {};
TEST_P(SipHash24Test, MatchesReferenceVector) {
  EXPECT_EQ(siphash24(kRefK0, kRefK1, ref_message(GetParam().length)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Reference, SipHash24Test, testing::ValuesIn(kSip24), vector_name);

class SipHash13Test : public testing::TestWithParam<SipVector> {};
TEST_P(SipHash13Test, MatchesReferenceVector) {
  EXPECT_EQ(siphash13(kRefK0, kRefK1, ref_message(GetParam().length)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Reference, SipHash13Test, testing::ValuesIn(kSip13), vector_name);

class SipHash13ZeroKeyTest : public testing::TestWithParam<SipVector> {};
TEST_P(SipHash13ZeroKeyTest, MatchesPublishedVector) {
  EXPECT_EQ(siphash13(0, 0, ref_message(GetParam().length)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Published, SipHash13ZeroKeyTest, testing::ValuesIn(kSip13ZeroKey),
                         vector_name);

struct RootCase {
  const char* name;
  std::string_view in, want;
};

// Empty and "." components are dropped and the rest joined with single slashes: "/a/./b/../c/"
// leaves a, b, "..", c and gives "/a/b/../c". Only a component that is exactly "." goes, so "..."
// and ".cfg" stay. When nothing is left the result is the bare root, "//" for "//./." and "/" for
// "./././".
const RootCase kRoots[] = {
    {"Empty", "", "/"},
    {"Dot", ".", "/"},
    {"DotSlash", "./", "/"},
    {"Slash", "/", "/"},
    {"DoubleSlash", "//", "//"},
    {"TripleSlash", "///", "/"},
    {"ManyLeadingSlashes", "////a//b", "/a/b"},
    {"DoubleSlashPrefixKept", "//a/b/", "//a/b"},
    {"DotDroppedDotDotKept", "/a/./b/../c/", "/a/b/../c"},
    {"Relative", "a/b", "a/b"},
    {"RelativeLeadingDot", "./a", "a"},
    {"DotDotAlone", "..", ".."},
    {"TrailingSlash", "/home/u/", "/home/u"},
    {"OnlyDotsAndSlashes", "./././", "/"},
    {"DotsBehindDoubleSlash", "//./.", "//"},
    {"ThreeDotsIsAName", "/a/.../b", "/a/.../b"},
    {"BackslashAndTildeAreOrdinary", "~/a\\b//c", "~/a\\b/c"},
    {"SpacesKept", "/ a /b ", "/ a /b "},
    {"NonAscii", "/h\xc3\xa9/\xe2\x82\xac//", "/h\xc3\xa9/\xe2\x82\xac"},
    {"HiddenDirectory", "/.cfg/./x", "/.cfg/x"},
};

class NormalizeRootTest : public testing::TestWithParam<RootCase> {};
TEST_P(NormalizeRootTest, Normalises) {
  EXPECT_EQ(normalize_remote_root(GetParam().in), GetParam().want);
}
// A root that has already been normalised must keep its key when it is passed in again. "//a/b/"
// shows the risk: its result "//a/b" must not lose a slash in the second pass.
TEST_P(NormalizeRootTest, IsIdempotent) {
  const std::string once = normalize_remote_root(GetParam().in);
  EXPECT_EQ(normalize_remote_root(once), once);
}
INSTANTIATE_TEST_SUITE_P(Table, NormalizeRootTest, testing::ValuesIn(kRoots),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(IdentityMessageTest, WorkedExample) {
  const auto id = make_identity("abc", "/", std::nullopt);
  // The 14 bytes are "abc", 0xff, "/", 0xff and an eight-byte zero marker for the absent
  // qualifier. 0xff never occurs in UTF-8, so it can end a text without being mistaken for part of
  // it. The length is given because the literal contains NULs.
  const std::string want("abc\xff/\xff\0\0\0\0\0\0\0\0", 14);
  EXPECT_EQ(identity_message(id), want);
  EXPECT_EQ(identity_digest(id), 0x29bc34d59d21dff8ULL);
  EXPECT_EQ(workspace_cache_key("abc", "/", std::nullopt), "29bc34d59d21dff8");
}

// The marker is a 64-bit 1 with its low byte first, and the qualifier follows with its own 0xff:
// 1+1+2+1+8+1+1 gives 15 bytes. The root is "/r" here because make_identity has already normalised
// it.
TEST(IdentityMessageTest, PresentQualifierFollowsMarkerOne) {
  const auto id = make_identity("t", "/r/", std::string_view("q"));
  EXPECT_EQ(id.remote_root, "/r");
  const std::string want("t\xff/r\xff\x01\0\0\0\0\0\0\0q\xff", 15);
  EXPECT_EQ(identity_message(id), want);
}

// An empty qualifier still writes marker 1 and its end byte, 12 bytes in all. An absent one would
// stop after a zero marker at 11, so the two cannot give the same message.
TEST(IdentityMessageTest, EmptyQualifierIsPresent) {
  const auto id = make_identity("", "", std::string_view(""));
  const std::string want("\xff/\xff\x01\0\0\0\0\0\0\0\xff", 12);
  EXPECT_EQ(identity_message(id), want);
}

// Two full sets of key inputs and whether their keys must agree. An empty pair of braces is an
// absent qualifier, while "" is a present one without text.
struct KeyPair {
  const char* name;
  std::string_view target_a, root_a;
  std::optional<std::string_view> qual_a;
  std::string_view target_b, root_b;
  std::optional<std::string_view> qual_b;
  bool same;
};

// Only the root is normalised; target and qualifier count byte for byte, so "h" and "h/" are
// different targets.
const KeyPair kKeyPairs[] = {
    {"TrailingSlash", "h", "/home/u/proj/", {}, "h", "/home/u/proj", {}, true},
    {"DoubledSlash", "h", "/home/u//proj", {}, "h", "/home/u/proj", {}, true},
    {"DotComponent", "h", "/home/u/./proj", {}, "h", "/home/u/proj", {}, true},
    {"DoubleSlashPrefix", "h", "//home/u/proj", {}, "h", "/home/u/proj", {}, false},
    {"DotDotNotResolved", "h", "/home/u/x/../proj", {}, "h", "/home/u/proj", {}, false},
    {"EmptyRootIsSlash", "h", "", {}, "h", "/", {}, true},
    {"NullVersusEmptyQualifier", "h", "/p", {}, "h", "/p", "", false},
    {"TargetNotNormalised", "h", "/p", {}, "h/", "/p", {}, false},
    {"QualifierMatters", "h", "/p", "a", "h", "/p", "b", false},
    {"SameQualifier", "h", "/p", "a", "h", "/p/", "a", true},
    // Without an end marker "ab" + "c" and "a" + "bc" would collide.
    {"TextBoundariesCount", "ab", "c", {}, "a", "bc", {}, false},
    {"QualifierNotMovedIntoRoot", "h", "/p", "x", "h", "/p/x", {}, false},
};

class CacheKeyPairTest : public testing::TestWithParam<KeyPair> {};
TEST_P(CacheKeyPairTest, SameOrDifferent) {
  const auto& p = GetParam();
  const std::string a = workspace_cache_key(p.target_a, p.root_a, p.qual_a);
  const std::string b = workspace_cache_key(p.target_b, p.root_b, p.qual_b);
  if (p.same) {
    EXPECT_EQ(a, b);
  } else {
    // Different messages could share a 64-bit digest in principle, but these inputs are fixed, so
    // the outcome is the same on each run.
    EXPECT_NE(a, b);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, CacheKeyPairTest, testing::ValuesIn(kKeyPairs),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CacheKeyTest, Hex16PadsAndUsesLowercase) {
  EXPECT_EQ(hex16(0), "0000000000000000");
  // Three significant digits get thirteen zeros in front, which keeps every key at sixteen
  // characters.
  EXPECT_EQ(hex16(0xabcULL), "0000000000000abc");
  EXPECT_EQ(hex16(UINT64_MAX), "ffffffffffffffff");
  EXPECT_EQ(hex16(0x0123456789abcdefULL), "0123456789abcdef");
}

TEST(CacheKeyTest, DigestWithLeadingZeroDigitKeepsSixteenCharacters) {
  // One digest in sixteen starts with a zero digit; find a real one.
  for (int i = 0; i < 10000; ++i) {
    const std::string target = "t" + std::to_string(i);
    const uint64_t d = identity_digest(make_identity(target, "/", std::nullopt));
    // The top four bits are the first hex digit, so a digest is of use here only when they are
    // zero.
    if (d >> 60 != 0) continue;
    const std::string key = workspace_cache_key(target, "/", std::nullopt);
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key[0], '0');
    // Reading the key back shows that the padding changed no digit of the value.
    EXPECT_EQ(std::stoull(key, nullptr, 16), d);
    return;
  }
  // Reached only if no target qualified, since the first hit returns. At one in sixteen that is
  // practically impossible for a sound digest, so getting here points to a broken one.
  FAIL() << "no digest with a leading zero digit among 10000 targets";
}

}  // namespace
}  // namespace workspace_identity
