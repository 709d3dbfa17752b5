// The fuzz targets' checks in the normal suite: every seed and every input
// that once failed (fuzz/regressions/<target>/) goes through its target's
// checks, and the buffer check itself is shown to catch each way of
// breaking the output buffer rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "support/support.h"

namespace trovanel::fuzz {
namespace {

namespace fs = std::filesystem;

// The hook is installed as a plain function, which has no object of its own to write into, so the
// failures gather at namespace scope and only one collector may be in use at a time.
std::vector<std::string> g_failures;
void record_failure(const std::string& what) { g_failures.push_back(what); }

// Collects the checks' failures instead of aborting, for one test.
class CheckFailures {
 public:
  // The list outlives each test, so it is emptied before the hook goes in; otherwise a failure
  // left by an earlier test would count against this one.
  CheckFailures() {
    g_failures.clear();
    set_failure_hook(record_failure);
  }
  ~CheckFailures() { set_failure_hook(nullptr); }
  const std::vector<std::string>& list() const { return g_failures; }
};

using Target = void (*)(const uint8_t*, size_t);
struct TargetCase {
  const char* name;
  Target one;
  std::vector<const char*> seed_dirs;  // below the repository
};

const TargetCase kTargets[] = {
    {"json", json_one, {"tests/data/json-suite", "tests/data/settings", "tests/data/tool"}},
    {"bridge", bridge_one, {"tests/data/json-suite"}},
    {"settings", settings_one, {"tests/data/settings", "tests/data/tool"}},
    {"paths", paths_one, {}},
    {"lists", lists_one, {}},
    {"base64", base64_one, {}},
    {"leading_id", leading_id_one, {"tests/data/json-suite"}},
};

// Two levels up from the data directory: /r/tests/data gives /r, provided the macro has no
// trailing slash, which parent_path would take for a level of its own.
fs::path repository() { return fs::path(TROVANEL_TEST_DATA).parent_path().parent_path(); }

class FuzzReplayTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(FuzzReplayTest, SeedsAndRegressionsPassTheChecks) {
  const TargetCase& t = GetParam();
  std::vector<fs::path> dirs;
  for (const char* d : t.seed_dirs) dirs.push_back(repository() / d);
  dirs.push_back(repository() / "fuzz/seeds" / t.name);
  dirs.push_back(repository() / "fuzz/regressions" / t.name);
  size_t inputs = 0;
  CheckFailures failures;
  for (const auto& dir : dirs) {
    // A target need not have every directory; the count of inputs at the end catches the case
    // where too many are absent.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = testing_support::read_file(entry.path().string());
      // Emptied for each input, so a failure is reported once and under the file that caused it.
      g_failures.clear();
      t.one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      for (const auto& f : failures.list()) ADD_FAILURE() << entry.path() << ": " << f;
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 4u) << "the seeds of " << t.name << " are missing";
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzReplayTest, ::testing::ValuesIn(kTargets),
                         [](const auto& i) { return std::string(i.param.name); });

// Exports that break the output buffer rule, each in its own way; the
// buffer check must name every one of them.
struct Breach {
  const char* name;
  TextCall call;
  const char* caught;  // part of the failure text
};

// Keeps the rule that the breaches below depart from: a null or short buffer is left untouched and
// the size needed is returned, NUL included. For "abc" that is 4; with a cap of 4 or more the text
// is copied and 0 returned.
int32_t good(std::string_view text, char* out, size_t cap) {
  if (out == nullptr || cap < text.size() + 1) return static_cast<int32_t>(text.size() + 1);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

const Breach kBreaches[] = {
    {"NulIntoShortBuffer",
     [](char* out, size_t cap) {
       if (out != nullptr && cap > 0) out[0] = '\0';
       return good("abc", out, cap);
     },
     "one byte short was written"},
    {"OnePastTheEnd",
     [](char* out, size_t cap) {
       int32_t r = good("abc", out, cap);
       // Zero comes back only after a full write, so the stray byte is added to an output that is
       // otherwise right.
       if (r == 0) out[cap] = 'x';
       return r;
     },
     "outside the buffer"},
    {"BeforeTheStart",
     [](char* out, size_t cap) {
       int32_t r = good("abc", out, cap);
       if (r == 0) out[-1] = 'x';
       return r;
     },
     "outside the buffer"},
    {"SizeWithoutTheNul",
     [](char* out, size_t cap) {
       // Both the size and the copy leave out the NUL: 3 is asked for "abc" where good() asks for
       // 4.
       if (out == nullptr || cap < 3) return int32_t{3};
       std::memcpy(out, "abc", 3);
       return int32_t{0};
     },
     "no NUL"},
    {"NotUtf8", [](char* out, size_t cap) { return good("a\xff", out, cap); }, "not UTF-8"},
    {"AnotherSizeEachCall",
     [](char* out, size_t cap) {
       // The counter lives across calls: odd calls need 4 bytes and even ones 3, so a size learnt
       // from one call is wrong for the next.
       static int calls = 0;
       return good(++calls % 2 == 0 ? "ab" : "abc", out, cap);
     },
     "gives another code"},
    {"StatusWithBytesWritten",
     [](char* out, size_t cap) {
       if (out != nullptr && cap >= 2) out[0] = 'x';
       return int32_t{2};
     },
     "status code with bytes written"},
};

class BufferCheckTest : public ::testing::TestWithParam<Breach> {};

TEST_P(BufferCheckTest, CatchesTheBreach) {
  CheckFailures failures;
  call_text(GetParam().name, GetParam().call);
  bool named = false;
  // One breach may set off several checks, so it is enough that one of the failures has the
  // expected words.
  for (const auto& f : failures.list()) named = named || f.find(GetParam().caught) != std::string::npos;
  EXPECT_TRUE(named) << "failures seen: " << ::testing::PrintToString(failures.list());
}

TEST(BufferCheckTest, PassesAnExportThatKeepsTheRule) {
  CheckFailures failures;
  auto r = call_text("good", [](char* out, size_t cap) { return good("h\xc3\xa9", out, cap); });
  EXPECT_TRUE(failures.list().empty()) << ::testing::PrintToString(failures.list());
  EXPECT_TRUE(r.wrote);
  EXPECT_EQ(r.text, "h\xc3\xa9");
  // The text is two characters but three bytes, and the NUL makes it 4.
  EXPECT_EQ(r.code, 4);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, BufferCheckTest, ::testing::ValuesIn(kBreaches),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace trovanel::fuzz
