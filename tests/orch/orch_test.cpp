// OrchState: the connect generation, the in-flight record and the lanes, on
// fresh instances, through the exports against the process-wide state, in
// fresh processes (first calls), and under concurrent callers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "orch/orch_state.h"
#include "trovanel/trovanel.h"

namespace {

using trovanel::orch::OrchState;
using trovanel::orch::orch_state;

// The filler is not zero, so a test can tell a terminator that was written from a byte that was
// left alone.
constexpr char kSentinel = '\x5a';
constexpr uint64_t kMax64 = UINT64_MAX;
constexpr uint32_t kMax32 = UINT32_MAX;

// Reads the host through the export and expects 0, the result for a buffer that was large enough.
// The 64 bytes must also hold the terminating NUL, so hosts read this way can have at most 63
// bytes.
std::string host_now() {
  std::array<char, 64> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_orch_inflight_host(buf.data(), buf.size()), 0);
  return std::string(buf.data());
}

// ---- fresh instances --------------------------------------------------

TEST(ConnectStateTest, FreshGenerationIsZero) {
  OrchState s;
  EXPECT_FALSE(s.is_stale(0));
  EXPECT_TRUE(s.is_stale(1));
  // A bump returns the new generation, not the one it replaces, so the first token handed out is
  // 1.
  EXPECT_EQ(s.bump_generation(), 1u);
  EXPECT_EQ(s.bump_generation(), 2u);
  EXPECT_TRUE(s.is_stale(1));
  EXPECT_FALSE(s.is_stale(2));
  // A token ahead of the generation is stale too: staleness is a test for inequality, not for age.
  EXPECT_TRUE(s.is_stale(3));
}

// A true result from clear_inflight_if means that the token matched the record, not that a host
// was removed. An empty record matches 0, so clearing with 0 succeeds however often it is
// repeated.
TEST(ConnectStateTest, FreshRecordCarriesTokenZero) {
  OrchState s;
  EXPECT_EQ(s.inflight_host(), "");
  EXPECT_FALSE(s.clear_inflight_if(3));
  EXPECT_TRUE(s.clear_inflight_if(0));
  EXPECT_EQ(s.inflight_host(), "");
  EXPECT_TRUE(s.clear_inflight_if(0));  // still empty, still token 0
}

TEST(ConnectStateTest, OnlyTheOwningTokenClears) {
  OrchState s;
  s.set_inflight(5, "alpha");
  // There is one record, not one per token: this call replaces both token 5 and "alpha".
  s.set_inflight(7, "beta");
  EXPECT_EQ(s.inflight_host(), "beta");
  // A connect that was overtaken must not wipe its successor's record, so token 5 is refused and
  // "beta" stays.
  EXPECT_FALSE(s.clear_inflight_if(5));
  EXPECT_EQ(s.inflight_host(), "beta");
  EXPECT_TRUE(s.clear_inflight_if(7));
  EXPECT_EQ(s.inflight_host(), "");
  EXPECT_FALSE(s.clear_inflight_if(7));  // the record now carries 0
  EXPECT_TRUE(s.clear_inflight_if(0));
}

// Zero is also the token of an empty record, yet a host stored under it reads back normally and
// still needs the matching token to be cleared.
TEST(ConnectStateTest, TokenZeroRecordIsClearedLikeAnyOther) {
  OrchState s;
  s.set_inflight(0, "h");
  EXPECT_EQ(s.inflight_host(), "h");
  EXPECT_FALSE(s.clear_inflight_if(1));
  EXPECT_TRUE(s.clear_inflight_if(0));
  EXPECT_EQ(s.inflight_host(), "");
}

// The generation and the record are separate. A bump turns t stale without removing the host, and
// the clear compares t with the token in the record, not with the current generation, so the owner
// of a stale token can still clean up.
TEST(ConnectStateTest, BumpLeavesRecordButMakesItStale) {
  OrchState s;
  const uint64_t t = s.bump_generation();
  s.set_inflight(t, "alpha");
  EXPECT_FALSE(s.is_stale(t));
  s.bump_generation();
  EXPECT_TRUE(s.is_stale(t));
  EXPECT_EQ(s.inflight_host(), "alpha");
  EXPECT_TRUE(s.clear_inflight_if(t));
}

