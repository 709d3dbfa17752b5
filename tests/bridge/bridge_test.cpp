// The bridge family through its C exports: every export's cases, the output
// buffer convention on each produced text, argument checks, nesting limits,
// and arbitrary or mutated input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace {

using TextExport = int32_t (*)(const char*, char*, size_t);

// Fills buffers before a call so that a stray write shows up. It must not be NUL, because call()
// takes the first NUL in the buffer as the end of the text.
constexpr char kSentinel = '\x5a';
// Differs from the error messages in the test inputs, so a result of "FB" proves that the fallback
// was taken and not a message from the response.
constexpr const char* kFallback = "FB";

// Binds the fallback so that the export fits TextExport and can stand in the same tables and loops
// as the exports that take one text.
int32_t error_message_fb(const char* response, char* out, size_t out_cap) {
  return trovanel_bridge_error_message(response, kFallback, out, out_cap);
}

// Looks at the bytes from index `from` to the end. With from equal to the size the range is empty
// and the answer is true, as when a text fills its buffer exactly.
bool untouched(const std::vector<char>& buf, size_t from = 0) {
  return std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(),
                     [](char c) { return c == kSentinel; });
}

// What an export gave: a status (or error) code, or 0 and its text.
struct Got {
  // Negative for a refused argument, positive for a status. A text too long for the buffer would
  // put its needed size here, so it would compare unequal to the expected text.
  int32_t code;
  std::string text;
  // Compares the text as well as the code, so an empty text (code 0) and a status stay different
  // outcomes.
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints code and text when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{code " << g.code << ", text \"" << g.text << "\"}";
}

// The expected outcome of a call that writes a text. An empty t is still a success: text("") means
// that one NUL was written.
Got text(std::string t) { return Got{0, std::move(t)}; }
Got status(int32_t code) { return Got{code, {}}; }

// Calls with a roomy sentinel-filled buffer. A text must end in one NUL
// with nothing written past it; a status must leave the buffer untouched.
Got call(TextExport fn, const char* in, size_t cap = 1 << 16) {
  // The default capacity of 65536 bytes holds the texts of these tests, so a call meant to succeed
  // is not mistaken for a size query.
  std::vector<char> buf(cap, kSentinel);
  Got g{fn(in, buf.data(), buf.size()), {}};
  if (g.code == 0) {
    // The first NUL ends the text. Should an export put a NUL inside its text, the bytes after it
    // would no longer be sentinels and the check below would report them.
    auto nul = std::find(buf.begin(), buf.end(), '\0');
    EXPECT_NE(nul, buf.end()) << "no NUL written";
    // Without a NUL there is no end to measure: nul - begin + 1 would lie past the buffer. The
    // text stays empty and the caller's comparison goes on with that.
    if (nul == buf.end()) return g;
    g.text.assign(buf.begin(), nul);
    EXPECT_TRUE(untouched(buf, static_cast<size_t>(nul - buf.begin()) + 1)) << "wrote past the NUL";
  } else {
    // Holds for argument errors and for statuses alike: a nonzero return promises the host that
    // its buffer is as it was.
    EXPECT_TRUE(untouched(buf)) << "wrote although it returned " << g.code;
  }
  return g;
}

// The output buffer convention around a text the export produces: the size
// with no buffer, the size and an untouched buffer one byte short, the text
// and its NUL in a buffer of exactly that size.
void expect_buffer_convention(TextExport fn, const char* in, const std::string& want) {
  // The NUL counts: the text "{}" needs 3 bytes, an empty text 1.
  const int32_t needed = static_cast<int32_t>(want.size() + 1);
  EXPECT_EQ(fn(in, nullptr, 0), needed);
  // A null buffer is a size query whatever capacity comes with it, so 4096 must not lead to a
  // write through the null pointer.
  EXPECT_EQ(fn(in, nullptr, 4096), needed);
  // The buffer really has 8 bytes more than the call is told of. A write past the announced
  // capacity then lands in sentinels, where it is seen, and not outside the vector.
  std::vector<char> shorter(want.size() + 8, kSentinel);
  EXPECT_EQ(fn(in, shorter.data(), want.size()), needed);
  EXPECT_TRUE(untouched(shorter)) << "short buffer written";
  // Room for the text and its NUL with nothing to spare: this is the smallest capacity that must
  // succeed.
  std::vector<char> exact(want.size() + 1, kSentinel);
  // A failed assertion leaves this helper only, before the contents of a buffer that was not
  // filled are compared.
  ASSERT_EQ(fn(in, exact.data(), exact.size()), 0);
  EXPECT_EQ(std::string(exact.data(), want.size()), want);
  EXPECT_EQ(exact.back(), '\0');
}

// ---- one table for every export with an output buffer -------------------

struct Case {
  // Becomes part of the GoogleTest name, so it must be unique within the table and made of
  // letters, digits or underscores.
  const char* name;
  TextExport fn;
  std::string in;
  Got want;
};

// The report when the result has no usable member: counts 0, flags false, no detail, an empty
// list. Objects at namespace scope in one source file are built in order of definition, so this
// string exists by the time kCases copies it.
const std::string kDefaultReport =
    R"({"aborted_by_failure_budget":false,"deferred_directories":[],"directories_created":0,)"
    R"("entries_pruned":0,"entries_scanned":0,"error_detail":null,"file_placeholders_created":0,)"
    R"("truncated_by_entry_limit":false})";

// A status means what its export says: for the packet 1 is not JSON and 2 not an object, the
// result and mirror exports add 3 for a missing result object, and the error code gives 1 for each
// way of having none. Counts are kept only as integers that fit int64: 9223372036854775807 stays,
// while 9223372036854775808, 2.0, 1e2 and "7" become 0. In the packet a number keeps its kind, so
// 1e2 is written as 100.0, and a numeric id turns null while the payload keeps 7.
const Case kCases[] = {
    // Splitting a line into id and payload.
    {"PacketStringId", trovanel_bridge_parse_response_packet, R"({"id":"r1","ok":true})",
     text(R"({"id":"r1","payload":{"id":"r1","ok":true}})")},
    {"PacketNumericIdIsNull", trovanel_bridge_parse_response_packet, R"({"id":7})",
     text(R"({"id":null,"payload":{"id":7}})")},
    {"PacketMissingIdIsNull", trovanel_bridge_parse_response_packet, R"({"ok":false})",
     text(R"({"id":null,"payload":{"ok":false}})")},
    {"PacketPayloadKeysSorted", trovanel_bridge_parse_response_packet,
     R"({"b":1,"a":2,"id":"x"})", text(R"({"id":"x","payload":{"a":2,"b":1,"id":"x"}})")},
    {"PacketNestedKeysSortedAndCompact", trovanel_bridge_parse_response_packet,
     " {\"id\" : \"x\",\n \"r\" : { \"z\" : [ {\"b\":1, \"a\":1.0} ], \"y\" : 1e2 } }\r\n",
     text(R"({"id":"x","payload":{"id":"x","r":{"y":100.0,"z":[{"a":1.0,"b":1}]}}})")},
    {"PacketRepeatedIdKeepsLast", trovanel_bridge_parse_response_packet,
     R"({"id":"a","id":"b"})", text(R"({"id":"b","payload":{"id":"b"}})")},
    {"PacketIdEscapesUnfolded", trovanel_bridge_parse_response_packet,
     R"({"id":"\u00e9\/\"\n"})", text("{\"id\":\"\u00e9/\\\"\\n\",\"payload\":{\"id\":\"\u00e9/\\\"\\n\"}}")},
    {"PacketEmptyObject", trovanel_bridge_parse_response_packet, "{}",
     text(R"({"id":null,"payload":{}})")},
    {"PacketArray", trovanel_bridge_parse_response_packet, R"([{"id":"a"}])", status(2)},
    {"PacketString", trovanel_bridge_parse_response_packet, R"("id")", status(2)},
    {"PacketNull", trovanel_bridge_parse_response_packet, "null", status(2)},
    {"PacketTrailingComma", trovanel_bridge_parse_response_packet, R"({"id":"a",})", status(1)},
    {"PacketEmptyText", trovanel_bridge_parse_response_packet, "", status(1)},
    {"PacketOnlySpaces", trovanel_bridge_parse_response_packet, " \t\r\n", status(1)},

    // The result object.
    {"ResultSorted", trovanel_bridge_result_object, R"({"ok":true,"result":{"b":[1,2],"a":null}})",
     text(R"({"a":null,"b":[1,2]})")},
    {"ResultEmpty", trovanel_bridge_result_object, R"({"ok":true,"result":{}})", text("{}")},
    {"ResultOfFailedResponse", trovanel_bridge_result_object, R"({"ok":false,"result":{"x":1}})",
     text(R"({"x":1})")},
    {"ResultArray", trovanel_bridge_result_object, R"({"ok":true,"result":[]})", status(3)},
    {"ResultNull", trovanel_bridge_result_object, R"({"ok":true,"result":null})", status(3)},
    {"ResultMissing", trovanel_bridge_result_object, R"({"ok":true})", status(3)},
    {"ResultOnlyNested", trovanel_bridge_result_object, R"({"x":{"result":{}}})", status(3)},
    {"ResultKeyCaseSensitive", trovanel_bridge_result_object, R"({"Result":{}})", status(3)},
    {"ResultNotObject", trovanel_bridge_result_object, R"([{"result":{}}])", status(2)},
    {"ResultNotJson", trovanel_bridge_result_object, R"({"result":{})", status(1)},

    // The status pair.
    {"StatusEmptyObject", trovanel_bridge_response_status, "{}",
     text(R"({"error_code":null,"is_error":false})")},
    {"StatusFailedCodeUntrimmed", trovanel_bridge_response_status,
     R"({"ok":false,"error":{"code":" E1 "}})", text(R"({"error_code":" E1 ","is_error":true})")},
    {"StatusOkWithCodeIndependent", trovanel_bridge_response_status,
     R"({"ok":true,"error":{"code":"E2"}})", text(R"({"error_code":"E2","is_error":false})")},
    {"StatusOkStringFalse", trovanel_bridge_response_status, R"({"ok":"false"})",
     text(R"({"error_code":null,"is_error":false})")},
    {"StatusOkZero", trovanel_bridge_response_status, R"({"ok":0})",
     text(R"({"error_code":null,"is_error":false})")},
    {"StatusNumericCode", trovanel_bridge_response_status, R"({"ok":false,"error":{"code":5}})",
     text(R"({"error_code":null,"is_error":true})")},
    {"StatusErrorString", trovanel_bridge_response_status, R"({"ok":false,"error":"boom"})",
     text(R"({"error_code":null,"is_error":true})")},
    {"StatusTopLevelCodeIgnored", trovanel_bridge_response_status, R"({"ok":false,"code":"E"})",
     text(R"({"error_code":null,"is_error":true})")},
    {"StatusCodeEscaped", trovanel_bridge_response_status, R"({"error":{"code":"a\"b\u001f"}})",
     text(R"({"error_code":"a\"b\u001f","is_error":false})")},
    {"StatusNotObject", trovanel_bridge_response_status, "1", status(2)},
    {"StatusNotJson", trovanel_bridge_response_status, "{ok:false}", status(1)},

    // The trimmed error code, as raw text.
    {"CodeTrimmed", trovanel_bridge_error_code, R"({"error":{"code":" E1 "}})", text("E1")},
    {"CodeUnicodeSpaceTrimmed", trovanel_bridge_error_code,
     R"({"error":{"code":"\u3000\tE2\u00a0\n"}})", text("E2")},
    {"CodeInnerSpaceKept", trovanel_bridge_error_code, R"({"error":{"code":" a b "}})",
     text("a b")},
    {"CodeZeroWidthSpaceKept", trovanel_bridge_error_code, R"({"error":{"code":"\u200bE"}})",
     text("\u200b" "E")},
    {"CodeRawNotQuoted", trovanel_bridge_error_code, R"({"error":{"code":"\"q\\"}})",
     text("\"q\\")},
    {"CodeOnlySpaces", trovanel_bridge_error_code, R"({"error":{"code":"   "}})", status(1)},
    {"CodeEmpty", trovanel_bridge_error_code, R"({"error":{"code":""}})", status(1)},
    {"CodeNumeric", trovanel_bridge_error_code, R"({"error":{"code":42}})", status(1)},
    {"CodeErrorNotObject", trovanel_bridge_error_code, R"({"error":"E1"})", status(1)},
    {"CodeAtTopLevel", trovanel_bridge_error_code, R"({"code":"E1"})", status(1)},
    {"CodeNoError", trovanel_bridge_error_code, R"({"ok":false})", status(1)},
    {"CodeNotObject", trovanel_bridge_error_code, R"([{"error":{"code":"E1"}}])", status(1)},
    {"CodeNotJson", trovanel_bridge_error_code, "E1", status(1)},
    // A C string would cut it short at the NUL: another code.
    {"CodeWithNul", trovanel_bridge_error_code, R"({"error":{"code":"E\u00001"}})", status(1)},

    // The error message, else the fallback.
    {"MessageLeadingSpaceKept", error_message_fb, R"({"error":{"message":" boom "}})",
     text(" boom ")},
    {"MessageLineBreakRaw", error_message_fb, R"({"error":{"message":"a\nb"}})", text("a\nb")},
    {"MessageOfSucceededResponse", error_message_fb, R"({"ok":true,"error":{"message":"m"}})",
     text("m")},
    {"MessageBlank", error_message_fb, R"({"error":{"message":" \t\u3000"}})", text(kFallback)},
    {"MessageEmpty", error_message_fb, R"({"error":{"message":""}})", text(kFallback)},
    {"MessageNumber", error_message_fb, R"({"error":{"message":1}})", text(kFallback)},
    {"MessageErrorNotObject", error_message_fb, R"({"error":"boom"})", text(kFallback)},
    {"MessageAtTopLevel", error_message_fb, R"({"message":"boom"})", text(kFallback)},
    {"MessageNotObject", error_message_fb, R"(["boom"])", text(kFallback)},
    {"MessageNotJson", error_message_fb, "boom", text(kFallback)},
    {"MessageWithNul", error_message_fb, R"({"error":{"message":"a\u0000b"}})", text(kFallback)},

    // The handshake object.
    {"HandshakeSorted", trovanel_bridge_extract_handshake,
     R"({"ok":true,"result":{"handshake":{"b":1,"a":2}}})", text(R"({"a":2,"b":1})")},
    {"HandshakeNestedSorted", trovanel_bridge_extract_handshake,
     R"({"ok":true,"result":{"handshake":{"z":{"y":1,"x":[{"b":0,"a":1}]}}}})",
     text(R"({"z":{"x":[{"a":1,"b":0}],"y":1}})")},
    {"HandshakeEmpty", trovanel_bridge_extract_handshake,
     R"({"ok":true,"result":{"handshake":{}}})", text("{}")},
    {"HandshakeOkString", trovanel_bridge_extract_handshake,
     R"({"ok":"true","result":{"handshake":{}}})", status(2)},
    {"HandshakeOkFalse", trovanel_bridge_extract_handshake,
     R"({"ok":false,"result":{"handshake":{}}})", status(2)},
    {"HandshakeOkMissing", trovanel_bridge_extract_handshake, R"({"result":{"handshake":{}}})",
     status(2)},
    {"HandshakeArray", trovanel_bridge_extract_handshake, R"({"ok":true,"result":{"handshake":[]}})",
     status(2)},
    {"HandshakeMissing", trovanel_bridge_extract_handshake, R"({"ok":true,"result":{}})",
     status(2)},
    {"HandshakeAtTopLevel", trovanel_bridge_extract_handshake, R"({"ok":true,"handshake":{}})",
     status(2)},
    {"HandshakeResultArray", trovanel_bridge_extract_handshake,
     R"({"ok":true,"result":[{"handshake":{}}]})", status(2)},
    {"HandshakeNotObject", trovanel_bridge_extract_handshake, "true", status(2)},
    {"HandshakeNotJson", trovanel_bridge_extract_handshake, R"({"ok":tru})", status(1)},

    // Method labels.
    {"LabelMethod", trovanel_bridge_payload_method_label, R"({"method":"file/read","params":{}})",
     text("file/read")},
    {"LabelNumericMethod", trovanel_bridge_payload_method_label, R"({"method":5})",
     text("unknown")},
    {"LabelNoMethod", trovanel_bridge_payload_method_label, R"({"params":{}})", text("unknown")},
    {"LabelNotObject", trovanel_bridge_payload_method_label, R"(["file/read"])", text("unknown")},
    {"LabelNotJson", trovanel_bridge_payload_method_label, "file/read", text("unknown")},
    {"LabelEmptyMethod", trovanel_bridge_payload_method_label, R"({"method":""})", text("")},
    {"LabelDispatchInner", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch","params":{"body":{"method":"file/read"}}})",
     text("file/read")},
    {"LabelDispatchInnerEmpty", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch","params":{"body":{"method":""}}})", text("")},
    {"LabelDispatchNoParams", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch"})", text("channel/dispatch")},
    {"LabelDispatchParamsArray", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch","params":[{"body":{"method":"x"}}]})",
     text("channel/dispatch")},
    {"LabelDispatchBodyString", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch","params":{"body":"file/read"}})", text("channel/dispatch")},
    {"LabelDispatchInnerNumeric", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch","params":{"body":{"method":3}}})", text("channel/dispatch")},
    {"LabelDispatchOneLevelOnly", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch","params":{"body":{"method":"channel/dispatch",)"
     R"("params":{"body":{"method":"deep"}}}}})",
     text("channel/dispatch")},
    {"LabelDispatchCapitalsNoLookThrough", trovanel_bridge_payload_method_label,
     R"({"method":"Channel/Dispatch","params":{"body":{"method":"x"}}})",
     text("Channel/Dispatch")},
    {"LabelDispatchWithSpaceNoLookThrough", trovanel_bridge_payload_method_label,
     R"({"method":"channel/dispatch ","params":{"body":{"method":"x"}}})",
     text("channel/dispatch ")},

    // The mirror report.
    {"MirrorEmptyResult", trovanel_bridge_parse_mirror_result, R"({"ok":true,"result":{}})",
     text(kDefaultReport)},
    {"MirrorSomeCounts", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"directories_created":3,"file_placeholders_created":40,)"
     R"("entries_scanned":57}})",
     text(R"({"aborted_by_failure_budget":false,"deferred_directories":[],)"
          R"("directories_created":3,"entries_pruned":0,"entries_scanned":57,"error_detail":null,)"
          R"("file_placeholders_created":40,"truncated_by_entry_limit":false})")},
    {"MirrorCountForms", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"directories_created":-5,"file_placeholders_created":2.0,)"
     R"("entries_scanned":"7","entries_pruned":18446744073709551615}})",
     text(R"({"aborted_by_failure_budget":false,"deferred_directories":[],)"
          R"("directories_created":-5,"entries_pruned":0,"entries_scanned":0,"error_detail":null,)"
          R"("file_placeholders_created":0,"truncated_by_entry_limit":false})")},
    {"MirrorCountLimits", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"directories_created":9223372036854775807,)"
     R"("file_placeholders_created":-9223372036854775808,"entries_scanned":9223372036854775808,)"
     R"("entries_pruned":1e2}})",
     text(R"({"aborted_by_failure_budget":false,"deferred_directories":[],)"
          R"("directories_created":9223372036854775807,"entries_pruned":0,"entries_scanned":0,)"
          R"("error_detail":null,"file_placeholders_created":-9223372036854775808,)"
          R"("truncated_by_entry_limit":false})")},
    {"MirrorCountsOfOtherTypes", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"directories_created":true,"file_placeholders_created":null,)"
     R"("entries_scanned":[1],"entries_pruned":{"n":1}}})",
     text(kDefaultReport)},
    {"MirrorFlagsAndTexts", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"truncated_by_entry_limit":true,"aborted_by_failure_budget":true,)"
     R"("error_detail":"x\ny","deferred_directories":["a",1,null,"b",["c"],{"d":"e"},"a"]}})",
     text(R"({"aborted_by_failure_budget":true,"deferred_directories":["a","b","a"],)"
          R"("directories_created":0,"entries_pruned":0,"entries_scanned":0,"error_detail":"x\ny",)"
          R"("file_placeholders_created":0,"truncated_by_entry_limit":true})")},
    {"MirrorWrongTypedFlagsAndTexts", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"truncated_by_entry_limit":"true","aborted_by_failure_budget":1,)"
     R"("error_detail":42,"deferred_directories":"a"}})",
     text(kDefaultReport)},
    {"MirrorEmptyErrorDetailKept", trovanel_bridge_parse_mirror_result,
     R"({"ok":true,"result":{"error_detail":""}})",
     text(R"({"aborted_by_failure_budget":false,"deferred_directories":[],)"
          R"("directories_created":0,"entries_pruned":0,"entries_scanned":0,"error_detail":"",)"
          R"("file_placeholders_created":0,"truncated_by_entry_limit":false})")},
    {"MirrorOtherMembersIgnored", trovanel_bridge_parse_mirror_result,
     R"({"id":"m","error":{"code":"E"},"ok":true,"result":{"extra":1,"Entries_scanned":4}})",
     text(kDefaultReport)},
    {"MirrorTrailingNewline", trovanel_bridge_parse_mirror_result,
     "{\"ok\":true,\"result\":{}}\n", text(kDefaultReport)},
    {"MirrorOkString", trovanel_bridge_parse_mirror_result, R"({"ok":"true","result":{}})",
     status(2)},
    {"MirrorOkFalse", trovanel_bridge_parse_mirror_result, R"({"ok":false,"error":{}})", status(2)},
    {"MirrorArray", trovanel_bridge_parse_mirror_result, "[1,2]", status(2)},
    {"MirrorEmptyObject", trovanel_bridge_parse_mirror_result, "{}", status(2)},
    {"MirrorNoResult", trovanel_bridge_parse_mirror_result, R"({"ok":true})", status(3)},
    {"MirrorResultArray", trovanel_bridge_parse_mirror_result, R"({"ok":true,"result":[]})",
     status(3)},
    {"MirrorSecondValue", trovanel_bridge_parse_mirror_result,
     "{\"ok\":true,\"result\":{}}\n{\"ok\":true,\"result\":{}}", status(1)},
};

