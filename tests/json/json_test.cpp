/*
 * Pins down the JSON reader and writer: exact error texts and places, how numbers are typed and
 * laid out, escaping, member order, and who owns the memory behind a value. Many tests take two
 * routes to one answer and compare them, such as parse against check, parse_each or parse_lifting,
 * and the block-wise escaping against a byte-wise one. Global operator new is replaced so that one
 * test can count allocations through thread-local state, which affects the whole program this is
 * linked into. The random tests use fixed seeds, so a failing run can be repeated.
 */
#include "json/json.h"
#include "json/object_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>

#include "support/support.h"
#include "text/utf8.h"

// Heap allocations made on this thread while counting (see
// DocumentTest.ReadTakesAHandfulOfAllocations).
namespace {
// Per thread, so that allocations made by other threads while a count is running do not disturb
// it. Only allocations_of switches it on.
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
}  // namespace

// Out of line: inlined, the compiler would see free() meet new.
__attribute__((noinline)) void* operator new(size_t n) {
  if (t_counting) ++t_allocations;
  // malloc(0) may return null, which would be mistaken here for memory running out; operator new
  // must give a real pointer even for zero bytes, so one byte is asked for.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form counts too, but reports failure by returning null where the form above throws.
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
// Every block from the two operators above comes from malloc, so each matching delete has to end
// in free. The array forms need no replacement, since by default they forward to these.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace trovanel::json {
namespace {

// For texts that must be refused. If one is accepted the calling test is marked as failed but goes
// on, and the comparison with the wanted message then shows what was there instead.
std::string error_of(std::string_view text) {
  ParseError err;
  auto v = parse(text, &err);
  EXPECT_FALSE(v.has_value()) << text;
  return err.text;
}

std::string roundtrip(std::string_view text) {
  ParseError err;
  auto v = parse(text, &err);
  EXPECT_TRUE(v.has_value()) << text << ": " << err.text;
  // The empty string stands in for a refused text, so the caller's comparison fails instead of
  // reading a value that is not there.
  return v ? write(*v) : std::string();
}

struct ErrorCase {
  const char* name;
  // A std::string rather than a literal, because some inputs are generated, such as 400 nines or
  // 128 brackets.
  std::string in;
  const char* want;
};

const ErrorCase kErrors[] = {
    {"Empty", "", "EOF while parsing a value at line 1 column 0"},
    {"OnlySpace", " \t\r", "EOF while parsing a value at line 1 column 3"},
    {"OpenList", "[", "EOF while parsing a list at line 1 column 1"},
    {"ListAfterValue", "[1", "EOF while parsing a list at line 1 column 2"},
    {"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
    {"ObjectAfterKey", R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {"ObjectAfterComma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
    {"ObjectAfterColon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {"ListAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"OpenString", R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {"StringEndsInBackslash", R"("\)", "EOF while parsing a string at line 1 column 2"},
    {"ShortHexEscape", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
    {"EofAfterLeadSurrogate", R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
    {"MissingColon", R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"MissingListComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"NumberThenLetterInList", "[1x]", "expected `,` or `]` at line 1 column 3"},
    {"MissingObjectComma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {"TruncatedTrue", "tru", "EOF while parsing a value at line 1 column 3"},
    {"WrongLetterInTrue", "trux", "expected ident at line 1 column 4"},
    {"WrongLetterInNull", "nul1", "expected ident at line 1 column 4"},
    {"SpaceInFalse", "fa lse", "expected ident at line 1 column 3"},
    {"NotAValue", "x", "expected value at line 1 column 1"},
    {"LeadingComma", "[,1]", "expected value at line 1 column 2"},
    {"CloseBracketAsValue", R"({"a":])", "expected value at line 1 column 6"},
    {"BadEscapeLetter", R"("\x")", "invalid escape at line 1 column 3"},
    {"BadHexDigitReadsFour", R"("\u12G4")", "invalid escape at line 1 column 7"},
    {"MinusAlone", "-", "EOF while parsing a value at line 1 column 1"},
    {"MinusThenLetter", "-x", "invalid number at line 1 column 2"},
    {"SecondLeadingZero", "01", "invalid number at line 1 column 2"},
    {"NegativeSecondLeadingZero", "-00", "invalid number at line 1 column 3"},
    {"PointAtEnd", "1.", "EOF while parsing a value at line 1 column 2"},
    {"PointThenLetter", "1.x", "invalid number at line 1 column 3"},
    {"PointInList", "[1.]", "invalid number at line 1 column 4"},
    {"ExponentAtEnd", "1e", "EOF while parsing a value at line 1 column 2"},
    {"ExponentSignAtEnd", "1e+", "EOF while parsing a value at line 1 column 3"},
    {"ExponentThenLetter", "1ex", "invalid number at line 1 column 3"},
    {"ExponentInList", "[1e]", "invalid number at line 1 column 4"},
    {"Overflow", "1e400", "number out of range at line 1 column 5"},
    {"NegativeOverflow", "[-1e400]", "number out of range at line 1 column 7"},
    {"LongIntegerOverflow", std::string(400, '9'), "number out of range at line 1 column 400"},
    // The exponent stops at the digit that takes it past 32 bits.
    {"HugeExponent", "[1e99999999999]", "number out of range at line 1 column 13"},
    {"TabInString", "\"a\tb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"LineBreakInString", "\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"NumberKey", "{1:2}", "key must be a string at line 1 column 2"},
    {"CommaFirstInObject", "{,}", "key must be a string at line 1 column 2"},
    {"TrailSurrogateAlone", R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {"LeadSurrogateThenBmp", R"("\uD800\u0041")",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"LeadSurrogateThenLetter", R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
    {"LeadSurrogateThenOtherEscape", R"("\uD800\n")",
     "unexpected end of hex escape at line 1 column 9"},
    {"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
    {"ObjectTrailingComma", R"({"a":1,})", "trailing comma at line 1 column 8"},
    {"WordAfterValue", "[1] x", "trailing characters at line 1 column 5"},
    {"TwoObjects", "{}{}", "trailing characters at line 1 column 3"},
    {"NumberThenLetter", "1x", "trailing characters at line 1 column 2"},
    {"TooDeep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    {"TooDeepObjects", std::string(127, '[') + "{", "recursion limit exceeded at line 1 column 128"},
    {"LaterLine", "[1,\n2,\n]", "trailing comma at line 3 column 1"},
    {"ColumnCountsBytes", "[\"\xC3\xA9\" 1]", "expected `,` or `]` at line 1 column 7"},
};

class ReaderErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrorTest, MessageAndPlace) {
  EXPECT_EQ(error_of(GetParam().in), GetParam().want);
  // Checking without building judges alike.
  ParseError err;
  // The verdict and the message must match those of parse, so that a caller can use check alone
  // when it needs no value.
  EXPECT_FALSE(check(GetParam().in, &err));
  EXPECT_EQ(err.text, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Json, ReaderErrorTest, testing::ValuesIn(kErrors),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ReaderTest, DepthLimitIs127Levels) {
  // Exactly at the limit: 127 lists open at once, where the error table shows that a 128th is
  // refused.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(roundtrip(ok), ok);
  std::string deep_obj;
  for (int i = 0; i < 126; ++i) deep_obj += "{\"a\":";
  // The innermost list is a level too: 126 objects and this list make 127, so both kinds of
  // nesting draw on one limit.
  deep_obj += "[]";
  for (int i = 0; i < 126; ++i) deep_obj += "}";
  EXPECT_EQ(roundtrip(deep_obj), deep_obj);
}

TEST(ReaderTest, HugeRunOfBracketsStopsAtTheLimit) {
  // Must neither recurse nor scan the whole input.
  std::string huge(100u << 20, '[');
  // The text has 104,857,600 brackets, and the place shows that reading ended at the 128th.
  EXPECT_EQ(error_of(huge), "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderTest, WhitespaceAroundTheValueOnly) {
  EXPECT_EQ(roundtrip(" \t\r\n[1] \n"), "[1]");
  // Form feed and no-break space are not JSON white space.
  EXPECT_EQ(error_of("\f[1]"), "expected value at line 1 column 1");
  // The no-break space is two bytes in UTF-8, and its first one, right after the three bytes of
  // the list, is the one reported.
  EXPECT_EQ(error_of("[1]\xC2\xA0"), "trailing characters at line 1 column 4");
}

TEST(ReaderTest, RepeatedKeyKeepsItsLastValue) {
  // The values for b arrive as 1, 3, 5 and those for a as 2, 4; the last of each stays, and the
  // writer puts a before b whatever the order in the text.
  EXPECT_EQ(roundtrip(R"({"b":1,"a":2,"b":3,"a":4,"b":5})"), R"({"a":4,"b":5})");
}

TEST(ReaderTest, EscapesDecode) {
  // The raw literal keeps the backslashes, so it is the reader that decodes them. The pair d83d,
  // de00 must join into the single code point U+1F600, four bytes in UTF-8, not into two separate
  // ones.
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // The length is given explicitly because a "\0" literal would convert to an empty string and
  // miss the decoded NUL.
  EXPECT_EQ(a[2].as_string(), std::string(1, '\0'));
}

// A number's text, the type the reader must choose for it, and the text the writer must make of
// the value, which often differs from the input.
struct NumberCase {
  const char* name;
  const char* in;
  Type type;
  const char* written;
};

// An integer without a sign that fits 64 bits is kUint and a negative one that fits is kInt. A
// point, an exponent, a negative zero or a value outside those ranges gives kDouble:
// 18446744073709551615 is still kUint, one more is a double. A double always keeps a mark of being
// one, so 1.0 is not written as 1. Of the powers of ten, 1e15 and 0.00001 are written out, while
// 1e16 and 1e-6 take the exponent form. Too large is an error, but too small becomes zero and
// keeps its sign.
const NumberCase kNumbers[] = {
    {"One", "1", Type::kUint, "1"},
    {"OnePointZero", "1.0", Type::kDouble, "1.0"},
    {"Zero", "0", Type::kUint, "0"},
    {"NegativeZero", "-0", Type::kDouble, "-0.0"},
    {"NegativeZeroDouble", "-0.0", Type::kDouble, "-0.0"},
    {"MaxUnsigned", "18446744073709551615", Type::kUint, "18446744073709551615"},
    {"TwoToThe64", "18446744073709551616", Type::kDouble, "1.8446744073709552e19"},
    {"MinSigned", "-9223372036854775808", Type::kInt, "-9223372036854775808"},
    {"BelowMinSigned", "-9223372036854775809", Type::kDouble, "-9.223372036854776e18"},
    {"MinusOne", "-1", Type::kInt, "-1"},
    {"Plain15", "1e15", Type::kDouble, "1000000000000000.0"},
    {"Sci16", "1e16", Type::kDouble, "1e16"},
    {"SmallPlain", "0.00001", Type::kDouble, "0.00001"},
    {"SmallPlainDigits", "1.23e-4", Type::kDouble, "0.000123"},
    {"SmallSci", "0.000001", Type::kDouble, "1e-6"},
    {"SmallSciDigits", "1.234e-7", Type::kDouble, "1.234e-7"},
    {"LargeSci", "1.5E+300", Type::kDouble, "1.5e300"},
    {"Fraction", "123.456", Type::kDouble, "123.456"},
    {"WholeWithDigits", "12345.0e1", Type::kDouble, "123450.0"},
    {"ShortestRoundTrip", "0.1", Type::kDouble, "0.1"},
    {"MinSubnormal", "5e-324", Type::kDouble, "5e-324"},
    {"MaxDouble", "1.7976931348623157e308", Type::kDouble, "1.7976931348623157e308"},
    {"CorrectlyRounded", "2.2250738585072011e-308", Type::kDouble, "2.225073858507201e-308"},
    {"UnderflowIsZero", "1e-400", Type::kDouble, "0.0"},
    {"NegativeUnderflow", "-1e-400", Type::kDouble, "-0.0"},
    {"HugeNegativeExponent", "1e-99999999999", Type::kDouble, "0.0"},
    {"ZeroHugeExponent", "0e99999999999", Type::kDouble, "0.0"},
    {"LongIntegerDouble", "123456789012345678901234567890", Type::kDouble,
     "1.2345678901234568e29"},
};

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadAndWritten) {
  const NumberCase& c = GetParam();
  ParseError err;
  auto v = parse(c.in, &err);
  // Fatal, since the checks after it dereference the value.
  ASSERT_TRUE(v) << err.text;
  EXPECT_EQ(v->type(), c.type);
  EXPECT_EQ(write(*v), c.written);
}

INSTANTIATE_TEST_SUITE_P(Json, NumberTest, testing::ValuesIn(kNumbers),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(WriterTest, DoublesRoundTripAndStayDoubles) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values: every exponent is equally likely, so very large and
    // very small numbers come up as often as everyday ones.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // JSON has no text for infinity or NaN. Their exponent is one pattern out of 2048, so about
    // ten of the 20000 draws are lost here.
    if (!std::isfinite(d)) continue;
    std::string text;
    write_double(d, text);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    // A whole double such as 3.0 must not be written as 3, which would read back as an integer.
    ASSERT_EQ(back->type(), Type::kDouble) << text;
    double got = back->as_double();
    // Compares the bits because == holds 0.0 and -0.0 to be equal and would miss a lost sign.
    ASSERT_EQ(std::memcmp(&d, &got, sizeof d), 0) << text;
  }
}

// Decimal texts of up to 16 digits with small exponents, the ones read
// without from_chars, must read to the double from_chars gives.
TEST(ReaderTest, ShortDecimalsReadCorrectlyRounded) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // The modulus is a random power of two from 2 to 2^53, which spreads the lengths from one
    // digit to sixteen, and each value is one that a double holds exactly before the point is
    // placed.
    std::string digits = std::to_string(rng() % (uint64_t{1} << (1 + rng() % 53)));
    size_t point = rng() % (digits.size() + 1);
    std::string text = (rng() % 2 ? "-" : "") + digits.substr(0, point);
    // JSON wants a digit before the point. For the digits 123, point 0 gives 0.1230 and point 3
    // gives 123.0.
    if (point == 0) text += "0";
    // The extra zero guarantees a digit after the point even when the point falls at the very end;
    // it does not change the value.
    text += "." + digits.substr(point) + "0";
    // The exponent runs from -15 to 15, and is left out in about half of the texts.
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 31) - 15);
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->type(), Type::kDouble) << text;
    double got = v->as_double();
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
  }
}

TEST(WriterTest, StringEscaping) {
  std::string s = "q\" b\\ n\n u1f\x1f t\t b\b f\f r\r nul";
  // Pushed separately because a NUL inside the literal would end the string there.
  s.push_back('\0');
  s += " del\x7f slash/ \xC3\xA9";
  EXPECT_EQ(quote(s),
            "\"q\\\" b\\\\ n\\n u1f\\u001f t\\t b\\b f\\f r\\r nul\\u0000 del\x7f slash/ "
            "\xC3\xA9\"");
  // Long runs are copied in blocks; the escape must still land in place.
  std::string longer(100, 'a');
  longer[37] = '"';
  // The quote at index 37 of 100 leaves 37 letters before it and 62 after it, and the escape makes
  // the result one byte longer.
  std::string want = "\"" + std::string(37, 'a') + "\\\"" + std::string(62, 'a') + "\"";
  EXPECT_EQ(quote(longer), want);
}

// A byte-at-a-time rendering of the escaping rules, to hold the block copies
// of short and long texts against.
std::string reference_quote(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes must be unsigned: where char is signed, the bytes of UTF-8 sequences would be
  // negative, fall below 0x20 and be escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Every length up to past one block, with each byte that matters (and its
// neighbours) at each place: word-wise tests go wrong at lengths and places
// a few fixed strings miss.
TEST(WriterTest, EscapingAtEveryLengthAndPlace) {
  // Bytes on both sides of the limits where the treatment changes: 0x1F and 0x20 around the end of
  // the control range, 0x5B and 0x5D around the backslash, 0x21 just below the quote, 0x7F and
  // 0x80 where the high bit starts.
  const unsigned char kBytes[] = {'"', '\\', 0x00, 0x1F, 0x20, 0x21, 0x5B, 0x5D, 0x7F, 0x80, 0xC3, 0xFF};
  for (size_t len = 0; len <= 33; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char b : kBytes) {
        std::string s;
        for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + i % 26));
        s[at] = static_cast<char>(b);
        ASSERT_EQ(quote(s), reference_quote(s)) << "length " << len << " byte " << int(b) << " at " << at;
        // Appended to text already there, as members are.
        std::string out = "x";
        write_string(s, out);
        ASSERT_EQ(out, "x" + reference_quote(s));
      }
    }
  }
  // The loop above does nothing for length 0, as there is no place to put a byte, so the empty
  // text is checked here.
  EXPECT_EQ(quote(""), "\"\"");
}

// Keys are ordered by their first eight bytes as a number, then in full:
// keys sharing those bytes, shorter keys and keys with NUL or high bytes
// must still come out in byte order, and of repeated keys the last wins.
TEST(WriterTest, MemberOrderForKeysSharingTheirHead) {
  // The keys with a NUL need an explicit length, or the literal would end at it. "a" and "a\0"
  // differ only in length, and would tie if a short key's head were filled up with zeros.
  std::vector<std::string> keys = {"",         "a",         std::string("a\0", 2), std::string("a\0b", 3),
                                   "abcdefg",  "abcdefgh",  "abcdefgha",           "abcdefgh\xff",
                                   "abcdefgg", "abcdefgz",  "\xff",                 "\xff\xff\xff\xff\xff\xff\xff\xff",
                                   "b",        "abcdefghb", "\x01",                 "zzzzzzzzzzzzzzzz"};
  std::mt19937 rng(7);
  for (size_t copies : {1, 5}) {  // 16 and 80 members: both ways of sorting
    std::vector<std::pair<std::string, int>> order;
    for (size_t c = 0; c < copies; ++c) {
      // Each member gets its own number, so with five copies of a key the written value tells
      // which copy was kept.
      for (const std::string& k : keys) order.emplace_back(k, static_cast<int>(order.size()));
    }
    for (int round = 0; round < 20; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      std::string text = "{";
      // The reference for both rules: std::string compares its chars as unsigned bytes, so the map
      // runs in byte order, and assigning in the order of the text leaves the last value of each
      // key.
      std::map<std::string, int> last;
      for (const auto& [k, n] : order) {
        // More than the opening brace means that a member is already there and a comma is due.
        if (text.size() > 1) text += ',';
        text += reference_quote(k) + ":" + std::to_string(n);
        last[k] = n;
      }
      text += "}";
      auto v = parse(text);
      ASSERT_TRUE(v);
      std::string want = "{";
      for (const auto& [k, n] : last) {
        if (want.size() > 1) want += ',';
        want += reference_quote(k) + ":" + std::to_string(n);
      }
      want += "}";
      ASSERT_EQ(write(*v), want);
    }
  }
}

TEST(WriterTest, CompactWithSortedMembers) {
  EXPECT_EQ(roundtrip(R"( { "b" : [ 1 , { "z":null, "y" :true } ], "a" : false } )"),
            R"({"a":false,"b":[1,{"y":true,"z":null}]})");
  // Byte order, not code point order of UTF-16 or locale order.
  EXPECT_EQ(roundtrip("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4}"),
            "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
  Object o;
  o.set("b", Value(1));
  o.set("a", Value("x"));
  // Setting a key again replaces its value and adds no second member.
  o.set("b", Value(2));
  EXPECT_EQ(write(Value(std::move(o))), R"({"a":"x","b":2})");
}

// The object writer lays out what json::write lays out for the same members
// given in key order: escapes, the number extremes, nesting, empty objects.
TEST(WriterTest, ObjectWriterMatchesTheValueWriter) {
  const std::string awkward = std::string("q\"b\\s/\x01\x1f\x7f\n\t", 10) + std::string(1, '\0') + "\xC3\xA9";
  std::string made;
  {
    ObjectWriter w(made);
    w.boolean("a", false).number("b", uint64_t{UINT64_MAX}).number("c", int64_t{INT64_MIN});
    // A nested object with no members: it has to come out as {} and still leave the outer writer
    // ready to put a comma before "e".
    ObjectWriter(w.open("d")).close();
    ObjectWriter inner(w.open("e"));
    // The inner writer adds to the same text as the outer one, so it must be closed before w
    // writes its next member.
    inner.text("k", awkward).number("n", uint32_t{UINT32_MAX}).close();
    // raw puts the text in as it stands, without quotes or escapes, so it must itself be valid
    // JSON. The value built below for "f" is a real list, which shows the two agree.
    w.raw("f", "[1,2]").text("g", "").close();
  }
  Object inner;
  inner.set("k", Value(awkward));
  inner.set("n", Value(uint64_t{UINT32_MAX}));
  Array list;
  list.emplace_back(1);
  list.emplace_back(2);
  Object o;
  o.set("a", Value(false));
  o.set("b", Value(uint64_t{UINT64_MAX}));
  o.set("c", Value(int64_t{INT64_MIN}));
  o.set("d", Value(Object()));
  o.set("e", Value(std::move(inner)));
  o.set("f", Value(std::move(list)));
  o.set("g", Value(""));
  EXPECT_EQ(made, write(Value(std::move(o))));
  ParseError err;
  // Two writers could share one mistake, so the text is also put before the reader.
  EXPECT_TRUE(check(made, &err)) << err.text;
}

// The public parsing suite: y_ accepted, n_ rejected, i_ recorded. Files with
// a NUL byte or invalid UTF-8 never reach the reader (the C boundary refuses
// them), so they are skipped here.
TEST(JsonSuiteTest, AcceptsAndRejects) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TROVANEL_TEST_DATA) / "json-suite";
  // Fatal, because iterating over a directory that is not there would throw instead of failing
  // with a clear message.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int accepted = 0, rejected = 0, skipped = 0;
  std::string implementation_defined;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    std::string bytes = testing_support::read_file(entry.path().string());
    if (bytes.find('\0') != std::string::npos || !text::is_valid_utf8(bytes)) {
      ++skipped;
      continue;
    }
    ParseError err;
    auto v = parse(bytes, &err);
    // The first letter of the file name carries the verdict the suite expects.
    if (name[0] == 'y') {
      EXPECT_TRUE(v) << name << ": " << err.text;
      if (v) {
        // What we write reads back to the same text.
        std::string once = write(*v);
        auto again = parse(once);
        ASSERT_TRUE(again) << name;
        EXPECT_EQ(write(*again), once) << name;
      }
      ++accepted;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(v) << name << " was accepted";
      // A refusal must also say where, so a bare verdict without a place fails.
      EXPECT_NE(err.text.find(" at line "), std::string::npos) << name;
      ++rejected;
    } else {
      // The suite leaves these open, so either answer passes; the outcome is only noted, to make a
      // change of behaviour visible.
      implementation_defined += name + (v ? "=accepted " : "=rejected ");
    }
  }
  // An exact count, so that a lost file or one that was skipped by mistake is noticed and not
  // silently left out of the test.
  EXPECT_EQ(accepted, 95);
  EXPECT_GT(rejected, 150);
  RecordProperty("implementation_defined", implementation_defined);
  std::cout << "skipped " << skipped << "; " << implementation_defined << "\n";
}

// Mutated documents: whatever is accepted writes a text that reads back to
// itself; nothing crashes.
TEST(ReaderTest, MutatedInputsNeverCrash) {
  const std::string seed =
      R"({"id":"r1","ok":true,"result":{"a":[1,-2,3.5e2,"x\u00e9\n",null,true,{"b":{}}]}})";
  const char alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnrl \n\tx";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // One more than the last index, so that an insertion can also land at the very end; erasing
      // or replacing there has nothing to act on and is passed over.
      size_t pos = rng() % (s.size() + 1);
      // The size of the array includes its closing NUL, which must not be drawn.
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: s.insert(pos, 1, c); break;
        case 1: if (pos < s.size()) s.erase(pos, 1); break;
        default: if (pos < s.size()) s[pos] = c; break;
      }
    }
    ParseError err, check_err;
    auto v = parse(s, &err);
    ASSERT_EQ(check(s, &check_err), v.has_value()) << s;
    // Compared for accepted texts as well, where neither call may leave a message behind.
    ASSERT_EQ(check_err.text, err.text) << s;
    if (v) {
      std::string once = write(*v);
      auto again = parse(once);
      ASSERT_TRUE(again) << s;
      // The comparison is with the first writing, not with the input, because spaces, member order
      // and number forms may rightly change once.
      ASSERT_EQ(write(*again), once);
    } else {
      ASSERT_NE(err.text.find(" at line "), std::string::npos) << s;
    }
  }
}

// Reading a list one element at a time must agree with reading it whole:
// the same verdict and error text, the same elements in order, and any
// other value unchanged. Checked on the parsing suite and on mutated lists.
void expect_each_agrees(const std::string& s) {
  ParseError err, each_err;
  auto whole = parse(s, &err);
  std::vector<std::string> elements;
  // Each element is written to text at once, inside the callback, because it may not be used after
  // its turn.
  auto v = parse_each(s, [&](const Value& e) { elements.push_back(write(e)); }, &each_err);
  ASSERT_EQ(v.has_value(), whole.has_value()) << s;
  ASSERT_EQ(each_err.text, err.text) << s;
  // On an error only the verdict and the message are compared. Elements handed over before the
  // faulty place are not looked at, so callers of parse_each must expect to have seen some when it
  // fails.
  if (!whole) return;
  if (!whole->is_array()) {
    // For anything but a list the callback is never called and the value comes back whole, as
    // parse gives it.
    ASSERT_TRUE(elements.empty()) << s;
    ASSERT_EQ(write(*v), write(*whole)) << s;
    return;
  }
  // The elements went to the callback, so what is returned is a list with nothing in it.
  ASSERT_TRUE(v->is_array() && v->as_array().empty()) << s;
  ASSERT_EQ(elements.size(), whole->as_array().size()) << s;
  for (size_t i = 0; i < elements.size(); ++i) ASSERT_EQ(elements[i], write(whole->as_array()[i])) << s;
}

TEST(ParseEachTest, AgreesWithParse) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(TROVANEL_TEST_DATA) / "json-suite")) {
    std::string bytes = testing_support::read_file(entry.path().string());
    if (bytes.find('\0') != std::string::npos || !text::is_valid_utf8(bytes)) continue;
    SCOPED_TRACE(entry.path().filename().string());
    expect_each_agrees(bytes);
    ++files;
  }
  // Guards against a suite that is missing or mostly skipped, with which the loop would pass
  // having tested little.
  EXPECT_GT(files, 250);
  const std::string seed = R"([{"id":"a","argv":["x",1,[2,[3]]]},"s",-0.5,[],{},null,[[{"k":[true]}]]])";
  const char alphabet[] = "{}[]\",:0123456789.e-tfnul \nx";
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string s = seed;
    // The limit is drawn again before each pass. The first pass always runs, the second in two
    // cases of three, the third only when the draw is 2, so a text gets from one to three edits.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      size_t pos = rng() % (s.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      if (rng() % 2 == 0) {
        s.insert(pos, 1, c);
      } else if (pos < s.size()) {
        s[pos] = c;
      }
    }
    expect_each_agrees(s);
  }
}

