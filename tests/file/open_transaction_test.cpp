// The open transaction against real bridge processes (tools/fake_bridge):
// every reply form, the request line on the wire, the waits, concurrent
// transactions on one bridge, and the cache file left exactly as it was by
// every outcome but OK.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file/open_transaction.h"
#include "json/json.h"
#include "text/base64.h"
#include "support/support.h"
#include "support/test_bridge.h"
#include "trovanel/trovanel.h"

namespace trovanel::file {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;
using Env = testing_support::BridgeEnv;

// Not empty, so a cache file that was truncated or overwritten by a refused open shows up as
// changed content as well as a changed inode.
const char kOldCache[] = "old cache content";

// Whether the cache file is still the very file it was: same inode, same
// bytes (a rename over it would change the inode).
struct CacheSnapshot {
  // Stays 0 when stat fails, so a cache file that disappeared differs from a snapshot taken while
  // it existed.
  ino_t ino = 0;
  std::string content;
  static CacheSnapshot of(const std::string& path) {
    CacheSnapshot s;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) s.ino = st.st_ino;
    s.content = read_file(path);
    return s;
  }
  // Both members take part in the comparison. Equal bytes under a new inode still count as a
  // change, which catches a rewrite that happened to put the same content back.
  bool operator==(const CacheSnapshot&) const = default;
};

// Base for the tests that go through the exported C function. Members are destroyed in reverse
// order, so sessions_ goes before dir_ and the folder object outlives the sessions whose bridges
// read and log inside it.
class OpenTransactionTest : public testing::Test {
 protected:
  // Starts a fake bridge under a key of its own.
  std::string open_bridge(const Env& env) {
    // sessions_.open reports why it failed through this string. The check below is an EXPECT
    // because ASSERT macros need a void function, so on failure an empty key travels on to the
    // caller.
    std::string failure;
    std::string key = sessions_.open("file-test", env, &failure);
    EXPECT_FALSE(key.empty()) << failure;
    return key;
  }

  // The reply goes to the bridge through its environment, which suits short answers. The large
  // ones further down are handed over as a file instead.
  std::string open_replying(std::string_view reply) { return open_bridge({{"FAKE_BRIDGE_REPLY", std::string(reply)}}); }

  // Runs the export with a large enough buffer and gives the outcome text.
  std::string run(const std::string& key, const std::string& remote, const std::string& cache,
                  uint64_t max_bytes = 1 << 20, uint64_t sniff = 4096, int allow_zero = 1,
                  uint64_t timeout_ms = 10000) {
    // 64 KiB holds any outcome text expected here. The fill is not zero, so the end of the
    // returned text is the terminator the call wrote and not a zero that was there before.
    std::vector<char> buf(1 << 16, '\x5a');
    int32_t rc = trovanel_file_open_transaction(key.c_str(), remote.c_str(), cache.c_str(), max_bytes, sniff,
                                                allow_zero, timeout_ms, buf.data(), buf.size());
    // A refused or failed transaction still returns 0 and puts its verdict in the text. A non-zero
    // code means bad arguments or a buffer that is too small, and the text is then not read.
    EXPECT_EQ(rc, 0);
    return rc == 0 ? std::string(buf.data()) : std::string();
  }

  // Scratch folder for caches, request logs and reply files. Tests that list a folder for
  // leftovers have to count whatever else they put in it.
  TempDir dir_;
  testing_support::BridgeSessions sessions_;
};

// ---- reply forms -----------------------------------------------------------

struct ReplyCase {
  const char* name;
  const char* reply;  // {{ID}} becomes the request's id
  // Compared with the size the metadata states, not with the decoded body. A stated 3 passes a
  // limit of 3 and 11 fails a limit of 10, while a six-byte body with no stated size passes a
  // limit of 2.
  uint64_t max_bytes;
  // How many leading bytes of the decoded body are searched for a zero byte; 0 turns the search
  // off. With the zero at index 2, a sniff of 2 lets the body through and a sniff of 3 blocks it.
  uint64_t sniff;
  // Governs a stated size of 0 and also a size that is absent or not a non-negative 64-bit
  // integer, because such a size is judged like 0. The actual body length does not matter: three
  // bytes with an unstated size are refused when this is 0.
  int allow_zero;
  const char* want;     // the outcome text, exactly
  // May hold zero bytes in the middle, so its length cannot come from strlen; expected_content
  // takes it from `want`. Being nullptr is also what tells the test that the cache must stay
  // untouched.
  const char* written;  // the cache content after, or nullptr: left as it was
};

// These macros work by joining adjacent string literals, so each argument has to be a literal
// itself. {{ID}} stays in the text for the bridge to fill in, since the id is not known until the
// request is made.
#define ENVELOPE(rest) "{\"id\":\"{{ID}}\",\"ok\":true," rest "}"
// The body argument carries its own JSON quotes, which lets a case pass a bare 42 where text
// belongs. The body stands before the metadata, so the kind and size come after the bytes they
// describe.
#define RESULT(meta, body) ENVELOPE("\"result\":{\"body_b64\":" body ",\"metadata\":" meta "}")
// The size is pasted in as raw JSON, so 12.0, 1e2, -1 and numbers beyond 64 bits reach the parser
// exactly as spelled.
#define REGULAR(size) "{\"kind\":\"regular_file\",\"size_bytes\":" size "}"