class BridgeCaseTest : public testing::TestWithParam<Case> {};

TEST_P(BridgeCaseTest, GivesStatusOrText) {
  const Case& c = GetParam();
  // call() also checks the sentinels, so a case with a status is fully covered here, buffer
  // included.
  EXPECT_EQ(call(c.fn, c.in.c_str()), c.want);
  // A status has no size to ask for, so the size and short-buffer checks make sense for texts
  // alone. LabelEmptyMethod takes part too: its text is empty but its code is 0, and it needs 1
  // byte.
  if (c.want.code == 0) {
    expect_buffer_convention(c.fn, c.in.c_str(), c.want.text);
  }
}

// Names each test after its row, so a failure reads as the case and not as an index that shifts
// when rows are added.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeCaseTest, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the validity test ----------------------------------------------------

struct ValidCase {
  const char* name;
  std::string in;
  // The export's direct answer, 1 or 0. It writes no text, so here 0 means "no" and not success as
  // in the other tables.
  int32_t want;
};

// With a repeated key the last value decides: ok as 1 and then false is valid, true and then 1 is
// not. JSON's whitespace is space, tab, line feed and carriage return, so a form feed or a
// no-break space around the object makes the text no JSON at all.
const ValidCase kValid[] = {
    {"OkTrue", R"({"ok":true,"result":{}})", 1},
    {"OkFalseAlone", R"({"ok":false})", 1},
    {"SurroundingWhitespace", " \t\r\n{\"ok\":true}\r\n ", 1},
    {"RepeatedOkLastBool", R"({"ok":1,"ok":false})", 1},
    {"RepeatedOkLastNumber", R"({"ok":true,"ok":1})", 0},
    {"OkString", R"({"ok":"true"})", 0},
    {"OkNull", R"({"ok":null})", 0},
    {"OkMissing", R"({"id":"a"})", 0},
    {"OkKeyCaseSensitive", R"({"OK":true})", 0},
    {"OkOnlyNested", R"({"result":{"ok":true}})", 0},
    {"Array", R"([{"ok":true}])", 0},
    {"TrailingWord", R"({"ok":true} x)", 0},
    {"TwoObjects", R"({"ok":true}{"ok":true})", 0},
    {"FormFeedAround", "\f{\"ok\":true}", 0},
    {"NoBreakSpaceAfter", "{\"ok\":true}\u00a0", 0},
    {"Empty", "", 0},
};