// set_inflight does not compare the token with the generation, which is still 0 here.
TEST(ConnectStateTest, AnyTokenMayBeRecorded) {
  OrchState s;
  s.set_inflight(kMax64, "future");  // never handed out
  EXPECT_EQ(s.inflight_host(), "future");
  // An empty host still takes ownership: the record reads as empty but now carries 9, so the token
  // of the replaced record fails and 9 succeeds.
  s.set_inflight(9, "");
  EXPECT_EQ(s.inflight_host(), "");
  EXPECT_FALSE(s.clear_inflight_if(kMax64));
  EXPECT_TRUE(s.clear_inflight_if(9));
}

// Starting at the maximum minus 2, the bumps give the maximum minus 1, then the maximum three
// times. At the ceiling, tokens therefore stop being distinct, and the last one stays current for
// good.
TEST(ConnectStateTest, GenerationStopsAtMaximum) {
  OrchState s;
  s.set_generation_for_test(kMax64 - 2);
  EXPECT_EQ(s.bump_generation(), kMax64 - 1);
  EXPECT_EQ(s.bump_generation(), kMax64);
  EXPECT_EQ(s.bump_generation(), kMax64);
  EXPECT_EQ(s.bump_generation(), kMax64);
  EXPECT_FALSE(s.is_stale(kMax64));
  EXPECT_TRUE(s.is_stale(0));  // no wrap: the very first token stays stale
}

// One enter or exit applied to a lane whose count is preset to start.
struct SaturationCase {
  const char* name;
  uint32_t start;  // 0: a released lane
  bool enter;      // else exit
  uint32_t want;   // the raw count returned
};

// The rows sit at both ends of the 32-bit range. For example, 4294967294 enters to 4294967295 and
// stays there on a further enter, while 0 stays 0 on an exit instead of wrapping to the maximum.
const SaturationCase kSaturation[] = {
    {"EnterReleased", 0, true, 1},
    {"EnterBelowCeiling", kMax32 - 2, true, kMax32 - 1},
    {"EnterReachesCeiling", kMax32 - 1, true, kMax32},
    {"EnterStaysAtCeiling", kMax32, true, kMax32},
    {"ExitFromCeiling", kMax32, false, kMax32 - 1},
    {"ExitFromTwo", 2, false, 1},
    {"ExitFromOneReleases", 1, false, 0},
    {"ExitReleasedStaysReleased", 0, false, 0},
};

class LaneSaturationTest : public testing::TestWithParam<SaturationCase> {};
TEST_P(LaneSaturationTest, CountsSaturate) {
  const auto& c = GetParam();
  OrchState s;
  s.set_lane_count_for_test("L", c.start);
  EXPECT_EQ(c.enter ? s.enter_lane("L") : s.exit_lane("L"), c.want);
  // A lane is paused exactly while its count is not zero: the row that exits from 2 leaves 1 and
  // stays paused, the one that exits from 1 leaves 0 and is released.
  EXPECT_EQ(s.lane_is_paused("L"), c.want != 0);
}
INSTANTIATE_TEST_SUITE_P(Table, LaneSaturationTest, testing::ValuesIn(kSaturation),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LaneStateTest, CeilingHoldsOverManyEnters) {
  OrchState s;
  s.set_lane_count_for_test("L", kMax32 - 1);
  // The first enter reaches the ceiling and the other four stay on it. With wrapping arithmetic,
  // five enters from 4294967294 would end at 3, and a few exits would then release a lane that
  // still has many entries open.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.enter_lane("L"), kMax32);
  // A saturated count is not a wrapped one: the lane takes that many exits.
  EXPECT_EQ(s.exit_lane("L"), kMax32 - 1);
  EXPECT_TRUE(s.lane_is_paused("L"));
}

