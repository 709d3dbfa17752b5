// The real trovanel-bridge on KEY local, through the library's own exports:
// open, requests, the open transaction, hydration, the mirror report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge_programs/harness.h"
#include "protocol/protocol.h"
#include "support/support.h"
#include "trovanel/trovanel.h"

namespace trovanel::bridge_testing {
namespace {

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;
namespace fs = std::filesystem;

// Runs a text export once, into a buffer that every answer here fits:
// calling again to learn the size would repeat the request.
template <class F>
std::string text_of(F&& call) {
  std::string out(1u << 20, '\0');
  EXPECT_EQ(call(out.data(), out.size()), 0);
  // Cuts the buffer at the NUL that ends the export's text.
  out.resize(strlen(out.c_str()));
  return out;
}

const std::string kRevision(protocol::kHelperRevision);

// Returns the outcome as JSON text. env_json is a JSON array of [name, value] pairs for the
// bridge's environment, or null for none.
std::string open_local(const char* env_json = nullptr, const std::string& revision = kRevision) {
  // The session key is the bridge's --host: "local" is this machine. Each
  // test is its own process, so the key is free.
  std::string out(4096, '\0');
  int32_t rc = trovanel_broker_open_session("local", TROVANEL_BRIDGE_PROGRAM, revision.c_str(), env_json, 30000,
                                            out.data(), out.size());
  // 0 says only that the call produced an outcome. A bridge that refuses the revision also gives
  // 0, and the refusal is in the handshake line.
  EXPECT_EQ(rc, 0);
  out.resize(strlen(out.c_str()));
  return out;
}

// The answer line of one request (the test fails when it is no response).
std::string ask(const std::string& id, const std::string& line, uint64_t timeout_ms = 60000) {
  // The answer is wrapped twice: the broker returns an object whose "response" member is the
  // bridge's answer line as a string. The id passed beside the line has to be the one inside it.
  std::string outcome = text_of([&](char* o, size_t n) {
    return trovanel_broker_request("local", id.c_str(), line.c_str(), timeout_ms, o, n);
  });
  json::Value v = parse(outcome);
  const std::string_view* kind = v.get_string("kind");
  EXPECT_TRUE(kind != nullptr && *kind == "response") << outcome;
  const std::string_view* r = v.get_string("response");
  // r is a view into v, so the text is copied before v goes away.
  return std::string(r != nullptr ? *r : "");
}

// Returns the transaction's outcome JSON; the content itself goes to the cache path. With the key
// "local" both paths are on this machine.
std::string open_file(const std::string& remote, const std::string& cache, uint64_t max_bytes = 1u << 30) {
  return text_of([&](char* o, size_t n) {
    return trovanel_file_open_transaction("local", remote.c_str(), cache.c_str(), max_bytes, 8000, 1, 60000, o, n);
  });
}

// Turns the answer line of a "mirror" request into the report JSON the tests compare.
std::string report_of(const std::string& answer) {
  return text_of([&](char* o, size_t n) { return trovanel_bridge_parse_mirror_result(answer.c_str(), o, n); });
}

class LibraryBridgeTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the sessions are shut down while the test's folder still
  // exists.
  void TearDown() override { trovanel_broker_shutdown_all(); }
  TempDir dir_;
};

TEST_F(LibraryBridgeTest, ARevisionItDoesNotCarryIsRefused) {
  json::Value outcome = parse(open_local(nullptr, "0.0.0-elsewhere"));
  ASSERT_EQ(*outcome.get_string("kind"), "opened");  // any JSON first line opens
  std::string line(*outcome.get_string("handshake_json"));
  char buf[256];
  // The first line is JSON but an error rather than a handshake, which the export tells by
  // returning 2.
  EXPECT_EQ(trovanel_bridge_extract_handshake(line.c_str(), buf, sizeof buf), 2);
  std::string code = text_of([&](char* o, size_t n) { return trovanel_bridge_error_code(line.c_str(), o, n); });
  EXPECT_EQ(code, "helper_revision_unavailable");
  // The message has to name the revision the bridge does carry.
  EXPECT_NE(error_message_of(line).find(kRevision), std::string::npos);
  // Polled, since the session may still count as active just after the open call returned.
  EXPECT_TRUE(wait_until([] { return trovanel_broker_is_active("local") == 0; }));
}

TEST_F(LibraryBridgeTest, RequestsAndErrorsThroughTheBroker) {
  std::string root = dir_.path();
  write_file(root + "/a.txt", "alpha");
  open_local();
  EXPECT_TRUE(result_of(ask("p", request_line("p", "bridge/ping", {}))).get("pong")->as_bool());
  EXPECT_EQ(*result_of(ask("s", request_line("s", "file/stat", path_params(root + "/a.txt"))))
                 .get_object("metadata")
                 ->find("size_bytes")
                 ->to_int64(),
            5);
  EXPECT_EQ(result_of(ask("l", request_line("l", "dir/list", path_params(root)))).get_array("entries")->size(), 1u);
  std::string wrapped = R"({"id":"d","method":"channel/dispatch","params":{"body":{"method":"bridge/ping"}}})";
  // The label looks through the channel/dispatch wrapper and gives the inner method; the request
  // below is likewise answered as a plain ping.
  std::string label = text_of([&](char* o, size_t n) { return trovanel_bridge_payload_method_label(wrapped.c_str(), o, n); });
  EXPECT_EQ(label, "bridge/ping");
  EXPECT_TRUE(result_of(ask("d", wrapped)).get("pong")->as_bool());
  std::string unknown = ask("u", request_line("u", "no/such", {}));
  EXPECT_EQ(text_of([&](char* o, size_t n) { return trovanel_bridge_error_code(unknown.c_str(), o, n); }),
            "unknown_method");

  // A line that is not JSON gets no answer, a note on stderr, and stops nothing.
  char buf[256];
  // The wait is short because no answer will come. A timeout still returns 0 and is told only by
  // the kind in the text.
  EXPECT_EQ(trovanel_broker_request("local", "junk", "this is not json", 300, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"kind\":\"timeout\"}");
  // The note travels on stderr, apart from the answers, so it may show up later than the timeout.
  EXPECT_TRUE(wait_until([] {
    char tail[1024];
    return trovanel_broker_stderr_tail("local", 0, tail, sizeof tail) == 0 &&
           std::string(tail).find("not JSON") != std::string::npos;
  }));
  EXPECT_TRUE(result_of(ask("p2", request_line("p2", "bridge/ping", {}))).get("pong")->as_bool());
}

TEST_F(LibraryBridgeTest, OpenTransactionOutcomes) {
  std::string root = dir_.path();
  write_file(root + "/small.py", "print(1)\n");
  write_file(root + "/over", std::string(5000, 'x'));
  fs::create_directory(root + "/folder");
  // The limit of 4096 lies between the two files: small.py has 9 bytes and passes, over has 5000
  // and is refused.
  open_local(R"([["TROVANEL_BRIDGE_MAX_BODY_BYTES","4096"]])");
  // outcome has to match exactly, while extra is only searched for in the raw JSON, so it can be a
  // member, an error code or a kind.
  struct Case {
    const char* name;
    std::string remote;
    std::string outcome, extra;
  };
  const Case cases[] = {
      {"Ok", root + "/small.py", "OK", "\"bytes_written\":9"},
      {"Missing", root + "/missing.py", "REMOTE_NOT_FOUND", "file_read_failed"},
      {"Folder", root + "/folder", "BLOCKED_BY_POLICY", "unsupported_remote_kind"},
      {"OverBodyLimit", root + "/over", "TRANSPORT_ERROR", "file_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own cache path, so a file left by one cannot pass for the result of
    // another. The test does not create the cache folder itself.
    std::string cache = root + "/cache/" + c.name;
    std::string out = open_file(c.remote, cache);
    EXPECT_EQ(*parse(out).get_string("outcome"), c.outcome) << out;
    EXPECT_NE(out.find(c.extra), std::string::npos) << out;
  }
  EXPECT_EQ(read_file(root + "/cache/Ok"), "print(1)\n");
  // A refused file must leave nothing in the cache that could be taken for its content.
  EXPECT_FALSE(fs::exists(root + "/cache/OverBodyLimit"));
}

TEST_F(LibraryBridgeTest, SixtyFourMiBFileThroughTheOpenTransaction) {
  std::string root = dir_.path();
  const size_t kBig = 64u << 20;
  // Varied content, so a lost or swapped piece changes the comparison below, which a file of one
  // repeated byte would hide.
  std::string content = pattern(kBig, 9);
  write_file(root + "/big.txt", content);
  open_local();
  std::string out = open_file(root + "/big.txt", root + "/cache/big.txt");
  json::Value v = parse(out);
  ASSERT_EQ(*v.get_string("outcome"), "OK") << out.substr(0, 300);
  EXPECT_EQ(*v.get("bytes_written")->to_int64(), static_cast<int64_t>(kBig));
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both 64 MiB strings on a failure.
  EXPECT_TRUE(read_file(root + "/cache/big.txt") == content);
}

TEST_F(LibraryBridgeTest, MirrorReportThenHydration) {
  std::string remote = dir_ / "remote", local = dir_ / "local";
  make_tree(remote, 40, 49);  // 2000 entries
  for (int d = 0; d < 40; ++d) write_file(remote + "/d" + std::to_string(d) + "/setup.py", "x = " + std::to_string(d) + "\n");
  write_file(remote + "/vendor/lib/a.py", "a");
  open_local();
  json::Object p;
  p.set("remote_root", json::Value(remote));
  p.set("local_root", json::Value(local));
  // Zero means no limit here: the report below shows 2041 entries scanned and no truncation.
  p.set("entry_limit", json::Value(0));
  p.set("failure_budget", json::Value(0));
  json::Array defer;
  defer.emplace_back("vendor");
  p.set("defer", json::Value(std::move(defer)));
  std::string answer = ask("m", request_line("m", "mirror", p));
  std::string report = report_of(answer);
  // make_tree gives 40 folders and 1960 files; the 40 setup.py files bring the files to 2000.
  // vendor is the 41st folder: it is created but not entered, so lib and a.py are not counted, and
  // 2000 + 41 = 2041 entries are scanned. The text is compared whole, so member order counts too.
  EXPECT_EQ(report,
            "{\"aborted_by_failure_budget\":false,\"deferred_directories\":[\"vendor\"],"
            "\"directories_created\":41,\"entries_pruned\":0,\"entries_scanned\":2041,"
            "\"error_detail\":null,\"file_placeholders_created\":2000,\"truncated_by_entry_limit\":false}");

  std::string hydrated = text_of([&](char* o, size_t n) {
    return trovanel_eager_hydrate_apply(local.c_str(), "local", remote.c_str(), "setup.py", 16, 0, 1 << 20, 8000, 0,
                                        60000, 8, o, n);
  });
  json::Value h = parse(hydrated);
  // Only the files named setup.py are filled, one in each of the 40 folders, out of 2000
  // placeholders.
  EXPECT_EQ(h.get_array("hydrated")->size(), 40u) << hydrated.substr(0, 400);
  EXPECT_EQ(*h.get("failed")->to_int64(), 0);
  // Samples folders 0, 13, 26 and 39, so both the first and the last are checked.
  for (int d = 0; d < 40; d += 13)
    EXPECT_EQ(read_file(local + "/d" + std::to_string(d) + "/setup.py"), "x = " + std::to_string(d) + "\n");
}

TEST_F(LibraryBridgeTest, MirrorLimitsBudgetLinksAndLocalEditsInTheReport) {
  std::string remote = dir_ / "remote", outside = dir_ / "outside";
  make_tree(remote, 30, 99);  // 3000 entries
  fs::create_directories(outside);
  open_local();
  // Takes a fresh or prepared local root for each run, against the same remote tree of 30 folders
  // and 2970 files.
  auto mirror = [&](const std::string& local, uint64_t limit, uint64_t budget) {
    json::Object p;
    p.set("remote_root", json::Value(remote));
    p.set("local_root", json::Value(local));
    p.set("entry_limit", json::Value(limit));
    p.set("failure_budget", json::Value(budget));
    p.set("defer", json::Value(json::Array()));
    return parse(report_of(ask("m", request_line("m", "mirror", p))));
  };

  json::Value limited = mirror(dir_ / "limited", 1234, 0);
  EXPECT_TRUE(limited.get("truncated_by_entry_limit")->as_bool());
  // The scan stops exactly at the limit, not at the end of the folder it is in.
  EXPECT_EQ(*limited.get("entries_scanned")->to_int64(), 1234);

  // A planted link, a local edit and two local files where folders belong.
  std::string local = dir_ / "local";
  fs::create_directories(local + "/d1");
  // d0 leads out of the local root. A mirror that followed it would put placeholders in outside,
  // which must stay empty.
  fs::create_directory_symlink(outside, local + "/d0");
  write_file(local + "/d1/f5", "edited here");
  write_file(local + "/d2", "a file");
  write_file(local + "/d3", "a file");
  // d0, d2 and d3 cannot be used as folders. Those three failures just meet the budget of 3, so
  // the run goes on to the end and still reports an error_detail.
  json::Value within = mirror(local, 0, 3);
  EXPECT_FALSE(within.get("aborted_by_failure_budget")->as_bool());
  EXPECT_TRUE(within.get("error_detail")->is_string());
  EXPECT_EQ(*within.get("entries_scanned")->to_int64(), 3000);
  // 26 of the 30 folders are filled with 99 files each. d1 gets 98, because its f5 already exists
  // and is kept, which makes 2672. d0, d2 and d3 get none, though their entries still count as
  // scanned.
  EXPECT_EQ(*within.get("file_placeholders_created")->to_int64(), 26 * 99 + 98);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(local + "/d1/f5"), "edited here");

  // With no failures even a budget of 0 does not abort.
  json::Value over = mirror(dir_ / "local2", 0, 0);
  EXPECT_FALSE(over.get("aborted_by_failure_budget")->as_bool());
  write_file(dir_ / "local3/d7", "x");
  write_file(dir_ / "local3/d8", "x");
  over = mirror(dir_ / "local3", 0, 1);
  // Two files stand where folders belong, one more than the budget of 1, so this run aborts.
  EXPECT_TRUE(over.get("aborted_by_failure_budget")->as_bool());
  EXPECT_NE(over.get("error_detail")->as_string().find("where the folder"), std::string::npos);
}

TEST_F(LibraryBridgeTest, MirrorRootsInsideOneAnotherAreRefused) {
  std::string remote = dir_ / "remote";
  make_tree(remote, 3, 3);
  open_local();
  // The three ways roots can overlap: local inside remote, remote inside local, and both the same.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {remote, remote + "/mirror"}, {remote + "/d0", remote}, {remote, remote}}) {
    SCOPED_TRACE(from + " -> " + to);
    json::Object p;
    p.set("remote_root", json::Value(from));
    p.set("local_root", json::Value(to));
    EXPECT_EQ(error_code_of(ask("m", request_line("m", "mirror", p))), "bad_request");
  }
  // 3 folders with 3 files each are 3 * (1 + 3) = 12 entries, so a "mirror" folder made before the
  // refusal would show.
  EXPECT_EQ(list_tree(remote).size(), 12u);  // nothing made
}

}  // namespace
}  // namespace trovanel::bridge_testing