// Cases with two faults pin the order of judging: an error object beats a result, a decode error
// beats the kind, and the kind beats emptiness. Changing that order in the code changes which
// outcome a caller sees, so keep these cases when adding others.
const ReplyCase kReplies[] = {
    // Written.
    {"Ok", RESULT(REGULAR("3"), "\"QUJD\""), 10, 10, 0,
     R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"OK"})", "ABC"},
    {"SizeEqualToMax", RESULT(REGULAR("3"), "\"QUJD\""), 3, 10, 0,
     R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"OK"})", "ABC"},
    {"MetadataCarriedWholeAndSorted",
     RESULT("{\"z\":[1,2.5,\"s\",null,true],\"kind\":\"regular_file\",\"size_bytes\":3,\"a\":{\"y\":1,\"b\":0}}",
            "\"QUJD\""),
     10, 10, 0,
     R"({"bytes_written":3,"metadata":{"a":{"b":0,"y":1},"kind":"regular_file","size_bytes":3,"z":[1,2.5,"s",null,true]},"outcome":"OK"})",
     "ABC"},
    {"UnstatedSizeIgnoresMax", RESULT("{\"kind\":\"regular_file\"}", "\"QUJDREVG\""), 2, 10, 1,
     R"({"bytes_written":6,"metadata":{"kind":"regular_file"},"outcome":"OK"})", "ABCDEF"},
    {"EmptyAllowedMissingBody", ENVELOPE("\"result\":{\"metadata\":" REGULAR("0") "}"), 10, 10, 1,
     R"({"bytes_written":0,"metadata":{"kind":"regular_file","size_bytes":0},"outcome":"OK"})", ""},
    {"EmptyAllowedEmptyBody", RESULT(REGULAR("0"), "\"\""), 10, 10, 1,
     R"({"bytes_written":0,"metadata":{"kind":"regular_file","size_bytes":0},"outcome":"OK"})", ""},
    {"BodyNotTextIsEmpty", RESULT(REGULAR("0"), "42"), 10, 10, 1,
     R"({"bytes_written":0,"metadata":{"kind":"regular_file","size_bytes":0},"outcome":"OK"})", ""},
    {"SniffOffLetsZeroBytesThrough", RESULT(REGULAR("3"), "\"QQBD\""), 10, 0, 0,
     R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"OK"})",
     "A\0C"},  // compared by length below
    {"ZeroByteBeyondSniff", RESULT(REGULAR("3"), "\"QUIA\""), 10, 2, 0,
     R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"OK"})", "AB\0"},
    {"StatedSizeNotCompared", RESULT(REGULAR("1"), "\"QUJD\""), 1, 10, 0,
     R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":1},"outcome":"OK"})", "ABC"},
    {"ErrorNotObjectButResult", ENVELOPE("\"error\":\"x\",\"result\":{\"body_b64\":\"QUJD\",\"metadata\":" REGULAR("3") "}"),
     10, 10, 0, R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"OK"})", "ABC"},

    // Bridge errors.
    {"NotFoundNoSuchFile",
     "{\"id\":\"{{ID}}\",\"ok\":false,\"error\":{\"code\":\"file_read_failed\",\"message\":\"open: No such file or directory\"}}",
     10, 10, 0, R"({"detail":"open: No such file or directory","error_code":"file_read_failed","outcome":"REMOTE_NOT_FOUND"})",
     nullptr},
    {"NotFoundEnoent", "{\"id\":\"{{ID}}\",\"error\":{\"code\":\"file_read_failed\",\"message\":\"ENOENT\"}}", 10, 10, 0,
     R"({"detail":"ENOENT","error_code":"file_read_failed","outcome":"REMOTE_NOT_FOUND"})", nullptr},
    {"NotFoundLstat", "{\"id\":\"{{ID}}\",\"error\":{\"code\":\"file_read_failed\",\"message\":\"lstat: denied\"}}", 10, 10,
     0, R"({"detail":"lstat: denied","error_code":"file_read_failed","outcome":"REMOTE_NOT_FOUND"})", nullptr},
    {"LowerCaseNoSuchFile",
     "{\"id\":\"{{ID}}\",\"error\":{\"code\":\"file_read_failed\",\"message\":\"no such file\"}}", 10, 10, 0,
     R"({"detail":"no such file","error_code":"file_read_failed","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"CodeInOtherCase", "{\"id\":\"{{ID}}\",\"error\":{\"code\":\"File_Read_Failed\",\"message\":\"ENOENT\"}}", 10, 10, 0,
     R"({"detail":"ENOENT","error_code":"File_Read_Failed","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"ErrorWithoutCodeOrMessage", "{\"id\":\"{{ID}}\",\"error\":{}}", 10, 10, 0,
     R"({"detail":"","error_code":"unknown","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"ErrorCodeAndMessageNotText", "{\"id\":\"{{ID}}\",\"error\":{\"code\":7,\"message\":[\"ENOENT\"]}}", 10, 10, 0,
     R"({"detail":"","error_code":"unknown","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"ErrorWinsOverResult",
     "{\"id\":\"{{ID}}\",\"error\":{\"code\":\"busy\",\"message\":\"later\"},\"result\":{\"body_b64\":\"QUJD\",\"metadata\":" REGULAR("3") "}}",
     10, 10, 0, R"({"detail":"later","error_code":"busy","outcome":"TRANSPORT_ERROR"})", nullptr},

    // Malformed answers.
    {"NeitherResultNorError", ENVELOPE("\"x\":1"), 10, 10, 0,
     R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"ErrorNotObjectNoResult", "{\"id\":\"{{ID}}\",\"error\":\"boom\"}", 10, 10, 0,
     R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"ResultNotObject", ENVELOPE("\"result\":[{\"metadata\":{}}]"), 10, 10, 0,
     R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"ResultNull", ENVELOPE("\"result\":null,\"error\":null"), 10, 10, 0,
     R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"NoMetadata", ENVELOPE("\"result\":{\"body_b64\":\"QUJD\"}"), 10, 10, 0,
     R"({"detail":"response missing `metadata`","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"MetadataNotObject", RESULT("\"regular_file\"", "\"QUJD\""), 10, 10, 0,
     R"({"detail":"response missing `metadata`","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"BadSymbol", RESULT(REGULAR("3"), "\"QU!D\""), 10, 10, 0,
     R"({"detail":"body_b64 decode failed: Invalid symbol 33, offset 2.","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"BadLastSymbol", RESULT(REGULAR("2"), "\"QUJ=\""), 10, 10, 0,
     R"({"detail":"body_b64 decode failed: Invalid last symbol 74, offset 2.","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"BadLength", RESULT(REGULAR("3"), "\"QUJDQ\""), 10, 10, 0,
     R"({"detail":"body_b64 decode failed: Invalid input length: 5","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"MissingPadding", RESULT(REGULAR("2"), "\"QUJ\""), 10, 10, 0,
     R"({"detail":"body_b64 decode failed: Invalid padding","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"SurplusPadding", RESULT(REGULAR("3"), "\"QUJD=\""), 10, 10, 0,
     R"({"detail":"body_b64 decode failed: Invalid symbol 61, offset 4.","outcome":"TRANSPORT_ERROR"})", nullptr},
    {"DecodeBeforeKind", RESULT("{\"kind\":\"directory\",\"size_bytes\":0}", "\"*\""), 10, 10, 0,
     R"({"detail":"body_b64 decode failed: Invalid symbol 42, offset 0.","outcome":"TRANSPORT_ERROR"})", nullptr},

    // Policy.
    {"TooLarge", RESULT(REGULAR("11"), "\"QUJD\""), 10, 10, 1,
     R"({"metadata":{"kind":"regular_file","size_bytes":11},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"file_too_large"})",
     nullptr},
    {"EmptyNotAllowed", RESULT(REGULAR("0"), "\"\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":0},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"DirectoryBeforeEmptiness", RESULT("{\"kind\":\"directory\",\"size_bytes\":0}", "\"\""), 10, 10, 0,
     R"({"metadata":{"kind":"directory","size_bytes":0},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"unsupported_remote_kind"})",
     nullptr},
    {"Symlink", RESULT("{\"kind\":\"symlink\",\"size_bytes\":4}", "\"QUJD\""), 10, 10, 1,
     R"({"metadata":{"kind":"symlink","size_bytes":4},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"unsupported_remote_kind"})",
     nullptr},
    {"KindCaseSensitive", RESULT("{\"kind\":\"Regular_File\",\"size_bytes\":3}", "\"QUJD\""), 10, 10, 1,
     R"({"metadata":{"kind":"Regular_File","size_bytes":3},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"unsupported_remote_kind"})",
     nullptr},
    {"KindMissing", RESULT("{\"size_bytes\":3}", "\"QUJD\""), 10, 10, 1,
     R"({"metadata":{"size_bytes":3},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"unsupported_remote_kind"})",
     nullptr},
    {"KindNotText", RESULT("{\"kind\":0,\"size_bytes\":3}", "\"QUJD\""), 10, 10, 1,
     R"({"metadata":{"kind":0,"size_bytes":3},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"unsupported_remote_kind"})",
     nullptr},
    {"UnstatedSizeNeedsZeroAllowed", RESULT("{\"kind\":\"regular_file\"}", "\"QUJD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file"},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"NegativeSizeUnstated", RESULT(REGULAR("-1"), "\"QUJD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":-1},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"FractionalSizeUnstated", RESULT(REGULAR("12.0"), "\"QUJD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":12.0},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"ExponentSizeUnstated", RESULT(REGULAR("1e2"), "\"QUJD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":100.0},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"HugeSizeUnstated", RESULT(REGULAR("18446744073709551616"), "\"QUJD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":1.8446744073709552e19},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"LargestSizeStated", RESULT(REGULAR("18446744073709551615"), "\"QUJD\""), 10, 10, 1,
     R"({"metadata":{"kind":"regular_file","size_bytes":18446744073709551615},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"file_too_large"})",
     nullptr},
    {"SizeAsTextUnstated", RESULT("{\"kind\":\"regular_file\",\"size_bytes\":\"3\"}", "\"QUJD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":"3"},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"zero_byte_read_not_allowed"})",
     nullptr},
    {"Binary", RESULT(REGULAR("3"), "\"QQBD\""), 10, 10, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"BLOCKED_BINARY_HEURISTIC"})", nullptr},
    {"BinaryAtSniffEdge", RESULT(REGULAR("3"), "\"QUIA\""), 10, 3, 0,
     R"({"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"BLOCKED_BINARY_HEURISTIC"})", nullptr},
};