// The empty string is an ordinary lane name with its own count, and it is distinct from a single
// space.
TEST(LaneStateTest, PausedSetFollowsCountsOfFreshState) {
  OrchState s;
  EXPECT_FALSE(s.lane_is_paused(""));
  EXPECT_EQ(s.enter_lane(""), 1u);
  EXPECT_TRUE(s.lane_is_paused(""));
  EXPECT_FALSE(s.lane_is_paused(" "));
  EXPECT_EQ(s.exit_lane(""), 0u);
  EXPECT_FALSE(s.lane_is_paused(""));
}

// ---- exports against the process-wide state ----------------------------

enum class Op { kEnter, kExit, kPaused };
// One export call and its expected result: the new count for an enter or exit, 0 or 1 for a paused
// query. The lane is only a suffix, as the runner puts a prefix in front of it.
struct Step {
  Op op;
  const char* lane;
  int32_t want;
};
// Steps run in order and build on the counts left by earlier ones. Each script must end with its
// lanes released, because the counts outlive the test and a repeated run in the same process
// expects to start from 0.
struct LaneScript {
  const char* name;
  std::vector<Step> steps;
};

// Lane names are matched exactly, byte for byte: a change of case, a leading space or a different
// byte sequence names another lane. ExtraExitsDoNothing shows that surplus exits leave no debt,
// since the next enter gives 1 again and not 0.
const LaneScript kScripts[] = {
    {"ExitNeverEntered", {{Op::kExit, "A", 0}, {Op::kPaused, "A", 0}}},
    {"NestedEntries",
     {{Op::kEnter, "A", 1}, {Op::kPaused, "A", 1}, {Op::kEnter, "A", 2}, {Op::kPaused, "A", 1},
      {Op::kExit, "A", 1}, {Op::kPaused, "A", 1}, {Op::kExit, "A", 0}, {Op::kPaused, "A", 0}}},
    {"LanesAreIndependent",
     {{Op::kEnter, "A", 1}, {Op::kEnter, "B", 1}, {Op::kExit, "A", 0}, {Op::kPaused, "A", 0},
      {Op::kPaused, "B", 1}, {Op::kExit, "B", 0}}},
    {"CaseSensitive",
     {{Op::kEnter, "A", 1}, {Op::kPaused, "a", 0}, {Op::kEnter, "a", 1}, {Op::kExit, "A", 0},
      {Op::kPaused, "a", 1}, {Op::kExit, "a", 0}}},
    {"NoTrimming",
     {{Op::kEnter, " A", 1}, {Op::kPaused, "A", 0}, {Op::kEnter, "A", 1}, {Op::kExit, " A", 0},
      {Op::kExit, "A", 0}}},
    {"ExtraExitsDoNothing",
     {{Op::kEnter, "A", 1}, {Op::kExit, "A", 0}, {Op::kExit, "A", 0}, {Op::kEnter, "A", 1},
      {Op::kExit, "A", 0}}},
    {"NonAsciiNames",
     {{Op::kEnter, "\xc3\xa9", 1}, {Op::kPaused, "e\xcc\x81", 0}, {Op::kExit, "\xc3\xa9", 0}}},
};

class LaneScriptTest : public testing::TestWithParam<LaneScript> {};
TEST_P(LaneScriptTest, Runs) {
  // Lanes are prefixed with the row's name: the state is shared by the suite.
  const std::string prefix = std::string("script.") + GetParam().name + ".";
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    // A mismatch does not stop the loop, and one wrong count can make later steps fail as well.
    // The trace gives the step index, so the earliest failure can be found.
    SCOPED_TRACE(testing::Message() << "step " << i << " lane '" << s.lane << "'");
    const std::string lane = prefix + s.lane;
    int32_t got = 0;
    switch (s.op) {
      case Op::kEnter: got = trovanel_orch_enter_interactive_lane(lane.c_str()); break;
      case Op::kExit: got = trovanel_orch_exit_interactive_lane(lane.c_str()); break;
      case Op::kPaused: got = trovanel_orch_lane_is_paused(lane.c_str()); break;
    }
    EXPECT_EQ(got, s.want);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, LaneScriptTest, testing::ValuesIn(kScripts),
                         [](const auto& i) { return std::string(i.param.name); });