class ValidityTest : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidityTest, IsObjectWithBooleanOk) {
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(GetParam().in.c_str()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Bridge, ValidityTest, testing::ValuesIn(kValid),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the end-of-output envelope --------------------------------------------

struct EofCase {
  const char* name;
  // id and message are the raw arguments; want is the whole envelope with both of them escaped.
  std::string id, message, want;
};

const EofCase kEof[] = {
    {"Plain", "r1", "bridge output ended",
     R"({"error":{"code":"bridge_stdout_eof","message":"bridge output ended","retryable":true},)"
     R"("id":"r1","ok":false,"result":null})"},
    {"EmptyTexts", "", "",
     R"({"error":{"code":"bridge_stdout_eof","message":"","retryable":true},)"
     R"("id":"","ok":false,"result":null})"},
    {"QuoteAndLineBreak", "a\"b", "say \"x\"\nthen",
     R"({"error":{"code":"bridge_stdout_eof","message":"say \"x\"\nthen","retryable":true},)"
     R"("id":"a\"b","ok":false,"result":null})"},
    {"ControlsSlashAndLetters", "\u00e9/\x7f", "\\\t\x1f\x01\b\f\r \u3000",
     "{\"error\":{\"code\":\"bridge_stdout_eof\",\"message\":\"\\\\\\t\\u001f\\u0001\\b\\f\\r "
     "\u3000\",\"retryable\":true},\"id\":\"\u00e9/\x7f\",\"ok\":false,\"result\":null}"},
};

