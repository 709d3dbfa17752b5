// The JSON reader against RapidJSON's strict reader, on the JSON parsing
// suite and on generated and mutated documents: it accepts exactly what the
// oracle accepts within the depth limit, except for the differences listed in
// kIntended, each with its reason.
//
// Some numbers never reach the oracle: RapidJSON 1.1.0 converts numbers with
// huge exponents or many digits by reading out of bounds (a wrapped exponent
// indexes its power tables) and with undefined behaviour (a zero significand
// with an exponent). Before a document goes to the oracle, each such number
// is replaced by 0, which leaves the document's grammar as it was; the
// number itself is judged by glibc's strtod instead: our reader must accept
// it exactly when strtod gives a finite value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "json_differential/oracle.h"
#include "support/support.h"
#include "text/utf8.h"

namespace trovanel::json_differential {
namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the longest prefix of [i, n) that is a JSON number, or i.
size_t number_end(const std::string& d, size_t i) {
  const size_t n = d.size();
  size_t j = i;
  if (j < n && d[j] == '-') ++j;
  if (j < n && d[j] == '0') {
    ++j;
  } else if (j < n && d[j] >= '1' && d[j] <= '9') {
    while (j < n && is_digit(d[j])) ++j;
  } else {
    return i;
  }
  if (j + 1 < n && d[j] == '.' && is_digit(d[j + 1])) {
    j += 2;
    while (j < n && is_digit(d[j])) ++j;
  }
  if (j < n && (d[j] == 'e' || d[j] == 'E')) {
    size_t k = j + 1;
    if (k < n && (d[k] == '+' || d[k] == '-')) ++k;
    if (k < n && is_digit(d[k])) {
      while (k < n && is_digit(d[k])) ++k;
      j = k;
    }
  }
  return j;
}

// A number RapidJSON 1.1.0 cannot be trusted to convert: more than 17
// digits, an exponent beyond 280 either way (or of more than four digits),
// or an exponent on a zero significand.
bool kept_from_oracle(std::string_view num) {
  size_t digits = 0;
  bool nonzero = false;
  size_t i = 0;
  for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
    if (is_digit(num[i])) {
      ++digits;
      nonzero = nonzero || num[i] != '0';
    }
  }
  if (digits > 17) return true;
  if (i == num.size()) return false;
  ++i;
  if (num[i] == '+' || num[i] == '-') ++i;
  const std::string_view exp = num.substr(i);
  if (!nonzero || exp.size() > 4) return true;
  return std::stoi(std::string(exp)) > 280;
}

struct Prepared {
  std::string for_oracle;    // the document with the kept numbers replaced
  bool out_of_range = false;  // a kept number that strtod makes infinite
  bool lone_low = false;      // a low surrogate escape without its high one
};

// Walks the document as a JSON lexer would (strings with their escapes,
// numbers outside strings); only the parts before its first error matter,
// and those it reads exactly.
Prepared prepare(const std::string& d) {
  Prepared p;
  const size_t n = d.size();
  bool in_string = false;
  size_t high_end = std::string::npos;  // just past the last high surrogate escape
  size_t i = 0;
  while (i < n) {
    const char c = d[i];
    if (in_string) {
      if (c == '"') in_string = false;
      if (c != '\\') {
        p.for_oracle += c;
        ++i;
        continue;
      }
      if (i + 5 < n && d[i + 1] == 'u' && hex_value(d[i + 2]) >= 0 && hex_value(d[i + 3]) >= 0 &&
          hex_value(d[i + 4]) >= 0 && hex_value(d[i + 5]) >= 0) {
        const int cp = hex_value(d[i + 2]) << 12 | hex_value(d[i + 3]) << 8 |
                       hex_value(d[i + 4]) << 4 | hex_value(d[i + 5]);
        if (cp >= 0xDC00 && cp <= 0xDFFF && high_end != i) {
          p.lone_low = true;
          p.for_oracle += "\\u0041";
        } else {
          p.for_oracle.append(d, i, 6);
        }
        high_end = cp >= 0xD800 && cp <= 0xDBFF ? i + 6 : std::string::npos;
        i += 6;
        continue;
      }
      p.for_oracle.append(d, i, std::min<size_t>(2, n - i));
      i += 2;
      continue;
    }
    if (c == '"') in_string = true;
    const size_t end = c == '-' || is_digit(c) ? number_end(d, i) : i;
    if (end == i) {
      p.for_oracle += c;
      ++i;
      continue;
    }
    const std::string num = d.substr(i, end - i);
    if (kept_from_oracle(num)) {
      if (std::isinf(std::strtod(num.c_str(), nullptr))) p.out_of_range = true;
      // A number byte right before or after would have made the document
      // wrong; a space keeps it wrong rather than gluing the 0 on.
      constexpr std::string_view kNumberBytes = "0123456789.eE+-";
      if (i > 0 && kNumberBytes.find(d[i - 1]) != std::string_view::npos) p.for_oracle += ' ';
      p.for_oracle += '0';
      if (end < n && kNumberBytes.find(d[end]) != std::string_view::npos) p.for_oracle += ' ';
    } else {
      p.for_oracle += num;
    }
    i = end;
  }
  return p;
}

