// The line reader over a real pipe, with blocks far smaller than the lines,
// so that every way a line can fall across reads is taken: inside one
// block, across blocks, read straight into a long line's own string, and a
// long line's LF followed by the start of the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "broker/line_reader.h"
#include "sys/fd.h"
#include "sys/io.h"

namespace {

using namespace trovanel;
using broker::LineReader;
using broker::ReadStatus;

struct Case {
  const char* name;
  size_t block;
  std::vector<std::string> lines;  // the last one may lack its LF
  size_t piece;                    // the writer's bytes per write
};

std::string long_line(size_t n, char c) { return std::string(n, c) + "\n"; }

class LineReaderTest : public testing::TestWithParam<Case> {};

TEST_P(LineReaderTest, ReadsEveryLineWholeAndInOrder) {
  const Case& c = GetParam();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::Fd read_end(p[0]);
  sys::Fd write_end(p[1]);
  std::string all;
  for (const auto& l : c.lines) all += l;
  std::thread writer([&] {
    for (size_t at = 0; at < all.size(); at += c.piece) {
      ASSERT_FALSE(sys::write_all(write_end.get(), std::string_view(all).substr(at, c.piece)));
    }
    write_end.reset();
  });
  LineReader reader(std::move(read_end), c.block);
  std::vector<std::string> got;
  std::string line;
  for (;;) {
    ReadStatus s = reader.read_line(line);
    if (s == ReadStatus::kEnd) break;
    ASSERT_EQ(s, ReadStatus::kLine) << got.size();
    got.push_back(line);
    ASSERT_LE(got.size(), c.lines.size());
  }
  writer.join();
  ASSERT_EQ(got.size(), c.lines.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.lines[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LineReaderTest,
    testing::Values(
        Case{"ShortLinesInOneBlock", 64, {"a\n", "bc\n", "\n", "def\n"}, 1000},
        Case{"ShortLinesByteByByte", 4, {"abc\n", "de\n", "f"}, 1},
        Case{"LinesAcrossBlocks", 8, {"0123456789abc\n", "x\n", "0123456789abcdefghij\n"}, 5},
        Case{"LongLinesReadIntoThemselves", 16,
             {long_line(1000, 'a'), "b\n", long_line(333, 'c'), long_line(17, 'd'), "e"}, 4096},
        Case{"LongLinesInOddPieces", 16,
             {long_line(1000, 'a'), "b\n", long_line(333, 'c'), long_line(17, 'd'), "e"}, 7},
        Case{"LongLastLineWithoutLf", 8, {"ab\n", std::string(100, 'z')}, 13}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LineReaderNonBlockingTest, KeepsALineBegunAcrossEmptyReads) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  sys::Fd write_end(p[1]);
  LineReader reader(sys::Fd(p[0]), 8);
  std::string line;
  const std::string head(40, 'h');
  ASSERT_FALSE(sys::write_all(write_end.get(), head));
  // One read per call: a line longer than the block takes several calls,
  // and an empty pipe says so without losing what was read.
  ReadStatus s;
  do s = reader.next_line(line);
  while (s == ReadStatus::kAgain && !reader.would_block());
  EXPECT_EQ(s, ReadStatus::kAgain);
  ASSERT_FALSE(sys::write_all(write_end.get(), std::string(30, 't') + "\nnext\n"));
  do s = reader.next_line(line);
  while (s == ReadStatus::kAgain && !reader.would_block());
  ASSERT_EQ(s, ReadStatus::kLine);
  EXPECT_EQ(line, head + std::string(30, 't') + "\n");
  do s = reader.next_line(line);
  while (s == ReadStatus::kAgain && !reader.would_block());
  ASSERT_EQ(s, ReadStatus::kLine);
  EXPECT_EQ(line, "next\n");
}

}  // namespace

// A long line is checked for UTF-8 as it arrives, a block at a time: the
// verdict is the whole line's, wherever a sequence falls across reads and
// wherever the fault lies (early, cut by a block, at the very end).
TEST(LineReaderUtf8Test, LongLinesJudgedWholeWhereverSequencesFall) {
  const std::string mixed = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80";  // 1 to 4 bytes each
  std::string good;
  while (good.size() < 3000) good += mixed;
  struct Fault {
    const char* name;
    size_t at;
    std::string bytes;
  };
  const Fault faults[] = {{"None", 0, ""},
                          {"StrayByteEarly", 40, "\xFF"},
                          {"OverlongInTheMiddle", 1500, "\xC0\x80"},
                          {"CutSequenceThenText", 2001, "\xE2\x82" "x"},
                          {"SurrogateNearTheEnd", 2990, "\xED\xA0\x80"},
                          {"CutSequenceAtTheEnd", 3000, "\xF0\x9F\x98"}};
  for (const Fault& f : faults) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(f.name);
      SCOPED_TRACE(piece);
      std::string line = good;
      line.insert(std::min(f.at, line.size()), f.bytes);
      line += "\n";
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      sys::Fd read_end(p[0]);
      sys::Fd write_end(p[1]);
      std::thread writer([&] {
        for (size_t at = 0; at < line.size(); at += piece) {
          if (sys::write_all(write_end.get(), std::string_view(line).substr(at, piece))) break;
        }
        write_end.reset();
      });
      LineReader reader(std::move(read_end), 16);
      std::string got;
      ReadStatus s = reader.read_line(got);
      reader.drop_buffers();
      writer.join();
      EXPECT_EQ(s, f.bytes.empty() ? ReadStatus::kLine : ReadStatus::kNotUtf8);
      if (f.bytes.empty()) {
        EXPECT_EQ(got, line);
      }
    }
  }
}