// This name can't carry a prefix, so the test uses the one empty-named lane of the whole process.
// It relies on finding that lane released and must leave it so.
TEST(LaneExportTest, EmptyLaneNameIsALane) {
  EXPECT_EQ(trovanel_orch_lane_is_paused(""), 0);
  EXPECT_EQ(trovanel_orch_enter_interactive_lane(""), 1);
  EXPECT_EQ(trovanel_orch_lane_is_paused(""), 1);
  EXPECT_EQ(trovanel_orch_exit_interactive_lane(""), 0);
  EXPECT_EQ(trovanel_orch_lane_is_paused(""), 0);
}

// Start is the unsigned stored count, want the signed value that the export reports after one
// step.
struct ClampCase {
  const char* name;
  uint32_t start;
  bool enter;
  int32_t want;
};

// The store counts on past what an int32_t can hold, and the export reports 2147483647 for
// anything larger. In EnterPastClamp the count becomes 2147483648 but reads 2147483647; in
// ExitToClamp it drops from 2147483648 to 2147483647, which fits and is reported exactly. Large
// counts thus never show up as negative numbers, which the exports use for rejected arguments.
const ClampCase kClamp[] = {
    {"EnterToJustBelow", 2147483645u, true, 2147483646},
    {"EnterToClamp", 2147483646u, true, 2147483647},
    {"EnterPastClamp", 2147483647u, true, 2147483647},
    {"EnterNearCeiling", kMax32 - 1, true, 2147483647},
    {"EnterAtCeiling", kMax32, true, 2147483647},
    {"ExitFromCeiling", kMax32, false, 2147483647},
    {"ExitToClamp", 2147483648u, false, 2147483647},
    {"ExitBelowClamp", 2147483647u, false, 2147483646},
};

class LaneClampTest : public testing::TestWithParam<ClampCase> {};
TEST_P(LaneClampTest, ExportClampsCount) {
  const auto& c = GetParam();
  const std::string lane = std::string("clamp.") + c.name;
  // orch_state() is the same object that the exports work on, so the count can be planted here and
  // read through them. Reaching two billion by calls would take far too long.
  orch_state().set_lane_count_for_test(lane, c.start);
  EXPECT_EQ(c.enter ? trovanel_orch_enter_interactive_lane(lane.c_str())
                    : trovanel_orch_exit_interactive_lane(lane.c_str()),
            c.want);
  // Every row leaves a count above zero, so the lane must read paused whatever value was reported.
  EXPECT_EQ(trovanel_orch_lane_is_paused(lane.c_str()), 1);
  // Releases the lane, so that no huge count stays behind in the shared state.
  orch_state().set_lane_count_for_test(lane, 0);
}
INSTANTIATE_TEST_SUITE_P(Table, LaneClampTest, testing::ValuesIn(kClamp),
                         [](const auto& i) { return std::string(i.param.name); });

// An argument that the exports must refuse: -1 stands for a null pointer, -2 for text that is not
// valid UTF-8.
struct BadLane {
  const char* name;
  const char* lane;
  int32_t want;
};
// The Truncated row begins with two good characters, so checking only the start of a name would
// not be enough to reject it.
const BadLane kBadLanes[] = {
    {"Null", nullptr, -1},
    {"LoneContinuation", "\x80", -2},
    {"Truncated", "ab\xe2\x82", -2},
    {"Overlong", "\xc0\xaf", -2},
    {"Surrogate", "\xed\xb0\x80", -2},
    {"BeyondUnicode", "\xf4\x90\x80\x80", -2},
};