// The written contents hold zero bytes; give their lengths from the outcome.
std::string expected_content(const ReplyCase& c) {
  // Relies on `want` being an OK outcome. The refused cases carry no bytes_written, which is why
  // the caller looks at `written` before calling this.
  auto v = json::parse(c.want);
  size_t n = v->get("bytes_written")->as_uint();
  // The explicit length keeps embedded zeros. For "A\0C" the outcome says 3, giving three bytes,
  // where a plain C string conversion would stop after the A.
  return std::string(c.written, n);
}

// WithParamInterface is used because OpenTransactionTest already derives from testing::Test;
// TestWithParam would add a second Test base.
class ReplyFormTest : public OpenTransactionTest, public testing::WithParamInterface<ReplyCase> {};
TEST_P(ReplyFormTest, GivesItsOutcomeAndTouchesTheCacheOnlyWhenOk) {
  const auto& c = GetParam();
  std::string key = open_replying(c.reply);
  std::string cache = dir_ / "cache/file.txt";
  // Every case starts with an existing cache file, so an OK outcome has to replace old content and
  // any other outcome has to leave it alone.
  write_file(cache, kOldCache);
  // Taken after the old content is written and before the open. Taken any later, it could record a
  // change that it is meant to reveal.
  auto before = CacheSnapshot::of(cache);
  EXPECT_EQ(run(key, "/srv/file.txt", cache, c.max_bytes, c.sniff, c.allow_zero), c.want);
  if (c.written == nullptr) {
    // Compares the inode too, so writing a temporary and renaming it over the cache is noticed
    // even if the bytes come out equal.
    EXPECT_EQ(CacheSnapshot::of(cache), before);
  } else {
    EXPECT_EQ(read_file(cache), expected_content(c));
  }
}
// The generator turns each case's name into part of the test name. GoogleTest accepts only
// letters, digits and underscores there and needs the names to be unique, so new rows must follow
// that.
INSTANTIATE_TEST_SUITE_P(File, ReplyFormTest, testing::ValuesIn(kReplies),
                         [](const auto& i) { return std::string(i.param.name); });

struct LineCase {
  const char* name;
  // Error positions in `want` count from 1. In "not json" the n looks like the start of null, so
  // the o at column 2 is the first wrong character; in the trailing text case the closing brace is
  // column 13 and the x is column 15.
  const char* line;
  const char* want;
};
// Lines the broker never routes (no string id, not JSON) reach the judging
// half only directly.
const LineCase kLines[] = {
    {"NotJson", "not json", R"({"detail":"response not JSON: expected ident at line 1 column 2","outcome":"TRANSPORT_ERROR"})"},
    {"Truncated", "{", R"({"detail":"response not JSON: EOF while parsing an object at line 1 column 1","outcome":"TRANSPORT_ERROR"})"},
    {"TrailingText", "{\"result\":{}} x", R"({"detail":"response not JSON: trailing characters at line 1 column 15","outcome":"TRANSPORT_ERROR"})"},
    {"Array", "[1,2]", R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})"},
    {"Text", "\"result\"", R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})"},
    {"Null", "null", R"({"detail":"response missing both `result` and `error`","outcome":"TRANSPORT_ERROR"})"},
};
// Needs no bridge and no session: the line goes straight into interpret_reply, the half of the
// transaction that judges an answer already received.
class ReplyLineTest : public testing::TestWithParam<LineCase> {};
TEST_P(ReplyLineTest, JudgesTheLine) {
  TempDir dir;
  std::string cache = dir / "c";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  OpenRequest r;
  r.local_cache_path = cache;
  // The size and sniff limits keep their defaults, because these lines fail at parsing or at the
  // search for a result, before any policy is applied.
  r.allow_zero_byte = true;
  EXPECT_EQ(json::write(to_json(interpret_reply(GetParam().line, r))), GetParam().want);
  // Even a line that is not JSON at all must leave the inode and the bytes as they were.
  EXPECT_EQ(CacheSnapshot::of(cache), before);
}
INSTANTIATE_TEST_SUITE_P(File, ReplyLineTest, testing::ValuesIn(kLines),
                         [](const auto& i) { return std::string(i.param.name); });