class EofEnvelopeTest : public testing::TestWithParam<EofCase> {};

TEST_P(EofEnvelopeTest, WritesEscapedEnvelope) {
  const EofCase& c = GetParam();
  // The 64 spare bytes keep their sentinels, so a write past the NUL is noticed by the check on
  // the tail below.
  std::vector<char> buf(c.want.size() + 64, kSentinel);
  ASSERT_EQ(trovanel_bridge_build_eof_error_envelope(c.id.c_str(), c.message.c_str(), buf.data(),
                                                     buf.size()),
            0);
  EXPECT_EQ(std::string(buf.data()), c.want);
  EXPECT_TRUE(untouched(buf, c.want.size() + 1));
  // The size query must give the text's length after escaping plus the NUL. A size taken from the
  // raw arguments would fall short for the rows with quotes or controls.
  EXPECT_EQ(trovanel_bridge_build_eof_error_envelope(c.id.c_str(), c.message.c_str(), nullptr, 0),
            static_cast<int32_t>(c.want.size() + 1));
  // One byte short, since the NUL does not fit. The buffer still holds the text of the first call,
  // so this looks at the returned size and not at the contents.
  EXPECT_EQ(trovanel_bridge_build_eof_error_envelope(c.id.c_str(), c.message.c_str(), buf.data(),
                                                     c.want.size()),
            static_cast<int32_t>(c.want.size() + 1));
}

