#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe.h"
#include "support/support.h"
#include "sys/big_buffer.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"
#include "sys/read_buffer.h"

namespace trovanel::sys {
namespace {

using testing_support::TempDir;
using testing_support::wait_until;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

using testing_support::Pipe;

TEST(OsErrorTest, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(32), "Broken pipe (os error 32)");
  EXPECT_EQ(OsError{13}.text(), "Permission denied (os error 13)");
  EXPECT_EQ(OsError{0}.text(), "failed to write whole buffer");
}

TEST(OsErrorTest, LastKeepsErrno) {
  ASSERT_LT(::open("/nonexistent-dir/x", O_RDONLY | O_CLOEXEC), 0);
  OsError e = OsError::last();
  errno = 0;
  EXPECT_EQ(e.code, ENOENT);
}

TEST(FdTest, ClosesOnceWhenItsOwnerGoes) {
  int raw;
  {
    Pipe p;
    raw = p.read.get();
    ASSERT_TRUE(is_open(raw));
    Fd moved = std::move(p.read);
    EXPECT_FALSE(p.read.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(FdTest, ReleaseHandsTheDescriptorOver) {
  int raw;
  {
    Pipe p;
    raw = p.read.release();
    EXPECT_FALSE(p.read.valid());
  }
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

// More than a pipe holds, so the writer must go on after partial writes
// while the reader drains.
// Everything the descriptor gives until its end, read on a thread of its own.
std::future<std::string> read_to_end(int fd) {
  return std::async(std::launch::async, [fd] {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  });
}

TEST(WriteAllTest, WritesEverythingThroughAFullPipe) {
  Pipe p;
  const int cap = ::fcntl(p.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(cap, 0);
  std::string data(static_cast<size_t>(cap) * 4 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto reader = read_to_end(p.read.get());
  EXPECT_FALSE(write_all(p.write.get(), data).has_value());
  p.write.reset();
  EXPECT_EQ(reader.get(), data);
}

TEST(WriteAllTest, ReportsTheErrnoOfAFailedWrite) {
  // The test process must survive the broken pipe to see the error.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  Pipe p;
  p.read.reset();
  auto err = write_all(p.write.get(), "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, EPIPE);
  EXPECT_FALSE(write_all(-1, "").has_value()) << "nothing to write is no write";
  err = write_all(-1, "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, EBADF);
}

TEST(WriteAllTest, GatheredPiecesGoOutWholeAndInOrder) {
  // More pieces than one writev takes, empty ones among them, and more
  // bytes than the pipe holds: every call after the first goes on from a
  // piece cut in the middle.
  Pipe p;
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    const size_t size = i % 7 == 0 ? 0 : static_cast<size_t>(i % 97) * 5;
    pieces.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    want += pieces.back();
  }
  std::vector<struct iovec> iov;
  for (auto& piece : pieces) iov.push_back({piece.data(), piece.size()});
  auto reader = read_to_end(p.read.get());
  EXPECT_FALSE(writev_all(p.write.get(), iov.data(), iov.size()).has_value());
  p.write.reset();
  EXPECT_EQ(reader.get(), want);

  char x = 'x';
  struct iovec one = {&x, 1};
  auto err = writev_all(-1, &one, 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, EBADF);
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

// A handler installed without SA_RESTART makes a blocked read fail with
// EINTR; the retry must turn that into the data that comes later.
TEST(RetryEintrTest, ReadInterruptedBySignalsStillGetsTheData) {
  struct sigaction sa{}, old{};
  sa.sa_handler = count_interrupt;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  std::promise<pthread_t> self;
  auto reader = std::async(std::launch::async, [&] {
    self.set_value(::pthread_self());
    char c = 0;
    ssize_t n = retry_eintr([&] { return ::read(p.read.get(), &c, 1); });
    return n == 1 ? c : '?';
  });
  pthread_t thread = self.get_future().get();
  int sent = 0;
  EXPECT_TRUE(wait_until([&] {
    ::pthread_kill(thread, SIGUSR1);
    ++sent;
    return g_interrupts.load() >= 3;
  }));
  ASSERT_EQ(::write(p.write.get(), "k", 1), 1);
  EXPECT_EQ(reader.get(), 'k');
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(sent, 3);
}

// Deeper than the first buffer the lookup tries, so it has to grow.
TEST(CurrentDirectoryTest, ReadsALongPath) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  auto before = current_directory();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  auto got = current_directory();
  ASSERT_EQ(::chdir(before->c_str()), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_GT(got->size(), 256u);
  char* real = ::realpath(deep.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(*got, real);
  ::free(real);
}

TEST(CurrentDirectoryTest, RemovedDirectoryHasNone) {
  auto before = current_directory();
  ASSERT_TRUE(before.has_value());
  TempDir dir;
  std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  EXPECT_FALSE(current_directory().has_value());
  ASSERT_EQ(::chdir(before->c_str()), 0);
}

// A line of tens of MiB grows through this one block at a time: each step
// must keep the bytes, and the moves must stay few (doubling), or reading
// it turns quadratic.
TEST(ReserveGrowingTest, KeepsTheBytesAndMovesThemLogarithmicallyOften) {
  for (size_t start : {size_t{0}, size_t{100}, kBigBufferBytes - 1, 3 * kBigBufferBytes}) {
    SCOPED_TRACE(start);
    auto byte_at = [](size_t i) { return static_cast<char>((i * 131) ^ (i >> 9)); };
    std::string s;
    for (size_t i = 0; i < start; ++i) s.push_back(byte_at(i));
    constexpr size_t kBlock = 1u << 20;
    int moves = 0;
    while (s.size() < 40 * kBlock) {
      const char* before = s.data();
      reserve_growing(s, kBlock);
      ASSERT_GE(s.capacity(), s.size() + kBlock);
      if (s.data() != before) ++moves;
      size_t old = s.size();
      s.resize(old + kBlock);
      for (size_t i = old; i < s.size(); ++i) s[i] = byte_at(i);
    }
    EXPECT_LE(moves, 8);
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) same = s[i] == byte_at(i);
    EXPECT_TRUE(same);
  }
}

// Grows s to `size` bytes of a pattern through reserve_growing, as a line
// reader does, and says whether every byte is as written.
bool grow_with_pattern(std::string& s, size_t size, unsigned seed) {
  auto byte_at = [seed](size_t i) { return static_cast<char>((i * 131 + seed) ^ (i >> 11)); };
  constexpr size_t kBlock = 1u << 20;
  while (s.size() < size) {
    reserve_growing(s, kBlock);
    size_t old = s.size();
    s.resize(std::min(size, old + kBlock));
    for (size_t i = old; i < s.size(); ++i) s[i] = byte_at(i);
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != byte_at(i)) return false;
  }
  return true;
}

// A big line's buffer, given back, is what the next big line grows into,
// and holds exactly the new bytes; small ones are not kept, and of two
// the larger stays.
TEST(RecycledBufferTest, NextBigLineGrowsIntoItWithExactlyItsOwnBytes) {
  (void)take_recycled_buffer(0);  // whatever another test left
  std::string first;
  ASSERT_TRUE(grow_with_pattern(first, 3 * kBigBufferBytes, 1));
  const char* memory = first.data();
  recycle_big_buffer(std::move(first));
  EXPECT_LT(first.capacity(), kBigBufferBytes);

  std::string second;
  ASSERT_TRUE(grow_with_pattern(second, 100, 2));  // begun small, as any line is
  ASSERT_TRUE(grow_with_pattern(second, 2 * kBigBufferBytes + 12345, 2));
  EXPECT_EQ(second.data(), memory);
  EXPECT_LT(take_recycled_buffer(0).capacity(), kBigBufferBytes);  // taken, not shared

  std::string small(kBigBufferBytes / 2, 's');
  recycle_big_buffer(std::move(small));
  EXPECT_LT(take_recycled_buffer(0).capacity(), kBigBufferBytes);

  std::string bigger;
  bigger.reserve(second.capacity() + kBigBufferBytes);
  const char* bigger_memory = bigger.data();
  recycle_big_buffer(std::move(second));
  recycle_big_buffer(std::move(bigger));
  std::string kept = take_recycled_buffer(kBigBufferBytes);
  EXPECT_EQ(kept.data(), bigger_memory);
  EXPECT_TRUE(kept.empty());
  // More than it holds: not handed out, and still there.
  recycle_big_buffer(std::move(kept));
  EXPECT_LT(take_recycled_buffer(size_t{1} << 40).capacity(), kBigBufferBytes);
  EXPECT_EQ(take_recycled_buffer(kBigBufferBytes).data(), bigger_memory);
}

// Threads taking and giving back at once never share a buffer: each finds
// its own bytes and only those.
TEST(RecycledBufferTest, ConcurrentLinesNeverShareABuffer) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned round = 0; round < 12; ++round) {
        std::string line;
        if (!grow_with_pattern(line, kBigBufferBytes + (t + 1) * 65536 + round, t * 100 + round)) ++wrong;
        recycle_big_buffer(std::move(line));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A hint on any range, aligned or not, big or tiny, never fails or touches
// the bytes.
TEST(ReserveGrowingTest, HugePageAdviceLeavesContentAlone) {
  std::string s(9u << 20, 'q');
  advise_huge_pages(s.data() + 1, s.size() - 1);
  advise_huge_pages(s.data(), 1);
  advise_huge_pages(s.data(), 0);
  EXPECT_EQ(s.find_first_not_of('q'), std::string::npos);
}

// Held bytes survive every compaction and growth; a take or commit past
// what is there changes nothing.
TEST(ReadBufferTest, KeepsHeldBytesAndRefusesCountsPastThem) {
  ReadBuffer b("abc");
  EXPECT_FALSE(b.consume(4));
  EXPECT_EQ(b.view(), "abc");
  std::string expect = "abc";
  for (int i = 0; i < 200; ++i) {
    std::span<char> r = b.room(static_cast<size_t>(i) * 37 + 1);
    ASSERT_GE(r.size(), static_cast<size_t>(i) * 37 + 1);
    EXPECT_FALSE(b.commit(r.size() + 1));
    size_t n = static_cast<size_t>(i) * 37 + 1;
    for (size_t k = 0; k < n; ++k) r[k] = static_cast<char>('a' + (i + k) % 26);
    ASSERT_TRUE(b.commit(n));
    expect.append(r.data(), n);
    size_t take = expect.size() / 3;
    ASSERT_TRUE(b.consume(take));
    expect.erase(0, take);
    ASSERT_EQ(b.view(), expect) << "round " << i;
  }
  b.clear();
  EXPECT_TRUE(b.empty());
  b.release_if_over(0);
  EXPECT_EQ(b.capacity(), 0u);
}

TEST(ReadBufferTest, ReadsFromADescriptorUntilItsEnd) {
  Pipe p;
  ASSERT_FALSE(write_all(p.write.get(), "one\ntwo"));
  p.write.reset();
  ReadBuffer b;
  EXPECT_EQ(b.read_from(p.read.get(), 4), 4);
  EXPECT_EQ(b.read_from(p.read.get(), 100), 3);
  EXPECT_EQ(b.read_from(p.read.get(), 100), 0);
  EXPECT_EQ(b.view(), "one\ntwo");
  EXPECT_EQ(b.read_from(-1, 10), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace trovanel::sys