// A file written from an answer takes the remote's modification time, the
// record that lets a mirror refresh tell an untouched hydrated file is in
// step; without an integer time the file keeps the time of its write.
TEST(HydratedTimeTest, TheFileTakesTheRemotesModificationTime) {
  struct Case {
    const char* name;
    std::string mtime_json;  // "" leaves the member out
    // Empty means the answer gave no usable time, and the test then expects the time of the write
    // itself.
    std::optional<int64_t> want_ns;
    // The 5 MiB case makes about 7 MB of base64, so the time is also checked on a body far larger
    // than the ten-byte ones.
    size_t body_bytes;
  };
  // The nanosecond values need exact 64-bit integers. Near 1.7e18 neighbouring doubles lie 256
  // apart, so a time passed through floating point would lose the final 1 of 1700000000000000001
  // and fail. The negative value checks that a time before the epoch is not taken for an absent
  // one.
  const Case cases[] = {
      {"recent", "1766284800123456789", 1766284800123456789, 10},
      {"before_1970", "-1500000000", -1500000000, 10},
      {"large_body", "1700000000000000001", 1700000000000000001, 5u << 20},
      {"absent", "", std::nullopt, 10},
      {"not_an_integer", "\"soon\"", std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a file from the case before cannot supply the time being
    // checked.
    TempDir dir;
    std::string cache = dir / "hydrated.py";
    std::string body(c.body_bytes, 'x');
    // size_bytes is the true body length, so with the limits set below the outcome is OK in every
    // case and the time is what differs.
    std::string meta = "{\"kind\":\"regular_file\",\"size_bytes\":" + std::to_string(body.size()) +
                       (c.mtime_json.empty() ? "" : ",\"mtime_ns\":" + c.mtime_json) + "}";
    std::string line = "{\"id\":\"x\",\"ok\":true,\"result\":{\"body_b64\":\"" + text::base64_encode(body) +
                       "\",\"metadata\":" + meta + "}}";
    OpenRequest r;
    r.local_cache_path = cache;
    // 64 MiB lies well above the 5 MiB body; a lower limit would end the large case as a policy
    // block with no file to look at.
    r.max_bytes = 64u << 20;
    r.binary_sniff_bytes = 4096;
    // Five seconds of slack, because the file system stamps a file from its own, possibly coarser,
    // clock, and that stamp can lie slightly before the reading taken here.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    OpenOutcome o = interpret_reply(line, r);
    // An ASSERT leaves the whole test, so the remaining cases do not run after a failure here.
    // Going on would mean judging the time of a file that was not written.
    ASSERT_EQ(o.kind, Outcome::kOk);
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // Rebuilds one signed nanosecond count from the two parts. The nanosecond part is never
    // negative, so -1500000000 is stored as -2 seconds plus 500000000 ns, and -2000000000 +
    // 500000000 gives the expected value back.
    int64_t got = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (c.want_ns) {
      EXPECT_EQ(got, *c.want_ns);
    } else {
      // A lower bound is enough: had the file been given a zero or a stale time, it would fall
      // before this reading.
      EXPECT_GE(got, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    }
  }
}

// ---- large bodies: decoded a piece at a time while being written ----------

struct LargeCase {
  const char* name;
  // Where the body's text gets a byte outside the alphabet (a fraction of
  // its length), or none.
  double damage_at;
  // The limit is either 64 MiB, above the stated 13000001 bytes, or 1 MiB, below it. The second
  // makes the answer a policy refusal once its body has decoded.
  uint64_t max_bytes;
  // 4096 ends long before the late zero byte at 6 MiB; 8 MiB reaches past it, so there the search
  // has to go on through later pieces of the body.
  uint64_t sniff;
  bool zero_byte_late;  // a zero byte 6 MiB into the content
  // The cache path is then a folder with a file inside, and putting a file in its place fails with
  // "Is a directory".
  bool cache_is_folder;  // the write cannot succeed
  // The cache begins as an empty file and the request carries a Placeholder made from it, in place
  // of old content being replaced.
  bool placeholder;      // hydration's form of the write
  // Only the start of the outcome is compared. For an OK it stops after bytes_written, which is
  // followed by the metadata; the file's content is then checked in full.
  const char* want_prefix;
};
// About 17 MiB of text: several pieces. What counts is that every fault is
// judged as if the body had been decoded whole before anything was written:
// the decode error first, whatever comes later.
const LargeCase kLarge[] = {
    {"Whole", -1, 64 << 20, 4096, false, false, false, R"({"bytes_written":13000001,)"},
    {"WholeIntoPlaceholder", -1, 64 << 20, 4096, false, false, true, R"({"bytes_written":13000001,)"},
    {"BadSymbolInTheLastPiece", 0.97, 64 << 20, 4096, false, false, false,
     R"({"detail":"body_b64 decode failed: Invalid symbol 46, offset 16813335.","outcome":"TRANSPORT_ERROR"})"},
    {"BadSymbolInTheFirstPiece", 0.01, 64 << 20, 4096, false, false, false,
     R"({"detail":"body_b64 decode failed: Invalid symbol 46, offset 173333.","outcome":"TRANSPORT_ERROR"})"},
    {"BadSymbolInTheFinalGroup", 0.9999999, 64 << 20, 4096, false, false, false,
     R"({"detail":"body_b64 decode failed: Invalid symbol 46, offset 17333334.","outcome":"TRANSPORT_ERROR"})"},
    {"BadSymbolIntoPlaceholder", 0.5, 64 << 20, 4096, false, false, true,
     R"({"detail":"body_b64 decode failed: Invalid symbol 46, offset 8666668.","outcome":"TRANSPORT_ERROR"})"},
    {"BadSymbolOutranksPolicy", 0.97, 1 << 20, 4096, false, false, false,
     R"({"detail":"body_b64 decode failed: Invalid symbol 46, offset 16813335.","outcome":"TRANSPORT_ERROR"})"},
    {"BadSymbolOutranksWriteFailure", 0.97, 64 << 20, 4096, false, true, false,
     R"({"detail":"body_b64 decode failed: Invalid symbol 46, offset 16813335.","outcome":"TRANSPORT_ERROR"})"},
    {"PolicyAfterAGoodBody", -1, 1 << 20, 4096, false, false, false,
     R"({"metadata":{"kind":"regular_file","size_bytes":13000001},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"file_too_large"})"},
    {"ZeroByteBeyondTheFirstPieceWithinTheSniff", -1, 64 << 20, 8 << 20, true, false, false,
     R"({"metadata":{"kind":"regular_file","size_bytes":13000001},"outcome":"BLOCKED_BINARY_HEURISTIC"})"},
    {"ZeroByteBeyondTheSniffIsWritten", -1, 64 << 20, 4096, true, false, false, R"({"bytes_written":13000001,)"},
    {"WriteFailure", -1, 64 << 20, 4096, false, true, false,
     R"j({"detail":"local cache write failed: Is a directory (os error 21)","outcome":"TRANSPORT_ERROR"})j"},
};

// Deterministic, so a test can call it again rather than keep a copy. 7919 leaves 15 when divided
// by 26, so the letters run a, p, e and so on through the whole alphabet, and neighbours always
// differ; a dropped or doubled byte shifts what follows.
std::string large_content(const LargeCase& c) {
  std::string content(13000001, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
  // Index 6291456, beyond the 4096-byte sniff and inside the 8 MiB one.
  if (c.zero_byte_late) content[6 << 20] = '\0';
  return content;
}

std::string large_body(const LargeCase& c) {
  std::string body = text::base64_encode(large_content(c));
  // The body is 4333334 groups of four, 17333336 characters, and the product is cut to a whole
  // index. 0.97 gives 16813335 and 0.9999999 gives 17333334, the last character before the single
  // padding sign. Those are the offsets in the expected texts, and '.' is the symbol 46 they name.
  if (c.damage_at >= 0) body[static_cast<size_t>(c.damage_at * static_cast<double>(body.size()))] = '.';
  return body;
}

// The answer as a bridge streams it: "ok" first, or written last.
std::string streamed_line(const LargeCase& c, bool ok_last) {
  // The body comes before the metadata in both forms, so a reader taking it as it arrives does not
  // yet know the kind or size. When "ok" comes last it closes the object itself; otherwise a lone
  // brace does.
  return std::string(R"({"id":"{{ID}}",)") + (ok_last ? "" : R"("ok":true,)") + R"("result":{"body_b64":")" +
         large_body(c) + R"(","metadata":{"kind":"regular_file","size_bytes":13000001}})" +
         (ok_last ? R"(,"ok":true})" : "}");
}