// The host builds this envelope to stand in for a lost answer and then
// takes it apart with the readers: every piece must come back as it went in.
TEST_P(EofEnvelopeTest, ReadsBackThroughTheReaders) {
  const EofCase& c = GetParam();
  // Reads the expected text and not the export's output, so a fault in the writer does not blur
  // what the readers do. WritesEscapedEnvelope shows that the two texts are equal.
  const char* env = c.want.c_str();
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(env), 1);
  EXPECT_EQ(call(trovanel_bridge_response_status, env),
            text(R"({"error_code":"bridge_stdout_eof","is_error":true})"));
  EXPECT_EQ(call(trovanel_bridge_error_code, env), text("bridge_stdout_eof"));
  // The envelope has a result member, but it is null and not an object, which counts as missing.
  EXPECT_EQ(call(trovanel_bridge_result_object, env), status(3));
  Got msg = call(error_message_fb, env);
  // An empty message counts as blank, so the EmptyTexts row reads back as "FB" and not as "". The
  // other rows return the message with its line breaks and controls unescaped.
  EXPECT_EQ(msg.text, c.message.empty() ? std::string(kFallback) : c.message);
  Got packet = call(trovanel_bridge_parse_response_packet, env);
  ASSERT_EQ(packet.code, 0);
  // The id is compared after parsing, because the packet holds it escaped: a"b stands there as
  // a\"b.
  auto v = trovanel::json::parse(packet.text);
  ASSERT_TRUE(v.has_value());
  // get_string gives a null pointer for a missing or non-string member, so this must be asserted
  // before the next line dereferences it.
  ASSERT_NE(v->get_string("id"), nullptr);
  EXPECT_EQ(*v->get_string("id"), c.id);
}

INSTANTIATE_TEST_SUITE_P(Bridge, EofEnvelopeTest, testing::ValuesIn(kEof),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- every export, for the cross-cutting rules ---------------------------

struct TextExportInfo {
  const char* name;
  TextExport fn;
  // A whole outcome and not a bare code, since the error message and the method label answer bad
  // input with a text and code 0.
  Got not_json;    // the outcome for text that is not one JSON value
  Got not_object;  // the outcome for JSON that is not an object
};

// Lists the exports that read one JSON line and write a text. The validity test has no output
// buffer and the envelope builder takes plain texts, so the tests call those two on their own. An
// export added here is drawn into the tests on nesting, trailing text, UTF-8 and mutation.
const TextExportInfo kExports[] = {
    {"ParseResponsePacket", trovanel_bridge_parse_response_packet, status(1), status(2)},
    {"ResultObject", trovanel_bridge_result_object, status(1), status(2)},
    {"ResponseStatus", trovanel_bridge_response_status, status(1), status(2)},
    {"ErrorCode", trovanel_bridge_error_code, status(1), status(1)},
    {"ErrorMessage", error_message_fb, text(kFallback), text(kFallback)},
    {"ExtractHandshake", trovanel_bridge_extract_handshake, status(1), status(2)},
    {"PayloadMethodLabel", trovanel_bridge_payload_method_label, text("unknown"), text("unknown")},
    {"ParseMirrorResult", trovanel_bridge_parse_mirror_result, status(1), status(2)},
};

// A line every export accepts and answers with a text of its own.
std::string rich_line(std::string_view inside_handshake = "") {
  // inside_handshake goes between the braces as it is, so it must be empty or a list of members.
  // The outer keys stand in sorted order without spaces, so with canonical members the line equals
  // its own compact form; the nesting test compares a packet with it byte for byte.
  return R"({"error":{"code":"E","message":"M"},"method":"m","ok":true,"result":{"handshake":{)" +
         std::string(inside_handshake) + "}}}";
}

void expect_all_not_json(const std::string& in) {
  // Some inputs are megabytes long; the trace keeps 200 bytes so that a failure stays readable.
  SCOPED_TRACE(in.size() > 200 ? in.substr(0, 200) + "..." : in);
  for (const TextExportInfo& e : kExports) {
    SCOPED_TRACE(e.name);
    // Compares with the export's own row: "FB" from the error message and "unknown" from the label
    // are the right answers here, as status 1 is elsewhere.
    EXPECT_EQ(call(e.fn, in.c_str()), e.not_json);
  }
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(in.c_str()), 0);
}

TEST(BridgeInputTest, RichLineGivesTextEverywhere) {
  const std::string line = rich_line();
  for (const TextExportInfo& e : kExports) {
    SCOPED_TRACE(e.name);
    Got g = call(e.fn, line.c_str());
    EXPECT_EQ(g.code, 0);
    // Code 0 alone proves little, as the message and label exports return it for unreadable text
    // too. The line must yield "M" and "m", which differ from "FB" and "unknown".
    EXPECT_NE(g, e.not_json);
  }
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(line.c_str()), 1);
}