struct Tally {
  size_t documents = 0, accepted = 0, kept_numbers = 0, lone_low = 0;
};

// One document through both readers.
void compare(const std::string& doc, const std::string& origin, Tally& tally) {
  ASSERT_EQ(doc.find('\0'), std::string::npos);
  ASSERT_TRUE(text::is_valid_utf8(doc));
  const Prepared p = prepare(doc);
  const bool oracle = rapidjson_accepts(p.for_oracle);
  const bool want = oracle && !p.out_of_range && !p.lone_low;
  json::ParseError err;
  const bool ours = json::parse(doc, &err).has_value();
  ++tally.documents;
  tally.accepted += ours;
  tally.kept_numbers += p.for_oracle.size() != doc.size() && !p.lone_low;
  tally.lone_low += p.lone_low;
  EXPECT_EQ(ours, want) << origin << ": " << doc.substr(0, 300) << (ours ? "" : "\n" + err.text)
                        << "\noracle saw: " << p.for_oracle.substr(0, 300);
  if (oracle && !ours && !want) {
    // Refused for one of the intended reasons, so with its message.
    const bool ours_reason = err.text.starts_with("number out of range") ||
                             err.text.starts_with("lone leading surrogate in hex escape");
    EXPECT_TRUE(ours_reason) << origin << ": " << doc.substr(0, 300) << "\n" << err.text;
  }
}