// Sorted because directory_iterator gives entries in no particular order, which lets callers use
// ElementsAre with a fixed list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Shared by two tests over the same table: one hands the finished line to interpret_reply, the
// other sends it through a bridge. Their outcomes have to agree, so one row checks both routes.
class LargeBodyTest : public testing::TestWithParam<LargeCase> {};
TEST_P(LargeBodyTest, JudgedAsIfDecodedWholeFirst) {
  const LargeCase& c = GetParam();
  const std::string content = large_content(c);
  const std::string body = large_body(c);
  std::string line = R"({"id":"x","ok":true,"result":{"body_b64":")" + body +
                     R"(","metadata":{"kind":"regular_file","size_bytes":13000001}}})";
  TempDir dir;
  std::string cache = dir / "c";
  if (c.cache_is_folder) {
    // Creating a file below the path turns the cache path itself into a non-empty folder, so the
    // final step of the write cannot succeed.
    write_file(cache + "/inner", "x");
  } else {
    // A placeholder has to be empty when empty_placeholder looks at it; the other rows start from
    // old content.
    write_file(cache, c.placeholder ? "" : kOldCache);
  }
  auto before = CacheSnapshot::of(cache);
  // Declared outside the block that fills it, because the request keeps a pointer to it until
  // interpret_reply has returned.
  std::optional<Placeholder> placeholder;
  OpenRequest r;
  r.local_cache_path = cache;
  r.max_bytes = c.max_bytes;
  r.binary_sniff_bytes = c.sniff;
  r.allow_zero_byte = true;
  if (c.placeholder) {
    placeholder = empty_placeholder(cache);
    // Checked before the dereference below, as reading an empty optional would be undefined
    // behaviour.
    ASSERT_TRUE(placeholder.has_value());
    r.placeholder = &*placeholder;
  }
  // Moved, so the 17 MB line is not copied once more. `line` must not be read after this.
  std::string got = json::write(to_json(interpret_reply(std::move(line), r)));
  EXPECT_EQ(got.substr(0, std::strlen(c.want_prefix)), c.want_prefix) << got;
  // The outcome selects which check applies: an OK must have written the full content, and
  // anything else must have left the file as it was.
  if (got.find("\"outcome\":\"OK\"") != std::string::npos) {
    // EXPECT_TRUE on a comparison rather than EXPECT_EQ, so a mismatch does not print two 13 MB
    // strings.
    EXPECT_TRUE(read_file(cache) == content);
  } else if (!c.cache_is_folder) {
    // In the placeholder rows this means the same inode and still no content, so a failed write
    // must not leave a partly filled placeholder. The folder row is left out, as a snapshot
    // describes a regular file.
    EXPECT_EQ(CacheSnapshot::of(cache), before);
  }
  // No temporary sibling is left, whatever the outcome.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, testing::ElementsAre("c"));
}

// The same answers through a bridge that writes them in pieces, so the
// body is taken while its line arrives (file/streamed_body.h): the same
// outcome, the same file, nothing left beside it, in both forms of the
// line's head the bridge writes.
TEST_P(LargeBodyTest, StreamedWhileArrivingJudgedTheSame) {
  const LargeCase& c = GetParam();
  if (c.placeholder) GTEST_SKIP() << "the export writes no placeholder";
  // With "ok" last, the body has passed by before that member is seen, so both orders have to lead
  // to the same judgement.
  for (bool ok_last : {false, true}) {
    SCOPED_TRACE(ok_last);
    TempDir dir;
    std::string line = streamed_line(c, ok_last);
    // 17 MB is more than Linux accepts in a single environment string, so the bridge gets the path
    // of a file holding the reply.
    write_file(dir / "reply", line);
    std::string failure;
    testing_support::BridgeSessions sessions;
    // Pieces of 1 MiB cut this line into 17 writes with a short pause between them, so the reader
    // meets the body in parts and not as one finished line.
    std::string key = sessions.open("file-stream", {{"FAKE_BRIDGE_REPLY_FILE", dir / "reply"},
                                                    {"FAKE_BRIDGE_WRITE_CHUNK", "1048576"},
                                                    {"FAKE_BRIDGE_WRITE_PAUSE_MS", "2"}},
                                    &failure);
    ASSERT_FALSE(key.empty()) << failure;
    std::string cache = dir / "c";
    if (c.cache_is_folder) {
      write_file(cache + "/inner", "x");
    } else {
      write_file(cache, kOldCache);
    }
    auto before = CacheSnapshot::of(cache);
    std::vector<char> out(1 << 16);
    // The one-minute limit leaves ample time for the paced reply, so a timeout does not hide the
    // outcome under test.
    ASSERT_EQ(trovanel_file_open_transaction(key.c_str(), "/big", cache.c_str(), c.max_bytes, c.sniff, 1, 60000,
                                             out.data(), out.size()),
              0);
    std::string got(out.data());
    EXPECT_EQ(got.substr(0, std::strlen(c.want_prefix)), c.want_prefix) << got;
    if (got.find("\"outcome\":\"OK\"") != std::string::npos) {
      EXPECT_TRUE(read_file(cache) == large_content(c));
    } else if (!c.cache_is_folder) {
      EXPECT_EQ(CacheSnapshot::of(cache), before);
    }
    // The reply file lives in the same folder and is expected there; any third name would be a
    // temporary left behind.
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("c", "reply"));
  }
}

INSTANTIATE_TEST_SUITE_P(File, LargeBodyTest, testing::ValuesIn(kLarge),
                         [](const auto& i) { return std::string(i.param.name); });

// A slow bridge's large answer: the body is in the temporary file before
// the line has ended, and an answer that never ends, or ends with the
// bridge, leaves nothing behind.
class StreamedBodyTest : public OpenTransactionTest {
 protected:
  // 13 MB of content, written a MiB each 40 ms: about half a second.
  std::string open_slow(const std::string& reply_end, const Env& extra = {}) {
    std::string content(13000001, 'q');
    // The text stops inside the body string, and reply_end has to supply the closing quote and
    // everything after it. With an empty reply_end the JSON breaks off in the middle of the body.
    // There is no "ok" at the head, so a case that wants one puts it at the end.
    std::string line = R"({"id":"{{ID}}","result":{"body_b64":")" + text::base64_encode(content) + reply_end;
    write_file(dir_ / "reply", line);
    Env env = {{"FAKE_BRIDGE_REPLY_FILE", dir_ / "reply"},
               {"FAKE_BRIDGE_WRITE_CHUNK", "1048576"},
               {"FAKE_BRIDGE_WRITE_PAUSE_MS", "40"}};
    // Extra settings are appended after the common ones. The callers use them to drop the line end
    // or to make the bridge exit.
    env.insert(env.end(), extra.begin(), extra.end());
    return open_bridge(env);
  }
  // A temporary sibling of the cache holding more than `bytes`.
  bool part_file_over(uint64_t bytes) {
    for (const auto& e : std::filesystem::directory_iterator(mirror_.path())) {
      std::error_code ec;
      // The order of the tests matters. On an error file_size returns the largest possible value,
      // which would pass the comparison, so `ec` is looked at afterwards. Such an error is
      // possible because the opening thread can remove the file while this loop runs.
      if (e.path().filename().string().ends_with(".part") && e.file_size(ec) > bytes && !ec) return true;
    }
    return false;
  }
  // Kept apart from dir_, which holds the reply file, so a listing shows just the cache and
  // whatever the transaction put beside it.
  TempDir mirror_;
};

