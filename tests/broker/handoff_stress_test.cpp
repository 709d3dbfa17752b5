// The request path with every hand-off between threads widened by random
// pauses: the lead passing from waiter to waiter, answers settled and
// their wake-ups relayed, lines queued, written, reported and taken back,
// the pipe handed to the session's writer. Whatever the interleaving, each
// request gets its own answer or, given up or ended, a timeout or a broken
// pipe, and none is stranded. Run under TSan with the concurrent suites.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/handoff.h"
#include "broker/request.h"
#include "json/json.h"
#include "support/support.h"
#include "support/test_bridge.h"

namespace {

using namespace trovanel;
namespace ts = trovanel::testing_support;
using Clock = std::chrono::steady_clock;

// Mostly nothing, often a yield, sometimes a pause long enough for the
// other side of the hand-off to run on.
constexpr int kHandoffs = static_cast<int>(broker::Handoff::kToSessionWriter) + 1;
std::atomic<long> g_reached[kHandoffs];

void random_pause(broker::Handoff where) {
  g_reached[static_cast<int>(where)].fetch_add(1, std::memory_order_relaxed);
  thread_local std::minstd_rand rng(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  switch (rng() % 8) {
    case 4:
    case 5:
      std::this_thread::yield();
      break;
    case 6:
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      break;
    case 7:
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      break;
    default:
      break;
  }
}

std::string line_for(const std::string& id, size_t fill) {
  json::Object params;
  if (fill > 0) params.set("fill", json::Value(std::string(fill, 'f')));
  json::Object o;
  o.set("id", json::Value(id));
  o.set("method", json::Value("test/echo"));
  o.set("params", json::Value(std::move(params)));
  return json::write(json::Value(std::move(o)));
}

std::string echo_of(const std::string& id, const std::string& line) {
  return "{\"id\":" + json::quote(id) + ",\"ok\":true,\"result\":{\"echo\":" + json::quote(line) +
         "}}";
}

struct Case {
  const char* name;
  ts::BridgeEnv env;
  bool reset_midway;  // the session is reset while requests are in flight
};

class HandoffStressTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (auto& n : g_reached) n.store(0);
    broker::set_handoff_hook_for_testing(&random_pause);
  }
  void TearDown() override { broker::set_handoff_hook_for_testing(nullptr); }
  ts::BridgeSessions sessions_;
};

TEST_P(HandoffStressTest, EveryRequestEndsWithItsOwnOutcome) {
  const Case& c = GetParam();
  std::string failure;
  const std::string key = sessions_.open("handoff", c.env, &failure);
  ASSERT_FALSE(key.empty()) << failure;
  const int threads = 24;
  const int per_thread = ts::kSanitized ? 40 : 200;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::atomic<long> slowest_patient_ms{0};
  std::atomic<bool> reset_done{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A third give up within a few milliseconds, while their lines may
      // still be queued, half written or awaiting their answers.
      const bool patient = t % 3 != 0;
      for (int i = 0; i < per_thread; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        // Some lines are larger than the pipe holds: written in pieces, by
        // the session's writer once the pipe fills.
        const size_t fill = (t % 4 == 1 && i % 5 == 0) ? size_t{96} << 10 : 0;
        const std::string line = line_for(id, fill);
        const auto wait = patient ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(i % 4);
        const auto t0 = Clock::now();
        broker::RequestOutcome r = broker::send_request(key, id, line, wait);
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        bool ok = false;
        switch (r.kind) {
          case broker::RequestKind::kResponse:
            ok = r.text == echo_of(id, line);
            answered.fetch_add(1);
            break;
          case broker::RequestKind::kTimeout:
            ok = !patient;
            break;
          case broker::RequestKind::kBrokenPipe:
          case broker::RequestKind::kSessionMissing:
            ok = c.reset_midway && reset_done.load();
            break;
        }
        if (!ok) wrong.fetch_add(1);
        if (patient) {
          long seen = slowest_patient_ms.load();
          while (ms > seen && !slowest_patient_ms.compare_exchange_weak(seen, ms)) {
          }
        }
      }
    });
  }
  if (c.reset_midway) {
    // Once requests are well under way: the reset ends those in flight.
    EXPECT_TRUE(ts::wait_until([&] { return answered.load() >= threads * 2; }));
    reset_done.store(true);
    EXPECT_TRUE(broker::reset_session(key));
  }
  for (auto& th : pool) th.join();
  if (!c.reset_midway) {
    // Each hand-off was widened at least once, or the case proves little.
    for (int h = 0; h < kHandoffs; ++h) EXPECT_GT(g_reached[h].load(), 0) << "hand-off " << h;
  }
  EXPECT_EQ(wrong.load(), 0);
  // A stranded waiter would sit out its whole wait.
  EXPECT_LT(slowest_patient_ms.load(), 15000);
  if (!c.reset_midway) {
    // Nothing is left holding the lead or the pipe: a lone request still
    // gets its answer.
    const std::string line = line_for("last", 0);
    broker::RequestOutcome r = broker::send_request(key, "last", line, std::chrono::seconds(30));
    EXPECT_EQ(r.kind, broker::RequestKind::kResponse);
    EXPECT_EQ(r.text, echo_of("last", line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handoffs, HandoffStressTest,
    testing::Values(Case{"ShuffledBursts",
                         {{"FAKE_BRIDGE_ORDER", "shuffle"},
                          {"FAKE_BRIDGE_BATCH", "16"},
                          {"FAKE_BRIDGE_BATCH_MS", "1"}},
                         false},
                    Case{"InOrder", {}, false},
                    Case{"ResetMidway", {{"FAKE_BRIDGE_ORDER", "shuffle"}, {"FAKE_BRIDGE_BATCH", "8"}},
                         true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