// The top-level list counts as the first of the 127 levels.
TEST(ParseEachTest, DepthLimitUnchanged) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  std::string deep = std::string(128, '[') + std::string(128, ']');
  size_t n = 0;
  EXPECT_TRUE(parse_each(ok, [&](const Value&) { ++n; }));
  // The outer list has a single element, itself 126 lists deep, so the callback runs once.
  EXPECT_EQ(n, 1u);
  ParseError err;
  EXPECT_FALSE(parse_each(deep, [](const Value&) {}, &err));
  EXPECT_EQ(err.text, "recursion limit exceeded at line 1 column 128");
}

// Lifting one string out must give the same document as reading it whole.
TEST(LiftTest, SameDocumentWithThePayloadElsewhere) {
  // The string is looked for under exactly these keys from the top of the document; the same names
  // deeper down, inside a list or at the wrong level do not count.
  const std::string_view path[] = {"result", "body_b64"};
  struct Case {
    const char* in;
    bool found;
  };
  // A string is lifted only if its bytes in the text are already its value, so the one with an
  // escaped slash stays in the document. The last of repeated keys decides here as well: a later
  // null or a later "result" without the string undoes the find, and a later string takes its
  // place.
  const Case cases[] = {
      {R"({"id":"1","result":{"body_b64":"QUJD","metadata":{}}})", true},
      {R"({"result":{"body_b64":""}})", true},
      {R"({"result":{"body_b64":"QU\/D"}})", false},
      {R"({"result":{"body_b64":7}})", false},
      {R"({"result":{"body_b64":"QUJD","body_b64":null}})", false},
      {R"({"result":{"body_b64":"QUJD"},"result":{"metadata":{}}})", false},
      {R"({"result":{"body_b64":"QUJD"},"result":{"body_b64":"WFla"}})", true},
      {R"({"result":[{"body_b64":"QUJD"}]})", false},
      {R"({"x":{"result":{"body_b64":"QUJD"}}})", false},
      {R"({"body_b64":"QUJD"})", false},
      {R"([{"result":{"body_b64":"QUJD"}}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto whole = parse(c.in);
    ASSERT_TRUE(whole);
    Lifted lifted;
    auto v = parse_lifting(c.in, path, &lifted);
    ASSERT_TRUE(v);
    EXPECT_EQ(lifted.found, c.found);
    // When nothing was lifted the document must be complete by itself, with the string or other
    // value still in it.
    if (!lifted.found) {
      EXPECT_EQ(write(*v), write(*whole));
      continue;
    }
    // The document is read-only: the payload goes back into a copy.
    Value copy = *v;
    Value& body = *copy.as_object().find("result")->as_object().find("body_b64");
    // An empty string marks the place from which the payload was lifted, so the member itself
    // stays in the document.
    EXPECT_EQ(body.as_string(), "");
    // The range is in bytes of the input, without the quotes. In the first case the payload starts
    // at 32 and ends at 36, which cuts out QUJD.
    body = Value(std::string_view(c.in).substr(lifted.begin, lifted.end - lifted.begin));
    EXPECT_EQ(write(copy), write(*whole));
  }
  Lifted lifted;
  ParseError err;
  EXPECT_FALSE(parse_lifting(R"({"result":{"body_b64":"QUJD"}} x)", path, &lifted, &err));
  // The string was complete before the stray x at column 32 made the text invalid; a failed read
  // must not report it as found.
  EXPECT_FALSE(lifted.found);
  EXPECT_EQ(err.text, "trailing characters at line 1 column 32");
}

// Settings-like lists of n entries, as the settings exports get them.
std::string entries(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ",\n";
    std::string id = std::to_string(i);
    // The label has escaped quotes, so every entry has a string that must be decoded and cannot
    // simply point into the input. The sizes run from 0.5 to 89.5, which makes them doubles.
    s += R"({"id":"tool-)" + id + R"(","label":"Tool \"number\" )" + id +
         R"(","install_argv":["uv","pip","install","tool-)" + id +
         R"("],"size_mb":)" + std::to_string(i % 90) + R"(.5,"enabled":true,"cwd":null})";
  }
  return s + "]";
}