// A line that never ends is never judged: what the file holds before the
// open gives up was written while the line arrived.
TEST_F(StreamedBodyTest, BodyIsWrittenWhileTheLineArrivesAndANeverEndingLineLeavesNothing) {
  // With neither a reply end nor a line end, the bridge sends the whole body and then leaves the
  // line open, so the open can finish only by running out of time.
  std::string key = open_slow("", {{"FAKE_BRIDGE_LINE_END", ""}});
  std::string cache = mirror_ / "c";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  // Atomic because the waiting thread reads it while the other one runs. `got` needs no such care,
  // as it is read after the join.
  std::atomic<bool> done{false};
  std::string got;
  std::thread open([&] {
    // Four seconds is several times what the paced body needs, so more than 1 MiB can reach the
    // temporary file before the wait gives up.
    got = run(key, "/big", cache, 64 << 20, 4096, 1, 4000);
    done = true;
  });
  // Also ends when the open has finished, so an early failure does not use up the whole waiting
  // time. `early` then separates the two reasons: the part file has to be seen while the open is
  // still going on.
  bool seen = wait_until([&] { return done.load() || part_file_over(1 << 20); });
  bool early = seen && !done.load();
  // Joined before any check. Leaving the test with a joinable thread would end the whole process
  // through std::terminate, so no ASSERT may come between starting and joining it.
  open.join();
  EXPECT_TRUE(early);
  EXPECT_EQ(got, R"({"detail":"file/read exceeded 4000 ms","outcome":"TRANSPORT_ERROR"})");
  EXPECT_EQ(CacheSnapshot::of(cache), before);
  EXPECT_THAT(names_in(mirror_.path()), testing::ElementsAre("c"));
}

// A write may make the cache file's folders, but only for an answer that
// passed: a large body bound for a folder not there yet is not taken early.
TEST_F(StreamedBodyTest, MissingFolderIsMadeOnlyForAnAnswerThatPasses) {
  std::string key = open_slow(R"(","metadata":{"kind":"regular_file","size_bytes":13000001}},"ok":true})");
  std::string cache = mirror_ / "new/c";
  // The limit of 1 MiB is below the stated 13000001 bytes. The refusal is known once the metadata
  // behind the body has arrived, and by then nothing may have been created.
  EXPECT_EQ(run(key, "/big", cache, 1 << 20, 4096, 1, 60000),
            R"({"metadata":{"kind":"regular_file","size_bytes":13000001},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"file_too_large"})");
  // An empty listing shows that "new" itself was not made, not merely that it has no file in it.
  EXPECT_TRUE(names_in(mirror_.path()).empty());
  // The same answer over the same session, now under a limit it meets, so the difference lies in
  // the limit alone.
  EXPECT_THAT(run(key, "/big", cache, 64 << 20, 4096, 1, 60000), testing::StartsWith(R"({"bytes_written":13000001,)"));
  EXPECT_TRUE(read_file(cache) == std::string(13000001, 'q'));
  EXPECT_THAT(names_in(mirror_ / "new"), testing::ElementsAre("c"));
}

TEST_F(StreamedBodyTest, BridgeEndingMidLineIsABrokenPipeAndLeavesNothing) {
  // The first request is the slow open, which cannot complete because its line has no end. The
  // second brings the count to 2, so the bridge ends while the first is still receiving.
  std::string key = open_slow("", {{"FAKE_BRIDGE_LINE_END", ""}, {"FAKE_BRIDGE_EXIT_AFTER", "2"}});
  std::string cache = mirror_ / "c";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  std::string first;
  std::thread open([&] { first = run(key, "/big", cache, 64 << 20, 4096, 1, 60000); });
  // Once the body is being taken, a second request makes the bridge exit.
  EXPECT_TRUE(wait_until([&] { return part_file_over(1 << 20); }));
  // Its own cache path, so that a file it left would appear in the listing as "d". It fails the
  // same way, as the bridge ends without completing an answer to it.
  std::string second = run(key, "/other", mirror_ / "d", 64 << 20, 4096, 1, 60000);
  open.join();
  EXPECT_THAT(first, testing::StartsWith(R"({"detail":"broken pipe: )"));
  EXPECT_THAT(second, testing::StartsWith(R"({"detail":"broken pipe: )"));
  // The first open had already put more than 1 MiB in its temporary file; both that file and any
  // claim on the old cache have to be gone.
  EXPECT_EQ(CacheSnapshot::of(cache), before);
  EXPECT_THAT(names_in(mirror_.path()), testing::ElementsAre("c"));
}

// ---- a real remote file tree ----------------------------------------------

class FileRootTest : public OpenTransactionTest {
 protected:
  void SetUp() override {
    root_ = dir_ / "remote";
    log_ = dir_ / "requests.log";
    // Remote paths are looked up below root_, so "/srv/app/a.txt" names this file. Its 12 bytes,
    // newline included, are the figure the outcomes below expect.
    write_file(root_ + "/srv/app/a.txt", "hello world\n");
    key_ = open_bridge({{"FAKE_BRIDGE_FILE_ROOT", root_}, {"FAKE_BRIDGE_REQUEST_LOG", log_}});
  }
  // Splits the log at each newline. A last line without one is still counted, and a final newline
  // adds no empty entry: "a\nb\n" gives i = 0, then 2, then 4, where the loop ends with two lines.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    std::string all = read_file(log_);
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find('\n', i);
      // Without this, the arithmetic below would run on npos, and the position after it would wrap
      // round to 0 and never finish.
      if (j == std::string::npos) j = all.size();
      lines.push_back(all.substr(i, j - i));
      i = j + 1;
    }
    return lines;
  }
  std::string root_, log_, key_;
};

TEST_F(FileRootTest, OpensARemoteFile) {
  // Neither "mirror" nor "deep" exists yet, so an OK here also shows that the folders on the way
  // are made.
  std::string cache = dir_ / "mirror/deep/a.txt";
  EXPECT_EQ(run(key_, "/srv/app/a.txt", cache),
            R"({"bytes_written":12,"metadata":{"kind":"regular_file","size_bytes":12},"outcome":"OK"})");
  EXPECT_EQ(read_file(cache), "hello world\n");
}

TEST_F(FileRootTest, EveryByteValueAndALargeFileArriveIntact) {
  std::string content;
  // Runs through the values 1 to 255. Zero is left out because one within the first 4096 bytes
  // would make the open refuse the file as binary.
  for (int i = 0; i < (5 << 20) + 7; ++i) content += static_cast<char>(1 + i % 255);
  write_file(root_ + "/big.bin", content);
  std::string cache = dir_ / "big.bin";
  std::string want = R"({"bytes_written":)" + std::to_string(content.size()) +
                     R"(,"metadata":{"kind":"regular_file","size_bytes":)" + std::to_string(content.size()) +
                     R"(},"outcome":"OK"})";
  // The limit is raised because the default of 1 MiB is below the 5242887 bytes of this file.
  EXPECT_EQ(run(key_, "/big.bin", cache, 64 << 20), want);
  EXPECT_TRUE(read_file(cache) == content);
}

TEST_F(FileRootTest, MissingFileIsNotFound) {
  std::string cache = dir_ / "cache";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  // Both parts of the error are needed for REMOTE_NOT_FOUND: the code file_read_failed and a
  // message that speaks of a missing file or of lstat.
  EXPECT_EQ(run(key_, "/srv/app/missing.txt", cache),
            R"j({"detail":"lstat failed: No such file or directory (os error 2)","error_code":"file_read_failed","outcome":"REMOTE_NOT_FOUND"})j");
  EXPECT_EQ(CacheSnapshot::of(cache), before);
}

TEST_F(FileRootTest, DirectoryIsRefused) {
  std::string cache = dir_ / "cache";
  // The directory states size 0 and zero sizes are not allowed either, so the reason given shows
  // that the kind is judged first.
  EXPECT_EQ(run(key_, "/srv/app", cache, 10, 10, 0),
            R"({"metadata":{"kind":"directory","size_bytes":0},"outcome":"BLOCKED_BY_POLICY","unsupported_reason":"unsupported_remote_kind"})");
  // The cache did not exist before, so a refusal must not create it, not even as an empty file.
  EXPECT_EQ(access(cache.c_str(), F_OK), -1);
}

