// The frame protocol's pieces: codes and kinds tables, the payload codec,
// headers, the frame reader and writer over a real pipe, the banner, listing
// batches, and base64 made chunk by chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "bridge_program/leading_id.h"
#include "bridge_program/prefetch_cache.h"
#include "protocol/frame_io.h"
#include "protocol/listing.h"
#include "protocol/protocol.h"
#include "text/base64.h"
#include "sys/io.h"
#include "wire/names.h"

namespace trovanel::protocol {
namespace {

// The loop index has to match the code stored at that place, so the table stays dense and in enum
// order. Each spelling must be new to the set, since the lookup from text back to code could not
// tell two alike apart.
TEST(ProtocolTables, CodesAreLowerSnakeAndRoundTrip) {
  std::set<std::string_view> seen;
  for (uint8_t i = 0; i <= kMaxCode; ++i) {
    const auto& info = code_info(static_cast<Code>(i));
    SCOPED_TRACE(std::string(info.text));
    EXPECT_EQ(static_cast<uint8_t>(info.code), i);
    EXPECT_TRUE(seen.insert(info.text).second);
    // The cast matters because islower is undefined for a negative char. Digits and hyphens fail
    // here too, not just capitals.
    for (char c : info.text) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_');
    EXPECT_EQ(code_of_text(info.text), info.code);
  }
  EXPECT_EQ(code_of_text("Invalid_Path"), std::nullopt);
  // The codes the library and hosts act on are spelled as they expect.
  EXPECT_EQ(code_info(Code::kFileReadFailed).text, "file_read_failed");
  // The library reads this one under the shared wire name.
  EXPECT_EQ(code_info(Code::kFileReadFailed).text, wire::code::kFileReadFailed);
  EXPECT_EQ(code_info(Code::kHelperRevisionUnavailable).text, "helper_revision_unavailable");
}

TEST(ProtocolTables, FileKindsFromModes) {
  struct Case {
    mode_t mode;
    std::string_view name;
  };
  // Some modes carry permission bits and some have none: the kind has to come from the file type
  // bits alone.
  const Case cases[] = {{S_IFREG | 0644, "regular_file"}, {S_IFDIR | 0755, "directory"},
                        {S_IFLNK | 0777, "symlink"},      {S_IFIFO, "fifo"},
                        {S_IFSOCK, "socket"},             {S_IFCHR, "char_device"},
                        {S_IFBLK, "block_device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(file_kind_name(file_kind_of_mode(c.mode)), c.name);
  }
  // 200 stands for a kind no enumerator has; the name lookup must fall back to a word rather than
  // index past its table.
  EXPECT_EQ(file_kind_name(static_cast<FileKind>(200)), "other");
}

TEST(ProtocolCodec, RoundTripsAndRefusesEveryTruncation) {
  // These sit on both sides of where seven bits a byte runs out: 127 fits one byte and 128 needs
  // two, 16383 fits two and 16384 needs three. UINT64_MAX needs ten.
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, uint64_t{1} << 35, UINT64_MAX};
  std::string buf;
  Writer w(buf);
  for (uint64_t v : values) w.varint(v);
  // The length is given because a plain C string would stop at the NUL and keep 10 of the 18
  // bytes.
  const std::string with_nul("name with \0 inside", 18);
  w.bytes(with_nul);
  w.u32(0xDEADBEEF);
  w.i64(-5);
  Metadata m{FileKind::kSymlink, 123456789, -1700000000123456789, 04755};
  put_metadata(w, m);

  // Reads must come in the order of the writes above. done() after the metadata shows that nothing
  // was left over or read twice.
  Reader r(buf);
  for (uint64_t v : values) EXPECT_EQ(r.varint(), v);
  EXPECT_EQ(r.bytes(), with_nul);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.i64(), -5);
  Metadata back = get_metadata(r);
  EXPECT_TRUE(r.done());
  EXPECT_EQ(back.kind, m.kind);
  EXPECT_EQ(back.size_bytes, m.size_bytes);
  EXPECT_EQ(back.mtime_ns, m.mtime_ns);
  EXPECT_EQ(back.mode, m.mode);

