// Queue labels: the pressure rules (with the double-precision marks at large
// capacities) and the tail of a label list, through the exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "queue/labels.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace {

using trovanel::queue::classify_pressure;
using trovanel::queue::kPressureLabels;
using trovanel::queue::Pressure;
using trovanel::queue::pressure_text;
using trovanel::queue::ratio_mark;

// Buffers are filled with this byte before a call, so a byte the export touched shows up as a
// change. It occurs in none of the labels.
constexpr char kSentinel = '\x5a';
constexpr uint64_t kMax = UINT64_MAX;

// The label the export writes into a roomy buffer.
std::string label_of(int ratio, uint64_t depth, uint64_t dropped, uint64_t cap) {
  // The longest label, "elevated", takes 8 characters and a NUL, so 16 bytes leave room for each
  // label and the call returns 0 rather than a size.
  std::array<char, 16> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_queue_pressure_label(ratio, depth, dropped, cap, buf.data(), buf.size()), 0);
  return std::string(buf.data());
}

TEST(PressureLabelTableTest, EveryLabelSpelledOnce) {
  const std::pair<Pressure, std::string_view> want[] = {
      {Pressure::kDropped, "dropped"}, {Pressure::kAtCap, "at_cap"},
      {Pressure::kHigh, "high"},       {Pressure::kElevated, "elevated"},
      {Pressure::kNormal, "normal"}};
  // Stops the test when the counts differ, because the loop indexes both tables with the same i.
  // Comparing by index also pins the order of the labels.
  ASSERT_EQ(std::size(kPressureLabels), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].second);
    EXPECT_EQ(kPressureLabels[i].pressure, want[i].first);
    EXPECT_EQ(pressure_text(want[i].first), want[i].second);
    // The 16-byte buffers in this file depend on this limit: with at most 8 characters, buf[len +
    // 1] is at most index 9.
    EXPECT_LE(want[i].second.size(), 8u);
  }
}

struct PressureCase {
  const char* name;
  // Passed to the export as an int: 0 picks the plain rules, while 1, 2 and -1 all pick the ratio
  // rules.
  int ratio_mode;
  uint64_t depth, dropped, capacity;
  const char* want;
};

