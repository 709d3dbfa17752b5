// Documents and built values that change threads: read on one thread,
// dropped on another, while every thread reads its own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "json/json.h"

namespace trovanel::json {
namespace {

const std::string kText =
    R"([{"id":"a long enough identifier","argv":["x","y","z"],"n":[1,2,3,4,5,6,7,8,9]},)"
    R"({"k":{"l":[true,null,-1.5,"\u00e9"]}}])";

// Each thread hands what it reads to the next and drops what it was handed:
// every tree must come out whole, and the memory that changes threads must
// be freed once.
TEST(DocumentThreadsTest, DocumentsDroppedOnOtherThreads) {
  const std::string want = write(*parse(kText));
  constexpr int kThreads = 4, kRounds = 400;
  std::vector<std::vector<Document>> docs(kThreads);
  std::vector<std::vector<Value>> copies(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::mutex mu;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Document d = parse(kText);
        if (!d || write(*d) != want) ++bad;
        // A copy owns its memory: it outlives the document on any thread.
        Value copy = *d;
        std::lock_guard<std::mutex> lock(mu);
        int next = (t + 1) % kThreads;
        docs[next].push_back(std::move(d));
        copies[next].push_back(std::move(copy));
        if (docs[t].size() > 1) {
          Document mine = std::move(docs[t].front());
          docs[t].erase(docs[t].begin());
          if (write(*mine) != want) ++bad;
        }
        if (copies[t].size() > 1) {
          Value mine = std::move(copies[t].front());
          copies[t].erase(copies[t].begin());
          if (write(mine) != want) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& list : docs) {
    for (const Document& d : list) EXPECT_EQ(write(*d), want);
  }
  for (const auto& list : copies) {
    for (const Value& v : list) EXPECT_EQ(write(v), want);
  }
  EXPECT_EQ(bad.load(), 0);
}

// Long lists read one element at a time on several threads at once, each
// element's room given back for the next.
TEST(DocumentThreadsTest, StreamedListsOnSeveralThreads) {
  std::string list = "[";
  for (int i = 0; i < 2000; ++i) list += (i ? "," : "") + kText;
  list += "]";
  const std::string want = write(*parse(kText));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      size_t n = 0;
      Document d = parse_each(list, [&](const Value& e) {
        ++n;
        if (write(e) != want) ++bad;
      });
      if (!d || n != 2000) ++bad;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace trovanel::json