class LaneArgsTest : public testing::TestWithParam<BadLane> {};
TEST_P(LaneArgsTest, RejectedBeforeTouchingState) {
  const char* lane = GetParam().lane;
  EXPECT_EQ(trovanel_orch_enter_interactive_lane(lane), GetParam().want);
  EXPECT_EQ(trovanel_orch_exit_interactive_lane(lane), GetParam().want);
  EXPECT_EQ(trovanel_orch_lane_is_paused(lane), GetParam().want);
  // The host of a connect record goes through the same checks and gives the same codes as a lane
  // name.
  EXPECT_EQ(trovanel_orch_set_connect_inflight(1, lane), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, LaneArgsTest, testing::ValuesIn(kBadLanes),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ConnectExportTest, BadHostKeepsPreviousRecord) {
  const uint64_t t = trovanel_orch_bump_connect_generation();
  ASSERT_EQ(trovanel_orch_set_connect_inflight(t, "alpha"), 0);
  // A refused call must change neither half of the record. The host is still "alpha" afterwards,
  // and clearing with t + 1 returns 0, which shows that the new token was not stored either.
  EXPECT_EQ(trovanel_orch_set_connect_inflight(t + 1, "be\xfftta"), -2);
  EXPECT_EQ(trovanel_orch_set_connect_inflight(t + 1, nullptr), -1);
  EXPECT_EQ(host_now(), "alpha");
  EXPECT_EQ(trovanel_orch_clear_connect_inflight_if(t + 1), 0);
  EXPECT_EQ(trovanel_orch_clear_connect_inflight_if(t), 1);
  // The record is shared by the process, so it is left empty for the tests that follow.
  EXPECT_EQ(host_now(), "");
}

// The export returns 0 once it has written the host, otherwise the number of bytes needed
// including the NUL: 5 + 1 = 6 for "alpha". A null buffer gets the size whatever length is passed
// with it.
TEST(ConnectExportTest, InflightHostBufferRule) {
  const uint64_t t = trovanel_orch_bump_connect_generation();
  ASSERT_EQ(trovanel_orch_set_connect_inflight(t, "alpha"), 0);
  std::array<char, 16> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_orch_inflight_host(nullptr, 16), 6);
  // Five bytes would hold the letters but not the NUL. Nothing is written in that case, not even a
  // shortened host.
  EXPECT_EQ(trovanel_orch_inflight_host(buf.data(), 5), 6);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_orch_inflight_host(buf.data(), 6), 0);
  // The explicit length of 6 brings the terminator into the comparison; a plain C string would
  // stop before it.
  EXPECT_EQ(std::string(buf.data(), 6), std::string("alpha\0", 6));
  EXPECT_EQ(buf[6], kSentinel);
  ASSERT_EQ(trovanel_orch_clear_connect_inflight_if(t), 1);
  buf.fill(kSentinel);
  // No host still reads as an empty string, which needs one byte for its NUL, so a capacity of 0
  // is too small.
  EXPECT_EQ(trovanel_orch_inflight_host(buf.data(), 0), 1);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_orch_inflight_host(buf.data(), 1), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], kSentinel);
}

TEST(ConnectExportTest, EmptyHostIsStoredAndReadsEmpty) {
  const uint64_t t = trovanel_orch_bump_connect_generation();
  ASSERT_EQ(trovanel_orch_set_connect_inflight(t, ""), 0);
  EXPECT_EQ(trovanel_orch_inflight_host(nullptr, 0), 1);
  // Reading can't tell a stored empty host from an empty record, as both need 1 byte. The token
  // can: t is at least 1 and an empty record carries 0, so this match proves that the record was
  // stored.
  EXPECT_EQ(trovanel_orch_clear_connect_inflight_if(t), 1);
}

// The exact t + 1 holds because no other thread bumps during this test, and the shared generation
// is never preset near its ceiling; only fresh instances are.
TEST(ConnectExportTest, BumpedTokenIsCurrentUntilNextBump) {
  const uint64_t t = trovanel_orch_bump_connect_generation();
  EXPECT_EQ(trovanel_orch_is_connect_token_stale(t), 0);
  EXPECT_EQ(trovanel_orch_is_connect_token_stale(t + 1), 1);
  EXPECT_EQ(trovanel_orch_bump_connect_generation(), t + 1);
  EXPECT_EQ(trovanel_orch_is_connect_token_stale(t), 1);
  EXPECT_EQ(trovanel_orch_is_connect_token_stale(t + 1), 0);
}

// ---- fresh processes ------------------------------------------------------
// The process-wide state is made once per process, so what a fresh state
// answers is checked in a re-executed child ("threadsafe" death tests run
// the test binary anew). The child prints what it saw; the parent matches.

