// The queued writer on real pipes: order within a lane and a streamed item
// kept whole, the pusher's own write only when nothing waits and the pipe
// takes it at once, a full pipe that drains, a reader that goes away, and
// the bound on what waits unwritten.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe.h"
#include "support/support.h"
#include "sys/queued_writer.h"

namespace trovanel::sys {
namespace {

using namespace std::chrono_literals;

using testing_support::Pipe;

QueuedWriter::Options two_lanes() {
  QueuedWriter::Options o;
  o.lanes = 2;
  o.batch = 8;
  o.lane_take = {SIZE_MAX, 1};
  return o;
}

// Items are "<lane><thread>:<n>;"; a streamed item is "S" pieces "T".
TEST(QueuedWriterTest, KeepsOrderWithinEachLaneAndAStreamedItemWhole) {
  Pipe p;
  std::string got;
  std::thread reader([&] { got = p.read_all(); });
  constexpr int kThreads = 4, kItems = 500;
  {
    QueuedWriter w(p.write.get(), two_lanes());
    auto s = w.begin_stream(0);
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&, t] {
        for (int n = 0; n < kItems; ++n) {
          const size_t lane = static_cast<size_t>(n % 2);
          std::string item =
              std::to_string(lane) + std::to_string(t) + ":" + std::to_string(n) + ";";
          // Some items carry their first bytes as the prefix.
          if (n % 3 == 0) {
            w.push(lane, std::string_view(item).substr(0, 2), item.substr(2), lane == 0);
          } else {
            w.push(lane, {}, item, lane == 0);
          }
        }
      });
    }
    for (int i = 0; i < 100; ++i) w.push_piece(*s, "S");
    w.end_stream(*s, "T");
    for (auto& t : pushers) t.join();
    w.flush();
    EXPECT_FALSE(w.failed());
  }
  p.write.reset();
  reader.join();
  // The stream went first in lane 0 and nothing cut into it.
  EXPECT_NE(got.find(std::string(100, 'S') + "T"), std::string::npos);
  // Lane 0 carries each thread's even items, lane 1 its odd ones.
  std::vector<std::vector<int>> next{std::vector<int>(kThreads, 0), std::vector<int>(kThreads, 1)};
  size_t items = 0;
  for (size_t at = 0; at < got.size();) {
    if (got[at] == 'S' || got[at] == 'T') {
      ++at;
      continue;
    }
    const size_t end = got.find(';', at);
    ASSERT_NE(end, std::string::npos);
    const int lane = got[at] - '0', t = got[at + 1] - '0';
    const int n = std::stoi(got.substr(at + 3, end - at - 3));
    ASSERT_TRUE(lane == 0 || lane == 1) << got.substr(at, end - at);
    EXPECT_EQ(n, next[lane][t]) << "lane " << lane << " thread " << t;
    next[lane][t] = n + 2;
    ++items;
    at = end + 1;
  }
  EXPECT_EQ(items, static_cast<size_t>(kThreads * kItems));
}

// A streamed item begun holds the descriptor: an item of another lane waits
// for its last piece rather than landing between two of its pieces.
TEST(QueuedWriterTest, NoLaneCutsIntoAStreamedItemBegun) {
  Pipe p;
  QueuedWriter w(p.write.get(), two_lanes());
  auto s = w.begin_stream(0);
  w.push_piece(*s, "S1");
  ASSERT_TRUE(testing_support::wait_until([&] { return p.unread() == 2; }));
  w.push(1, {}, "bulk;", false);
  EXPECT_FALSE(testing_support::wait_until([&] { return p.unread() > 2; }, 200ms));
  w.push_piece(*s, "S2");
  w.end_stream(*s, "T");
  EXPECT_EQ(p.read_exactly(10), "S1S2Tbulk;");
}

// An idle writer lets the pusher write its own short item: the bytes are in
// the pipe when push returns. An item behind a waiting one never jumps it,
// and one that asks not to be written now is not.
TEST(QueuedWriterTest, WritesNowOnlyWhenIdleAndAllowed) {
  Pipe p;
  QueuedWriter w(p.write.get(), QueuedWriter::Options{});
  w.push(0, "ab", "cd\n", true);
  EXPECT_EQ(p.unread(), 5u);
  EXPECT_EQ(p.read_exactly(5), "abcd\n");

  auto s = w.begin_stream(0);
  w.push(0, {}, "behind\n", true);
  EXPECT_EQ(p.unread(), 0u) << "an item written ahead of the stream it queued behind";
  w.end_stream(*s, "stream\n");
  EXPECT_EQ(p.read_exactly(14), "stream\nbehind\n");
  w.flush();

  // Not allowed to write now: the writer thread writes it, still in order.
  w.push(0, {}, "later\n", false);
  EXPECT_EQ(p.read_exactly(6), "later\n");
}

