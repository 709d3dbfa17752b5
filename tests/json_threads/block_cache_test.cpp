// The per-thread cache of list blocks: reuse within a class, its bound, and
// values that move between threads (allocated on one, freed on another).
#include "json/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "json/json.h"

namespace trovanel::json {
namespace {

TEST(BlockCacheTest, FreedBlockServesTheNextRequestOfItsClass) {
  void* a = detail::take_block(100);
  size_t before = detail::kept_bytes();
  detail::give_block(a, 100);
  EXPECT_EQ(detail::kept_bytes(), before + 112);
  // 97 to 112 bytes share a class: the same block comes back, and it holds
  // the class's largest request.
  void* b = detail::take_block(112);
  EXPECT_EQ(a, b);
  std::memset(b, 0xAB, 112);
  EXPECT_EQ(detail::kept_bytes(), before);
  detail::give_block(b, 112);
  // Larger blocks are never kept.
  void* big = detail::take_block(detail::kLargest + 1);
  size_t kept = detail::kept_bytes();
  detail::give_block(big, detail::kLargest + 1);
  EXPECT_EQ(detail::kept_bytes(), kept);
}

TEST(BlockCacheTest, KeepsNoMoreThanItsBound) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * detail::kKeptPerThread / 512; ++i) blocks.push_back(detail::take_block(512));
  for (void* p : blocks) detail::give_block(p, 512);
  EXPECT_LE(detail::kept_bytes(), detail::kKeptPerThread);
  // Taking them all again hands out each block once.
  std::vector<void*> again;
  for (size_t i = 0; i < blocks.size(); ++i) again.push_back(detail::take_block(512));
  std::sort(again.begin(), again.end());
  EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
  for (void* p : again) detail::give_block(p, 512);
}

// Documents read on one thread and dropped on others, while every thread
// also reads its own: each value must come out whole, and the blocks that
// change threads must not be handed out twice.
TEST(BlockCacheTest, ValuesFreedOnOtherThreads) {
  const std::string text =
      R"([{"id":"a","argv":["x","y","z"],"n":[1,2,3,4,5,6,7,8,9]},{"k":{"l":[true,null]}}])";
  const std::string want = write(*parse(text));
  constexpr int kThreads = 4, kRounds = 400;
  std::vector<std::vector<Value>> handed(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::mutex mu;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::optional<Value> v = parse(text);
        if (!v || write(*v) != want) ++bad;
        std::lock_guard<std::mutex> lock(mu);
        // Hand this one to the next thread; drop one handed to this one.
        handed[(t + 1) % kThreads].push_back(std::move(*v));
        if (!handed[t].empty()) {
          Value mine = std::move(handed[t].back());
          handed[t].pop_back();
          if (write(mine) != want) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& list : handed) {
    for (const Value& v : list) EXPECT_EQ(write(v), want);
  }
  EXPECT_EQ(bad.load(), 0);
}

// A value that outlives its thread's cache: a thread-local list is freed
// during that thread's exit, after the cache may be gone.
TEST(BlockCacheTest, ListFreedDuringThreadExit) {
  std::thread([] {
    // Made before the thread's first list, so it is destroyed after the
    // cache that list brings into being.
    thread_local Array late;
    late.assign(10, Value(1));
    std::optional<Value> v = parse("[[1,2],[3]]");
    ASSERT_TRUE(v);
    EXPECT_EQ(late.size(), 10u);
  }).join();
}

}  // namespace
}  // namespace trovanel::json