  // Each proper prefix, the empty one included, lacks at least the last byte, so some read must
  // fail. ok() is asked only after all the reads, so a failure has to stick: a later read that
  // happens to succeed may not clear it.
  for (size_t cut = 0; cut < buf.size(); ++cut) {
    Reader t(std::string_view(buf).substr(0, cut));
    for (uint64_t v : values) (void)t.varint(), (void)v;
    (void)t.bytes();
    (void)t.u32();
    (void)t.i64();
    (void)get_metadata(t);
    EXPECT_FALSE(t.ok()) << "cut at " << cut;
  }
  // Every byte says that another follows. A 64-bit value ends within ten bytes, so the reader must
  // give up instead of shifting further.
  std::string endless(11, '\xFF');
  Reader e(endless);
  e.varint();
  EXPECT_FALSE(e.ok());
}

TEST(ProtocolCodec, HeadersRefuseWhatIsNeverWritten) {
  std::string h;
  // Eight different bytes in the request number make a swapped order or a narrowed field show up
  // in the comparison below.
  append_header(h, Kind::kBody, 0x0102030405060708ull, 77);
  ASSERT_EQ(h.size(), kFrameHeaderSize);
  auto* p = reinterpret_cast<unsigned char*>(h.data());
  auto parsed = parse_header(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, Kind::kBody);
  EXPECT_EQ(parsed->request, 0x0102030405060708ull);
  EXPECT_EQ(parsed->length, 77u);

  struct Bad {
    const char* name;
    size_t at;
    unsigned char byte;
  };
  // Each case spoils one byte of a good header, so nothing else can be the cause of the refusal.
  // The length comes first, low byte first: 0x7F at offset 3 turns 77 into 0x7F00004D, about 2
  // GiB.
  const Bad bad[] = {{"KindZero", 4, 0}, {"KindUnknown", 4, kMaxKind + 1}, {"Flags", 5, 1},
                     {"Reserved", 7, 1}, {"TooLong", 3, 0x7F}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    std::string c = h;
    c[b.at] = static_cast<char>(b.byte);
    EXPECT_FALSE(parse_header(reinterpret_cast<unsigned char*>(c.data())));
  }
}

// Owns both ends of a pipe. A test may close either end early to signal end of stream or a lost
// reader; -1 marks an end as closed, so the destructor does not close a number that may since
// belong to another descriptor.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(ProtocolFrames, WriterKeepsOrderWithinALaneAndReaderEndsCleanly) {
  Pipe p;
  std::vector<Frame> got;
  // The reader needs its own thread: the bodies add up to about 19.9 MB, far more than a pipe
  // holds, so the writer would otherwise wait forever. `got` is touched here only after the join.
  std::thread reader([&] {
    FrameReader fr(p.r);
    Frame f;
    std::string error;
    while (fr.next(f, &error) == FrameReader::Status::kFrame) got.push_back(f);
    EXPECT_EQ(error, "");
  });
  {
    // The inner block destroys the writer before the write end is closed. Only that close gives
    // the reader its end of stream, so it must come before the join.
    FrameWriter w(p.w);
    for (uint64_t i = 0; i < 200; ++i) {
      // A body's size is its serial number times 1000, which lets the check below recover the
      // order. The first one is empty, so a frame without payload is covered as well.
      w.send(Frame{Kind::kBody, 1, std::string(i * 1000, static_cast<char>('a' + i % 26))}, true);
      w.send(Frame{Kind::kResult, 2, std::to_string(i)}, false);
    }
  }
  p.close_w();
  reader.join();
  ASSERT_EQ(got.size(), 400u);
  uint64_t body = 0, result = 0;
  // Order is checked per request only. How bodies and results interleave is left open, as the two
  // are sent with different flags.
  for (const auto& f : got) {
    if (f.request == 1) {
      EXPECT_EQ(f.payload.size(), body * 1000);
      ++body;
    } else {
      EXPECT_EQ(f.payload, std::to_string(result));
      ++result;
    }
  }
}