// A full pipe: the pusher does not wait for it, and everything comes out in
// order once the reader drains it.
TEST(QueuedWriterTest, AFullPipeHoldsNoPusherAndDrainsInOrder) {
  Pipe p;
  const size_t filled = p.fill();
  ASSERT_GT(filled, 0u);
  QueuedWriter w(p.write.get(), two_lanes());
  auto pushed = std::async(std::launch::async, [&] {
    for (int n = 0; n < 100; ++n) w.push(0, {}, std::to_string(n) + ";", true);
    w.push(1, {}, std::string(200000, 'b'), false);
  });
  ASSERT_EQ(pushed.wait_for(20s), std::future_status::ready) << "a pusher waited on a full pipe";
  std::string want;
  for (int n = 0; n < 100; ++n) want += std::to_string(n) + ";";
  std::string got = p.read_exactly(filled + want.size() + 200000);
  ASSERT_EQ(got.size(), filled + want.size() + 200000);
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'f'));
  EXPECT_EQ(got.substr(filled, want.size()), want);
  EXPECT_EQ(got.substr(filled + want.size()), std::string(200000, 'b'));
  w.flush();
  EXPECT_FALSE(w.failed());
}

// The reader goes away, with the writer thread blocked on a full pipe and a
// stream open: the writer fails, drops what waits, takes nothing more, runs
// no callback for unwritten bytes, and nothing waits for ever.
TEST(QueuedWriterTest, AReaderThatGoesAwayFailsTheWriterAndNothingHangs) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  {
    Pipe p;
    p.fill();
    QueuedWriter::Options o;
    o.bound = 1000;
    auto w = std::make_unique<QueuedWriter>(p.write.get(), o);
    std::atomic<int> callbacks{0};
    w->push(0, {}, std::string(100000, 'x'), true);
    auto s = w->begin_stream(0);
    w->push_piece(*s, "piece", [&] { ++callbacks; });
    auto waiting = std::async(std::launch::async, [&] {
      w->wait_for_room();
      w->flush();
    });
    p.read.reset();
    ASSERT_TRUE(testing_support::wait_until([&] { return w->failed(); }));
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    w->push(0, {}, "dropped\n", true);
    w->push_piece(*s, "dropped");
    w->end_stream(*s, "dropped\n");
    w->flush();
    EXPECT_TRUE(w->failed());
    auto stopped = std::async(std::launch::async, [&] { w.reset(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(callbacks.load(), 0);
  }
  // Stopping with a stream never ended: what queued behind it stays
  // unwritten, and the stop does not wait for the stream.
  {
    Pipe p;
    auto w = std::make_unique<QueuedWriter>(p.write.get(), QueuedWriter::Options{});
    auto s = w->begin_stream(0);
    w->push_piece(*s, "begun");
    w->push(0, {}, "behind\n", true);
    auto stopped = std::async(std::launch::async, [&] { w.reset(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    p.write.reset();
    EXPECT_EQ(p.read_all(), "begun");
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
}

// What waits unwritten is bounded: wait_for_room holds the pusher while more
// than the bound waits, lets it go as the reader drains, and never holds it
// while the descriptor waits for a streamed item's next piece.
TEST(QueuedWriterTest, WaitForRoomHoldsPastTheBoundUnlessAStreamWaits) {
  Pipe p;
  const size_t filled = p.fill();
  QueuedWriter::Options o;
  o.bound = 4096;
  QueuedWriter w(p.write.get(), o);
  for (int n = 0; n < 4; ++n) w.push(0, {}, std::string(4096, 'a'), true);
  std::atomic<bool> room{false};
  auto waiting = std::async(std::launch::async, [&] {
    w.wait_for_room();
    room = true;
  });
  // Nothing drains, so it must still be waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(room.load()) << "room past the bound with nothing written";
  EXPECT_EQ(p.read_exactly(filled).size(), filled);
  std::string drained;
  EXPECT_TRUE(testing_support::wait_until([&] {
    if (p.unread() > 0) drained += p.read_exactly(p.unread());
    return room.load();
  }));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  w.flush();
  drained += p.read_exactly(4 * 4096 - drained.size());
  EXPECT_EQ(drained, std::string(4 * 4096, 'a'));

  // A stream at the head waiting for its next piece: room, however much
  // waits behind it.
  auto s = w.begin_stream(0);
  for (int n = 0; n < 4; ++n) w.push(0, {}, std::string(4096, 'b'), true);
  auto starved = std::async(std::launch::async, [&] { w.wait_for_room(); });
  EXPECT_EQ(starved.wait_for(20s), std::future_status::ready) << "held while the stream waited";
  w.end_stream(*s, "s");
  EXPECT_EQ(p.read_exactly(1 + 4 * 4096), "s" + std::string(4 * 4096, 'b'));
  w.flush();
}

}  // namespace
}  // namespace trovanel::sys