// ---- documents ---------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string document() {
    std::string s;
    space(s);
    value(s, chance(5) ? 120 + below(12) : 0, 0);
    space(s);
    return s;
  }

  // Small edits that keep the bytes UTF-8 most of the time.
  std::string mutate(std::string s) {
    static constexpr std::string_view kBytes = "{}[],:\"\\ \t\n\r0123456789-+.eEtrufalsn/ubx\x7f";
    const size_t edits = 1 + below(4);
    for (size_t k = 0; k < edits; ++k) {
      const size_t at = s.empty() ? 0 : below(s.size() + 1);
      switch (below(6)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(at, 1, kBytes[below(kBytes.size())]); break;
        case 2:
          if (at < s.size()) s[at] = kBytes[below(kBytes.size())];
          break;
        case 3: s.resize(at); break;
        case 4: {
          static const char* kPieces[] = {"\\u",  "\\uD800", "\\uDC00", "e400", "e-400", "0000000000",
                                          "[",    "{\"a\":", "\"",      ",",    "\xc3\xa9", "1e309"};
          s.insert(at, kPieces[below(std::size(kPieces))]);
          break;
        }
        default:
          if (at < s.size()) s.insert(at, s.substr(at, below(8)));
          break;
      }
    }
    return s;
  }

 private:
  void space(std::string& s) {
    static constexpr std::string_view kSpace = " \t\n\r";
    while (chance(15)) s += kSpace[below(kSpace.size())];
  }

  // `deep` > 0 nests that many arrays or objects first.
  void value(std::string& s, size_t deep, int depth) {
    if (deep > 0) {
      const bool obj = chance(30);
      s += obj ? "{\"k\":" : "[";
      value(s, deep - 1, depth + 1);
      s += obj ? "}" : "]";
      return;
    }
    const size_t kind = depth > 6 ? below(5) : below(7);
    switch (kind) {
      case 0: s += chance(50) ? "true" : (chance(50) ? "false" : "null"); break;
      case 1:
      case 2: number(s); break;
      case 3:
      case 4: string(s); break;
      case 5: {
        s += '[';
        const size_t n = below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) s += ',';
          space(s);
          value(s, 0, depth + 1);
          space(s);
        }
        s += ']';
        break;
      }
      default: {
        s += '{';
        const size_t n = below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) s += ',';
          space(s);
          string(s);
          space(s);
          s += ':';
          space(s);
          value(s, 0, depth + 1);
        }
        s += '}';
        break;
      }
    }
  }

  void digits(std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
  }

  void number(std::string& s) {
    if (chance(40)) s += '-';
    if (chance(20)) {
      s += '0';
    } else {
      s += static_cast<char>('1' + below(9));
      digits(s, chance(10) ? below(40) : below(6));
    }
    if (chance(35)) {
      s += '.';
      digits(s, 1 + (chance(10) ? below(40) : below(6)));
    }
    if (chance(35)) {
      s += chance(50) ? 'e' : 'E';
      if (chance(60)) s += chance(50) ? '+' : '-';
      static const size_t kExpDigits[] = {1, 1, 2, 3, 3, 4, 12};
      digits(s, kExpDigits[below(std::size(kExpDigits))]);
    }
  }

  void string(std::string& s) {
    static const char* kPieces[] = {"a",       "xyz",     " ",        "\xc3\xa9",     "\xe2\x82\xac",
                                    "\xf0\x9f\x98\x80", "\\\"",  "\\\\",     "\\/",          "\\n",
                                    "\\t",     "\\u0000", "\\u00e9",  "\\uD834\\uDD1E", "\\uD800",
                                    "\\uDC00", "\\uDFFF\\uD800", "\\uD800\\u0041", "\x7f", "\\ud83d\\ude00"};
    s += '"';
    const size_t n = below(6);
    for (size_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    s += '"';
  }

  std::mt19937_64 rng_;
};

std::vector<std::pair<std::string, std::string>> suite_documents() {
  std::vector<std::pair<std::string, std::string>> docs;
  const fs::path dir = fs::path(TROVANEL_TEST_DATA) / "json-suite";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::string doc = testing_support::read_file(entry.path().string());
    // A C text cannot hold a NUL, and our callers check UTF-8 before reading.
    if (doc.find('\0') != std::string::npos || !text::is_valid_utf8(doc)) continue;
    docs.emplace_back(entry.path().filename().string(), std::move(doc));
  }
  return docs;
}

TEST(JsonDifferentialTest, SuiteAgreesWithOracle) {
  Tally tally;
  auto docs = suite_documents();
  ASSERT_GT(docs.size(), 280u);
  for (const auto& [name, doc] : docs) compare(doc, name, tally);
  EXPECT_GT(tally.accepted, 90u);
  std::printf("suite: %zu documents, %zu accepted, %zu with kept numbers, %zu with lone low surrogates\n",
              tally.documents, tally.accepted, tally.kept_numbers, tally.lone_low);
}

TEST(JsonDifferentialTest, GeneratedAndMutatedAgreeWithOracle) {
  Generator gen(20261221);
  Tally tally;
  std::vector<std::string> bases;
  for (const auto& [name, doc] : suite_documents()) bases.push_back(doc);
  for (int i = 0; i < 20000; ++i) {
    std::string doc = gen.document();
    compare(doc, "generated #" + std::to_string(i), tally);
    if (i % 3 == 0) bases.push_back(std::move(doc));
  }
  size_t mutated = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string doc = gen.mutate(bases[gen.below(bases.size())]);
    if (doc.find('\0') != std::string::npos || !text::is_valid_utf8(doc)) continue;
    compare(doc, "mutation #" + std::to_string(i), tally);
    ++mutated;
    if (::testing::Test::HasFailure() && tally.documents > 50) break;  // enough to go on
  }
  EXPECT_GT(mutated, 80000u);
  // Both sides of the line get their share.
  EXPECT_GT(tally.accepted, tally.documents / 10);
  EXPECT_LT(tally.accepted, tally.documents * 4 / 5);
  EXPECT_GT(tally.kept_numbers, 100u);
  EXPECT_GT(tally.lone_low, 100u);
  std::printf("generated and mutated: %zu documents, %zu accepted, %zu with kept numbers, %zu with lone "
              "low surrogates\n",
              tally.documents, tally.accepted, tally.kept_numbers, tally.lone_low);
}

