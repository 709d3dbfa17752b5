/*
 * Checks the boundary helpers: how a text is written or measured, which argument check comes
 * first, what an escaping exception does and how counts are clamped. Sentinel bytes show what a
 * refused write left alone. The tests share no state and need no order among themselves.
 */
#include "boundary/boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

namespace trovanel::boundary {
namespace {

TEST(WriteTextTest, OutputBufferConvention) {
  std::array<char, 8> buf;
  buf.fill('\x5a');
  EXPECT_EQ(write_text("abc", nullptr, 100), 4);
  EXPECT_EQ(write_text("abc", buf.data(), 3), 4);  // length alone is short
  EXPECT_THAT(buf, testing::Each('\x5a'));
  EXPECT_EQ(write_text("abc", buf.data(), 4), 0);  // exactly length + 1
  EXPECT_EQ(std::string(buf.data()), "abc");
  EXPECT_EQ(buf[4], '\x5a');
}

TEST(WriteTextTest, EmptyText) {
  std::array<char, 2> buf;
  buf.fill('\x5a');
  EXPECT_EQ(write_text("", buf.data(), 0), 1);
  EXPECT_EQ(buf[0], '\x5a');
  EXPECT_EQ(write_text("", buf.data(), 1), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\x5a');
}

TEST(WriteTextTest, TooLongIsRefusedWithoutWriting) {
  // A view over a large mapping that is never touched.
  std::string_view huge(reinterpret_cast<const char*>(0x1000), size_t{INT32_MAX});
  // One byte stands behind a claimed capacity of SIZE_MAX, so the length check alone has to stop
  // the write.
  char c = '\x5a';
  EXPECT_EQ(write_text(huge, &c, SIZE_MAX), kErrTooLong);
  // INT32_MAX - 1 bytes and the NUL make INT32_MAX, the largest size an int32_t result can carry.
  EXPECT_EQ(write_text(huge.substr(0, INT32_MAX - 1), nullptr, 0), INT32_MAX);
  EXPECT_EQ(c, '\x5a');
}

TEST(TextsTest, NullTestsComeBeforeUtf8) {
  EXPECT_EQ(texts("\xff", static_cast<const char*>(nullptr)).code, kErrNull);
  EXPECT_EQ(texts("ok", "\xff").code, kErrUtf8);
  auto t = texts("a", Optional{nullptr}, "b");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t.present[1]);
  EXPECT_EQ(t[2], "b");
  EXPECT_EQ(texts("a", Optional{"\xff"}).code, kErrUtf8);
}

TEST(TextsTest, InTurnChecksOneArgumentAtATime) {
  // The first argument's UTF-8 fails before the null second one is looked at; texts gives kErrNull
  // for the same pair.
  EXPECT_EQ(texts_in_turn("\xff", static_cast<const char*>(nullptr)).code, kErrUtf8);
  EXPECT_EQ(texts_in_turn("ok", static_cast<const char*>(nullptr), "\xff").code, kErrNull);
  auto t = texts_in_turn("k", Optional{nullptr});
  EXPECT_TRUE(t.ok());
}

TEST(GuardDeathTest, EscapingExceptionAbortsWithOneLine) {
  // The anchors make this one line the whole of stderr.
  EXPECT_DEATH(guard([]() -> int { throw std::runtime_error("boom"); }),
               "^trovanel: fatal: boom\n$");
  EXPECT_DEATH(guard([]() -> int { throw 42; }), "trovanel: fatal: unknown exception");
}

TEST(ClampTest, CountsClampAtInt32Max) {
  EXPECT_EQ(clamp_count(5), 5);
  EXPECT_EQ(clamp_count(uint64_t{INT32_MAX}), INT32_MAX);
  EXPECT_EQ(clamp_count(uint64_t{INT32_MAX} + 1), INT32_MAX);
  EXPECT_EQ(clamp_count(UINT64_MAX), INT32_MAX);
}

}  // namespace
}  // namespace trovanel::boundary
