#include "text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>


namespace trovanel::text {
namespace {

std::string encode(std::string_view bytes) { return text::base64_encode(bytes); }

struct GoodCase {
  const char* name;
  std::string_view in, want;
};
const GoodCase kGood[] = {
    {"Empty", "", ""},
    {"OnePadded", "Zg==", "f"},
    {"TwoPadded", "Zm8=", "fo"},
    {"Three", "Zm9v", "foo"},
    {"FourBytes", "Zm9vYg==", "foob"},
    {"FiveBytes", "Zm9vYmE=", "fooba"},
    {"SixBytes", "Zm9vYmFy", "foobar"},
    {"Abc", "QUJD", "ABC"},
    {"AbPadded", "QUI=", "AB"},
    {"PlusAndSlash", "+/+/", "\xfb\xff\xbf"},
    {"ZeroBytes", "AAAA", std::string_view("\0\0\0", 3)},
    {"AllOnes", "////", "\xff\xff\xff"},
    // Long enough for the unrolled run of four groups plus a tail.
    {"SeventeenGroups", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"},
};

class Base64GoodTest : public testing::TestWithParam<GoodCase> {};
// The shared test encoder (tests, benchmarks, test bridge) gives back the
// very text each canonical case decodes from.
TEST_P(Base64GoodTest, SharedEncoderGivesTheCanonicalText) {
  EXPECT_EQ(encode(GetParam().want), GetParam().in);
}
TEST_P(Base64GoodTest, DecodesToExactBytes) {
  std::string error = "untouched";
  auto got = base64_decode(GetParam().in, &error);
  ASSERT_TRUE(got.has_value()) << error;
  EXPECT_EQ(*got, GetParam().want);
  EXPECT_EQ(error, "untouched");
}
INSTANTIATE_TEST_SUITE_P(Text, Base64GoodTest, testing::ValuesIn(kGood),
                         [](const auto& i) { return std::string(i.param.name); });

struct BadCase {
  const char* name;
  std::string_view in;
  const char* error;
};
const BadCase kBad[] = {
    // Missing padding: no final group of two or three symbols stands alone.
    {"ThreeSymbolsUnpadded", "QUJ", "Invalid padding"},
    {"TwoSymbolsUnpadded", "QQ", "Invalid padding"},
    {"TwoSymbolsOnePad", "QQ=", "Invalid padding"},
    {"UnpaddedAfterGroups", "QUJDQUJ", "Invalid padding"},
    // One symbol in the final group: no padding could make it whole.
    {"OneSymbol", "Q", "Invalid input length: 1"},
    {"OneSymbolAfterGroup", "QUJDQ", "Invalid input length: 5"},
    {"OneSymbolAfterTwoGroups", "QUJDQUJDR", "Invalid input length: 9"},
    // Surplus "=" spills into a new group, where it cannot stand first.
    {"SurplusPad", "QUJD=", "Invalid symbol 61, offset 4."},
    {"SurplusPadAfterPadded", "QQ===", "Invalid symbol 61, offset 2."},
    {"FullGroupOfPads", "QUJD====", "Invalid symbol 61, offset 4."},
    {"PadsOnly", "====", "Invalid symbol 61, offset 0."},
    {"PadSecond", "Q===", "Invalid symbol 61, offset 1."},
    {"PadSecondShort", "Q=", "Invalid symbol 61, offset 1."},
    // Misplaced "=": in an earlier group, or followed by a symbol.
    {"PadInEarlierGroup", "QQ==QUJD", "Invalid symbol 61, offset 2."},
    {"SymbolAfterPad", "QQ=Q", "Invalid symbol 61, offset 2."},
    {"SymbolAfterPadLater", "QUJDQQ=Q", "Invalid symbol 61, offset 6."},
    // Bytes outside the alphabet.
    {"SpaceInside", "QU JD", "Invalid symbol 32, offset 2."},
    {"UrlSafeMinus", "QU-D", "Invalid symbol 45, offset 2."},
    {"UrlSafeUnderscore", "QUJD_w==", "Invalid symbol 95, offset 4."},
    {"HighByte", "QUJ\xc3", "Invalid symbol 195, offset 3."},
    {"NulByte", std::string_view("QU\0D", 4), "Invalid symbol 0, offset 2."},
    {"BadInFinalGroup", "QUJDQ!==", "Invalid symbol 33, offset 5."},
    // A trailing stray byte is named, even when an earlier byte is bad too.
    {"TrailingNewline", "QUJD\n", "Invalid symbol 10, offset 4."},
    {"TrailingNewlineWins", "Q!JD\n", "Invalid symbol 10, offset 4."},
    {"FirstBadInRunOfGroups", "QUJDQUJDQUJDQU*DQUJDQUJD", "Invalid symbol 42, offset 14."},
    // Unused bits of the final symbol must be zero.
    {"LastSymbolBitsOnePad", "QUJ=", "Invalid last symbol 74, offset 2."},
    {"LastSymbolBitsTwoPads", "QR==", "Invalid last symbol 82, offset 1."},
    {"LastSymbolBitsAfterGroup", "QUJDQUJ=", "Invalid last symbol 74, offset 6."},
    // Padding is judged before the unused bits.
    {"PaddingBeforeLastBits", "QR", "Invalid padding"},
};

class Base64BadTest : public testing::TestWithParam<BadCase> {};
TEST_P(Base64BadTest, ReportsTheErrorText) {
  std::string error;
  auto got = base64_decode(GetParam().in, &error);
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(error, GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(Text, Base64BadTest, testing::ValuesIn(kBad),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 200; ++len) {
    SCOPED_TRACE(len);
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string text = encode(bytes);
    std::string buf(base64_decoded_capacity(text.size()), '\x5a');
    auto n = base64_decode_into(text, buf.data());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf.substr(0, *n), bytes);
    EXPECT_EQ(buf.size(), (text.size() + 3) / 4 * 3);
  }
}

TEST(Base64Test, DecodesInPlace) {
  std::mt19937 rng(11);
  for (size_t len = 0; len < 120; ++len) {
    SCOPED_TRACE(len);
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string buf = encode(bytes);
    auto n = base64_decode_into(buf, buf.data());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf.substr(0, *n), bytes);
  }
  // Errors found late are still reported right after earlier groups were
  // decoded over the input.
  std::string buf = encode(std::string(60, 'x')) + "QUJ";
  std::string error;
  EXPECT_FALSE(base64_decode_into(buf, buf.data(), &error).has_value());
  EXPECT_EQ(error, "Invalid padding");
}

TEST(Base64Test, ReportsTheFirstBadByteAtEveryPlace) {
  // A bad byte at each offset of a long input, through the unrolled runs,
  // the single groups and the final group.
  std::string text = encode(std::string(60, 'x'));
  ASSERT_EQ(text.size(), 80u);
  for (size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = text;
    bad[at] = '.';
    if (at + 7 < bad.size()) bad[at + 7] = '*';  // a later bad byte is not the one reported
    std::string error;
    EXPECT_FALSE(base64_decode(bad, &error).has_value());
    EXPECT_EQ(error, "Invalid symbol 46, offset " + std::to_string(at) + ".");
  }
}

// Decoding in steps of any size, in place or not, must give what one call
// gives: the same bytes, or the same error text (offsets counted from the
// start of the whole text), over good texts, the table of bad ones and
// random damage to long ones.
TEST(Base64Test, StepsOfAnySizeAgreeWithOneCall) {
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (const auto& c : kGood) texts.emplace_back(c.in);
  for (const auto& c : kBad) texts.emplace_back(c.in);
  for (size_t len : {size_t{0}, size_t{47}, size_t{48}, size_t{49}, size_t{3000}}) {
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string text = encode(bytes);
    texts.push_back(text);
    for (int k = 0; k < 20 && !text.empty(); ++k) {
      std::string bad = text;
      bad[rng() % bad.size()] = "=.\n*A"[rng() % 5];
      if (rng() % 4 == 0) bad.pop_back();
      texts.push_back(bad);
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string whole_error;
    std::string whole(base64_decoded_capacity(text.size()), '\0');
    auto n = base64_decode_into(text, whole.data(), &whole_error);
    for (size_t piece : {size_t{1}, size_t{4}, size_t{5}, size_t{17}, size_t{64}, size_t{1000}}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(piece);
        SCOPED_TRACE(in_place);
        std::string buf = text;
        std::string out(base64_decoded_capacity(text.size()), '\0');
        Base64Decoder d(buf, in_place ? buf.data() : out.data());
        std::string error;
        size_t steps = 0, before = 0;
        bool ok = true;
        while (ok && !d.done()) {
          ok = d.step(piece, &error);
          ASSERT_GE(d.decoded(), before);
          before = d.decoded();
          ASSERT_LT(++steps, text.size() + 3);
        }
        ASSERT_EQ(ok, n.has_value());
        if (ok) {
          EXPECT_EQ(d.decoded(), *n);
          EXPECT_EQ((in_place ? buf : out).substr(0, *n), whole.substr(0, *n));
          EXPECT_EQ(d.remaining(), 0u);
        } else {
          EXPECT_EQ(error, whole_error);
          EXPECT_FALSE(d.step(1));  // a failed decoder stays failed
        }
      }
    }
  }
}

// The wide path against the portable one over texts long enough to take
// it: every byte value at every place of the first blocks (so a bad byte
// anywhere in a wide block hands over with the offset right), random damage
// further on, odd lengths, in place and not, whole and in steps.
TEST(Base64Test, WideAndPortablePathsAgree) {
  struct Result {
    bool ok;
    std::string bytes;
    std::string error;
    bool operator==(const Result&) const = default;
  };
  auto decode = [](const std::string& text, bool wide, bool in_place, size_t piece) {
    base64_use_wide(wide);
    std::string buf = text;
    std::string out(base64_decoded_capacity(text.size()), '\0');
    char* dst = in_place ? buf.data() : out.data();
    Base64Decoder d(buf, dst);
    Result r{true, {}, {}};
    while (r.ok && !d.done()) r.ok = d.step(piece, &r.error);
    base64_use_wide(true);
    if (r.ok) r.bytes.assign(dst, d.decoded());
    return r;
  };
  auto agree = [&](const std::string& text) {
    for (bool in_place : {false, true}) {
      for (size_t piece : {text.size(), size_t{100}, size_t{4096}}) {
        SCOPED_TRACE(in_place);
        SCOPED_TRACE(piece);
        Result portable = decode(text, false, in_place, piece);
        Result wide = decode(text, true, in_place, piece);
        ASSERT_EQ(wide.ok, portable.ok) << wide.error << " / " << portable.error;
        ASSERT_EQ(wide.error, portable.error);
        ASSERT_EQ(wide.bytes, portable.bytes);
      }
    }
  };
  std::mt19937 rng(13);
  auto random_bytes = [&](size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  };
  const std::string base = encode(random_bytes(300));  // 400 symbols
  for (size_t at = 0; at < 200; ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string bad = base;
      bad[at] = static_cast<char>(b);
      SCOPED_TRACE(at);
      SCOPED_TRACE(b);
      agree(bad);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  for (size_t len = 60; len < 400; ++len) {
    std::string text = encode(random_bytes(len));
    agree(text);
    std::string bad = text;
    bad[rng() % bad.size()] = "=.\n*A-_\x80"[rng() % 8];
    if (rng() % 3 == 0) bad.pop_back();
    agree(bad);
    if (testing::Test::HasFatalFailure()) return;
  }
  // A large body, as a file's content arrives, byte for byte.
  const std::string bytes = random_bytes((size_t{3} << 20) + 2);
  std::string text = encode(bytes);
  std::string out(base64_decoded_capacity(text.size()), '\0');
  auto n = base64_decode_into(text, out.data());
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::string_view(out.data(), *n) == bytes);
}

// A text taken while it arrives: the run decoded from any prefix of it,
// then a decoder going on after the run over the whole text, must give what
// one call gives, bytes or error text, and the run never reaches the final
// group.
TEST(Base64Test, RunOfAPrefixThenTheRestAgreesWithOneCall) {
  std::mt19937 rng(17);
  for (int k = 0; k < 300; ++k) {
    std::string bytes(rng() % 700, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string text = encode(bytes);
    if (k % 2 == 1 && !text.empty()) text[rng() % text.size()] = "=.\n*\\\"A"[rng() % 7];
    if (k % 5 == 0 && !text.empty()) text.pop_back();
    SCOPED_TRACE(text);
    std::string whole_error;
    std::string whole(base64_decoded_capacity(text.size()), '\0');
    auto n = base64_decode_into(text, whole.data(), &whole_error);
    for (size_t prefix = 0; prefix <= text.size(); prefix += 1 + rng() % 37) {
      std::string head(prefix / 4 * 3 + 4, '\0');
      const size_t took = base64_decode_run(std::string_view(text).substr(0, prefix), head.data());
      ASSERT_EQ(took % 4, 0u);
      ASSERT_LE(took, prefix);
      if (n) {
        ASSERT_LT(took, text.size());  // the final group is never in it
        ASSERT_EQ(head.substr(0, took / 4 * 3), whole.substr(0, took / 4 * 3));
      }
      std::string buf = text;
      Base64Decoder d(buf, buf.data(), took);
      std::string error;
      bool ok = d.step(buf.size(), &error);
      ASSERT_EQ(ok, n.has_value()) << prefix;
      if (ok) {
        EXPECT_EQ(d.decoded(), *n);
        EXPECT_EQ(head.substr(0, took / 4 * 3) + buf.substr(0, *n - took / 4 * 3), whole.substr(0, *n));
      } else {
        EXPECT_EQ(error, whole_error);
      }
    }
  }
}

TEST(Base64Test, CapacityIsTheIntegerFormula) {
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 1000u, 1001u}) {
    EXPECT_EQ(base64_decoded_capacity(n), (n + 3) / 4 * 3) << n;
  }
  EXPECT_EQ(base64_decoded_capacity(SIZE_MAX), SIZE_MAX / 4 * 3 + 3);
}

}  // namespace
// A body encoded as its chunks arrive, split anywhere, gives the whole
// text's encoding.
TEST(Base64Encode, ChunkedEqualsWholeForEverySplit) {
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 2, 3, 4, 5, 17, 255, 1000}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string whole = text::base64_encode(data);
    auto decoded = text::base64_decode(whole);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, data);
    for (size_t split = 1; split <= 7; ++split) {
      SCOPED_TRACE("len " + std::to_string(len) + " split " + std::to_string(split));
      text::Base64Appender a;
      std::string out;
      for (size_t at = 0; at < len; at += split) a.append(out, std::string_view(data).substr(at, split));
      a.finish(out);
      EXPECT_EQ(out, whole);
    }
  }
  EXPECT_EQ(text::base64_encode("ABC"), "QUJD");
  EXPECT_EQ(text::base64_encode("AB"), "QUI=");
}

}  // namespace trovanel::text