TEST_F(FileRootTest, CacheWriteFailureIsReportedAndLeavesNoTemporary) {
  std::string cache = dir_ / "cachedir";
  // A folder with a file in it stands where the cache should go. The remote side answers
  // correctly, so the failure comes from the local write alone.
  write_file(cache + "/inner", "x");
  EXPECT_EQ(run(key_, "/srv/app/a.txt", cache),
            R"j({"detail":"local cache write failed: Is a directory (os error 21)","outcome":"TRANSPORT_ERROR"})j");
  EXPECT_EQ(read_file(cache + "/inner"), "x");
  // No temporary sibling of the cache is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  // Names everything the fixture and this test put there, so one more entry means a temporary that
  // was not removed.
  EXPECT_THAT(names, testing::UnorderedElementsAre("cachedir", "remote", "requests.log"));
}

TEST_F(FileRootTest, RequestLineOnTheWire) {
  // Quote, backslash, newline and a control byte must be escaped, while the two bytes of the
  // accented letter go out as they are. An unescaped newline would split the request in two.
  std::string remote = "/srv/app/a \"q\"\\\n\x01\xc3\xa9.txt";
  // The outcome is not compared, since no such file exists; what counts is the line the bridge
  // logged. 250 has to appear there as given, although the wait itself is longer.
  run(key_, remote, dir_ / "c", 10, 10, 1, 250);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  // The pattern is pieced together so the two UTF-8 bytes can stand between raw strings. The id
  // may not begin with 0, and the member order is part of what is matched.
  EXPECT_THAT(lines[0], testing::MatchesRegex(
                            R"(\{"id":"file_open_[1-9][0-9]*","method":"file/read","params":\{"remote_absolute_path":"/srv/app/a \\"q\\"\\\\\\n\\u0001)"
                            "\xc3\xa9"
                            R"(\.txt"\},"timeout_ms":250,"trace":"off"\})"));
}

TEST_F(FileRootTest, SizingCallRepeatsTheWholeTransaction) {
  std::string cache = dir_ / "c";
  const std::string want = R"({"bytes_written":12,"metadata":{"kind":"regular_file","size_bytes":12},"outcome":"OK"})";
  // Null with length 0 asks for the size needed, terminator included. The transaction has still
  // run, which the read of the cache below proves.
  EXPECT_EQ(trovanel_file_open_transaction(key_.c_str(), "/srv/app/a.txt", cache.c_str(), 100, 100, 0, 5000,
                                           nullptr, 0),
            static_cast<int32_t>(want.size() + 1));
  EXPECT_EQ(read_file(cache), "hello world\n");
  // Removed so that the next call has to write the file again; otherwise the earlier copy would
  // satisfy the check.
  unlink(cache.c_str());
  // One byte short: the text would fit, but not its terminator.
  std::vector<char> buf(want.size(), '\x5a');
  EXPECT_EQ(trovanel_file_open_transaction(key_.c_str(), "/srv/app/a.txt", cache.c_str(), 100, 100, 0, 5000,
                                           buf.data(), buf.size()),
            static_cast<int32_t>(want.size() + 1));
  // A buffer that is too small gets nothing at all, not a shortened text, although the file has
  // been written.
  EXPECT_THAT(buf, testing::Each('\x5a'));
  EXPECT_EQ(read_file(cache), "hello world\n");
  // Exactly the size the earlier calls returned, so the smallest buffer they promise is enough.
  buf.assign(want.size() + 1, '\x5a');
  EXPECT_EQ(trovanel_file_open_transaction(key_.c_str(), "/srv/app/a.txt", cache.c_str(), 100, 100, 0, 5000,
                                           buf.data(), buf.size()),
            0);
  EXPECT_EQ(std::string(buf.data()), want);
  // Three calls, three requests: a caller that asks for the size first pays for a full second
  // transfer and a second cache write.
  EXPECT_EQ(logged().size(), 3u);
}

TEST_F(FileRootTest, ArgumentChecksSendNothing) {
  const char* bad = "\xff";
  std::string cache = dir_ / "c";
  char buf[64];
  EXPECT_EQ(trovanel_file_open_transaction(key_.c_str(), "/srv/app/a.txt", nullptr, 1, 1, 1, 1, buf, 64),
            TROVANEL_ERR_NULL);
  // Two arguments are not UTF-8 and one is null; the null is what gets reported, so null checks on
  // every pointer come before text checks.
  EXPECT_EQ(trovanel_file_open_transaction(bad, bad, nullptr, 1, 1, 1, 1, buf, 64), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_open_transaction(nullptr, "/a", cache.c_str(), 1, 1, 1, 1, buf, 64), TROVANEL_ERR_NULL);
  EXPECT_EQ(trovanel_file_open_transaction(key_.c_str(), bad, cache.c_str(), 1, 1, 1, 1, buf, 64),
            TROVANEL_ERR_UTF8);
  EXPECT_EQ(trovanel_file_open_transaction(bad, "/a", cache.c_str(), 1, 1, 1, 1, buf, 64), TROVANEL_ERR_UTF8);
  // A lead byte with nothing after it. This covers an incomplete sequence, where the byte used
  // above can never occur in UTF-8.
  EXPECT_EQ(trovanel_file_open_transaction(key_.c_str(), "/srv/app/a.txt", "\xc3", 1, 1, 1, 1, buf, 64),
            TROVANEL_ERR_UTF8);
  // A request that did go out shows the log works.
  run(key_, "/srv/app/a.txt", cache);
  // Exactly one line, so none of the six refused calls above reached the bridge.
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(access(cache.c_str(), F_OK), 0);
}

