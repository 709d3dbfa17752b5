// A large body's sink when memory runs out: the open must still end with
// the whole body, taken the old way after the line, and nothing may escape
// into the reading thread (which is a host's thread inside an export).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "file/open_transaction.h"
#include "file/streamed_body.h"
#include "support/support.h"
#include "text/base64.h"

// Allocations of exactly one size fail on the thread that sets it, as a
// host out of memory would have them fail; every other one goes through.
namespace {
thread_local size_t t_refused_size = 0;
}  // namespace

// Out of line: inlined, the compiler would see free() meet new.
__attribute__((noinline)) void* operator new(size_t n) {
  if (n != 0 && n == t_refused_size) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (n != 0 && n == t_refused_size) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace trovanel::file {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

struct Refusal {
  const char* name;
  double taken_first;  // the share of the text that arrives before memory runs out
};

class StreamedBodyMemoryTest : public testing::TestWithParam<Refusal> {};

TEST_P(StreamedBodyMemoryTest, NoRoomForAPieceEndsTheTakingAndTheBodyStaysWhole) {
  TempDir dir;
  const std::string path = dir / "c";
  std::string content(3 * StreamedBody::kPieceRoom + 12345, '\0');
  std::mt19937_64 rng(7);
  for (char& c : content) c = static_cast<char>(rng());
  const std::string text = text::base64_encode(content);

  OpenRequest r;
  r.local_cache_path = path;
  auto sink = StreamedBody::make(r);
  const size_t first = static_cast<size_t>(static_cast<double>(text.size()) * GetParam().taken_first);
  if (first > 0) sink->arrived(0, std::string_view(text).substr(0, first));
  t_refused_size = StreamedBody::kPieceRoom;
  EXPECT_NO_THROW(sink->arrived(0, text));
  t_refused_size = 0;

  const size_t consumed = sink->consumed();
  ASSERT_EQ(consumed % 4, 0u);
  ASSERT_LT(consumed, text.size());
  // As the transaction does once the line is whole: the rest decoded after
  // what was taken.
  std::optional<std::string> rest = text::base64_decode(std::string_view(text).substr(consumed));
  ASSERT_TRUE(rest);
  PlaceholderWrite w = sink->commit(*rest, std::nullopt);
  ASSERT_FALSE(w.error);
  EXPECT_TRUE(read_file(path) == content) << "taken " << consumed << " of " << text.size();
}

INSTANTIATE_TEST_SUITE_P(Memory, StreamedBodyMemoryTest,
                         testing::Values(Refusal{"FromTheFirstPiece", 0.0}, Refusal{"AfterAThird", 0.34}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace trovanel::file