TEST(BridgeInputTest, AnythingAfterTheValueIsNotJson) {
  const std::string line = rich_line();
  // The form feed, vertical tab, no-break space and U+3000 pass for spaces elsewhere but are not
  // JSON whitespace. The other tails are a second value or loose characters after a complete one.
  for (const char* tail : {" x", "{}", "[]", " ,", "\f", "\v", "\u00a0", "\u3000", "\"\"", "0"}) {
    expect_all_not_json(line + tail);
  }
  expect_all_not_json("[1][2]");
}

// Nesting: the outer object, result and handshake are three levels; the
// arrays inside make up the rest.
std::string nested_line(int levels) {
  // levels must be at least 4: with 3 the member "d" would have no value, and below that the count
  // turns negative and becomes a huge size_t. For 10 levels there are 7 opening and 7 closing
  // brackets.
  const int arrays = levels - 3;
  return rich_line("\"d\":" + std::string(arrays, '[') + std::string(arrays, ']'));
}

TEST(BridgeInputTest, ReadsHundredTwentySevenLevels) {
  const std::string line = nested_line(trovanel::json::kMaxDepth);
  for (const TextExportInfo& e : kExports) {
    SCOPED_TRACE(e.name);
    Got g = call(e.fn, line.c_str());
    EXPECT_EQ(g.code, 0);
    // Tells a line that was read from one refused for its depth, which the message and label
    // exports would also answer with code 0.
    EXPECT_NE(g, e.not_json);
  }
  // The payload comes back byte for byte because the line is already sorted and compact, and the
  // id is null because the line has none. The packet is one level deeper than its input, so
  // writing must not be held to the reader's limit.
  EXPECT_EQ(call(trovanel_bridge_parse_response_packet, line.c_str()),
            text(R"({"id":null,"payload":)" + line + "}"));
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(line.c_str()), 1);
}

TEST(BridgeInputTest, HundredTwentyEightLevelsAreNotJson) {
  // One array more than in the test above, with the line otherwise the same, so the depth is the
  // sole reason for the refusal.
  expect_all_not_json(nested_line(trovanel::json::kMaxDepth + 1));
}

TEST(BridgeInputTest, HugeNestingIsNotJsonWithoutExhaustingTheStack) {
  // About four million open brackets. They are never closed, so the outcome is plain; the point is
  // that the reader returns at its depth limit and does not recurse on until the stack runs out.
  expect_all_not_json(std::string(4 << 20, '['));
  std::string objects;
  // Objects get their own input, 524288 levels of 5 bytes each, so that a depth limit kept for
  // arrays alone would not pass.
  for (int i = 0; i < (1 << 19); ++i) objects += "{\"a\":";
  expect_all_not_json(objects);
}

TEST(BridgeInputTest, TextThatCannotStartAValueIsNotJson) {
  // A fixed seed gives the same inputs on each run, as the standard defines the output of mt19937,
  // so a failure can be repeated.
  std::mt19937 rng(20261220);
  // None of these characters is JSON whitespace or opens a value: no quote, digit, minus, opening
  // bracket or brace, and no t, f or n. Whatever follows, the text cannot be JSON.
  const std::string starts = "x@#)}]:,'+";
  for (int i = 0; i < 500; ++i) {
    std::string in(1, starts[rng() % starts.size()]);
    const size_t n = rng() % 40;
    // Adds printable ASCII: 0x20 plus 0 to 0x5e gives 0x20 to 0x7e. There is no NUL to cut the C
    // string short and no byte that the UTF-8 check would refuse first.
    for (size_t k = 0; k < n; ++k) in += static_cast<char>(0x20 + rng() % 0x5f);
    expect_all_not_json(in);
    // Stops at the first bad input; otherwise one broken rule could print hundreds of failures.
    if (testing::Test::HasFailure()) break;
  }
}

// ---- argument checks -------------------------------------------------------

// Invalid UTF-8 placed inside an otherwise accepted line, so that only the
// UTF-8 check can reject it.
const char* const kBadUtf8[] = {"\xff", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xe2\x82", "\xf8\x88\x80\x80\x80"};

// Gives two lines for each bad sequence, 14 in total: one with the bytes inside a JSON string, one
// with them after the complete value.
std::vector<std::string> bad_lines() {
  std::vector<std::string> lines;
  for (const char* bad : kBadUtf8) {
    lines.push_back(rich_line(std::string("\"x\":\"") + bad + "\""));
    // Read as JSON, this line would fail for its trailing bytes with status 1 or a fallback text.
    // The expected -2 therefore also shows that the UTF-8 check runs before the parser.
    lines.push_back(rich_line() + bad);
  }
  return lines;
}

TEST(BridgeArgumentTest, NullIsMinusOneAndInvalidUtf8MinusTwo) {
  for (const TextExportInfo& e : kExports) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(call(e.fn, nullptr), status(-1));
    // Applies to the message and label exports too: their fallback texts cover unreadable JSON,
    // not arguments that break the UTF-8 rule.
    for (const std::string& line : bad_lines()) EXPECT_EQ(call(e.fn, line.c_str()), status(-2));
  }
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(nullptr), -1);
  for (const std::string& line : bad_lines()) {
    EXPECT_EQ(trovanel_bridge_response_envelope_valid(line.c_str()), -2);
  }
}

using TwoTextExport = int32_t (*)(const char*, const char*, char*, size_t);

// The exports with two input texts and an output buffer, called here through their full signature
// so that either text can be null or ill-formed.
const std::pair<const char*, TwoTextExport> kTwoTextExports[] = {
    {"ErrorMessage", trovanel_bridge_error_message},
    {"BuildEofErrorEnvelope", trovanel_bridge_build_eof_error_envelope},
};

// NULL tests come first over both texts, then UTF-8 in parameter order.
TEST(BridgeArgumentTest, TwoTextsCheckNullsBeforeUtf8) {
  // good and bad must live as long as rows, which keeps pointers into them.
  const std::string good = rich_line();
  const std::string bad = rich_line() + "\xff";
  struct Row {
    const char* a;
    const char* b;
    int32_t want;
  };
  // The row with bad first and null second decides the order: checking one argument at a time
  // would give -2, testing both for null first gives -1. When both texts are bad the code is -2
  // either way, so that row cannot show which was read first.
  const Row rows[] = {{nullptr, nullptr, -1},        {bad.c_str(), nullptr, -1},
                      {nullptr, bad.c_str(), -1},    {good.c_str(), nullptr, -1},
                      {nullptr, good.c_str(), -1},   {bad.c_str(), good.c_str(), -2},
                      {good.c_str(), bad.c_str(), -2}, {bad.c_str(), bad.c_str(), -2}};
  for (const auto& [name, fn] : kTwoTextExports) {
    SCOPED_TRACE(name);
    for (const Row& r : rows) {
      // A fresh buffer for each row, so a write made for one row cannot show up in the next.
      std::vector<char> buf(4096, kSentinel);
      EXPECT_EQ(fn(r.a, r.b, buf.data(), buf.size()), r.want);
      EXPECT_TRUE(untouched(buf));
    }
  }
}