// The std::function is built by the caller before counting starts, so its own memory is not
// included. Calls must not be nested, since an inner one would reset the count and switch it off
// for the outer one.
size_t allocations_of(const std::function<void()>& f) {
  t_allocations = 0;
  t_counting = true;
  f();
  t_counting = false;
  return t_allocations;
}

// A read costs a handful of allocations whatever the document's size (its
// arena's chunks and the reader's stacks), not one per string or list.
TEST(DocumentTest, ReadTakesAHandfulOfAllocations) {
  const std::string small = entries(1000), large = entries(10000);
  // These reads are made outside any count; they prove the sizes, so that the low counts below
  // cannot come from texts that were refused early.
  size_t want_small = parse(small)->as_array().size(), want_large = parse(large)->as_array().size();
  ASSERT_EQ(want_small, 1000u);
  ASSERT_EQ(want_large, 10000u);
  size_t read_small = allocations_of([&] { EXPECT_TRUE(parse(small)); });
  size_t read_large = allocations_of([&] { EXPECT_TRUE(parse(large)); });
  EXPECT_LE(read_small, 10u);
  // Ten times the entries may cost at most five allocations more, which one allocation per entry
  // or per string would exceed by thousands.
  EXPECT_LE(read_large, read_small + 5);
  size_t n = 0;
  size_t streamed = allocations_of([&] { EXPECT_TRUE(parse_each(large, [&](const Value&) { ++n; })); });
  EXPECT_EQ(n, 10000u);
  // Streaming has a fixed limit, although the list is the large one.
  EXPECT_LE(streamed, 8u);
}