// Runs in the child: reports the first answers of a fresh state.
[[noreturn]] void report_fresh_state() {
  std::array<char, 8> buf;
  buf.fill(kSentinel);
  const int need = trovanel_orch_inflight_host(nullptr, 0);
  const int wrote = trovanel_orch_inflight_host(buf.data(), 1);
  std::fprintf(stderr, "host need=%d wrote=%d nul=%d next=%d\n", need, wrote, buf[0] == '\0',
               buf[1] == kSentinel);
  std::fprintf(stderr, "stale0=%d stale1=%d\n", trovanel_orch_is_connect_token_stale(0),
               trovanel_orch_is_connect_token_stale(1));
  std::fprintf(stderr, "clear3=%d clear0=%d\n", trovanel_orch_clear_connect_inflight_if(3),
               trovanel_orch_clear_connect_inflight_if(0));
  // The bumps are separate statements because the order in which function arguments are evaluated
  // is not fixed, and bumps=1,2 depends on it. The pairs of calls inside the prints above give the
  // same answers in either order.
  const uint64_t b1 = trovanel_orch_bump_connect_generation();
  const uint64_t b2 = trovanel_orch_bump_connect_generation();
  std::fprintf(stderr, "bumps=%llu,%llu paused=%d\n", static_cast<unsigned long long>(b1),
               static_cast<unsigned long long>(b2), trovanel_orch_lane_is_paused("A"));
  // _Exit need not flush stdio buffers, so the report is pushed out first. It also skips static
  // destructors and exit handlers, and its status 0 is what the parent expects.
  std::fflush(stderr);
  std::_Exit(0);
}

// Runs in the child: every thread's first call is the process's first orch
// call; half bump, half enter one lane.
[[noreturn]] void report_racing_first_calls() {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. int64_t holds both the generations and the int32_t lane counts.
  std::vector<int64_t> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch holds the threads until all 16 have arrived, so that their first calls fall as
      // close together as possible.
      start.arrive_and_wait();
      got[i] = i % 2 == 0 ? static_cast<int64_t>(trovanel_orch_bump_connect_generation())
                          : trovanel_orch_enter_interactive_lane("first");
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> bumps, enters;
  for (int i = 0; i < kThreads; ++i) (i % 2 == 0 ? bumps : enters).push_back(got[i]);
  // Which thread gets which value varies from run to run. Sorting makes the printed line the same
  // each time, so the parent can match fixed text.
  std::sort(bumps.begin(), bumps.end());
  std::sort(enters.begin(), enters.end());
  std::string line = "bumps";
  for (auto v : bumps) line += " " + std::to_string(v);
  line += " enters";
  for (auto v : enters) line += " " + std::to_string(v);
  // The extra bump gives 9 only if all eight earlier bumps went to the state that this call sees.
  std::fprintf(stderr, "%s next=%llu\n", line.c_str(),
               static_cast<unsigned long long>(trovanel_orch_bump_connect_generation()));
  std::fflush(stderr);
  std::_Exit(0);
}

class FreshProcessDeathTest : public testing::Test {
 protected:
  // In the "fast" style the child is a plain fork and would inherit the generation and lane counts
  // that earlier tests left in this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcessDeathTest, FirstCallsSeeInitialState) {
  EXPECT_EXIT(report_fresh_state(), testing::ExitedWithCode(0),
              "host need=1 wrote=0 nul=1 next=1\nstale0=0 stale1=1\nclear3=0 clear0=1\n"
              "bumps=1,2 paused=0");
}

TEST_F(FreshProcessDeathTest, RacingFirstCallsShareOneState) {
  // Two states made by a racing first use would hand out repeated values.
  EXPECT_EXIT(report_racing_first_calls(), testing::ExitedWithCode(0),
              "bumps 1 2 3 4 5 6 7 8 enters 1 2 3 4 5 6 7 8 next=9");
}

// ---- concurrent callers -----------------------------------------------