TEST(BridgeArgumentTest, FallbackIsWrittenUnchangedEvenWhenEmpty) {
  std::array<char, 4> buf;
  buf.fill(kSentinel);
  // An empty fallback is a text like another: it needs 1 byte for its NUL, and the call does not
  // report an error.
  EXPECT_EQ(trovanel_bridge_error_message("{}", "", nullptr, 0), 1);
  // A real buffer with capacity 0 is treated as too short: the size comes back and not even the
  // NUL is written.
  EXPECT_EQ(trovanel_bridge_error_message("{}", "", buf.data(), 0), 1);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_bridge_error_message("{}", "", buf.data(), 1), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], kSentinel);
  // Spaces and the line break at the ends would vanish if the fallback were trimmed as an error
  // code is, or replaced if it were tested for being blank.
  const std::string fallback = "  \u00e9\n ";
  std::vector<char> out(64, kSentinel);
  ASSERT_EQ(trovanel_bridge_error_message("x", fallback.c_str(), out.data(), out.size()), 0);
  EXPECT_EQ(std::string(out.data()), fallback);
}

// An empty result needs 3 bytes, the same number as the missing-result
// status: only a call with a buffer tells the two apart.
TEST(BridgeArgumentTest, EmptyResultNeedsThreeBytes) {
  const char* empty = R"({"ok":true,"result":{}})";
  const char* missing = R"({"ok":true})";
  // Here 3 is the size of "{}" with its NUL, while on the next line the same 3 is the status for a
  // missing result.
  EXPECT_EQ(trovanel_bridge_result_object(empty, nullptr, 0), 3);
  EXPECT_EQ(trovanel_bridge_result_object(missing, nullptr, 0), 3);
  std::array<char, 8> buf;
  buf.fill(kSentinel);
  EXPECT_EQ(trovanel_bridge_result_object(missing, buf.data(), buf.size()), 3);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  // Two bytes hold "{}" but not its NUL, so the needed size comes back and the buffer stays as it
  // was. A host that gets 3 after offering 3 bytes or more can be sure that it is the status.
  EXPECT_EQ(trovanel_bridge_result_object(empty, buf.data(), 2), 3);
  EXPECT_THAT(buf, testing::Each(kSentinel));
  EXPECT_EQ(trovanel_bridge_result_object(empty, buf.data(), 3), 0);
  // The explicit length of 3 brings the NUL into the comparison; without it the literal would end
  // at its first NUL.
  EXPECT_EQ(std::string(buf.data(), 3), std::string("{}\0", 3));
}

// ---- arbitrary and mutated input -------------------------------------------

void expect_all_reject_utf8(const std::string& in) {
  for (const TextExportInfo& e : kExports) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(call(e.fn, in.c_str()), status(-2));
  }
  EXPECT_EQ(trovanel_bridge_response_envelope_valid(in.c_str()), -2);
  // The exports with two texts get the bad text in each place beside a good one. The calls are
  // size queries, so a skipped check would show as a positive size in place of -2.
  EXPECT_EQ(trovanel_bridge_error_message("{}", in.c_str(), nullptr, 0), -2);
  EXPECT_EQ(trovanel_bridge_build_eof_error_envelope(in.c_str(), "m", nullptr, 0), -2);
  EXPECT_EQ(trovanel_bridge_build_eof_error_envelope("i", in.c_str(), nullptr, 0), -2);
}

std::optional<trovanel::json::Value> canonical_json(const std::string& s) {
  auto v = trovanel::json::parse(s);
  // The text must come back from the writer byte for byte. Text that parses but that the writer
  // would spell in another way gives nullopt, just like text that does not parse.
  if (!v || trovanel::json::write(*v) != s) return std::nullopt;
  return *v;
}

// A packet wraps the payload one level deeper than the input, so a payload
// at the nesting limit is checked on its own: {"id":<null or string>,
// "payload":<payload>}.
void expect_canonical_packet(const std::string& packet) {
  const std::string head = "{\"id\":";
  ASSERT_EQ(packet.compare(0, head.size(), head), 0) << packet;
  // From here `at` moves to the first byte after the id, which is found by hand because the packet
  // as a whole may be too deep to parse.
  size_t at = head.size();
  if (packet.compare(at, 4, "null") == 0) {
    at += 4;
  } else {
    ASSERT_EQ(packet[at], '"') << packet;
    for (++at; at < packet.size() && packet[at] != '"'; ++at) {
      if (packet[at] == '\\') ++at;
    }
    ++at;
  }
  const std::string mid = ",\"payload\":";
  // Checks the id by itself, quotes included, and guards the next line as well: if the closing
  // quote were missing, `at` would lie past the end and compare would throw. The cut text then is
  // no JSON and the assertion leaves first.
  ASSERT_TRUE(canonical_json(packet.substr(head.size(), at - head.size()))) << packet;
  ASSERT_EQ(packet.compare(at, mid.size(), mid), 0) << packet;
  ASSERT_EQ(packet.back(), '}') << packet;
  // The final 1 is the packet's closing brace. For {"id":null,"payload":{}} the size is 24, at is
  // 10 and mid has 11 bytes, which leaves 2: the payload {}.
  auto payload = canonical_json(packet.substr(at + mid.size(), packet.size() - at - mid.size() - 1));
  ASSERT_TRUE(payload.has_value()) << packet;
  EXPECT_TRUE(payload->is_object());
}