// The views of a document stay put when the document moves; copies own
// their memory and outlive it; a moved document holds nothing.
TEST(DocumentTest, MovesKeepViewsAndCopiesOutliveTheDocument) {
  // The first string is long so that a copy cannot hide in a small inline buffer: it must have
  // memory of its own to survive the document.
  const std::string text = R"({"a":["a string too long for any inline room",{"b":[1,-2,3.5]}],"c":"\u00e9"})";
  Value copy;
  const std::string_view* c = nullptr;
  {
    Document d = parse(text);
    ASSERT_TRUE(d);
    c = d->get_string("c");
    Document moved = std::move(d);
    EXPECT_FALSE(d.has_value());
    // Compares the pointers, not the texts: the view itself must be at the same address after the
    // move.
    EXPECT_EQ(moved->get_string("c"), c);
    EXPECT_EQ(*c, "\xC3\xA9");
    // Taken just before the block ends and the document goes, so the check after it reads a copy
    // whose source no longer exists.
    copy = *moved->get("a");
  }
  EXPECT_EQ(write(copy), R"(["a string too long for any inline room",{"b":[1,-2,3.5]}])");
}

// Values the library builds: members set in any order and replaced, lists
// grown past their room, copies independent of their source, moves leaving
// it empty.
TEST(BuiltValueTest, ObjectsAndListsGrowAndCopy) {
  std::mt19937 rng(3);
  std::vector<int> keys(200);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i);
  std::shuffle(keys.begin(), keys.end(), rng);
  Object o;
  std::map<std::string, std::string> want;
  for (int k : keys) {
    // 7919 and 1000 share no factor, so the 200 numbers give 200 different keys in scattered
    // order: 0 gives key-0, 1 gives key-919, 2 gives key-838.
    std::string key = "key-" + std::to_string(k * 7919 % 1000);
    o.set(key, Value(std::to_string(k)));
    Array list{Value(k), Value("a text long enough to own its bytes"), Value(Array{Value(nullptr)})};
    // Adds up to eight elements to the three it was built with, so some lists have to grow and
    // others do not.
    for (int j = 0; j < k % 9; ++j) list.push_back(Value(j));
    o.set(key, Value(std::move(list)));  // replaces the text just set
    // Notes the member as it is right after it was set; the later insertions, which make the
    // object grow, must leave it unchanged. A member that cannot be found is noted as null and
    // shows up in the comparison at the end.
    want[key] = write(o.find(key) != nullptr ? *o.find(key) : Value());
  }
  ASSERT_EQ(o.size(), want.size());
  std::string expected = "{";
  for (const auto& [k, v] : want) expected += (expected.size() > 1 ? "," : "") + quote(k) + ":" + v;
  expected += "}";
  Value built(std::move(o));
  EXPECT_EQ(write(built), expected);
  // The object must be empty after the move, a promise of this library that the language does not
  // make for moved values in general.
  EXPECT_TRUE(o.empty());
  // Written and read back, the same.
  EXPECT_EQ(write(*parse(write(built))), expected);

  Value copy = built;
  // This key exists, since 0 is among the numbers, so the change replaces a member of the copy; if
  // the two shared memory, the original would change as well.
  copy.as_object().set("key-0", Value("changed"));
  EXPECT_EQ(write(built), expected);
  EXPECT_NE(write(copy), expected);
  Value moved = std::move(copy);
  // A moved value turns into null and stays usable.
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(*moved.get_string("key-0"), "changed");
}