// The rows fix an order of tests: a non-zero dropped count wins, then a zero or reached capacity,
// then high, then elevated. In plain mode high starts one below capacity and elevated at half,
// rounded down. In ratio mode high starts at 75% and elevated at 40%, but elevated needs a depth
// of at least 16. With capacity 30 the 40% mark is 12, yet depth 15 is still normal and 16 is
// elevated. With capacity 20 depth 15 is already high.
const PressureCase kPressure[] = {
    {"DroppedWins", 0, 0, 3, 0, "dropped"},
    {"DroppedWinsRatio", 1, kMax, 3, 100, "dropped"},
    {"DroppedWinsOverAtCap", 1, 10, 1, 10, "dropped"},
    {"DroppedHuge", 0, 5, kMax, kMax, "dropped"},
    {"ZeroCapacity", 0, 0, 0, 0, "at_cap"},
    {"ZeroCapacityRatio", 1, 0, 0, 0, "at_cap"},
    {"Full", 0, 10, 0, 10, "at_cap"},
    {"Overfull", 1, 11, 0, 10, "at_cap"},
    {"CapacityOne", 0, 0, 0, 1, "high"},
    {"OneOfTwo", 0, 1, 0, 2, "high"},
    {"NoneOfTwo", 0, 0, 0, 2, "normal"},
    {"OneOfFour", 0, 1, 0, 4, "normal"},
    {"TwoOfFour", 0, 2, 0, 4, "elevated"},
    {"ThreeOfFour", 0, 3, 0, 4, "high"},
    {"Half49", 0, 49, 0, 100, "normal"},
    {"Half50", 0, 50, 0, 100, "elevated"},
    {"Last99", 0, 99, 0, 100, "high"},
    {"Ratio74", 1, 74, 0, 100, "elevated"},
    {"Ratio75", 1, 75, 0, 100, "high"},
    {"Ratio39", 1, 39, 0, 100, "normal"},
    {"Ratio40", 1, 40, 0, 100, "elevated"},
    {"Ratio15Of20", 1, 15, 0, 20, "high"},
    {"Ratio14Of20", 1, 14, 0, 20, "normal"},
    {"Ratio16Of30", 1, 16, 0, 30, "elevated"},
    {"Ratio15Of30", 1, 15, 0, 30, "normal"},
    {"AnyNonZeroIsRatioMode", 2, 75, 0, 100, "high"},
    {"NegativeIsRatioMode", -1, 75, 0, 100, "high"},
    {"ZeroIsPlainMode", 0, 75, 0, 100, "elevated"},
    {"RatioFloorOf16", 1, 17, 0, 23, "high"},
    {"RatioFloorOf16Below", 1, 15, 0, 23, "normal"},
    {"RatioElevatedAt23", 1, 16, 0, 23, "elevated"},
    // capacity 2^64-1 becomes the double 2^64: the high mark is 0.75 * 2^64,
    // one above the exact floor(0.75 * (2^64-1)).
    {"MaxCapacityBelowDoubleHighMark", 1, 13835058055282163711ULL, 0, kMax, "elevated"},
    {"MaxCapacityAtDoubleHighMark", 1, 13835058055282163712ULL, 0, kMax, "high"},
    // 0.4 is slightly above 2/5 as a double: at 2^64 the elevated mark is
    // 7378697629483821056, 410 above the exact floor.
    {"MaxCapacityBelowDoubleElevatedMark", 1, 7378697629483821055ULL, 0, kMax, "normal"},
    {"MaxCapacityAtDoubleElevatedMark", 1, 7378697629483821056ULL, 0, kMax, "elevated"},
    // 2^53+3 rounds up to 2^53+4 before the product.
    {"RoundedUpCapacityBelowMark", 1, 6755399441055746ULL, 0, 9007199254740995ULL, "elevated"},
    {"RoundedUpCapacityAtMark", 1, 6755399441055747ULL, 0, 9007199254740995ULL, "high"},
    // 0.75 * (2^64 - 2048) rounds down to the double 13835058055282161664,
    // 512 below the exact product.
    {"ProductRoundedDownIsHigh", 1, 13835058055282162000ULL, 0, 18446744073709549568ULL, "high"},
    {"ProductRoundedDownBelow", 1, 13835058055282161663ULL, 0, 18446744073709549568ULL,
     "elevated"},
    {"ElevatedMarkAbove2To62", 1, 1844674407370955200ULL, 0, 4611686018427387904ULL, "normal"},
    {"PlainMaxCapacityHigh", 0, kMax - 1, 0, kMax, "high"},
    {"PlainMaxCapacityElevated", 0, kMax - 2, 0, kMax, "elevated"},
    {"PlainMaxCapacityHalf", 0, kMax / 2, 0, kMax, "elevated"},
    {"PlainMaxCapacityBelowHalf", 0, kMax / 2 - 1, 0, kMax, "normal"},
};

class PressureLabelTest : public testing::TestWithParam<PressureCase> {};
TEST_P(PressureLabelTest, Labels) {
  const auto& c = GetParam();
  EXPECT_EQ(label_of(c.ratio_mode, c.depth, c.dropped, c.capacity), c.want);
}
// Traces the buffer rule for each label. For "high" the length is 4 and the need is 5: a capacity
// of 4 returns 5 and writes nothing, a capacity of 5 returns 0 and writes the text with its NUL.
TEST_P(PressureLabelTest, WritesOnlyWhenCapExceedsLength) {
  const auto& c = GetParam();
  const size_t len = std::string(c.want).size();
  const int32_t need = static_cast<int32_t>(len + 1);
  std::array<char, 16> buf;
  buf.fill(kSentinel);
  // A null buffer is a size query even when the capacity claims 16 bytes.
  EXPECT_EQ(trovanel_queue_pressure_label(c.ratio_mode, c.depth, c.dropped, c.capacity, nullptr,
                                          16),
            need);
  EXPECT_EQ(trovanel_queue_pressure_label(c.ratio_mode, c.depth, c.dropped, c.capacity,
                                          buf.data(), len),
            need);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_queue_pressure_label(c.ratio_mode, c.depth, c.dropped, c.capacity,
                                          buf.data(), len + 1),
            0);
  // Built with an explicit length so that the NUL is part of the comparison.
  EXPECT_EQ(std::string(buf.data(), len + 1), std::string(c.want) + '\0');
  EXPECT_EQ(buf[len + 1], kSentinel);
}
// GoogleTest builds the test names from the name column, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, PressureLabelTest, testing::ValuesIn(kPressure),
                         [](const auto& i) { return std::string(i.param.name); });