// Nesting right at the limit, on both sides of it, in arrays and objects.
TEST(JsonDifferentialTest, DepthLimitAgreesWithOracle) {
  Tally tally;
  for (size_t depth = 120; depth <= 135; ++depth) {
    for (const char* open : {"[", "{\"k\":"}) {
      std::string doc, close;
      for (size_t i = 0; i < depth; ++i) {
        const bool obj = i % 3 == 2 && open[0] == '{';
        doc += obj ? "{\"k\":" : "[";
        close.insert(close.begin(), obj ? '}' : ']');
      }
      doc += "0" + close;
      compare(doc, "depth " + std::to_string(depth), tally);
      EXPECT_EQ(json::check(doc), depth <= static_cast<size_t>(json::kMaxDepth)) << depth;
    }
  }
}

// ---- the intended differences -------------------------------------------

struct Intended {
  const char* name;
  std::string doc;
  bool ours;    // our reader accepts it
  bool oracle;  // RapidJSON accepts it
  const char* reason;
};

const Intended kIntended[] = {
    {"LoneLowSurrogate", R"(["\uDC00"])", false, true,
     "a low surrogate without its high one is no Unicode scalar value: it has no UTF-8 form, and "
     "every string we read must be UTF-8"},
    {"LoneLowSurrogateInKey", R"({"\uDFFF":1})", false, true, "as above, in a member name"},
    {"AboveLargestDouble", "[1.8e308]", false, true,
     "no finite double holds it; RapidJSON makes it infinity, which JSON cannot write back"},
    {"NegativeAboveLargestDouble", "-2e308", false, true, "as above, negative"},
    {"ZeroWithHugeExponent", "0e400", true, false,
     "the value is exactly zero, nothing is out of range; RapidJSON refuses any exponent above "
     "308 before it looks at the significand"},
};

class IntendedDifferenceTest : public ::testing::TestWithParam<Intended> {};

TEST_P(IntendedDifferenceTest, EachSideAsListed) {
  const Intended& c = GetParam();
  SCOPED_TRACE(c.reason);
  EXPECT_EQ(json::check(c.doc), c.ours);
  EXPECT_EQ(rapidjson_accepts(c.doc), c.oracle);
}

INSTANTIATE_TEST_SUITE_P(JsonDifferential, IntendedDifferenceTest, ::testing::ValuesIn(kIntended),
                         [](const auto& i) { return std::string(i.param.name); });

// Numbers kept away from the oracle: ours accepts exactly the finite ones.
TEST(JsonDifferentialTest, KeptNumbersFollowStrtod) {
  const char* kNumbers[] = {"0e400",       "-0E+99999999999",  "0.0e-7",       "1e-400",
                            "-1e-99999999999", "1e400",         "-1e309",       "1e99999999999",
                            "1.7976931348623157e308", "1.7976931348623159e308",
                            "0.0000074836628E-2147483636",      "128.74836467836484838364836483643636483648e-336",
                            "6223372036854775296.1701512723685473547372536854755293372036854685477529752233737201",
                            "0.184467440737095516159", "123456789012345678901234567890"};
  for (const char* num : kNumbers) {
    SCOPED_TRACE(num);
    ASSERT_TRUE(kept_from_oracle(num));
    EXPECT_EQ(json::check(num), !std::isinf(std::strtod(num, nullptr)));
    EXPECT_EQ(prepare(std::string("[") + num + "]").for_oracle, "[0]");
  }
}

}  // namespace
}  // namespace trovanel::json_differential