TEST(OrchConcurrencyTest, BumpsAreDistinctAndSuccessive) {
  constexpr int kThreads = 16;
  constexpr int kBumps = 10000;
  // With no other bumps running, the 16 * 10000 = 160000 values taken below must be exactly base +
  // 1 to base + 160000.
  const uint64_t base = trovanel_orch_bump_connect_generation();
  std::latch start(kThreads);
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Allocating before the latch keeps the timed loop to little more than bumps, so the threads
      // contend harder.
      seen[i].reserve(kBumps);
      start.arrive_and_wait();
      for (int n = 0; n < kBumps; ++n) seen[i].push_back(trovanel_orch_bump_connect_generation());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& s : seen) {
    // Within one thread, a later bump must not return a smaller value. Equal values would pass
    // here, but the check over all threads finds them.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads} * kBumps);
  for (size_t i = 0; i < all.size(); ++i) {
    // After sorting, position i must hold base + 1 + i. A gap or a repeat shifts what follows, so
    // the test stops at the first mismatch instead of reporting thousands.
    if (all[i] != base + 1 + i) {
      FAIL() << "generation " << base + 1 + i << " missing or repeated (saw " << all[i] << ")";
    }
  }
  EXPECT_EQ(trovanel_orch_is_connect_token_stale(base + kThreads * kBumps), 0);
  EXPECT_EQ(trovanel_orch_bump_connect_generation(), base + kThreads * kBumps + 1);
}

TEST(OrchConcurrencyTest, EntriesAndExitsOnOneLaneStayConsistent) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  const char* lane = "concurrent.mixed";
  // One place more than the lane threads, for the bumper. All parties must arrive, or the latch
  // never opens.
  std::latch start(kThreads + 1);
  // The threads only count violations, and the main thread checks the totals after the joins, so a
  // fault gives one failure instead of thousands.
  std::atomic<int> not_paused_while_open{0};
  std::atomic<int> bad_counts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kRounds; ++n) {
        const int32_t c = trovanel_orch_enter_interactive_lane(lane);
        // Each thread has at most one entry open. Its own enter therefore returns 1 to 16, and
        // after its exit at most 15 others are open, so the exit returns 0 to 15.
        if (c < 1 || c > kThreads) bad_counts.fetch_add(1);
        // This thread's own entry is open: the lane must read paused.
        if (trovanel_orch_lane_is_paused(lane) != 1) not_paused_while_open.fetch_add(1);
        const int32_t r = trovanel_orch_exit_interactive_lane(lane);
        if (r < 0 || r >= kThreads) bad_counts.fetch_add(1);
      }
    });
  }
  // The connect group is independent: bumping alongside must not disturb it.
  std::thread bumper([&] {
    start.arrive_and_wait();
    for (int n = 0; n < kRounds; ++n) trovanel_orch_bump_connect_generation();
  });
  for (auto& t : threads) t.join();
  bumper.join();
  EXPECT_EQ(not_paused_while_open.load(), 0);
  EXPECT_EQ(bad_counts.load(), 0);
  EXPECT_EQ(trovanel_orch_lane_is_paused(lane), 0);
  // After balanced entries and exits the count is 0. A surplus exit leaves it there, and the next
  // enter returning 1 confirms that.
  EXPECT_EQ(trovanel_orch_exit_interactive_lane(lane), 0);
  EXPECT_EQ(trovanel_orch_enter_interactive_lane(lane), 1);
  EXPECT_EQ(trovanel_orch_exit_interactive_lane(lane), 0);
}