// A small frame or line goes out at once only when the descriptor takes it
// whole without waiting; on a descriptor that refuses to be asked (a
// terminal), a poll decides instead, with the same outcomes. What one
// descriptor refused is not held against another's writer.
TEST(ProtocolFrames, WriteNowWritesWholeOrNotAtAll) {
  // Writing to a pipe without a reader raises SIGPIPE, which would end the test process. Ignored,
  // it becomes an ordinary write error; the old action is put back at the end.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // Whether the pipe's writer still asks the kernel not to wait.
  auto check_pipes = [](bool* kept_nowait) {
    std::atomic<bool> nowait{true};
    char msg[] = "frame";
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    iovec iov{msg, 5};
    EXPECT_EQ(write_now(p[1], &iov, 1, nowait), WriteNow::kWritten);
    char got[8] = {};
    EXPECT_EQ(::read(p[0], got, sizeof got), 5);
    EXPECT_STREQ(got, "frame");
    // Full: nothing of it goes in.
    ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    std::string fill(1 << 16, 'f');
    // In non-blocking mode each write takes what fits, and the loop ends when the full pipe
    // refuses.
    while (::write(p[1], fill.data(), fill.size()) > 0) {
    }
    // Back in blocking mode, a plain write would now hang. The kWouldBlock below must therefore
    // come from write_now itself, not from the descriptor's flags.
    ASSERT_EQ(::fcntl(p[1], F_SETFL, 0), 0);
    int before = 0, after = 0;
    ASSERT_EQ(::ioctl(p[0], FIONREAD, &before), 0);
    // The iovec is filled anew before each call, so the test does not depend on write_now leaving
    // it as it was.
    iov = {msg, 5};
    EXPECT_EQ(write_now(p[1], &iov, 1, nowait), WriteNow::kWouldBlock);
    ASSERT_EQ(::ioctl(p[0], FIONREAD, &after), 0);
    EXPECT_EQ(after, before);
    // No reader: a failure, not a wait.
    ::close(p[0]);
    iov = {msg, 5};
    EXPECT_EQ(write_now(p[1], &iov, 1, nowait), WriteNow::kFailed);
    ::close(p[1]);
    *kept_nowait = nowait.load();
  };
  // The result comes back through a pointer because gtest's ASSERT macros need a function that
  // returns void. Whether pipes take the no-wait request is recorded, not demanded.
  bool pipes_take_nowait = false;
  check_pipes(&pipes_take_nowait);
  // A pseudoterminal pair stands in for a real terminal: what is written to the opened side is
  // read from the master. It must be granted and unlocked before the other side can be opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::atomic<bool> terminal_nowait{true};
  char line[] = "line\n";
  char head[] = "two ", tail[] = "parts\n";
  iovec iov[2] = {{head, 4}, {tail, 6}};
  // The first call meets the terminal's refusal with the flag still up, the second runs with the
  // flag as the first left it. Both must write everything, the first from two pieces.
  EXPECT_EQ(write_now(terminal, iov, 2, terminal_nowait), WriteNow::kWritten);
  iovec one{line, 5};
  EXPECT_EQ(write_now(terminal, &one, 1, terminal_nowait), WriteNow::kWritten);
  std::string seen;
  char buf[64];
  // "line" was written last, so once it is seen the earlier text is in too. Only words are
  // searched for, since a terminal may turn a newline into two characters.
  while (seen.find("line") == std::string::npos) {
    ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("two parts"), std::string::npos);
  ::close(terminal);
  ::close(master);
  EXPECT_FALSE(terminal_nowait.load()) << "a terminal refuses RWF_NOWAIT";
  // Starts as the opposite of the expected value, so a check that stops early without storing its
  // result fails the comparison.
  bool again = !pipes_take_nowait;
  check_pipes(&again);
  EXPECT_EQ(again, pipes_take_nowait);
  ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
}