#ifdef TROVANEL_ARENA_POISON
// Under AddressSanitizer a view used after its document is gone, or a
// streamed element used after its turn, is reported.
TEST(DocumentDeathTest, UseOfADroppedViewIsReported) {
  const std::string text = R"([{"k":"a string of some length"},{"k":"and another one of them"}])";
  // The view is taken in an inner block and read after that block has destroyed the document, so
  // the memory behind it has been given back.
  EXPECT_DEATH(
      {
        std::string_view s;
        {
          Document d = parse(text);
          s = *d->as_array()[0].get_string("k");
        }
        std::printf("%c\n", s[3]);
      },
      "use-after-free");
  // Here the document is still alive, but the view belongs to the first element, whose turn is
  // over; the report is therefore of poisoned memory and not of freed memory.
  EXPECT_DEATH(
      {
        std::string_view s;
        Document d = parse_each(text, [&](const Value& e) {
          // Only the first element's string is kept, so that the second one is read while the view
          // is being held.
          if (s.empty()) s = *e.get_string("k");
        });
        std::printf("%c\n", s[3]);
      },
      "use-after-poison");
}
#endif

TEST(CheckTest, TakesOneTopLevelStringMember) {
  struct Case {
    const char* in;
    bool ok;
    std::optional<std::string> id;
  };
  // Only a member of the top object counts, and the last one of that name decides: a later null
  // discards an earlier "first". A text that proves invalid after the member gives no id either.
  const Case cases[] = {
      {R"({"id":"a\u00e9","x":{"id":"inner"}})", true, "a\xC3\xA9"},
      {R"({"x":[{"id":"deep"}]})", true, std::nullopt},
      {R"({"id":7})", true, std::nullopt},
      {R"({"id":"first","id":"last"})", true, "last"},
      {R"({"id":"first","id":null})", true, std::nullopt},
      {R"(["id","x"])", true, std::nullopt},
      {R"({"id":"a"} x)", false, std::nullopt},
      {R"({"id":"a","b":tru})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts with a value, to show that the call clears it when there is no such string to give.
    std::optional<std::string> id = "stale";
    EXPECT_EQ(check_with_member(c.in, "id", &id), c.ok);
    EXPECT_EQ(id, c.id);
  }
}

// A span known to be plain changes no verdict, no error text, no value and
// no lifted range, wherever the string it starts goes on: to its end, into
// an escape, into a control byte, or off the end of the text.
TEST(PlainSpanTest, KnownPlainStartOfAStringChangesNothing) {
  static constexpr std::string_view path[] = {"result", "body_b64"};
  // Ends just after the opening quote of the payload, so its length is the offset at which the
  // string's content starts.
  const std::string head = R"({"id":"r1","result":{"body_b64":")";
  const std::string plain(5000, 'Q');
  // What follows the 5000 plain bytes: a clean end, two kinds of escape, a control byte, text
  // after the document, no closing quote, and a nested "id" that must not be mistaken for the one
  // at the top.
  const std::string tails[] = {
      R"(QUJD","metadata":{"kind":"regular_file"}}})",
      R"(QU\/D"},"ok":true})",
      R"(QU\u0041"}})",
      std::string("QU\x01") + R"("}})",
      R"(QUJD"}})" " x",
      "QUJD",
      R"(QUJD","id":"r2"}})",
  };
  for (const std::string& tail : tails) {
    // The span runs from empty to the whole plain run of 5000 bytes and never reaches into the
    // tail, because a span may cover only bytes known to need no inspection.
    for (size_t known : {size_t{0}, size_t{1}, size_t{4096}, plain.size()}) {
      const std::string text = head + plain + tail;
      SCOPED_TRACE(tail);
      SCOPED_TRACE(known);
      const PlainSpan span{head.size(), head.size() + known};
      Lifted a, b;
      ParseError ea, eb;
      auto da = parse_lifting(text, path, &a, &ea);
      auto db = parse_lifting(text, path, &b, &eb, span);
      ASSERT_EQ(static_cast<bool>(da), static_cast<bool>(db));
      EXPECT_EQ(ea.text, eb.text);
      // A payload with an escape in its tail must still be refused for lifting, even though the
      // span vouches for its first 5000 bytes.
      EXPECT_EQ(a.found, b.found);
      EXPECT_EQ(a.begin, b.begin);
      EXPECT_EQ(a.end, b.end);
      if (da) {
        EXPECT_EQ(write(*da), write(*db));
      }
      std::optional<std::string> ia, ib;
      ParseError ca, cb;
      // The same holds when no document is built: the span lies in the payload, and the id that
      // comes before it must be found either way.
      EXPECT_EQ(check_with_member(text, "id", &ia, &ca), check_with_member(text, "id", &ib, &cb, span));
      EXPECT_EQ(ia, ib);
      EXPECT_EQ(ca.text, cb.text);
    }
  }
}

}  // namespace
}  // namespace trovanel::json