TEST(OrchConcurrencyTest, ConcurrentEntriesThenExitsCountEveryOne) {
  constexpr int kThreads = 16;
  constexpr int kEach = 500;
  const char* lane = "concurrent.phases";
  std::vector<std::vector<int32_t>> entered(kThreads), exited(kThreads);
  // Runs one kind of call on all threads and joins them before it returns. The join keeps the two
  // phases apart, so counts only rise in the first and only fall in the second, and it keeps the
  // local latch alive while threads use it.
  auto run_phase = [&](bool enter) {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int n = 0; n < kEach; ++n) {
          if (enter) {
            entered[i].push_back(trovanel_orch_enter_interactive_lane(lane));
          } else {
            exited[i].push_back(trovanel_orch_exit_interactive_lane(lane));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  run_phase(true);
  // All 8000 entries are open at this point, and the lane is released only after as many exits.
  EXPECT_EQ(trovanel_orch_lane_is_paused(lane), 1);
  run_phase(false);
  EXPECT_EQ(trovanel_orch_lane_is_paused(lane), 0);
  // Each enter saw a different count 1..N, each exit a different N-1..0.
  std::vector<int32_t> all_in, all_out;
  for (int i = 0; i < kThreads; ++i) {
    all_in.insert(all_in.end(), entered[i].begin(), entered[i].end());
    all_out.insert(all_out.end(), exited[i].begin(), exited[i].end());
  }
  std::sort(all_in.begin(), all_in.end());
  std::sort(all_out.begin(), all_out.end());
  const int32_t total = kThreads * kEach;
  ASSERT_EQ(all_in.size(), size_t(total));
  ASSERT_EQ(all_out.size(), size_t(total));
  for (int32_t i = 0; i < total; ++i) {
    // A lost update would make two calls return the same count. In sorted order the entries must
    // read 1 to 8000 and the exits 0 to 7999, with no value repeated or left out.
    ASSERT_EQ(all_in[i], i + 1);
    ASSERT_EQ(all_out[i], i);
  }
}

TEST(OrchConcurrencyTest, RecordKeepsTokenAndHostTogether) {
  // Each thread sets a record of its own (token, host) and clears it by
  // token. Whatever record survives, its host must belong to its token.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Gives every thread a distinct token that is not 0, the token of an empty record. These tokens
  // were never handed out by a bump, which is fine because recording does not check them.
  const uint64_t base = trovanel_orch_bump_connect_generation() * 1000;
  std::latch start(kThreads);
  std::atomic<int> cleared{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const uint64_t token = base + 1 + static_cast<uint64_t>(i);
      const std::string host = "host-" + std::to_string(i);
      start.arrive_and_wait();
      for (int n = 0; n < kRounds; ++n) {
        trovanel_orch_set_connect_inflight(token, host.c_str());
        // Another thread may replace the record between the two calls, and then this clear rightly
        // returns 0. Successes are therefore counted, not expected each time.
        if (trovanel_orch_clear_connect_inflight_if(token) == 1) cleared.fetch_add(1);
      }
      // The last call of each thread is a set with no clear after it. Whichever thread finishes
      // last, a record is left for the checks below.
      trovanel_orch_set_connect_inflight(token, host.c_str());
    });
  }
  // A reader alongside sees whole hosts only: empty or one thread's own.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    std::array<char, 64> buf;
    while (!done.load()) {
      if (trovanel_orch_inflight_host(buf.data(), buf.size()) != 0) {
        torn.fetch_add(1);
        continue;
      }
      const std::string h(buf.data());
      // Valid hosts have 6 characters, "host-" and one digit, which holds for up to 10 threads.
      // With more, "host-10" would have 7 and count as torn.
      if (!h.empty() && (h.size() != 6 || h.compare(0, 5, "host-") != 0)) torn.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  // The reader loops until this flag is set, so it must be set after the writers are joined and
  // before the reader is.
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(cleared.load(), 0);
  const std::string host = host_now();
  ASSERT_THAT(host, testing::StartsWith("host-"));
  // Works back from the surviving host to the token it was stored with: "host-3" belongs to base +
  // 4.
  const uint64_t owner = base + 1 + std::stoull(host.substr(5));
  for (int i = 0; i < kThreads; ++i) {
    const uint64_t token = base + 1 + static_cast<uint64_t>(i);
    if (token != owner) {
      // If a host had been paired with another thread's token, one of these clears would succeed.
      // The host must also still be there after all of them.
      EXPECT_EQ(trovanel_orch_clear_connect_inflight_if(token), 0);
    }
  }
  EXPECT_EQ(host_now(), host);
  EXPECT_EQ(trovanel_orch_clear_connect_inflight_if(owner), 1);
  EXPECT_EQ(host_now(), "");
}

}  // namespace