TEST(ProtocolFrames, BrokenStreamsAreReported) {
  std::string good;
  append_header(good, Kind::kEnd, 9, 4);
  good += "abcd";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The stream ends inside the header, then with three of four payload bytes, then brings a full
  // but invalid header. Unlike an end between frames, which leaves the error empty, each must be
  // reported as broken.
  const Case cases[] = {{"HeaderCut", good.substr(0, 9)},
                        {"PayloadCut", good.substr(0, good.size() - 1)},
                        {"BadHeader", std::string(16, '\x7F')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // These few bytes fit in the pipe's buffer, so no second thread is needed to drain it.
    ASSERT_FALSE(sys::write_all(p.w, c.bytes));
    p.close_w();
    FrameReader fr(p.r);
    Frame f;
    std::string error;
    EXPECT_EQ(fr.next(f, &error), FrameReader::Status::kBroken);
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProtocolBanner, ParsesOnlyItsOwnForm) {
  auto ok = parse_banner(banner_line({"file/read", "mirror"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->protocol_version, kProtocolVersion);
  EXPECT_EQ(ok->revision, kHelperRevision);
  EXPECT_EQ(ok->capabilities, (std::vector<std::string>{"file/read", "mirror"}));
  // The last form has one word too many: capabilities share a single field without spaces, so "a
  // b" cannot be a list of two.
  for (const char* bad : {"", "TROVANEL-HELPER", "TROVANEL-HELPER x rev", "OTHER 1 rev caps",
                          "TROVANEL-HELPER 1", "TROVANEL-HELPER 1 rev a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_banner(bad));
  }
}

TEST(ProtocolBanner, SkipsLoginNoiseUpToTheBound) {
  struct Case {
    const char* name;
    std::string stream;
    BannerStatus want;
  };
  std::string banner = banner_line({"mirror"});
  // "TROVANEL-HELPERS" begins like the marker and must still pass as noise. The carriage return of
  // the line end is not part of the banner returned. 70000 bytes of noise exceed the search bound,
  // so the banner behind them must not be found.
  const Case cases[] = {
      {"Plain", banner + "\n", BannerStatus::kFound},
      {"AfterMotd", "Welcome!\r\nTROVANEL-HELPERS are not us\n" + banner + "\r\n", BannerStatus::kFound},
      {"NeverComes", "motd\nmore\n", BannerStatus::kEnded},
      {"TooMuchNoise", std::string(70000, 'x') + "\n" + banner + "\n", BannerStatus::kTooMuchNoise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    std::thread w([&] {
      (void)sys::write_all(p.w, c.stream);
      p.close_w();
    });
    BannerRead got;
    EXPECT_EQ(read_banner(p.r, kBannerSearchLimit, &got), c.want);
    if (c.want == BannerStatus::kFound) {
      EXPECT_EQ(got.line, banner);
      EXPECT_EQ(got.rest, "");
    }
    // When the search stops at its bound, the writer may still be waiting for room in the pipe.
    // Closing the read end before the join releases it.
    p.close_r();
    w.join();
  }
}

TEST(ProtocolListing, BatchesRoundTripCompressedOrNot) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "zlib" : "raw");
    ListingBuilder b;
    b.section(0);
    b.file("a.txt");
    b.dir("src", 1, false);
    b.dir("node_modules", 2, true);
    // Entries belong to the section opened last. Section 1 lists the folder given id 1 above,
    // "src"; folder 2 is marked deferred and has no section here.
    b.section(1);
    for (int i = 0; i < 1000; ++i) b.file("file_" + std::to_string(i) + ".py");
    b.failure(1, "", "opendir /r/src: Permission denied (os error 13)");
    std::string blob("\0\xff binary\n", 10);
    b.body("src/settings.json", Metadata{FileKind::kRegular, blob.size(), 1766284800123456789, 0644}, blob);
    // Taken before finish(), which hands out the payload and leaves the builder empty for the next
    // batch.
    size_t raw = b.raw_size();
    std::string payload = b.finish(compress);
    EXPECT_TRUE(b.empty());
    if (compress) {
      EXPECT_LT(payload.size(), raw / 3);
    }
    // The decoded file names are string views, so the payload and the batch both have to outlive
    // the checks.
    ListingBatch got;
    std::string error;
    ASSERT_TRUE(decode_listing(payload, &got, &error)) << error;
    ASSERT_EQ(got.sections.size(), 2u);
    EXPECT_EQ(got.sections[0].files, (std::vector<std::string_view>{"a.txt"}));
    ASSERT_EQ(got.sections[0].dirs.size(), 2u);
    EXPECT_EQ(got.sections[0].dirs[1].name, "node_modules");
    EXPECT_EQ(got.sections[0].dirs[1].id, 2u);
    EXPECT_TRUE(got.sections[0].dirs[1].deferred);
    EXPECT_EQ(got.sections[1].dir_id, 1u);
    EXPECT_EQ(got.sections[1].files.size(), 1000u);
    EXPECT_EQ(got.sections[1].files[999], "file_999.py");
    ASSERT_EQ(got.failures.size(), 1u);
    EXPECT_EQ(got.failures[0].dir_id, 1u);
    // One file and two folders in section 0 plus 1000 files in section 1; the failure is not
    // counted either.
    EXPECT_EQ(got.entries, 1003u);  // a body is no entry of its own
    ASSERT_EQ(got.bodies.size(), 1u);
    EXPECT_EQ(got.bodies[0].rel, "src/settings.json");
    EXPECT_EQ(got.bodies[0].bytes, blob);
    EXPECT_EQ(got.bodies[0].metadata.mtime_ns, 1766284800123456789);
    EXPECT_EQ(got.bodies[0].metadata.mode, 0644u);
  }
}

TEST(ProtocolListing, CorruptBatchesAreRefused) {
  ListingBuilder b;
  b.section(0);
  b.file("x");
  std::string z = b.finish(true);
  // After finish() no section is open, so this file belongs to no folder.
  b.file("orphan");
  std::string orphan = b.finish(false);
  std::string flipped = z;
  // A zlib stream ends with a checksum, so the damage may leave the data readable and still has to
  // be noticed.
  flipped.back() = static_cast<char>(flipped.back() ^ 0x55);
  std::string bad_encoding = z;
  bad_encoding[0] = 7;
  b.body("a/b", Metadata{FileKind::kRegular, 5, 1, 0644}, "hello");
  std::string body = b.finish(false);
  // Byte 0 is the encoding and byte 1 the raw length, which fits one byte here. Lowering it along
  // with the cut keeps the length consistent, so the refusal has to come from the body that ends
  // early.
  std::string cut_body = body.substr(0, body.size() - 1);
  cut_body[1] = static_cast<char>(cut_body[1] - 1);  // the raw length, one shorter
  // Only a claim of one byte over the limit, with no data behind it. Both temporary writers append
  // to the same string.
  std::string huge;
  Writer(huge).u8(0);
  Writer(huge).varint(kMaxListingRaw + 1);
  for (const auto& [name, payload] : std::vector<std::pair<std::string, std::string>>{
           {"Orphan", orphan}, {"Flipped", flipped}, {"Encoding", bad_encoding},
           {"Huge", huge}, {"Empty", ""}, {"CutBody", cut_body}, {"Short", z.substr(0, z.size() - 2)}}) {
    SCOPED_TRACE(name);
    ListingBatch got;
    std::string error;
    EXPECT_FALSE(decode_listing(payload, &got, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProtocolListing, SummaryRoundTrips) {
  MirrorSummary s{12, 3, true}, back;
  ASSERT_TRUE(parse_summary(summary_payload(s), &back));
  EXPECT_EQ(back.pruned, 12u);
  EXPECT_EQ(back.skipped, 3u);
  EXPECT_TRUE(back.truncated);
  // A byte left over after the last field makes the whole summary invalid.
  EXPECT_FALSE(parse_summary(summary_payload(s) + "x", &back));
}

// The id of a line's start, read by its JSON structure: what a cut prefix,
// a quoted or nested "id" or a malformed member before it must not give.
TEST(LeadingIdTest, OnlyAWholeTopLevelStringIdCounts) {
  // As long as the scan window. An id of this length less 16, with 7 bytes before it and a closing
  // quote after it, ends 8 bytes inside the window; the full length runs past it, as does an id
  // placed behind padding this long.
  const std::string big(bridge_program::kLeadingIdScanBytes, 'x');
  struct Case {
    std::string prefix;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"id":"a","params":{"body_b64":"AAAA)", R"("a")"},
      {"\t{ \"method\" : \"m\" ,\n \"id\" : \"b\"", R"("b")"},
      {R"({"x":[1,-2.5e3,true,null,{"id":"no"}],"y":"]}\"id\":\"no\"","id":"c")", R"("c")"},
      {R"({"\u0069d":"d"})", R"("d")"},
      {R"({"id":"\u00e9\n"})", "\"\u00e9\\n\""},
      {R"({"id":"cut-at-the-end)", std::nullopt},
      {R"({"id":"e\)", std::nullopt},
      {R"({"params":{"id":"nested")", std::nullopt},
      {R"({"note":"\"id\":\"quoted\"")", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"({"id":"\ud800"})", std::nullopt},
      {R"({"a" 1,"id":"f"})", std::nullopt},
      {R"({"a":1 "id":"f"})", std::nullopt},
      {R"(["id","g"])", std::nullopt},
      {"{\"id\":\"\xff\"}", std::nullopt},
      {"{\"pad\":\"" + big + "\",\"id\":\"late\"}", std::nullopt},
      {"{\"id\":\"" + big.substr(0, big.size() - 16) + "\"}", "\"" + big.substr(0, big.size() - 16) + "\""},
      {"{\"id\":\"" + big + "\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.substr(0, 80));
    EXPECT_EQ(bridge_program::leading_id(c.prefix), c.want);
  }
}

}  // namespace
}  // namespace trovanel::protocol

namespace trovanel::bridge_program {
namespace {

using protocol::FileKind;
using protocol::Metadata;

// The read-ahead cache's promises: one read per entry, touched paths
// dropped and never filled again by a body read before the touch, the
// memory bound, and nothing kept with read-ahead off.
TEST(PrefetchCache, TouchesRefuseOlderBodiesAndEntriesServeOnce) {
  const Metadata m{FileKind::kRegular, 3, 7, 0644};
  PrefetchCache cache(std::chrono::milliseconds(60000));
  // A ticket marks when a body's read began. This one predates both touches, so they bar its
  // bodies from the touched paths but from no others.
  uint64_t before = cache.begin();
  cache.touch("/r/a");
  cache.touch_below("/r/d");
  uint64_t after = cache.begin();
  EXPECT_FALSE(cache.put(before, "/r/a", m, "old"));      // read before the write, arrived after it
  EXPECT_FALSE(cache.put(before, "/r/d/e/f", m, "old"));  // below a folder touched whole
  EXPECT_TRUE(cache.put(before, "/r/db", m, "abc"));      // a sibling named alike is not below it
  EXPECT_TRUE(cache.put(after, "/r/a", m, "new"));
  auto got = cache.take("/r/a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "new");
  EXPECT_EQ(got->metadata.mtime_ns, 7);
  EXPECT_FALSE(cache.take("/r/a"));  // served once
  cache.touch("/r/db");
  EXPECT_FALSE(cache.take("/r/db"));
  cache.end(before);
  cache.end(after);
  EXPECT_FALSE(cache.put(after, "/r/x", m, "x"));  // a ticket ended keeps nothing

  uint64_t t = cache.begin();
  std::string mib(1 << 20, 'm');
  int kept = 0;
  // Offers 70 MiB. Bodies past the capacity are refused rather than pushing out older ones, or all
  // 70 would count as kept; the exact match also shows that paths take nothing from the bound.
  for (int i = 0; i < 70; ++i) kept += cache.put(t, "/big/" + std::to_string(i), m, mib) ? 1 : 0;
  EXPECT_EQ(kept, static_cast<int>(PrefetchCache::kCapacityBytes >> 20));
  // The root covers every path. Body 0 was among the first kept, so its absence comes from this
  // touch and not from the memory bound.
  cache.touch_below("/");
  EXPECT_FALSE(cache.take("/big/0"));
  EXPECT_TRUE(cache.put(t, "/big/0", m, mib) == false);  // touched after the ticket began
  cache.end(t);

  // A zero duration turns read-ahead off: begin() can still be called, but put() keeps nothing.
  PrefetchCache off(std::chrono::milliseconds(0));
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.put(off.begin(), "/r/a", m, "x"));
}

}  // namespace
}  // namespace trovanel::bridge_program