// What holds for any valid UTF-8 input: the exports agree on whether it is
// JSON and an object, JSON outputs are canonical compact text, and the
// buffer convention holds for every text.
void expect_consistent(const std::string& in) {
  // in must hold no NUL: the exports would read a shorter text than the one that the caller found
  // to be UTF-8.
  const char* p = in.c_str();
  Got packet = call(trovanel_bridge_parse_response_packet, p);
  const int32_t valid = trovanel_bridge_response_envelope_valid(p);
  // The packet export serves as the judge: 1 says not JSON, 2 says not an object. The other
  // exports must then give the outcome in their own row, and none of the later checks applies.
  if (packet.code == 1 || packet.code == 2) {
    for (const TextExportInfo& e : kExports) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(call(e.fn, p), packet.code == 1 ? e.not_json : e.not_object);
    }
    EXPECT_EQ(valid, 0);
    return;
  }
  // What remains is JSON and an object. Another code, such as a needed size above the buffer of
  // 65536 bytes, ends the check here.
  ASSERT_EQ(packet.code, 0);
  expect_canonical_packet(packet.text);
  EXPECT_THAT(valid, testing::AnyOf(0, 1));
  // The exports that write JSON. The error code, message and label write raw text and are checked
  // further down without being parsed.
  const TextExport json_outputs[] = {trovanel_bridge_result_object,
                                     trovanel_bridge_response_status,
                                     trovanel_bridge_extract_handshake,
                                     trovanel_bridge_parse_mirror_result};
  for (TextExport fn : json_outputs) {
    Got g = call(fn, p);
    // 1 is left out because the packet export has already read this input as JSON; 2 or 3 say that
    // a needed member is missing or has another type.
    EXPECT_THAT(g.code, testing::AnyOf(0, 2, 3));
    if (g.code == 0) {
      EXPECT_TRUE(canonical_json(g.text)) << g.text;
      expect_buffer_convention(fn, p, g.text);
    }
  }
  Got status_pair = call(trovanel_bridge_response_status, p);
  // An object has a status pair whatever its members are. Had the call failed, the text would be
  // empty, the parse would give nothing and the assertion would stop before is_error is read.
  auto sv = trovanel::json::parse(status_pair.text);
  ASSERT_TRUE(sv.has_value());
  // A boolean false `ok` makes it an envelope; so do a handshake or a
  // mirror report, which both need `ok` true.
  if (sv->get("is_error")->as_bool()) {
    EXPECT_EQ(valid, 1);
  }
  if (call(trovanel_bridge_extract_handshake, p).code == 0) {
    EXPECT_EQ(valid, 1);
  }
  if (call(trovanel_bridge_parse_mirror_result, p).code == 0) {
    EXPECT_EQ(valid, 1);
    // A mirror report is read out of the result object, so the result export must find that object
    // too.
    EXPECT_EQ(call(trovanel_bridge_result_object, p).code, 0);
  }
  Got code = call(trovanel_bridge_error_code, p);
  EXPECT_THAT(code.code, testing::AnyOf(0, 1));
  if (code.code == 0) {
    // A code that is blank after trimming gives status 1, so success and an empty text cannot come
    // together.
    EXPECT_FALSE(code.text.empty());
    expect_buffer_convention(trovanel_bridge_error_code, p, code.text);
  }
  // These two have a text for any object, the fallback or "unknown" at the least, so a nonzero
  // code is a failure. The text may still be empty, as for a method of "".
  for (TextExport fn : {error_message_fb, trovanel_bridge_payload_method_label}) {
    Got g = call(fn, p);
    EXPECT_EQ(g.code, 0);
    expect_buffer_convention(fn, p, g.text);
  }
}

TEST(BridgeInputTest, ArbitraryBytesNeverBreakAnExport) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // A length from 0 to 47 bytes, so the empty text is among the inputs.
    std::string in(rng() % 48, '\0');
    // Bytes from 1 to 255. A NUL is left out because the exports would stop at it while
    // is_valid_utf8 below judges the whole string, and the two could then disagree on an input
    // that is handled rightly.
    for (char& c : in) c = static_cast<char>(1 + rng() % 255);
    SCOPED_TRACE(testing::PrintToString(in));
    // Picks which rule must hold: ill-formed input is refused with -2 by each export, and the rest
    // goes through the checks on agreement between the exports.
    if (!trovanel::text::is_valid_utf8(in)) {
      expect_all_reject_utf8(in);
    } else {
      expect_consistent(in);
    }
    if (testing::Test::HasFailure()) break;
  }
}

TEST(BridgeInputTest, MutatedLinesNeverBreakAnExport) {
  // Random bytes seldom form an object, so these start from lines that reach deep into the
  // exports: a handshake with numbers and escapes, a mirror result, a dispatched method, the
  // end-of-output envelope and a line at the nesting limit, where one more bracket can tip it
  // over.
  const std::string seeds[] = {
      rich_line(R"("b":[1,2.5,-3e-2,{"a":null}],"a":"\u00e9\n")"),
      R"({"ok":true,"result":{"directories_created":3,"deferred_directories":["a",1],)"
      R"("error_detail":"e","truncated_by_entry_limit":true,"entries_pruned":-1}})",
      R"({"id":"r","method":"channel/dispatch","params":{"body":{"method":"file/read"}}})",
      R"({"error":{"code":"bridge_stdout_eof","message":"gone","retryable":true},)"
      R"("id":"x","ok":false,"result":null})",
      nested_line(trovanel::json::kMaxDepth),
  };
  const std::string alphabet = "{}[]\":,\\ \t\n0123456789.-+eEtrufalsn/u";
  std::mt19937 rng(1234);
  for (int i = 0; i < 4000; ++i) {
    std::string in = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the string; the loop must end then, because the modulo by in.size() would
    // divide by zero.
    for (int k = 0; k < edits && !in.empty(); ++k) {
      const size_t at = rng() % in.size();
      char c = alphabet[rng() % alphabet.size()];
      // About one edit in 16 uses a byte from 0x80 to 0xff, which mostly breaks the UTF-8 and
      // sends the input down the refusing branch. A higher share would leave few inputs for the
      // JSON checks.
      if (rng() % 16 == 0) c = static_cast<char>(0x80 + rng() % 0x80);
      switch (rng() % 4) {
        case 0: in[at] = c; break;
        case 1: in.insert(at, 1, c); break;
        case 2: in.erase(at, 1); break;
        // Repeats up to 7 bytes in place: in {"a":1}, 3 bytes from index 1 give {"a""a":1}. This
        // can double keys, brackets or digits. substr makes its own copy, so the insert does not
        // read from the string it is changing.
        default: in.insert(at, in.substr(at, rng() % 8)); break;
      }
    }
    // The input is printed with its control bytes escaped, so a failing one can be copied into a
    // case of its own.
    SCOPED_TRACE(testing::PrintToString(in));
    if (!trovanel::text::is_valid_utf8(in)) {
      expect_all_reject_utf8(in);
    } else {
      expect_consistent(in);
    }
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