TEST_F(FileRootTest, ConcurrentTransactionsOnOneBridgeEachGetTheirOwnFile) {
  constexpr int kThreads = 8, kEach = 12;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The lengths run from 100 to 195 with no repeat, as t * 12 + i is different for each pair,
      // and each thread has its own letter. An answer given to the wrong request therefore shows
      // in the file's content.
      write_file(root_ + "/c/" + std::to_string(t) + "-" + std::to_string(i), std::string(100 + t * kEach + i, 'a' + t));
    }
  }
  // Counted across the threads and checked once after the join.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop variable changes while the threads run; the rest
    // is shared and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        std::string cache = dir_ / ("out/" + name);
        std::vector<char> buf(4096);
        int32_t rc = trovanel_file_open_transaction(key_.c_str(), ("/c/" + name).c_str(), cache.c_str(), 1 << 20,
                                                    64, 0, 20000, buf.data(), buf.size());
        auto v = json::parse(buf.data());
        // The order keeps the reads valid: `v` is tested before it is dereferenced, and the file
        // is compared last, once the outcome is OK.
        if (rc != 0 || !v || *v->get_string("outcome") != "OK" ||
            read_file(cache) != std::string(100 + t * kEach + i, 'a' + t)) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  std::set<std::string> ids;
  for (const auto& line : logged()) {
    auto v = json::parse(line);
    ASSERT_TRUE(v.has_value()) << line;
    // A set, so a repeated id would make the count fall below the 96 requests sent.
    ids.emplace(*v->get_string("id"));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

// ---- transport outcomes ----------------------------------------------------

TEST_F(OpenTransactionTest, SessionMissing) {
  std::string cache = dir_ / "c";
  // An unknown key is a matter for the outcome text, not for the return code, and `run` checks
  // that the call returned 0.
  EXPECT_EQ(run("no-such-session-key", "/a", cache),
            R"({"detail":"broker has no active session","outcome":"TRANSPORT_ERROR"})");
  EXPECT_EQ(access(cache.c_str(), F_OK), -1);
}

TEST_F(OpenTransactionTest, SilentBridgeTimesOutAfterAtLeastOneSecond) {
  std::string log = dir_ / "requests.log";
  // The bridge logs each request but never answers, so the length of the wait is decided on this
  // side.
  std::string key = open_bridge({{"FAKE_BRIDGE_MODE", "silent"}, {"FAKE_BRIDGE_REQUEST_LOG", log}});
  std::string cache = dir_ / "c";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  // Both figures lie below the one-second minimum. 0 shows that no timeout given does not mean
  // giving up at once.
  for (uint64_t timeout : {0ull, 250ull}) {
    SCOPED_TRACE(timeout);
    auto start = std::chrono::steady_clock::now();
    // The message quotes the figure the caller passed, even though the real wait was one second.
    EXPECT_EQ(run(key, "/a", cache, 10, 10, 1, timeout),
              R"({"detail":"file/read exceeded )" + std::to_string(timeout) + R"( ms","outcome":"TRANSPORT_ERROR"})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(CacheSnapshot::of(cache), before);
  // The bridge is told the caller's figure, not the adjusted wait.
  std::string sent = read_file(log);
  EXPECT_THAT(sent, testing::HasSubstr(R"("timeout_ms":0,"trace":"off"})"));
  EXPECT_THAT(sent, testing::HasSubstr(R"("timeout_ms":250,"trace":"off"})"));
}

TEST_F(OpenTransactionTest, AnswerWithinTheCallersTimeoutArrives) {
  // A delay of 1.5 seconds lies beyond the one-second minimum, so this fails if that minimum were
  // used as the wait in place of the caller's 20 seconds.
  std::string key = open_bridge({{"FAKE_BRIDGE_REPLY", RESULT(REGULAR("3"), "\"QUJD\"")}, {"FAKE_BRIDGE_DELAY_MS", "1500"}});
  std::string cache = dir_ / "c";
  EXPECT_EQ(run(key, "/a", cache, 10, 10, 0, 20000),
            R"({"bytes_written":3,"metadata":{"kind":"regular_file","size_bytes":3},"outcome":"OK"})");
}

TEST_F(OpenTransactionTest, NotJsonAnswerIsNeverRoutedSoTheRequestTimesOut) {
  // The answer contains the right id, but as it is not JSON there is no id member to match it to
  // the waiting request.
  std::string key = open_replying("not json {{ID}}");
  std::string cache = dir_ / "c";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  // A timeout of 0 keeps the test short: the wait is then the minimum of one second.
  EXPECT_EQ(run(key, "/a", cache, 10, 10, 1, 0),
            R"({"detail":"file/read exceeded 0 ms","outcome":"TRANSPORT_ERROR"})");
  EXPECT_EQ(CacheSnapshot::of(cache), before);
}

TEST_F(OpenTransactionTest, BridgeExitingIsABrokenPipe) {
  // The bridge reads the one request and ends without answering, well inside the 20-second wait,
  // so the open has to notice the end of the output and not the clock.
  std::string key = open_bridge({{"FAKE_BRIDGE_MODE", "silent"}, {"FAKE_BRIDGE_EXIT_AFTER", "1"}});
  std::string cache = dir_ / "c";
  write_file(cache, kOldCache);
  auto before = CacheSnapshot::of(cache);
  std::string first = run(key, "/a", cache, 10, 10, 1, 20000);
  EXPECT_THAT(first, testing::StartsWith(R"({"detail":"broken pipe: )"));
  EXPECT_THAT(first, testing::HasSubstr("bridge stdout ended before a response arrived"));
  EXPECT_THAT(first, testing::EndsWith(R"(","outcome":"TRANSPORT_ERROR"})"));
  // Between the broken pipe and the session being marked inactive there may be a short gap.
  // Without this wait the second open could still meet an active session and report a different
  // detail.
  ASSERT_TRUE(wait_until([&] { return trovanel_broker_is_active(key.c_str()) == 0; }));
  EXPECT_EQ(run(key, "/a", cache, 10, 10, 1, 20000),
            R"j({"detail":"broken pipe: session is not Active (reset or already terminated)","outcome":"TRANSPORT_ERROR"})j");
  EXPECT_EQ(CacheSnapshot::of(cache), before);
}

// ---- ids and waits -----------------------------------------------------------

TEST(RequestIdTest, DistinctAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  // Each thread appends to its own inner vector and the outer one is never resized, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = next_request_id();
        // In a thread an ASSERT leaves just the lambda; the count of ids at the end then comes out
        // short as well.
        ASSERT_EQ(id.rfind("file_open_", 0), 0u);
        // "file_open_" is 10 characters long, so the rest is the number alone.
        std::string digits = id.substr(10);
        ASSERT_FALSE(digits.empty());
        ASSERT_NE(digits[0], '0');
        got[t].push_back(std::stoull(digits));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& ids : got) {
    // Strictly increasing within one thread. Between threads no order can be seen from here, so
    // across them the ids are checked just for being distinct.
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // They are clock readings: within a minute of now.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The subtraction is unsigned and wraps when the id is older than `now`; adding 60 seconds
  // brings it back. An id 5 seconds old gives 55 seconds and one 5 seconds ahead gives 65, both
  // under 120. One that is 61 seconds old stays a huge number and fails.
  EXPECT_LT(*all.rbegin() - now + 60'000'000'000ull, 120'000'000'000ull);
}

TEST(RequestIdTest, WaitIsAtLeastOneSecondAndNeverOverflows) {
  using std::chrono::milliseconds;
  EXPECT_EQ(request_wait(0), milliseconds(1000));
  // 999 and 1001 sit on either side of the minimum: the first is raised to 1000 and the second
  // passes unchanged.
  EXPECT_EQ(request_wait(999), milliseconds(1000));
  EXPECT_EQ(request_wait(1000), milliseconds(1000));
  EXPECT_EQ(request_wait(1001), milliseconds(1001));
  EXPECT_EQ(request_wait(86'400'000), milliseconds(86'400'000));
  // The largest value does not fit a signed millisecond count, where it would turn negative and
  // end the wait at once. It has to be capped, and the cap must still be at least 50 years.
  auto huge = request_wait(UINT64_MAX);
  EXPECT_GE(huge, std::chrono::hours(24 * 365 * 50));
  // A deadline on the steady clock stays in range.
  auto now = std::chrono::steady_clock::now();
  // A steady clock counting nanoseconds in 64 signed bits covers about 292 years, so the cap needs
  // room for the current reading as well. An overflow would put the deadline in the past.
  EXPECT_GT(now + huge, now);
}

TEST(RequestIdTest, RequestLineMembersInOrder) {
  // The largest unsigned 64-bit number has to come out digit for digit; passing it through a
  // signed or floating type would change it.
  EXPECT_EQ(build_request_line("file_open_7", "/a\"b", 18446744073709551615ull),
            R"({"id":"file_open_7","method":"file/read","params":{"remote_absolute_path":"/a\"b"},"timeout_ms":18446744073709551615,"trace":"off"})");
}

}  // namespace
}  // namespace trovanel::file