// At capacity 22 the high mark is 16.5 cut to 16, the same depth at which elevated could first
// apply, so high takes it. At 23 the high mark becomes 17 and depth 16 is elevated, as the
// RatioElevatedAt23 row shows.
TEST(PressureLabelTest, RatioModeNeverElevatedUpToCapacity22) {
  for (uint64_t cap = 0; cap <= 22; ++cap) {
    // Runs one past the capacity so that overfull queues are covered too.
    for (uint64_t depth = 0; depth <= cap + 1; ++depth) {
      SCOPED_TRACE(testing::Message() << "capacity " << cap << " depth " << depth);
      EXPECT_NE(classify_pressure(true, depth, 0, cap), Pressure::kElevated);
    }
  }
}

// With no capacity even an empty queue counts as full, in both modes, and a single dropped item is
// enough to change the answer.
TEST(PressureLabelTest, ZeroCapacityIsAlwaysAtCapUnlessDropped) {
  for (uint64_t depth : {uint64_t{0}, uint64_t{1}, kMax}) {
    for (bool ratio : {false, true}) {
      EXPECT_EQ(classify_pressure(ratio, depth, 0, 0), Pressure::kAtCap);
      EXPECT_EQ(classify_pressure(ratio, depth, 1, 0), Pressure::kDropped);
    }
  }
}

struct MarkCase {
  const char* name;
  uint64_t capacity;
  double factor;
  uint64_t want;
};

// The capacity is rounded to a double, multiplied, rounded again and cut to an integer. For 7 and
// 0.75 the product 5.25 gives 5. 2^53+1 has no double of its own and becomes 2^53, so its mark is
// 6755399441055744. Saturation matters because C++ leaves the conversion of an out-of-range double
// to an integer undefined.
const MarkCase kMarks[] = {
    {"Zero", 0, 0.75, 0},
    {"Hundred75", 100, 0.75, 75},
    {"Hundred40", 100, 0.4, 40},
    {"Twenty75", 20, 0.75, 15},
    {"Thirty40", 30, 0.4, 12},
    {"Truncates", 7, 0.75, 5},
    {"MaxCapacity75", kMax, 0.75, 13835058055282163712ULL},
    {"MaxCapacity40", kMax, 0.4, 7378697629483821056ULL},
    {"TwoPow53Plus1RoundsToEven", 9007199254740993ULL, 0.75, 6755399441055744ULL},
    {"TwoPow53Plus3RoundsUp", 9007199254740995ULL, 0.75, 6755399441055747ULL},
    {"TwoPow62At40", 4611686018427387904ULL, 0.4, 1844674407370955264ULL},
    // A product of exactly 2^64 has no 64-bit value: it saturates.
    {"ProductTwoPow64Saturates", kMax, 1.0, kMax},
    {"ProductAboveTwoPow64Saturates", kMax, 3.0, kMax},
    {"JustBelowTwoPow64", 18446744073709549568ULL, 1.0, 18446744073709549568ULL},
};

class RatioMarkTest : public testing::TestWithParam<MarkCase> {};
TEST_P(RatioMarkTest, ComputesInDouble) {
  EXPECT_EQ(ratio_mark(GetParam().capacity, GetParam().factor), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, RatioMarkTest, testing::ValuesIn(kMarks),
                         [](const auto& i) { return std::string(i.param.name); });

struct TailCase {
  const char* name;
  std::string labels;
  uint64_t count;
  std::string want;
};

// Kept as a separate string because a hex escape takes in each hex digit that follows: "\x1fb"
// would be read as one escape, not as a separator and a b.
const std::string US = "\x1f";

// Each separator adds an item, so "a" followed by one gives "a" and an empty item. The empty text
// is the exception: it is a list of no items, not one empty item. A count beyond the number of
// items returns them all.
const TailCase kTail[] = {
    {"LastTwo", "a" + US + "b" + US + "c", 2, R"(["b","c"])"},
    {"ExactlyAll", "a" + US + "b" + US + "c", 3, R"(["a","b","c"])"},
    {"MoreThanAll", "a" + US + "b" + US + "c", 4, R"(["a","b","c"])"},
    {"MaxCount", "a" + US + "b" + US + "c", UINT64_MAX, R"(["a","b","c"])"},
    {"CountZero", "a" + US + "b" + US + "c", 0, "[]"},
    {"LastOne", "a" + US + "b" + US + "c", 1, R"(["c"])"},
    {"TrailingSeparator", "a" + US, 5, R"(["a",""])"},
    {"TrailingSeparatorLastOne", "a" + US, 1, R"([""])"},
    {"OnlySeparator", US, 5, R"(["",""])"},
    {"LeadingSeparator", US + "x", 5, R"(["","x"])"},
    {"AdjacentSeparators", "a" + US + US + "b", 3, R"(["a","","b"])"},
    {"SingleItem", "x", 1, R"(["x"])"},
    {"SingleItemCountZero", "x", 0, "[]"},
    {"EmptyList", "", 7, "[]"},
    {"EmptyListCountZero", "", 0, "[]"},
    {"Escapes", "q\"b\\t\t" + US + "nl\n", 2, R"(["q\"b\\t\t","nl\n"])"},
    {"ControlCharacters", std::string("\x01\x7f", 2), 1, "[\"\\u0001\x7f\"]"},
    {"SlashAndNonAsciiPlain", "a/b" + US + "\xc3\xa9\xe2\x82\xac", 2,
     "[\"a/b\",\"\xc3\xa9\xe2\x82\xac\"]"},
    {"SpacesKept", " a " + US + " ", 2, R"([" a "," "])"},
};

class TailLabelsTest : public testing::TestWithParam<TailCase> {};
TEST_P(TailLabelsTest, LastItemsAsJson) {
  const auto& c = GetParam();
  EXPECT_EQ(trovanel::queue::tail_labels_json(c.labels, c.count), c.want);
  trovanel::testing_support::expect_text_export(
      [&](char* out, size_t cap) {
        // The export sees the labels only up to a NUL, so a row with a NUL inside would give the
        // two calls different input.
        return trovanel_queue_tail_labels_json(c.labels.c_str(), c.count, out, cap);
      },
      c.want);
}
INSTANTIATE_TEST_SUITE_P(Table, TailLabelsTest, testing::ValuesIn(kTail),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TailLabelsExportTest, ArgumentCodes) {
  std::array<char, 8> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_queue_tail_labels_json(nullptr, 3, buf.data(), buf.size()), -1);
  // Here the bad byte is in the one item asked for. 0xff cannot occur in UTF-8.
  EXPECT_EQ(trovanel_queue_tail_labels_json("a\x1f\xff", 1, buf.data(), buf.size()), -2);
  // The check covers the whole text, not only the items asked for.
  EXPECT_EQ(trovanel_queue_tail_labels_json("\xc3\x1f" "b", 1, buf.data(), buf.size()), -2);
  // The three calls share the buffer, so one check at the end shows that none of the refusals
  // wrote to it.
  EXPECT_THAT(buf, testing::Each(kSentinel));
}

TEST(TailLabelsExportTest, LongListKeepsOnlyTheTail) {
  std::string labels;
  for (int i = 0; i < 100000; ++i) {
    // Goes before each item but the first, since a trailing separator would add an empty last
    // item.
    if (i > 0) labels += US;
    labels += "item" + std::to_string(i);
  }
  EXPECT_EQ(trovanel::queue::tail_labels_json(labels, 3),
            R"(["item99997","item99998","item99999"])");
}

}  // namespace
