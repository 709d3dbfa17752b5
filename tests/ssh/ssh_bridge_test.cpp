// trovanel-bridge over a real OpenSSH server on 127.0.0.1, through the
// library's exports: the handshake, every method, large files, mirrors,
// many threads, failed logins, the helper's install on first use and what
// the bootstrap does with a helper folder it must not trust.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/bridge_memory.h"
#include "support/bridge_process.h"
#include "support/processes.h"
#include "support/spawn.h"
#include "support/sshd.h"
#include "support/support.h"
#include "sys/io.h"
#include "text/base64.h"
#include "trovanel/trovanel.h"

namespace {

// The answer getters every bridge suite shares.
using trovanel::testing_support::parsed, trovanel::testing_support::str_of, trovanel::testing_support::int_of,
    trovanel::testing_support::body_of, trovanel::testing_support::code_of, trovanel::testing_support::message_of,
    trovanel::testing_support::result_of, trovanel::testing_support::text_export;

using namespace trovanel;
namespace ts = trovanel::testing_support;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

using trovanel::testing_support::kSanitized;
using trovanel::testing_support::parent_of;

// The helper's path serves twice: its hash is part of the install folder's name, and the planting
// tests copy from it. kKey is both the library's session key and the host name handed to ssh, so a
// test that wants a differently configured host opens under another alias.
constexpr const char* kBridge = TROVANEL_BRIDGE_PROGRAM;
constexpr const char* kHelper = TROVANEL_HELPER_PROGRAM;
constexpr const char* kKey = ts::SshServer::kAlias;
// Opening means a key exchange and, the first time, an upload: generous on
// a loaded machine under the sanitizers.
constexpr uint64_t kOpenMs = 120000;
constexpr uint64_t kRequestMs = 120000;

using Env = std::vector<std::pair<std::string, std::string>>;

std::string quote(std::string_view s) { return json::quote(s); }

// The helper revision the bridge carries, as a host learns it.
std::string ask_revision() {
  std::string out;
  ts::run_command({kBridge, "--version"}, &out);
  // "trovanel-bridge VERSION helper-revision REV"
  size_t at = out.find("helper-revision ");
  if (at == std::string::npos) return "<no revision in: " + out + ">";
  // 16 is the length of "helper-revision " with its space. The revision then runs to the next
  // space or newline, or to the end when neither follows.
  std::string rev = out.substr(at + 16);
  return rev.substr(0, rev.find_first_of(" \n"));
}

std::string sha256_of(const std::string& path) {
  std::string out;
  ts::run_command({"sha256sum", path}, &out);
  // sha256sum prints 64 hex digits before the file name. If the command printed nothing, this
  // gives an empty string, which later comparisons report.
  return out.substr(0, 64);
}

// The bridge is run for its version once per process. Initialising a local static is thread-safe,
// which matters because the concurrent install test reads this from several threads.
const std::string& carried_revision() {
  static const std::string rev = ask_revision();
  return rev;
}
const std::string& helper_sha() {
  static const std::string sha = sha256_of(kHelper);
  return sha;
}

// The remote's helper folder of the carried revision under `base`.
std::string helper_folder(const std::string& base) {
  // The name holds revision, architecture and content hash, so a helper with other bytes belongs
  // in another folder. These tests build the path on their own and compare it with what the
  // bootstrap made.
  return base + "/trovanel/" + carried_revision() + "-x86_64-" + helper_sha();
}

// What an install leaves in its folder: the helper and the record of its
// verified state.
const std::vector<std::string> kInstalledNames = {"trovanel-helper", "trovanel-helper.verified"};

std::vector<std::string> helper_folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the record that says `file` was verified as it is now, as the
// bootstrap writes it.
void record_as_verified(const std::string& file) {
  std::string line;
  ASSERT_EQ(ts::run_command({"sh", "-c",
                             "set -f; set -- $(LC_ALL=C ls -ldnic --full-time -- \"$0\"); echo \"$1 $2 $3 $4 $5 $6 $7 $8 $9\"",
                             file},
                            &line),
            0);
  ts::write_file(file + ".verified", line);
}

// A folder of links to every program of the usual PATH folders but those
// named, to be the whole PATH of a login ("onlypath").
std::string path_without(const std::string& dir, const std::set<std::string>& left_out) {
  fs::create_directories(dir);
  for (const char* from : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(from, ec)) {
      std::string name = e.path().filename();
      if (left_out.count(name) || fs::exists(fs::symlink_status(dir + "/" + name))) continue;
      fs::create_symlink(e.path(), dir + "/" + name);
    }
  }
  return dir;
}

// Processes of this test's sessions: ssh clients name its configuration,
// helpers run from its helper folder.
std::vector<pid_t> ssh_clients(const ts::SshServer& s) { return ts::processes_mentioning(s.client_config()); }

class SshBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = ts::SshServer::start(&why);
    // A skip here leaves sshd_ null and the test body unrun, but TearDown still runs, so it must
    // not touch sshd_.
    if (!sshd_) GTEST_SKIP() << "sshd cannot run here: " << why;
    remote_ = sshd_->dir() + "/remote";
    fs::create_directories(remote_);
  }
  // Sessions are found by key alone and many tests share kKey, so a session left open would meet
  // the next test. TearDown runs before the members are destroyed, so the sessions end while sshd_
  // still exists.
  void TearDown() override { trovanel_broker_shutdown_all(); }

  Env env_with(const Env& extra) const {
    // Pointing the bridge at the test's own ssh configuration is what makes the aliases resolve to
    // this server instead of to the user's hosts.
    Env env = {{"TROVANEL_BRIDGE_SSH_CONFIG", sshd_->client_config()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The open call's outcome.
  json::Value open(const std::string& key = kKey, const Env& extra = {},
                   const std::string& revision = carried_revision()) {
    json::Array a;
    for (const auto& [n, v] : env_with(extra)) a.emplace_back(json::Array{json::Value(n), json::Value(v)});
    std::string env = json::write(json::Value(std::move(a)));
    std::string buf(1 << 16, '\0');
    int32_t rc = trovanel_broker_open_session(key.c_str(), program_.c_str(), revision.c_str(), env.c_str(),
                                              kOpenMs, buf.data(), buf.size());
    EXPECT_EQ(rc, 0);
    return parsed(buf.c_str());
  }

  // Opens and expects a handshake; returns the handshake object.
  json::Value open_ok(const std::string& key = kKey, const Env& extra = {}) {
    // "opened" says no more than that the bridge wrote its first line; a refusal arrives under the
    // same kind. Extracting the handshake is what tells the two apart. The stderr tail goes into
    // the failure text because ssh's and the bootstrap's own words are there.
    json::Value outcome = open(key, extra);
    EXPECT_EQ(str_of(outcome, "kind"), "opened") << json::write(outcome) << "\n" << tail(key);
    std::string line = str_of(outcome, "handshake_json");
    std::string hs = text_export([&](char* o, size_t c) {
      return trovanel_bridge_extract_handshake(line.c_str(), o, c);
    });
    EXPECT_EQ(hs.find("<status"), std::string::npos) << line << "\n" << tail(key);
    return hs.find("<status") == std::string::npos ? parsed(hs) : json::Value();
  }

  // Opens and expects the bridge to refuse with an error envelope.
  json::Value open_refused(const std::string& key = kKey, const Env& extra = {},
                           const std::string& revision = carried_revision()) {
    // The outcome is still "opened" here: the refusal is the first line itself, an envelope with
    // "ok":false. Waiting below until the key is inactive lets a test open the same key again
    // straight away.
    json::Value outcome = open(key, extra, revision);
    EXPECT_EQ(str_of(outcome, "kind"), "opened") << json::write(outcome);
    json::Value line = parsed(str_of(outcome, "handshake_json"));
    const json::Value* ok = line.get("ok");
    EXPECT_TRUE(ok != nullptr && ok->is_bool() && !ok->as_bool()) << json::write(line);
    // Then the bridge exits.
    EXPECT_TRUE(ts::wait_until([&] { return trovanel_broker_is_active(key.c_str()) == 0; }));
    const json::Object* err = line.get_object("error");
    // Copies the error object out, because `line` ends with this function. Without an error member
    // the caller gets a default Value and its checks on the code fail.
    return err != nullptr ? json::Value(*err) : json::Value();
  }

  std::string tail(const std::string& key = kKey) {
    return text_export([&](char* o, size_t c) { return trovanel_broker_stderr_tail(key.c_str(), 4000, o, c); });
  }

  // The answer envelope to one request line (small answers only: asking
  // again for a larger buffer would send the request again).
  json::Value call(const std::string& line, const std::string& id, const std::string& key = kKey) {
    // 1 MiB for the whole outcome, in which the answer line sits as an escaped JSON string and so
    // takes more room than the line itself.
    std::string buf(1 << 20, '\0');
    int32_t rc = trovanel_broker_request(key.c_str(), id.c_str(), line.c_str(), kRequestMs, buf.data(),
                                         buf.size());
    EXPECT_EQ(rc, 0);
    json::Value outcome = parsed(buf.c_str());
    EXPECT_EQ(str_of(outcome, "kind"), "response") << buf.c_str();
    return parsed(str_of(outcome, "response"));
  }

  // The id goes both into the line and to the broker, so the two must agree. Id and name are
  // quoted here, but params_json is pasted in as it stands and must already be valid JSON: ("p",
  // "bridge/ping", "{}") gives {"id":"p","method":"bridge/ping","params":{}}.
  json::Value method(const std::string& id, const std::string& name, const std::string& params_json,
                     const std::string& key = kKey) {
    return call(R"({"id":)" + quote(id) + R"(,"method":)" + quote(name) + R"(,"params":)" +
                    params_json + "}",
                id, key);
  }

  std::unique_ptr<ts::SshServer> sshd_;
  std::string remote_;  // a folder the "remote" side serves from
  std::string program_ = kBridge;  // what open() starts
};

// Names over the link: bytes that are no UTF-8 travel in base64 both ways,
// names at the 255-byte limit are saved, the mirror counts what it cannot
// lay down, and a dead writer's temporary goes with the next save.
TEST_F(SshBridgeTest, NamesThatAreNoUtf8OrAtTheLimit) {
  const std::string latin1 = remote_ + "/caf\xe9.py", ff = remote_ + "/\xff.txt", fe = remote_ + "/\xfe.txt";
  ts::write_file(latin1, "latin-1");
  ts::write_file(ff, "ff");
  ts::write_file(fe, "fe");
  // A dead writer's temporary, old enough: gone with the first save there.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string stale = remote_ + "/.saved.trovanel-" + std::to_string(dead) + "-1.tmp";
  ts::write_file(stale, std::string(4096, 's'));
  struct timespec old[2];
  clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

  open_ok();
  auto b64 = [](std::string_view bytes) { return quote(text::base64_encode(bytes)); };
  auto decoded = [](const std::string& text) { return text::base64_decode(text).value_or("<bad>"); };

  json::Value list = method("l", "dir/list", R"({"remote_absolute_path":)" + quote(remote_) + "}");
  ASSERT_NE(result_of(list), nullptr) << json::write(list);
  std::set<std::string> exact, texts;
  json::Value listed(*result_of(list));
  ASSERT_NE(listed.get_array("entries"), nullptr);
  for (const auto& e : *listed.get_array("entries")) {
    if (e.get_string("name_b64") == nullptr) continue;  // the UTF-8 names
    exact.insert(decoded(str_of(e, "name_b64")));
    texts.insert(str_of(e, "name"));
  }
  EXPECT_EQ(exact, (std::set<std::string>{"caf\xe9.py", "\xff.txt", "\xfe.txt"}));
  EXPECT_EQ(texts, (std::set<std::string>{"caf\xef\xbf\xbd.py", "\xef\xbf\xbd.txt"}));

  json::Value read = method("r", "file/read", R"({"remote_absolute_path_b64":)" + b64(latin1) + "}");
  ASSERT_NE(result_of(read), nullptr) << json::write(read);
  EXPECT_EQ(decoded(str_of(json::Value(*result_of(read)), "body_b64")), "latin-1");
  EXPECT_EQ(str_of(json::Value(*result_of(read)), "remote_absolute_path_b64"), text::base64_encode(latin1));
  json::Value stat = method("s", "file/stat", R"({"remote_absolute_path_b64":)" + b64(ff) + "}");
  ASSERT_NE(result_of(stat), nullptr) << json::write(stat);
  EXPECT_EQ(int_of(json::Value(*json::Value(*result_of(stat)).get_object("metadata")), "size_bytes"), 2);
  json::Value write = method("w", "file/write", R"({"body_b64":"bmV3","remote_absolute_path_b64":)" + b64(fe) + "}");
  ASSERT_NE(result_of(write), nullptr) << json::write(write);
  EXPECT_EQ(ts::read_file(fe), "new");
  EXPECT_EQ(ts::read_file(ff), "ff");
  EXPECT_TRUE(ts::wait_until([&] { return !fs::exists(stale); }));

  for (size_t bytes : {size_t{200}, size_t{232}, size_t{254}, size_t{255}}) {
    SCOPED_TRACE(bytes);
    std::string path = remote_ + "/" + std::string(bytes, 'n');
    for (const char* body : {"Zmlyc3Q=", "c2Vjb25k"}) {
      json::Value w = method("w", "file/write",
                             R"({"body_b64":")" + std::string(body) + R"(","remote_absolute_path":)" + quote(path) + "}");
      EXPECT_NE(result_of(w), nullptr) << json::write(w);
    }
    EXPECT_EQ(ts::read_file(path), "second");
  }

  // The mirror lays down the four long names and counts the three others.
  json::Value mirror = method("m", "mirror", R"({"local_root":)" + quote(sshd_->dir() + "/mirror") +
                                                 R"(,"remote_root":)" + quote(remote_) + "}");
  ASSERT_NE(result_of(mirror), nullptr) << json::write(mirror);
  json::Value report(*result_of(mirror));
  EXPECT_EQ(int_of(report, "file_placeholders_created"), 4) << json::write(report);
  EXPECT_EQ(int_of(report, "unreachable_names"), 3);
  std::set<std::string> unreachable;
  for (const auto& e : *report.get_array("unreachable_paths_b64")) unreachable.insert(decoded(std::string(e.as_string())));
  EXPECT_EQ(unreachable, (std::set<std::string>{latin1, ff, fe}));
  for (const auto& e : fs::directory_iterator(remote_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(SshBridgeTest, OpensA64MiBFile) {
  const size_t size = 64u << 20;
  std::string content(size, '\0');
  // The letters repeat every 26 bytes, and i / 4096 shifts them by one more for each block, so
  // neighbouring blocks differ. Offset 4096 holds 'v' where the plain pattern would give 'u'. A
  // dropped, repeated or swapped block therefore shows in the comparison.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  ts::write_file(remote_ + "/big.txt", content);
  open_ok();
  std::string local = sshd_->dir() + "/cache/big.txt";
  std::string outcome = text_export([&](char* o, size_t c) {
    return trovanel_file_open_transaction(kKey, (remote_ + "/big.txt").c_str(), local.c_str(), size + 1,
                                          8192, 0, kRequestMs, o, c);
  });
  json::Value v = parsed(outcome);
  EXPECT_EQ(str_of(v, "outcome"), "OK") << outcome;
  EXPECT_EQ(int_of(v, "bytes_written"), static_cast<int64_t>(size));
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both 64 MiB strings on a
  // mismatch.
  EXPECT_TRUE(ts::read_file(local) == content) << "the local copy differs";
}

struct MirrorCase {
  const char* name;
  uint64_t entry_limit, failure_budget;
  bool plant_conflicts;  // local files where remote folders are
  bool want_truncated, want_aborted;
};
// An entry limit of 0 does not cut the run short, while 700 is far below the 3000 files. The
// planted conflicts put three files where folders belong, which a budget of 5 absorbs and a budget
// of 2 does not.
const MirrorCase kMirror[] = {
    {"Whole", 0, 0, false, false, false},
    {"EntryLimit", 700, 0, false, true, false},
    {"LocalFilesKeptWithinBudget", 0, 5, true, false, false},
    {"BudgetExceeded", 0, 2, true, false, true},
};
class SshMirrorTest : public SshBridgeTest, public testing::WithParamInterface<MirrorCase> {};

TEST_P(SshMirrorTest, LaysDownTheTree) {
  const MirrorCase& c = GetParam();
  constexpr int kFolders = 30, kFiles = 100;
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = remote_ + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) ts::write_file(dir + "/f" + std::to_string(f) + ".py", "x");
  }
  ts::write_file(remote_ + "/.git/HEAD", "ref");
  ts::write_file(remote_ + "/later/inside.py", "x");
  // Following this link would walk the whole file system of the machine. The mirror must leave it
  // out, not recreate it.
  fs::create_symlink("/", remote_ + "/d0/up");
  std::string local = sshd_->dir() + "/mirror";
  fs::create_directories(local);
  std::string outside = sshd_->dir() + "/outside";
  fs::create_directories(outside);
  if (c.plant_conflicts) {
    // Three local files block the folders d3 to d5, and d6/f1.py already has content where a
    // placeholder would go. None of this local text may be lost, whether or not the run is
    // aborted.
    for (int d : {3, 4, 5}) ts::write_file(local + "/d" + std::to_string(d), "local edit");
    fs::create_directories(local + "/d6");
    ts::write_file(local + "/d6/f1.py", "local edit");
  }
  open_ok();
  json::Value answer = method("mirror", "mirror",
                              R"({"remote_root":)" + quote(remote_) + R"(,"local_root":)" + quote(local) +
                                  R"(,"entry_limit":)" + std::to_string(c.entry_limit) +
                                  R"(,"failure_budget":)" + std::to_string(c.failure_budget) +
                                  R"(,"defer":["later"]})");
  // The parser takes the complete answer envelope as text, so the parsed answer is written out
  // again for it.
  std::string line = json::write(answer);
  std::string report = text_export([&](char* o, size_t cap) {
    return trovanel_bridge_parse_mirror_result(line.c_str(), o, cap);
  });
  json::Value r = parsed(report);
  // Stops here when the parser returned a status instead of a report, since the next lines
  // dereference members unchecked.
  ASSERT_TRUE(r.is_object()) << line;
  EXPECT_EQ(r.get("truncated_by_entry_limit")->as_bool(), c.want_truncated) << report;
  EXPECT_EQ(r.get("aborted_by_failure_budget")->as_bool(), c.want_aborted) << report;
  if (c.entry_limit != 0) {
    EXPECT_LE(int_of(r, "entries_scanned"), static_cast<int64_t>(c.entry_limit));
  }
  EXPECT_FALSE(fs::exists(local + "/.git"));
  EXPECT_FALSE(fs::exists(local + "/d0/up")) << "a remote link became a local entry";
  EXPECT_TRUE(fs::is_empty(outside));
  if (c.plant_conflicts) {
    EXPECT_EQ(ts::read_file(local + "/d3"), "local edit");
    EXPECT_EQ(ts::read_file(local + "/d6/f1.py"), "local edit");
  }
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(local)) {
    // Placeholders are empty, while the planted local edits are not, so size zero tells the
    // mirror's files from those that were there before. The count must match the report even when
    // the run stopped early.
    if (e.is_regular_file() && fs::file_size(e.path()) == 0) ++files;
  }
  EXPECT_EQ(int_of(r, "file_placeholders_created"), files) << report;
  // Exact totals hold just for runs that went to the end; how far a truncated or aborted one gets
  // is not fixed here.
  if (!c.want_truncated && !c.want_aborted) {
    EXPECT_TRUE(fs::is_directory(local + "/later"));
    EXPECT_FALSE(fs::exists(local + "/later/inside.py"));
    const json::Array* deferred = r.get_array("deferred_directories");
    ASSERT_NE(deferred, nullptr) << report;
    ASSERT_EQ(deferred->size(), 1u) << report;
    EXPECT_EQ((*deferred)[0].as_string(), "later");
    // Without conflicts 30 * 100 = 3000 files. With them, three blocked folders leave 27 * 100 =
    // 2700, less d6/f1.py, which exists already: 2699. The file inside the deferred folder is in
    // neither sum.
    int want = c.plant_conflicts ? (kFolders - 3) * kFiles - 1 : kFolders * kFiles;
    EXPECT_EQ(files, want);
  }
}
// The case's name becomes the last part of the test's name, so it must be unique in the table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ssh, SshMirrorTest, testing::ValuesIn(kMirror),
                         [](const auto& i) { return std::string(i.param.name); });

// Many large reads in flight cost the bridge about what one costs: one
// answer streams at a time, a few chunks ahead, and the others wait with
// nothing read ahead, while the host is busy elsewhere and then reads.
class SshReadMemoryTest : public SshBridgeTest, public testing::WithParamInterface<std::string> {};

TEST_P(SshReadMemoryTest, ManyLargeReadsInFlightCostAboutWhatOneCosts) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory swamps the figures";
  const size_t kFile = 16u << 20;
  std::string content(kFile, '\0');
  for (size_t i = 0; i < kFile; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = remote_ + "/big";
  ts::write_file(path, content);
  const std::string b64 = text::base64_encode(content);
  content = std::string();
  const std::string key = GetParam() == "ssh" ? kKey : "local";
  auto run = [&](int reads) {
    return ts::run_concurrent_reads(kBridge, key, carried_revision(), env_with({}), path, b64, reads,
                                    std::chrono::seconds(1));
  };
  auto one = run(1);
  ASSERT_EQ(one.failure, "");
  auto twenty = run(20);
  ASSERT_EQ(twenty.failure, "");
  EXPECT_LT(twenty.peak_kib, 3 * one.peak_kib)
      << "one read: " << one.peak_kib << " KiB, twenty: " << twenty.peak_kib << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Roads, SshReadMemoryTest, testing::Values("ssh", "local"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_F(SshBridgeTest, FailedLoginsSayWhy) {
  std::string other_hosts = sshd_->dir() + "/other_known_hosts";
  std::string pub = ts::read_file(sshd_->wrong_key() + ".pub");
  // A known_hosts line for a port given explicitly, with the address in brackets. It pairs this
  // server with the public half of the wrong key, so the host key the server presents cannot
  // match.
  ts::write_file(other_hosts, "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + pub);
  sshd_->add_host("wrong-key", {{"IdentityFile", sshd_->wrong_key()}});
  sshd_->add_host("wrong-host-key", {{"UserKnownHostsFile", other_hosts}});
  sshd_->add_host("nobody-listens", {});
  struct Row {
    const char* alias;
    const char* says;
    bool retryable;
  };
  // The order matters: the last row stops the server, and the rows before it need it running to be
  // turned down by it. A rejected key or host key will not improve by trying again, but a refused
  // connection may, hence the one true.
  const Row rows[] = {{"wrong-key", "Permission denied (publickey)", false},
                      {"wrong-host-key", "Host key verification failed", false},
                      {"nobody-listens", "Connection refused", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alias);
    if (std::string_view(row.alias) == "nobody-listens") sshd_->stop();
    json::Value err = open_refused(row.alias);
    EXPECT_EQ(str_of(err, "code"), "ssh_failed");
    EXPECT_THAT(str_of(err, "message"), HasSubstr(row.says));
    ASSERT_NE(err.get("retryable"), nullptr);
    EXPECT_EQ(err.get("retryable")->as_bool(), row.retryable);
    // The reason must also reach the stderr tail, which may fill a little after the first line was
    // read, so this waits for it.
    EXPECT_TRUE(ts::wait_until([&] { return tail(row.alias).find(row.says) != std::string::npos; }))
        << tail(row.alias);
  }
}

TEST_F(SshBridgeTest, UnknownRevisionIsUnavailable) {
  // The revision asked for is not the one this bridge carries. It must say so and name the
  // request, not quietly serve its own helper.
  json::Value err = open_refused(kKey, {}, "0.0.0-elsewhere");
  EXPECT_EQ(str_of(err, "code"), "helper_revision_unavailable");
  EXPECT_THAT(str_of(err, "message"), HasSubstr("0.0.0-elsewhere"));
}

// The remote's sha256sum, counted: the helper is hashed once per install,
// not at every start.
TEST_F(SshBridgeTest, FirstUseInstallsThenReuses) {
  const std::string folder = helper_folder(sshd_->remote_cache());
  ASSERT_FALSE(fs::exists(folder));
  const std::string bin = sshd_->dir() + "/counting", log = sshd_->dir() + "/hashes";
  ts::write_file(bin + "/sha256sum", "#!/bin/sh\necho x >> '" + log + "'\nexec /usr/bin/sha256sum \"$@\"\n");
  chmod((bin + "/sha256sum").c_str(), 0755);
  const char kCounted[] = "counted";
  sshd_->add_host(kCounted, {{"SetEnv", "XDG_CACHE_HOME=" + sshd_->remote_cache() +
                                            " TROVANEL_TEST_LOGIN=path TROVANEL_TEST_PATH=" + bin}});
  auto hashes = [&] { return fs::exists(log) ? ts::read_file(log).size() / 2 : 0; };
  open_ok(kCounted);
  // The progress lines precede the handshake, but the library reads them
  // on a thread of its own.
  auto progress = [&] {
    std::string t;
    ts::wait_until([&] { return (t = tail(kCounted)).find("helper started") != std::string::npos; });
    return t;
  };
  // Sent compressed: the remote has gzip.
  EXPECT_THAT(progress(), HasSubstr("installing helper " + carried_revision()));
  EXPECT_THAT(progress(), HasSubstr(" compressed) in "));
  EXPECT_THAT(progress(), HasSubstr("running the bootstrap"));
  EXPECT_EQ(hashes(), 1u);
  const std::string installed = folder + "/trovanel-helper";
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(sha256_of(installed), helper_sha());
  struct stat st;
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(trovanel_broker_reset(kCounted), 1);

  struct stat before;
  ASSERT_EQ(stat(installed.c_str(), &before), 0);
  open_ok(kCounted);
  EXPECT_THAT(progress(), Not(HasSubstr("installing")));
  // Started by the remote command itself, without the bootstrap's round trip.
  EXPECT_THAT(progress(), Not(HasSubstr("running the bootstrap")));
  EXPECT_EQ(hashes(), 1u) << "hashed again although unchanged since its install";
  struct stat after;
  ASSERT_EQ(stat(installed.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "reinstalled although sound";
  EXPECT_EQ(helper_folder_names(folder), kInstalledNames) << "temporary files left in " << folder;
  ASSERT_EQ(trovanel_broker_reset(kCounted), 1);

  // Rewritten in place, same size, after its record: hashed again, refused
  // and installed afresh.
  {
    std::string bytes = ts::read_file(installed);
    bytes[bytes.size() / 2] ^= 1;
    // Writable once the helper that ran from it has gone (ETXTBSY before).
    int fd = -1;
    ts::wait_until([&] { return (fd = ::open(installed.c_str(), O_WRONLY | O_CLOEXEC)) >= 0; });
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  open_ok(kCounted);
  EXPECT_THAT(progress(), HasSubstr("does not match its SHA-256"));
  EXPECT_EQ(sha256_of(installed), helper_sha());
  EXPECT_EQ(hashes(), 3u);  // the rewritten file, then the new upload
}

// The first line a bridge started directly (not through the library)
// writes, with `env` added to this process's environment.
std::string first_line_of_bridge(const std::string& key, const Env& env) {
  ts::SpawnOptions options;
  options.env = ts::env_assignments(env);
  ts::Spawned bridge =
      ts::spawn_with_pipes({kBridge, "--host", key, "--helper-revision", carried_revision(), "--persistent"}, options);
  if (!bridge.started()) return "<not started: " + std::string(strerror(bridge.error)) + ">";
  std::string line;
  char c;
  while (sys::retry_eintr([&] { return read(bridge.out.get(), &c, 1); }) == 1 && c != '\n') line += c;
  bridge.in.reset();  // the bridge ends with its input
  bridge.out.reset();
  (void)sys::retry_eintr([&] { return waitpid(bridge.pid, nullptr, 0); });
  return line;
}

// Bridges installing at the same moment each run a whole helper and leave
// one file behind.
TEST_F(SshBridgeTest, ConcurrentFirstUsesInstallOnce) {
  constexpr int kBridges = 4;
  const Env env = env_with({});
  std::vector<std::string> lines(kBridges);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBridges; ++i) {
    threads.emplace_back([&, i] { lines[i] = first_line_of_bridge(kKey, env); });
  }
  for (auto& t : threads) t.join();
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr(R"("ok":true)"));
    EXPECT_THAT(line, HasSubstr(R"("helper_revision")"));
  }
  const std::string folder = helper_folder(sshd_->remote_cache());
  EXPECT_EQ(helper_folder_names(folder), kInstalledNames);
  EXPECT_EQ(sha256_of(folder + "/trovanel-helper"), helper_sha());
}

// A helper file the bootstrap must not run is replaced by a sound one.
struct PlantCase {
  const char* name;
  std::function<void(const std::string& file)> plant;
  bool needs_root;
};
const PlantCase kPlants[] = {
    {"CorruptContent", [](const std::string& f) { ts::write_file(f, "#!/bin/sh\necho corrupt\n"); chmod(f.c_str(), 0700); }, false},
    {"TruncatedCopy",
     [](const std::string& f) {
       std::string h = ts::read_file(kHelper);
       ts::write_file(f, std::string_view(h).substr(0, h.size() / 2));
       chmod(f.c_str(), 0700);
     },
     false},
    {"GroupWritable",
     [](const std::string& f) {
       fs::copy_file(kHelper, f);
       chmod(f.c_str(), 0770);
     },
     false},
    {"ForeignOwned",
     [](const std::string& f) {
       fs::copy_file(kHelper, f);
       chmod(f.c_str(), 0755);
       EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0);
     },
     true},
    {"LinkToElsewhere", [](const std::string& f) { fs::create_symlink(kHelper, f); }, false},
    // A record that vouches for what is there now (as a forged one would)
    // still does not make another revision run.
    {"OtherRevisionRecordedAsVerified",
     [](const std::string& f) {
       ts::write_file(f, "#!/bin/sh\necho trovanel-helper 0.0.1-old protocol 1\n");
       chmod(f.c_str(), 0700);
       record_as_verified(f);
     },
     false},
};
class SshPlantedHelperTest : public SshBridgeTest, public testing::WithParamInterface<PlantCase> {};

TEST_P(SshPlantedHelperTest, IsReplacedBeforeRunning) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const std::string folder = helper_folder(sshd_->remote_cache());
  fs::create_directories(folder);
  // The folders get owner-only modes whatever the umask, so that the planted file is what the
  // bootstrap objects to and not the folder around it.
  chmod((sshd_->remote_cache() + "/trovanel").c_str(), 0700);
  chmod(folder.c_str(), 0700);
  const std::string file = folder + "/trovanel-helper";
  GetParam().plant(file);
  json::Value hs = open_ok();
  EXPECT_EQ(str_of(hs, "helper_revision"), carried_revision());
  struct stat st;
  // lstat, because stat would follow a link that was left in place to the good helper and report a
  // regular file.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(sha256_of(file), helper_sha());
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshPlantedHelperTest, testing::ValuesIn(kPlants),
                         [](const auto& i) { return std::string(i.param.name); });

// An installed helper that the one-line start must not run as it is: the
// start asks for the bootstrap, which replaces or passes over it, and a
// sound helper of the carried revision serves.
struct FastRefusal {
  const char* name;
  // Given the base, the revision's folder and the helper within.
  std::function<void(const std::string& base, const std::string& folder, const std::string& file)> spoil;
  bool needs_root;
};
const FastRefusal kFastRefusals[] = {
    // Any chmod moves the change time, even to the same mode.
    {"RecordNoLongerMatches",
     [](const std::string&, const std::string&, const std::string& f) { chmod(f.c_str(), 0700); }, false},
    {"GroupWritableFolder",
     [](const std::string&, const std::string& d, const std::string&) { chmod(d.c_str(), 0770); }, false},
    {"OthersMayWriteTheBase",
     [](const std::string& b, const std::string&, const std::string&) { chmod(b.c_str(), 0702); }, false},
    {"RecordOfAnotherUser",
     [](const std::string&, const std::string&, const std::string& f) {
       EXPECT_EQ(chown((f + ".verified").c_str(), 65534, 65534), 0);
     },
     true},
    // Put in place by rename, as the helper that ran may still hold it.
    {"OtherRevisionRecordedAsVerified",
     [](const std::string&, const std::string&, const std::string& f) {
       ts::write_file(f + ".new", "#!/bin/sh\necho trovanel-helper 0.0.1-old protocol 1\n");
       chmod((f + ".new").c_str(), 0700);
       fs::rename(f + ".new", f);
       record_as_verified(f);
     },
     false},
};
class SshFastStartRefusalTest : public SshBridgeTest, public testing::WithParamInterface<FastRefusal> {};

TEST_P(SshFastStartRefusalTest, AsksForTheBootstrap) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const std::string runtime = sshd_->dir() + "/runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  const char kHost[] = "refusing";
  sshd_->add_host(kHost, {{"SetEnv", "XDG_CACHE_HOME=" + sshd_->remote_cache() + " XDG_RUNTIME_DIR=" + runtime}});
  auto progress = [&] {
    std::string t;
    ts::wait_until([&] { return (t = tail(kHost)).find("helper started") != std::string::npos; });
    return t;
  };
  open_ok(kHost);
  ASSERT_EQ(trovanel_broker_reset(kHost), 1);
  open_ok(kHost);
  ASSERT_THAT(progress(), Not(HasSubstr("running the bootstrap"))) << "the sound install did not start at once";
  ASSERT_EQ(trovanel_broker_reset(kHost), 1);

  const std::string base = sshd_->remote_cache() + "/trovanel", folder = helper_folder(sshd_->remote_cache());
  GetParam().spoil(base, folder, folder + "/trovanel-helper");
  json::Value hs = open_ok(kHost);
  EXPECT_EQ(str_of(hs, "helper_revision"), carried_revision());
  EXPECT_THAT(progress(), HasSubstr("running the bootstrap"));
  // What served is a sound copy: the spoiled one replaced, or one beside
  // it where the folder could not be trusted.
  const std::string served = fs::exists(helper_folder(runtime)) ? helper_folder(runtime) : folder;
  EXPECT_EQ(sha256_of(served + "/trovanel-helper"), helper_sha()) << progress();
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshFastStartRefusalTest, testing::ValuesIn(kFastRefusals),
                         [](const auto& i) { return std::string(i.param.name); });

// The bridge takes its helper's SHA-256 from the digest the build wrote
// beside it only while the helper still has the size and modification time
// the digest names. A digest naming another hash shows which was used: the
// remote refuses an upload that does not hash to what was announced.
TEST_F(SshBridgeTest, HelperDigestIsUsedOnlyForTheBinaryItNames) {
  struct Row {
    const char* name;
    bool touch_after;  // the helper rewritten (a new time) after the digest
    bool opens;
  };
  const Row rows[] = {{"digest-of-this-binary", false, false}, {"digest-of-an-earlier-binary", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = sshd_->dir() + "/bridge-" + row.name;
    fs::create_directories(dir);
    fs::copy_file(kBridge, dir + "/trovanel-bridge");
    fs::copy_file(kHelper, dir + "/trovanel-helper");
    if (fs::exists(std::string(kHelper) + ".gz")) fs::copy_file(std::string(kHelper) + ".gz", dir + "/trovanel-helper.gz");
    struct stat st;
    ASSERT_EQ(stat(kHelper, &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/trovanel-helper").c_str(), times, 0), 0);
    // The build's digest with the hash replaced.
    std::string digest = ts::read_file(std::string(kHelper) + ".digest");
    ASSERT_GT(digest.size(), 64u) << "no digest beside " << kHelper;
    ts::write_file(dir + "/trovanel-helper.digest", std::string(64, '0') + digest.substr(64));
    if (row.touch_after) {
      const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/trovanel-helper").c_str(), later, 0), 0);
    }
    program_ = dir + "/trovanel-bridge";
    const Env env = {{"TROVANEL_BRIDGE_HELPER_DIR", sshd_->dir() + "/helpers-" + row.name}};
    if (row.opens) {
      json::Value hs = open_ok(kKey, env);
      EXPECT_EQ(str_of(hs, "helper_revision"), carried_revision());
    } else {
      json::Value err = open_refused(kKey, env);
      EXPECT_EQ(str_of(err, "code"), "helper_install_failed");
      EXPECT_THAT(str_of(err, "message"), HasSubstr("could not be written there whole"));
    }
    trovanel_broker_reset(kKey);
  }
}

// Folders the bootstrap cannot use send it to the next place.
TEST_F(SshBridgeTest, UnusableCacheFallsBackToTheRuntimeFolder) {
  const std::string blocked = sshd_->dir() + "/cache-is-a-file";
  const std::string runtime = sshd_->dir() + "/runtime";
  ts::write_file(blocked, "not a folder");
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  // SetEnv is an ssh client option that asks the server to set variables for the login. The pairs
  // share one line separated by spaces, so the paths must contain none. The cache path is a plain
  // file, so no folder can be made below it.
  sshd_->add_host("fallback", {{"SetEnv", "XDG_CACHE_HOME=" + blocked + " XDG_RUNTIME_DIR=" + runtime}});
  open_ok("fallback");
  EXPECT_TRUE(fs::exists(helper_folder(runtime) + "/trovanel-helper")) << tail("fallback");
}

// A cache folder on a file system that cannot hold or run the helper: the
// bootstrap notices (the upload of a full one comes out short) and the
// helper goes to the runtime folder, uploaded again.
struct MountCase {
  const char* name;
  unsigned long flags;  // for a remount after the base folder exists
  const char* options;
  const char* note;
};
// The full case gets a 1 MiB file system and needs no remount. The other two have room enough but
// are remounted with a flag that forbids running or writing. The note is the phrase expected in
// the bridge's stderr.
const MountCase kMounts[] = {
    {"Full", 0, "size=1m,mode=0700", "could not be written there whole"},
    {"Noexec", MS_NOEXEC, "size=64m,mode=0700", "cannot write and run a program there"},
    {"ReadOnly", MS_RDONLY, "size=64m,mode=0700", "cannot create it"},
};
class SshCacheMountTest : public SshBridgeTest, public testing::WithParamInterface<MountCase> {
 protected:
  // The mounts live in a mount namespace of this thread's own, which sshd
  // (started from it) shares: they go with the test, even a killed one.
  void SetUp() override {
    // Order matters: the namespace must exist before the base SetUp starts sshd, or sshd would not
    // see the mounts. Making everything private, recursively, keeps later mounts from spreading to
    // the rest of the machine. Both calls need privileges, so a refusal skips the test. The thread
    // stays in this namespace afterwards.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
    }
    SshBridgeTest::SetUp();
  }
};

TEST_P(SshCacheMountTest, FallsBackToTheRuntimeFolder) {
  const MountCase& c = GetParam();
  const std::string cache = sshd_->dir() + "/mounted-cache";
  const std::string runtime = sshd_->dir() + "/runtime";
  fs::create_directories(cache);
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  if (mount("tmpfs", cache.c_str(), "tmpfs", 0, c.options) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string at;
    // Runs on every way out of the test, a failed ASSERT included. The sessions end later, in
    // TearDown, so something may still hold the mount; MNT_DETACH takes it out of the tree at once
    // and finishes when the last user is gone.
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{cache};
  // Made while the mount is still writable; after the read-only remount it could not be. The
  // bootstrap thus finds its base folder and fails at the next step.
  fs::create_directories(cache + "/trovanel");
  chmod((cache + "/trovanel").c_str(), 0700);
  if (c.flags != 0) {
    ASSERT_EQ(mount("tmpfs", cache.c_str(), "tmpfs", MS_REMOUNT | c.flags, c.options), 0) << strerror(errno);
  }
  sshd_->add_host("mounted", {{"SetEnv", "XDG_CACHE_HOME=" + cache + " XDG_RUNTIME_DIR=" + runtime}});
  json::Value hs = open_ok("mounted");
  EXPECT_EQ(str_of(hs, "helper_revision"), carried_revision());
  // Comparing the hash rather than testing for existence shows that the second upload started from
  // the beginning, after the first had been cut short or turned away.
  EXPECT_EQ(sha256_of(helper_folder(runtime) + "/trovanel-helper"), helper_sha()) << tail("mounted");
  EXPECT_TRUE(ts::wait_until([&] { return tail("mounted").find(c.note) != std::string::npos; }))
      << tail("mounted");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(cache)) {
    // Empty folders may stay behind on the unusable file system, but no part of a helper may.
    if (e.is_regular_file()) left.push_back(e.path());
  }
  // front() is evaluated just when the check fails, and then the list is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshCacheMountTest, testing::ValuesIn(kMounts),
                         [](const auto& i) { return std::string(i.param.name); });

// A first use sends the helper right behind the bootstrap, unasked: the
// fast start reads exactly the bootstrap (with dd, or line by line without
// it), the bootstrap takes the upload in the form the fast start announced
// (as it is where the remote has no gzip), or reads it to its end and drops
// it before it starts a sound helper it finds after all (one the fast start
// passed over for want of a record), so that no byte of it is taken for a
// frame.
TEST_F(SshBridgeTest, UploadSentAheadIsTakenOrDropped) {
  struct Row {
    const char* alias;
    std::string login;  // added to the session's environment
    bool plant_unrecorded;
    const char* says;
    const char* never_says;
  };
  const Row rows[] = {
      {"no-gzip",
       "TROVANEL_TEST_LOGIN=onlypath TROVANEL_TEST_PATH=" + path_without(sshd_->dir() + "/no-gzip", {"gzip"}), false,
       "installing helper", " compressed) in "},
      {"no-dd", "TROVANEL_TEST_LOGIN=onlypath TROVANEL_TEST_PATH=" + path_without(sshd_->dir() + "/no-dd", {"dd"}),
       false, " compressed) in ", "could not be written"},
      {"unrecorded", "", true, "helper started", "installing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alias);
    const std::string cache = sshd_->dir() + "/cache-" + row.alias;
    const std::string installed = helper_folder(cache) + "/trovanel-helper";
    if (row.plant_unrecorded) {
      fs::create_directories(helper_folder(cache));
      for (const std::string& d : {cache, cache + "/trovanel", helper_folder(cache)}) chmod(d.c_str(), 0700);
      fs::copy_file(kHelper, installed);
      chmod(installed.c_str(), 0700);
    }
    sshd_->add_host(row.alias, {{"SetEnv", "XDG_CACHE_HOME=" + cache + " " + row.login}});
    // No reconnect would hide a helper that read the upload as frames.
    json::Value hs = open_ok(row.alias, {{"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS", "0"}});
    EXPECT_EQ(str_of(hs, "helper_revision"), carried_revision());
    // Frames flow both ways after it: a request and its answer.
    EXPECT_NE(result_of(method("p", "bridge/ping", "{}", row.alias)), nullptr);
    std::string t;
    EXPECT_TRUE(ts::wait_until([&] { return (t = tail(row.alias)).find(row.says) != std::string::npos; })) << t;
    EXPECT_THAT(t, HasSubstr("running the bootstrap"));
    EXPECT_THAT(t, Not(HasSubstr(row.never_says)));
    EXPECT_EQ(sha256_of(installed), helper_sha());
    EXPECT_EQ(helper_folder_names(helper_folder(cache)), kInstalledNames) << t;
    ASSERT_EQ(trovanel_broker_reset(row.alias), 1);
  }
}

TEST_F(SshBridgeTest, NamedHelperFolderIsUsed) {
  const std::string named = sshd_->dir() + "/named";
  open_ok(kKey, {{"TROVANEL_BRIDGE_HELPER_DIR", named}});
  // A named folder holds the helper's folder directly, without the "trovanel" level that
  // helper_folder adds under a cache.
  std::string name = carried_revision() + "-x86_64-" + helper_sha();
  EXPECT_TRUE(fs::exists(named + "/" + name + "/trovanel-helper")) << tail();
  EXPECT_FALSE(fs::exists(helper_folder(sshd_->remote_cache())));
}

// The compressed upload comes out wrong on the remote (cut short, or with
// bytes changed): the helper is refused before it is put in place, and
// nothing of it stays.
TEST_F(SshBridgeTest, DamagedUploadIsRefusedAndNotInstalled) {
  struct Row {
    const char* name;
    const char* damage;  // what the remote's gzip output goes through
  };
  const Row rows[] = {{"truncated", "head -c 100000"}, {"corrupted", "tr A B"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bin = sshd_->dir() + "/damaging-" + row.name, named = sshd_->dir() + "/named-" + row.name;
    ts::write_file(bin + "/gzip", std::string("#!/bin/sh\n/usr/bin/gzip \"$@\" | ") + row.damage + "\n");
    chmod((bin + "/gzip").c_str(), 0755);
    const std::string alias = std::string("damaging-") + row.name;
    sshd_->add_host(alias, {{"SetEnv", "TROVANEL_TEST_LOGIN=path TROVANEL_TEST_PATH=" + bin}});
    json::Value err = open_refused(alias, {{"TROVANEL_BRIDGE_HELPER_DIR", named}});
    EXPECT_EQ(str_of(err, "code"), "helper_install_failed");
    EXPECT_THAT(str_of(err, "message"), HasSubstr("could not be written there whole"));
    const std::string folder = named + "/" + carried_revision() + "-x86_64-" + helper_sha();
    EXPECT_EQ(helper_folder_names(folder), std::vector<std::string>{}) << tail(alias);
  }
}

// A named folder is the only place tried: when it cannot be used, the open
// fails saying so rather than installing elsewhere.
TEST_F(SshBridgeTest, UnusableNamedHelperFolderFails) {
  const std::string file = sshd_->dir() + "/a-file";
  ts::write_file(file, "x");
  struct Row {
    std::string folder;
    const char* says;
  };
  // The relative path is turned down for its form, while the second is absolute but names a file,
  // so the failure comes from trying to install there.
  const Row rows[] = {{"relative/helpers", "not an absolute path"}, {file, "could not be installed"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    json::Value err = open_refused(kKey, {{"TROVANEL_BRIDGE_HELPER_DIR", row.folder}});
    EXPECT_EQ(str_of(err, "code"), "helper_install_failed");
    EXPECT_THAT(str_of(err, "message"), HasSubstr(row.says));
  }
  // Looked at after both rows: neither failure may have led to an install in the usual cache.
  EXPECT_FALSE(fs::exists(helper_folder(sshd_->remote_cache())));
}

TEST_F(SshBridgeTest, MissingSshProgramIsNamed) {
  json::Value err = open_refused(kKey, {{"TROVANEL_BRIDGE_SSH", sshd_->dir() + "/no-such-ssh"}});
  EXPECT_EQ(str_of(err, "code"), "ssh_failed");
  // The message has to name both the program that was not found and the variable that chose it, so
  // the person knows what to change. Trying again cannot help, so it is not retryable.
  EXPECT_THAT(str_of(err, "message"), HasSubstr("no-such-ssh"));
  EXPECT_THAT(str_of(err, "message"), HasSubstr("TROVANEL_BRIDGE_SSH"));
  ASSERT_NE(err.get("retryable"), nullptr);
  EXPECT_FALSE(err.get("retryable")->as_bool());
}

// A key that looks like an ssh option never reaches ssh as one.
TEST_F(SshBridgeTest, OptionLikeKeyIsRefused) {
  // If ssh read the key as an option, it would run touch as its proxy command and this file would
  // appear. Its absence is checked as well as the error code, because a failed login alone could
  // also follow after the command had run.
  const std::string planted = sshd_->dir() + "/planted";
  json::Value err = open_refused("-oProxyCommand=touch " + planted);
  EXPECT_EQ(str_of(err, "code"), "ssh_failed");
  EXPECT_FALSE(fs::exists(planted));
}

// What the login prints before the bootstrap runs is skipped, a fake
// banner included, up to its bound.
TEST_F(SshBridgeTest, LoginNoiseIsSkippedUpToItsBound) {
  // XDG_CACHE_HOME is set for both aliases so that an install goes to the server's remote_cache()
  // folder.
  const std::string cache = "XDG_CACHE_HOME=" + sshd_->remote_cache();
  sshd_->add_host("greeting", {{"SetEnv", cache + " TROVANEL_TEST_LOGIN=greeting"}});
  sshd_->add_host("chatty", {{"SetEnv", cache + " TROVANEL_TEST_LOGIN=chatty"}});
  json::Value hs = open_ok("greeting");
  EXPECT_EQ(str_of(hs, "helper_revision"), carried_revision());
  json::Value err = open_refused("chatty");
  EXPECT_EQ(str_of(err, "code"), "ssh_failed");
  // The message names the bound, which tells a login that prints too much apart from one that
  // failed for another reason.
  EXPECT_THAT(str_of(err, "message"), HasSubstr("64 KiB"));
}

// An account that may not run commands: what its login printed is the
// reason the person needs.
TEST_F(SshBridgeTest, RefusingLoginIsQuoted) {
  sshd_->add_host("nologin", {{"SetEnv", "TROVANEL_TEST_LOGIN=nologin"}});
  json::Value err = open_refused("nologin");
  EXPECT_EQ(str_of(err, "code"), "ssh_failed");
  // The exit status alone would not explain the refusal, so the text the login printed must be in
  // the same message.
  EXPECT_THAT(str_of(err, "message"), HasSubstr("exit 1"));
  EXPECT_THAT(str_of(err, "message"), HasSubstr("This account is currently not available."));
}

// A remote that lacks a tool the bootstrap needs, or whose shell dies in
// the middle of the install: the message names the tool or the stage, not
// the system, the folder or the connection.
TEST_F(SshBridgeTest, FailuresNameTheMissingToolOrTheStage) {
  // head is what reads the upload: these kill the shell that runs it, and
  // with "all" every shell up to sshd, whose session then ends by a signal
  // (ssh's exit 255, the code of a failed connect too).
  const std::string killer = sshd_->dir() + "/killer", killer_all = sshd_->dir() + "/killer-all";
  ts::write_file(killer + "/head", "#!/bin/sh\nkill -KILL $PPID\nexit 1\n");
  // The login's shell: "sh -c sh" has not exec'd its command.
  ts::write_file(killer_all + "/head", "#!/bin/sh\nkill -KILL $PPID $(cut -d' ' -f4 /proc/$PPID/stat)\nexit 1\n");
  chmod((killer + "/head").c_str(), 0755);
  chmod((killer_all + "/head").c_str(), 0755);
  struct Row {
    const char* alias;
    std::string env;
    std::string code;
    std::vector<std::string> says;
  };
  const std::string cache = "XDG_CACHE_HOME=" + sshd_->remote_cache();
  const Row rows[] = {
      {"no-uname",
       cache + " TROVANEL_TEST_LOGIN=onlypath TROVANEL_TEST_PATH=" + path_without(sshd_->dir() + "/no-uname", {"uname"}),
       "helper_install_failed", {"no uname command"}},
      {"no-ls", cache + " TROVANEL_TEST_LOGIN=onlypath TROVANEL_TEST_PATH=" + path_without(sshd_->dir() + "/no-ls", {"ls"}),
       "helper_install_failed", {"no ls command"}},
      {"killed-installing", cache + " TROVANEL_TEST_LOGIN=path TROVANEL_TEST_PATH=" + killer, "ssh_failed",
       {"while installing the helper in", "exit 137"}},
      {"killed-installing-all", cache + " TROVANEL_TEST_LOGIN=path TROVANEL_TEST_PATH=" + killer_all, "ssh_failed",
       {"while installing the helper in", "exit 255"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alias);
    sshd_->add_host(row.alias, {{"SetEnv", row.env}});
    json::Value err = open_refused(row.alias);
    EXPECT_EQ(str_of(err, "code"), row.code);
    for (const auto& s : row.says) EXPECT_THAT(str_of(err, "message"), HasSubstr(s));
    for (const char* wrong : {"unknown system", "cannot use", "could not connect"}) {
      EXPECT_THAT(str_of(err, "message"), Not(HasSubstr(wrong)));
    }
  }
}

TEST_F(SshBridgeTest, OtherSystemsAreUnsupported) {
  const std::string bin = sshd_->dir() + "/fakebin";
  ts::write_file(bin + "/uname",
                 "#!/bin/sh\nfor a; do case $a in -s) printf 'FreeBSD ';; -m) printf 'arm64';; *) printf x;; esac; done\n"
                 "echo\n");
  chmod((bin + "/uname").c_str(), 0755);
  sshd_->add_host("freebsd", {{"SetEnv", "XDG_CACHE_HOME=" + sshd_->remote_cache() +
                                             " TROVANEL_TEST_LOGIN=path TROVANEL_TEST_PATH=" + bin}});
  json::Value err = open_refused("freebsd");
  EXPECT_EQ(str_of(err, "code"), "unsupported_remote");
  EXPECT_THAT(str_of(err, "message"), HasSubstr("FreeBSD"));
  EXPECT_THAT(str_of(err, "message"), HasSubstr("arm64"));
}


// Without a reconnect window a lost helper ends the session.
TEST_F(SshBridgeTest, HelperGoneEndsTheSessionWithoutAWindow) {
  open_ok(kKey, {{"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS", "0"}});
  auto pids = ts::processes_mentioning(helper_folder(sshd_->remote_cache()));
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  EXPECT_TRUE(ts::wait_until([] { return trovanel_broker_is_active(kKey) == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(ts::wait_until([&] { return ssh_clients(*sshd_).empty(); }, std::chrono::seconds(30)));
}

// A large answer's line is on stdout before its end is known. When the
// helper dies part way, that line still ends as one valid JSON line under
// its id, with the body cut at a whole base64 group, no metadata, and an
// error beside the result: helper_failed and the end of the session
// without a reconnect window; with one, link_lost (it cannot be sent
// again: its start is out) and the session goes on over a new link.
struct MidStreamCase {
  const char* name;
  const char* window_ms;
  const char* code;
  bool session_goes_on;
};
const MidStreamCase kMidStream[] = {
    {"NoWindow", "0", "helper_failed", false},
    {"Reconnecting", "60000", "link_lost", true},
};
class SshMidStreamTest : public SshBridgeTest, public testing::WithParamInterface<MidStreamCase> {};

TEST_P(SshMidStreamTest, HelperDyingMidStreamEndsTheLineAsAnError) {
  const size_t kFile = 16u << 20;
  std::string content(kFile, '\0');
  for (size_t i = 0; i < kFile; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  ts::write_file(remote_ + "/big", content);
  std::vector<std::string> vars;
  for (const auto& [n, v] : env_with({{"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS", GetParam().window_ms}}))
    vars.push_back(n + "=" + v);
  auto b = ts::BridgeProcess::start(kBridge, {"--host", kKey, "--helper-revision", carried_revision(), "--persistent"},
                                    vars);
  ASSERT_TRUE(b);
  std::optional<std::string> first = b->line();
  ASSERT_TRUE(first);
  ASSERT_THAT(*first, HasSubstr("\"ok\":true"));
  ASSERT_TRUE(b->send(R"({"id":"big","method":"file/read","params":{"remote_absolute_path":)" +
                      quote(remote_ + "/big") + "}}"));
  // The line has begun once stdout has something; unread, it cannot end.
  ASSERT_FALSE(b->has_buffered_output());
  pollfd p{b->output_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 120000), 1);
  auto pids = ts::processes_mentioning(helper_folder(sshd_->remote_cache()));
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  std::optional<std::string> got = b->line();
  ASSERT_TRUE(got);
  const std::string& line = *got;
  json::Value answer = parsed(line);
  EXPECT_EQ(str_of(answer, "id"), "big");
  EXPECT_EQ(code_of(answer), GetParam().code) << line.substr(0, 300);
  const json::Value* ok = answer.as_object().find("ok");
  EXPECT_TRUE(ok != nullptr && ok->is_bool() && !ok->as_bool()) << line.substr(0, 300);
  const json::Object* result = result_of(answer);
  ASSERT_NE(result, nullptr) << line.substr(0, 300);
  EXPECT_EQ(result->find("metadata"), nullptr);
  const json::Value* body = result->find("body_b64");
  ASSERT_TRUE(body != nullptr && body->is_string());
  EXPECT_EQ(body->as_string().size() % 4, 0u);
  auto bytes = text::base64_decode(body->as_string());
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), kFile);
  EXPECT_TRUE(std::string_view(content).substr(0, bytes->size()) == *bytes);
  if (GetParam().session_goes_on) {
    ASSERT_TRUE(b->send(R"({"id":"after","method":"bridge/ping"})"));
    auto next = b->line();
    ASSERT_TRUE(next);
    EXPECT_EQ(str_of(parsed(*next), "id"), "after") << *next;
    EXPECT_THAT(*next, HasSubstr(R"("ok":true)"));
    return;
  }
  // Nothing follows: the bridge ends with its helper.
  EXPECT_FALSE(b->line());
  EXPECT_FALSE(b->has_buffered_output());
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshMidStreamTest, testing::ValuesIn(kMidStream),
                         [](const auto& i) { return std::string(i.param.name); });

// With connection reuse a second open rides the first one's connection:
// sshd sees one login, and the helper still ends with its session. A Unix
// socket's path is short (107 bytes, and ssh binds to it plus 17 characters
// before renaming), so the folder's length picks where the socket goes:
// under ssh's own 40-character %C up to 49, under a 16-character name up to
// 73, past that in a short private folder ($XDG_RUNTIME_DIR/trovanel-ssh);
// and when even that cannot be had, a connection without reuse and a line
// saying why.
enum class Runtime { kShort, kTooLong, kOpenToAll };
enum class Socket { kInFolder, kInRuntime, kNone };
struct ControlCase {
  const char* name;
  size_t folder_length;  // 0: the test's own folder, whatever its length
  Runtime runtime;
  Socket socket;
};
const ControlCase kControls[] = {
    {"TestFolder", 0, Runtime::kShort, Socket::kInFolder},
    {"LongestForSshsName", 49, Runtime::kShort, Socket::kInFolder},
    {"ShortNameUnderTheFolder", 50, Runtime::kShort, Socket::kInFolder},
    {"LongestForTheShortName", 73, Runtime::kShort, Socket::kInFolder},
    {"TooLongForTheFolder", 74, Runtime::kShort, Socket::kInRuntime},
    {"FarTooLong", 200, Runtime::kShort, Socket::kInRuntime},
    {"RuntimeFolderTooLong", 200, Runtime::kTooLong, Socket::kNone},
    {"RuntimeFolderOpenToAll", 200, Runtime::kOpenToAll, Socket::kNone},
};

class SshControlTest : public SshBridgeTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(SshControlTest, ControlMasterIsReused) {
  const ControlCase& c = GetParam();
  // Folders of a chosen length, and the runtime folder, live under a short
  // base whatever TMPDIR is; the test's own folder is under TMPDIR.
  std::string base = "/tmp/trovanel-ctl-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr) << strerror(errno);
  struct Removed {
    std::string path;
    ~Removed() { fs::remove_all(path); }
  } removed{base};
  std::string control = sshd_->dir() + "/control";
  if (c.folder_length != 0) control = base + "/c" + std::string(c.folder_length - base.size() - 2, 'x');
  ASSERT_TRUE(c.folder_length == 0 || control.size() == c.folder_length);
  const Socket expected = c.folder_length == 0 && control.size() > 73 ? Socket::kInRuntime : c.socket;
  std::string runtime = base + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const std::string sockets = runtime + "/trovanel-ssh";
  if (c.runtime == Runtime::kTooLong) {
    runtime += "/" + std::string(100, 'r');
    fs::create_directories(runtime);
  } else if (c.runtime == Runtime::kOpenToAll) {
    ASSERT_EQ(mkdir(sockets.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sockets.c_str(), 0777), 0);
  }
  const Env env = {{"TROVANEL_BRIDGE_SSH_CONTROL", control}, {"XDG_RUNTIME_DIR", runtime}};
  open_ok(kKey, env);
  ASSERT_EQ(trovanel_broker_reset(kKey), 1);
  EXPECT_TRUE(ts::wait_until(
      [&] { return ts::processes_mentioning(helper_folder(sshd_->remote_cache())).empty(); },
      std::chrono::seconds(30)));
  open_ok(kKey, env);
  EXPECT_NE(result_of(method("p", "bridge/ping", "{}")), nullptr);
  const std::string said = tail();
  trovanel_broker_reset(kKey);
  size_t logins = 0;
  std::string log = sshd_->log();
  for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++logins;
  EXPECT_EQ(logins, expected == Socket::kNone ? 2u : 1u) << log;
  EXPECT_EQ(said.find("too long for a Unix socket") != std::string::npos, expected != Socket::kInFolder)
      << said;
  EXPECT_EQ(said.find("without connection reuse") != std::string::npos, expected == Socket::kNone) << said;
  auto socket_in = [](const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.is_socket(ec)) found.push_back(e.path().string());
    }
    return found;
  };
  const std::vector<std::string> in_folder = socket_in(control), in_runtime = socket_in(sockets);
  EXPECT_EQ(in_folder.size(), expected == Socket::kInFolder ? 1u : 0u);
  EXPECT_EQ(in_runtime.size(), expected == Socket::kInRuntime ? 1u : 0u);
  // Stop the masters, whatever their sockets are called.
  for (const auto& list : {in_folder, in_runtime}) {
    for (const std::string& s : list) {
      ts::run_command({"ssh", "-F", sshd_->client_config(), "-o", "ControlPath=" + s, "-O", "exit", kKey});
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshControlTest, testing::ValuesIn(kControls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- saves: what file/write leaves behind, the same on both transports ----

struct Transport {
  const char* name;
  bool ssh;
};
const Transport kTransports[] = {{"Local", false}, {"Ssh", true}};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::pair<uid_t, gid_t> owner_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

// Names in a folder: a refused save leaves no temporary behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A user who is neither this process's nor the files' owners, and a user
// and group owning files the session did not make.
constexpr uid_t kWriterUid = 65534;
constexpr uid_t kOwnerUid = 12345;
constexpr gid_t kOwnerGid = 23456;

class SaveTest : public SshBridgeTest, public testing::WithParamInterface<Transport> {
 protected:
  // A umask no default would give: the new files show whose umask they got.
  // Set before sshd starts, so its sessions inherit it as a login would.
  static constexpr mode_t kUmask = 027;
  void SetUp() override {
    old_umask_ = umask(kUmask);
    SshBridgeTest::SetUp();
  }
  void TearDown() override {
    SshBridgeTest::TearDown();
    umask(old_umask_);
  }

  std::string key() const { return GetParam().ssh ? kKey : "local"; }

  // Opens the session as the user and group numbered uid, also in group
  // `extra_group`: over SSH a login that becomes that user, locally the
  // bridge started through setpriv. Its helper folder and the files it may
  // touch lie in `shared`.
  std::string open_as(uid_t uid, gid_t extra_group, const std::string& shared) {
    const std::string ids = std::to_string(uid), groups = std::to_string(extra_group);
    if (GetParam().ssh) {
      const std::string cache = shared + "/cache";
      fs::create_directories(cache);
      EXPECT_EQ(chown(cache.c_str(), uid, uid), 0);
      EXPECT_EQ(chmod(cache.c_str(), 0700), 0);
      sshd_->add_host("as-writer", {{"SetEnv", "XDG_CACHE_HOME=" + cache + " TROVANEL_TEST_LOGIN=as TROVANEL_TEST_UID=" +
                                                   ids + " TROVANEL_TEST_GROUPS=" + groups}});
      open_ok("as-writer");
      return "as-writer";
    }
    program_ = shared + "/bridge-as-writer";
    ts::write_file(program_, "#!/bin/sh\nexec setpriv --reuid=" + ids + " --regid=" + ids + " --groups=" + groups +
                                 " " + kBridge + " \"$@\"\n");
    EXPECT_EQ(chmod(program_.c_str(), 0755), 0);
    open_ok("local");
    return "local";
  }

  json::Value save(const std::string& path, std::string_view body, const std::string& more = "",
                   const std::string& session = "") {
    return method("w", "file/write",
                  R"({"remote_absolute_path":)" + quote(path) + R"(,"body_b64":)" +
                      quote(text::base64_encode(body)) + more + "}",
                  session.empty() ? key() : session);
  }

  mode_t old_umask_ = 0;
};

// New files and folders take the umask of the user's login, as files their
// own editor makes there would; a replaced file keeps its mode.
TEST_P(SaveTest, ModesAreThoseOfALocalSave) {
  const std::string made = remote_ + "/made", deeper = made + "/deeper", target = deeper + "/new.txt";
  struct Existing {
    const char* name;
    mode_t mode;
  };
  const Existing existing[] = {{"private", 0600}, {"script", 0755}, {"shared", 0664}, {"sticky", 01644}};
  for (const auto& e : existing) {
    ts::write_file(remote_ + "/" + e.name, "before");
    ASSERT_EQ(chmod((remote_ + "/" + e.name).c_str(), e.mode), 0);
  }
  open_ok(key());
  json::Value a = save(target, "new", R"(,"create_parents":true)");
  ASSERT_NE(result_of(a), nullptr) << json::write(a);
  EXPECT_EQ(ts::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0666 & ~kUmask);
  EXPECT_EQ(mode_of(made), 0777 & ~kUmask);
  EXPECT_EQ(mode_of(deeper), 0777 & ~kUmask);
  EXPECT_EQ(int_of(json::Value(*json::Value(*result_of(a)).get_object("metadata")), "mode"), 0666 & ~kUmask);
  for (const auto& e : existing) {
    SCOPED_TRACE(e.name);
    const std::string path = remote_ + "/" + e.name;
    json::Value r = save(path, "after");
    ASSERT_NE(result_of(r), nullptr) << json::write(r);
    EXPECT_EQ(ts::read_file(path), "after");
    EXPECT_EQ(mode_of(path), e.mode);
  }
}

// A file nobody may write by its bits is not replaced unless the request
// says force; forced, it stays read-only. Root, whom the kernel lets write
// anything, is held to the bits as well.
TEST_P(SaveTest, ReadOnlyTargetNeedsForce) {
  struct Row {
    const char* name;
    mode_t mode;
    bool other_owner;
  };
  const Row rows[] = {{"readonly", 0444, false}, {"readonly-script", 0555, false}, {"others-readonly", 0444, true}};
  open_ok(key());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.other_owner && geteuid() != 0) continue;
    const std::string dir = remote_ + "/" + row.name, path = dir + "/f.txt";
    ts::write_file(path, "keep me");
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    if (row.other_owner) {
      ASSERT_EQ(chown(path.c_str(), kOwnerUid, kOwnerGid), 0);
    }
    const auto owner = owner_of(path);
    for (const char* more : {"", R"(,"force":false)"}) {
      json::Value refused = save(path, "replaced", more);
      EXPECT_EQ(code_of(refused), "file_read_only") << json::write(refused);
      EXPECT_THAT(message_of(refused), HasSubstr(path));
      ASSERT_NE(refused.get_object("error"), nullptr);
      EXPECT_FALSE(json::Value(*refused.get_object("error")).get("retryable")->as_bool());
    }
    EXPECT_EQ(ts::read_file(path), "keep me");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
    json::Value forced = save(path, "replaced", R"(,"force":true)");
    ASSERT_NE(result_of(forced), nullptr) << json::write(forced);
    EXPECT_EQ(ts::read_file(path), "replaced");
    EXPECT_EQ(mode_of(path), row.mode);
    EXPECT_EQ(owner_of(path), owner);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
  }
  EXPECT_EQ(code_of(save(remote_ + "/none", "x", R"(,"force":"yes")")), "bad_request");
}

// Root keeps the owner and group of what it replaces (and the set-id bits,
// which a chown would clear); saving a file of another user is allowed when
// its owner may write it.
TEST_P(SaveTest, ReplacedFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give files to another user";
  struct Row {
    const char* name;
    mode_t mode;
  };
  const Row rows[] = {{"plain", 0644}, {"setid-program", 06755}, {"group-only", 0460}};
  open_ok(key());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = remote_ + "/" + row.name;
    ts::write_file(path, "before");
    ASSERT_EQ(chown(path.c_str(), kOwnerUid, kOwnerGid), 0);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    json::Value a = save(path, "after");
    ASSERT_NE(result_of(a), nullptr) << json::write(a);
    EXPECT_EQ(json::Value(*result_of(a)).get("owner_not_kept"), nullptr) << json::write(a);
    EXPECT_EQ(ts::read_file(path), "after");
    EXPECT_EQ(owner_of(path), std::make_pair(kOwnerUid, kOwnerGid));
    EXPECT_EQ(mode_of(path), row.mode);
  }
}

// A writer that may not give the file back to its owner says so in the
// answer, keeps the group where it is a member, and drops a set-id bit
// that would now run as itself; the class of the bits that applies to it
// (owner, group, others) decides what is read-only.
TEST_P(SaveTest, WriterWhoMayNotKeepTheOwnerSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may start a session as another user";
  ts::TempDir shared_dir;
  const std::string shared = shared_dir.path();
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  constexpr gid_t kWriterGid = kWriterUid, kStrangerGid = kOwnerUid;
  struct Row {
    const char* name;
    gid_t group;
    mode_t mode;
    gid_t gid_after;  // the writer's own group, or the old group kept
    mode_t mode_after;
  };
  const Row rows[] = {
      {"others-may-write", kStrangerGid, 06666, kWriterGid, 0666},
      {"group-may-write", kOwnerGid, 02664, kOwnerGid, 02664},
  };
  const std::string owner_only = shared + "/owner-only";
  ts::write_file(owner_only, "before");
  ASSERT_EQ(chown(owner_only.c_str(), kOwnerUid, kOwnerGid), 0);
  ASSERT_EQ(chmod(owner_only.c_str(), 0644), 0);
  for (const Row& row : rows) {
    const std::string path = shared + "/" + row.name;
    ts::write_file(path, "before");
    ASSERT_EQ(chown(path.c_str(), kOwnerUid, row.group), 0);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
  }
  const std::string session = open_as(kWriterUid, kOwnerGid, shared);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = shared + "/" + row.name;
    json::Value a = save(path, "after", "", session);
    ASSERT_NE(result_of(a), nullptr) << json::write(a);
    const json::Value result(*result_of(a));
    const json::Object* lost = result.get_object("owner_not_kept");
    ASSERT_NE(lost, nullptr) << json::write(a);
    json::Value l(*lost);
    EXPECT_EQ(int_of(l, "previous_uid"), kOwnerUid);
    EXPECT_EQ(int_of(l, "previous_gid"), row.group);
    EXPECT_EQ(int_of(l, "uid"), kWriterUid);
    EXPECT_EQ(int_of(l, "gid"), row.gid_after);
    EXPECT_THAT(str_of(l, "message"), HasSubstr("chown"));
    EXPECT_EQ(ts::read_file(path), "after");
    EXPECT_EQ(owner_of(path), std::make_pair(kWriterUid, row.gid_after));
    EXPECT_EQ(mode_of(path), row.mode_after);
  }

  // Its folder would let the rename through; the file's bits do not.
  EXPECT_EQ(code_of(save(owner_only, "after", "", session)), "file_read_only");
  EXPECT_EQ(ts::read_file(owner_only), "before");
  json::Value forced = save(owner_only, "after", R"(,"force":true)", session);
  ASSERT_NE(result_of(forced), nullptr) << json::write(forced);
  EXPECT_EQ(ts::read_file(owner_only), "after");
  EXPECT_EQ(mode_of(owner_only), 0644);
}

INSTANTIATE_TEST_SUITE_P(Transports, SaveTest, testing::ValuesIn(kTransports),
                         [](const auto& i) { return std::string(i.param.name); });


// The bridge started directly on pipes (no library between), over this
// test's sshd, with `extra` NAME=VALUE pairs in its environment.
std::unique_ptr<ts::BridgeProcess> start_bridge(const ts::SshServer& sshd, const std::string& key,
                                                std::vector<std::string> extra = {}) {
  extra.push_back("TROVANEL_BRIDGE_SSH_CONFIG=" + sshd.client_config());
  return ts::BridgeProcess::start(kBridge, {"--host", key, "--helper-revision", carried_revision(), "--persistent"},
                                  extra);
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A login that reads its input and never runs the bootstrap: the connect
// ends at its deadline, or at once when the host closes the bridge's input,
// and takes ssh and the remote session with it.
TEST_F(SshBridgeTest, StalledLoginEndsAtTheDeadlineOrWhenTheHostLeaves) {
  sshd_->add_host("swallow", {{"SetEnv", "TROVANEL_TEST_LOGIN=swallow"}});
  const std::string login = sshd_->dir() + "/login.sh";
  auto gone = [&] {
    return ts::wait_until([&] { return ssh_clients(*sshd_).empty() && ts::processes_mentioning(login).empty(); },
                          std::chrono::seconds(30));
  };
  {
    SCOPED_TRACE("deadline");
    json::Value err = open_refused("swallow", {{"TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS", "2000"}});
    EXPECT_EQ(str_of(err, "code"), "ssh_failed");
    EXPECT_THAT(str_of(err, "message"), HasSubstr("no helper within 2000 ms"));
    EXPECT_THAT(str_of(err, "message"), HasSubstr("logging in"));
    EXPECT_TRUE(gone()) << "ssh or the remote login outlived the connect";
  }
  {
    SCOPED_TRACE("host leaves");
    const size_t logins = count_of(sshd_->log(), "Accepted publickey");
    auto bridge = start_bridge(*sshd_, "swallow");
    ASSERT_NE(bridge, nullptr);
    ASSERT_TRUE(ts::wait_until([&] { return count_of(sshd_->log(), "Accepted publickey") > logins; }))
        << sshd_->log();
    bridge->close_input();
    auto rest = bridge->rest(std::chrono::seconds(30));
    ASSERT_TRUE(rest.has_value()) << "the bridge went on connecting for a host that left";
    EXPECT_EQ(rest->second, 1);
    ASSERT_EQ(rest->first.size(), 1u);
    json::Value line = parsed(rest->first[0]);
    EXPECT_EQ(code_of(line), "ssh_failed");
    EXPECT_THAT(message_of(line), HasSubstr("the host closed the bridge's input"));
    EXPECT_TRUE(gone()) << "ssh or the remote login outlived the connect";
  }
}

// Without a reconnect window, whichever link of the road dies (the helper,
// ssh, sshd's session), every request in flight gets exactly one answer,
// helper_failed and retryable, before the bridge exits. The helper is stopped first, so that nothing is
// answered before the end.
struct DeathCase {
  const char* name;
  pid_t (*victim)(const ts::SshServer& sshd, pid_t helper);
};
const DeathCase kDeaths[] = {
    {"Helper", [](const ts::SshServer&, pid_t helper) { return helper; }},
    {"Ssh",
     [](const ts::SshServer& sshd, pid_t) {
       auto c = ssh_clients(sshd);
       return c.size() == 1 ? c[0] : pid_t{-1};
     }},
    // The sshd process that serves the connection: the first "sshd: "
    // above the helper (the shells between may not have exec'd).
    {"SshdSession",
     [](const ts::SshServer&, pid_t helper) {
       for (pid_t p = parent_of(helper); p > 1; p = parent_of(p)) {
         std::string cmd = ts::read_file("/proc/" + std::to_string(p) + "/cmdline");
         if (cmd.rfind("sshd: ", 0) == 0 && cmd.find("[listener]") == std::string::npos) return p;
       }
       return pid_t{-1};
     }},
};
class SshDeathTest : public SshBridgeTest, public testing::WithParamInterface<DeathCase> {};

TEST_P(SshDeathTest, EveryRequestInFlightIsAnsweredOnce) {
  ts::write_file(remote_ + "/a.txt", "in flight");
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 20; ++f) ts::write_file(remote_ + "/m/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  const std::string local = sshd_->dir() + "/mirror";
  fs::create_directories(local);
  auto bridge = start_bridge(*sshd_, kKey, {"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS=0"});
  ASSERT_NE(bridge, nullptr);
  auto hs = bridge->line();
  ASSERT_TRUE(hs.has_value());
  ASSERT_THAT(*hs, HasSubstr(R"("ok":true)"));
  EXPECT_THAT(*hs, Not(HasSubstr("session/reconnect")));
  auto helpers = ts::processes_mentioning(helper_folder(sshd_->remote_cache()));
  ASSERT_EQ(helpers.size(), 1u);
  const pid_t helper = helpers[0];
  struct KillHelper {
    pid_t pid;
    ~KillHelper() { kill(pid, SIGKILL); }
  } cleanup{helper};
  ASSERT_EQ(kill(helper, SIGSTOP), 0);

  const std::string path = quote(remote_ + "/a.txt");
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"ping", R"("method":"bridge/ping")"},
      {"stat", R"("method":"file/stat","params":{"remote_absolute_path":)" + path + "}"},
      {"read-1", R"("method":"file/read","params":{"remote_absolute_path":)" + path + "}"},
      {"read-2", R"("method":"file/read","params":{"remote_absolute_path":)" + path + "}"},
      {"list", R"("method":"dir/list","params":{"remote_absolute_path":)" + quote(remote_) + "}"},
      {"write", R"("method":"file/write","params":{"remote_absolute_path":)" + quote(remote_ + "/w.txt") +
                    R"(,"body_b64":"d3JpdHRlbg=="})"},
      {"mirror", R"("method":"mirror","params":{"remote_root":)" + quote(remote_ + "/m") + R"(,"local_root":)" +
                     quote(local) + "}"},
      {"dispatch", R"("method":"channel/dispatch","params":{"body":{"method":"bridge/ping"}})"},
  };
  for (const auto& [id, rest] : requests) ASSERT_TRUE(bridge->send(R"({"id":)" + quote(id) + "," + rest + "}"));
  // Taken by the bridge, waiting for the stopped helper.
  ASSERT_TRUE(ts::wait_until([&] { return bridge->unread_input() == 0; }));

  const pid_t victim = GetParam().victim(*sshd_, helper);
  ASSERT_GT(victim, 0);
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  auto rest = bridge->rest(std::chrono::seconds(60));
  ASSERT_TRUE(rest.has_value()) << "the bridge did not end with its helper";
  EXPECT_EQ(rest->second, 1);
  std::multiset<std::string> ids;
  for (const auto& line : rest->first) {
    json::Value v = parsed(line);
    ids.insert(str_of(v, "id"));
    EXPECT_EQ(code_of(v), "helper_failed") << line;
    const json::Object* err = v.get_object("error");
    ASSERT_NE(err, nullptr) << line;
    const json::Value* retryable = err->find("retryable");
    EXPECT_TRUE(retryable != nullptr && retryable->is_bool() && retryable->as_bool()) << line;
  }
  std::multiset<std::string> want;
  for (const auto& r : requests) want.insert(r.first);
  EXPECT_EQ(ids, want);
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshDeathTest, testing::ValuesIn(kDeaths),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SshBridgeTest, OverlongLinesAreAnsweredWhenTheirIdLeads) {
  auto bridge = start_bridge(*sshd_, kKey, {"TROVANEL_BRIDGE_MAX_BODY_BYTES=3000"});
  ASSERT_NE(bridge, nullptr);
  auto hs = bridge->line();
  ASSERT_TRUE(hs.has_value());
  ASSERT_THAT(*hs, HasSubstr(R"("ok":true)"));
  ts::expect_overlong_lines_answered(*bridge);
}

// ---- a session that outlives its link ----------------------------------

// The bridge over this test's sshd with its standard error in `log`.
std::unique_ptr<ts::BridgeProcess> start_logged_bridge(const ts::SshServer& sshd, const std::string& log,
                                                       std::vector<std::string> extra = {},
                                                       const std::string& key = kKey) {
  extra.push_back("TROVANEL_BRIDGE_SSH_CONFIG=" + sshd.client_config());
  return ts::BridgeProcess::start("/bin/sh",
                                  {"-c", "exec \"$0\" \"$@\" 2>>\"$TROVANEL_TEST_LOG\"", kBridge, "--host", key,
                                   "--helper-revision", carried_revision(), "--persistent"},
                                  [&] {
                                    extra.push_back("TROVANEL_TEST_LOG=" + log);
                                    return extra;
                                  }());
}

// start_logged_bridge, its handshake read and required to be ok (a test
// failure and nullptr otherwise); *handshake gets the line.
std::unique_ptr<ts::BridgeProcess> open_logged_bridge(const ts::SshServer& sshd, const std::string& log,
                                                      std::vector<std::string> extra = {},
                                                      const std::string& key = kKey, std::string* handshake = nullptr) {
  auto bridge = start_logged_bridge(sshd, log, std::move(extra), key);
  if (bridge == nullptr) {
    ADD_FAILURE() << "the bridge did not start";
    return nullptr;
  }
  auto hs = bridge->line();
  if (!hs || hs->find(R"("ok":true)") == std::string::npos) {
    ADD_FAILURE() << "handshake: " << hs.value_or("(none)") << "\n" << ts::read_file(log);
    return nullptr;
  }
  if (handshake != nullptr) *handshake = *hs;
  return bridge;
}

std::string patterned(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// Reads answer lines until every id of `want` has one, or `wait` passes;
// each id's lines are counted.
std::map<std::string, std::vector<json::Value>> answers_for(ts::BridgeProcess& b, const std::set<std::string>& want,
                                                            std::chrono::seconds wait = std::chrono::seconds(180)) {
  std::map<std::string, std::vector<json::Value>> got;
  auto deadline = std::chrono::steady_clock::now() + wait;
  size_t answered = 0;
  while (answered < want.size() && std::chrono::steady_clock::now() < deadline) {
    auto line = b.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    json::Value v = parsed(*line);
    std::string id = str_of(v, "id");
    if (want.count(id) > 0 && got[id].empty()) ++answered;
    got[id].push_back(std::move(v));
  }
  return got;
}

pid_t the_ssh_client(const ts::SshServer& sshd) {
  auto c = ssh_clients(sshd);
  return c.size() == 1 ? c[0] : pid_t{-1};
}

pid_t the_helper(const ts::SshServer& sshd) {
  auto h = ts::processes_mentioning(helper_folder(sshd.remote_cache()));
  return h.size() == 1 ? h[0] : pid_t{-1};
}

struct StoppedProcess {
  pid_t pid;
  ~StoppedProcess() {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

// ssh killed with 64 reads, a 64 MiB read and the other repeatable methods
// waiting (the helper stopped first, so that none is answered before):
// the bridge reconnects by itself, and every request gets exactly one
// answer, the bodies byte-exact, as if nothing had happened, a mirror
// included.
TEST_F(SshBridgeTest, SshKilledWithRequestsInFlightReconnectsAndAnswersEachOnce) {
  const std::string log = sshd_->dir() + "/bridge.err";
  std::vector<std::string> bodies;
  for (int i = 0; i < 64; ++i) {
    bodies.push_back(patterned(1000 + 3000 * static_cast<size_t>(i), static_cast<uint32_t>(i)));
    ts::write_file(remote_ + "/r" + std::to_string(i), bodies.back());
  }
  const std::string big = patterned(64u << 20, 7);
  ts::write_file(remote_ + "/big", big);
  std::string hs;
  auto bridge = open_logged_bridge(*sshd_, log, {}, kKey, &hs);
  ASSERT_NE(bridge, nullptr);
  EXPECT_THAT(hs, HasSubstr(R"("session/reconnect")"));
  StoppedProcess old_helper{the_helper(*sshd_)};
  ASSERT_GT(old_helper.pid, 0);
  const pid_t first_ssh = the_ssh_client(*sshd_);
  ASSERT_GT(first_ssh, 0);
  ASSERT_EQ(kill(old_helper.pid, SIGSTOP), 0);

  std::set<std::string> ids;
  auto send = [&](const std::string& id, const std::string& rest) {
    ids.insert(id);
    ASSERT_TRUE(bridge->send(R"({"id":)" + quote(id) + "," + rest + "}"));
  };
  auto read_params = [&](const std::string& name) {
    return R"("params":{"remote_absolute_path":)" + quote(remote_ + "/" + name) + "}";
  };
  for (int i = 0; i < 64; ++i) send("r" + std::to_string(i), R"("method":"file/read",)" + read_params("r" + std::to_string(i)));
  send("big", R"("method":"file/read",)" + read_params("big"));
  send("ping", R"("method":"bridge/ping")");
  send("stat", R"("method":"file/stat",)" + read_params("r1"));
  send("list", R"("method":"dir/list","params":{"remote_absolute_path":)" + quote(remote_) + "}");
  send("dispatch", R"("method":"channel/dispatch","params":{"body":{"method":"file/read",)" + read_params("r2") + "}}");
  const std::string local = sshd_->dir() + "/mirror";
  fs::create_directories(local);
  send("mirror", R"("method":"mirror","params":{"remote_root":)" + quote(remote_) + R"(,"local_root":)" + quote(local) + "}");
  ASSERT_TRUE(ts::wait_until([&] { return bridge->unread_input() == 0; }));
  ASSERT_EQ(kill(first_ssh, SIGKILL), 0);

  auto got = answers_for(*bridge, ids);
  for (const auto& id : ids) {
    ASSERT_EQ(got[id].size(), 1u) << id << "\n" << ts::read_file(log);
    const json::Value& a = got[id][0];
    if (id == "mirror") {
      // Sent before the loss or still in the bridge's hands: walked on the
      // new link, its report whole.
      const json::Object* r = result_of(a);
      ASSERT_NE(r, nullptr) << json::write(a);
      EXPECT_EQ(int_of(json::Value(*r), "file_placeholders_created"), 65) << json::write(a);
      continue;
    }
    ASSERT_THAT(json::write(a).substr(0, 300), HasSubstr(R"("ok":true)")) << id;
  }
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(body_of(got["r" + std::to_string(i)][0]) == bodies[i]) << i;
  EXPECT_TRUE(body_of(got["big"][0]) == big);
  EXPECT_TRUE(body_of(got["dispatch"][0]) == bodies[2]);
  EXPECT_EQ(int_of(json::Value(*result_of(got["stat"][0])->find("metadata")), "size_bytes"),
            static_cast<int64_t>(bodies[1].size()));
  // Nothing more: a second answer for an id would follow here.
  ASSERT_TRUE(bridge->send(R"({"id":"last","method":"bridge/ping"})"));
  auto last = bridge->line();
  ASSERT_TRUE(last);
  EXPECT_EQ(str_of(parsed(*last), "id"), "last");
  const std::string err = ts::read_file(log);
  const size_t lost_at = err.find("was lost");
  ASSERT_NE(lost_at, std::string::npos) << err;
  EXPECT_THAT(err.substr(lost_at), HasSubstr("is back after"));
  EXPECT_THAT(err.substr(lost_at), Not(HasSubstr("installing helper"))) << "a reconnect uploads nothing";
  EXPECT_EQ(bridge->finish(std::chrono::seconds(30)), 0);
}

// ssh killed while a large mirror is being laid down: the walk is done
// again on the new link, and its one answer counts every folder and
// placeholder the request created, by either walk, each once.
TEST_F(SshBridgeTest, MirrorCutPartwayIsWalkedAgainAndCountsEverything) {
  const std::string log = sshd_->dir() + "/bridge.err";
  const int folders = ts::kSanitized ? 40 : 400, files = 50;
  for (int d = 0; d < folders; ++d) {
    fs::create_directories(remote_ + "/tree/d" + std::to_string(d));
    for (int f = 0; f < files; ++f) ts::write_file(remote_ + "/tree/d" + std::to_string(d) + "/f" + std::to_string(f), "");
  }
  auto bridge = open_logged_bridge(*sshd_, log);
  ASSERT_NE(bridge, nullptr);
  const std::string local = sshd_->dir() + "/mirror";
  ASSERT_TRUE(bridge->send(R"({"id":"m","method":"mirror","params":{"remote_root":)" + quote(remote_ + "/tree") +
                           R"(,"local_root":)" + quote(local) + "}}"));
  // Cut once the lay-down has begun (or, on a fast run, even after it
  // ended: the answer must be the same).
  ASSERT_TRUE(ts::wait_until([&] { return fs::exists(local + "/d0"); }));
  const pid_t ssh = the_ssh_client(*sshd_);
  ASSERT_GT(ssh, 0);
  ASSERT_EQ(kill(ssh, SIGKILL), 0);
  auto line = bridge->line(std::chrono::seconds(120));
  ASSERT_TRUE(line.has_value()) << ts::read_file(log);
  json::Value a = parsed(*line);
  const json::Object* r = result_of(a);
  ASSERT_NE(r, nullptr) << *line << "\n" << ts::read_file(log);
  EXPECT_EQ(int_of(json::Value(*r), "file_placeholders_created"), folders * files) << *line;
  EXPECT_EQ(int_of(json::Value(*r), "directories_created"), folders) << *line;
  EXPECT_EQ(int_of(json::Value(*r), "failures"), 0) << *line;
  size_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(local)) on_disk += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(on_disk, static_cast<size_t>(folders * files));
  // One answer: nothing more comes for the mirror's id.
  ASSERT_TRUE(bridge->send(R"({"id":"last","method":"bridge/ping"})"));
  auto last = bridge->line();
  ASSERT_TRUE(last);
  EXPECT_EQ(str_of(parsed(*last), "id"), "last");
  EXPECT_EQ(bridge->finish(std::chrono::seconds(30)), 0);
}

// ssh stopped (as a laptop's sleep stops it) for longer than the
// heartbeat: the bridge notices, whether idle or with reads waiting, ends
// that ssh and serves over a new one.
struct StopCase {
  const char* name;
  bool busy;
};
const StopCase kStops[] = {{"Idle", false}, {"Busy", true}};
class SshStopTest : public SshBridgeTest, public testing::WithParamInterface<StopCase> {};

TEST_P(SshStopTest, StoppedSshIsNoticedAndReplaced) {
  const std::string log = sshd_->dir() + "/bridge.err";
  const std::string body = patterned(3u << 20, 3);
  ts::write_file(remote_ + "/f", body);
  auto bridge = open_logged_bridge(*sshd_, log, {"TROVANEL_BRIDGE_HEARTBEAT_MS=300"});
  ASSERT_NE(bridge, nullptr);
  const pid_t stopped = the_ssh_client(*sshd_);
  ASSERT_GT(stopped, 0);
  StoppedProcess cleanup{stopped};
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  std::set<std::string> ids;
  const std::string read = R"("method":"file/read","params":{"remote_absolute_path":)" + quote(remote_ + "/f") + "}";
  if (GetParam().busy) {
    for (int i = 0; i < 4; ++i) {
      ids.insert("f" + std::to_string(i));
      ASSERT_TRUE(bridge->send(R"({"id":"f)" + std::to_string(i) + R"(",)" + read + "}"));
    }
  }
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("is back after") != std::string::npos; },
                             std::chrono::seconds(120)))
      << ts::read_file(log);
  EXPECT_THAT(ts::read_file(log), HasSubstr("heartbeat unanswered"));
  // The stopped ssh was ended, not left behind.
  EXPECT_TRUE(ts::wait_until([&] { return kill(stopped, 0) != 0; }, std::chrono::seconds(30)));
  ids.insert("ping");
  ASSERT_TRUE(bridge->send(R"({"id":"ping","method":"bridge/ping"})"));
  auto got = answers_for(*bridge, ids);
  for (const auto& id : ids) {
    ASSERT_EQ(got[id].size(), 1u) << id;
    EXPECT_THAT(json::write(got[id][0]).substr(0, 200), HasSubstr(R"("ok":true)")) << id;
    if (id != "ping") {
      EXPECT_TRUE(body_of(got[id][0]) == body) << id;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshStopTest, testing::ValuesIn(kStops),
                         [](const auto& i) { return std::string(i.param.name); });

// The link down as after a laptop's sleep or a network that drops every
// packet, for 10 s (within the window: the session comes back, each
// request waiting gets its one answer, bodies byte-exact) or for longer
// than the window (each request waiting gets reconnect_window_passed,
// retryable, stderr names the cause, the bridge exits 1); idle (a ping
// sent once the loss is noticed) and busy (reads in flight when it goes).
//
// "Sleep" stops ssh and sshd's listener with SIGSTOP: new connections hang
// as over a link that is down. "Drop" drops the packets to and from sshd's
// port with nftables, in a network namespace of the test's own: the test
// runs itself again there (unshare), and is skipped where that or nft is
// not to be had.
enum class Down { kSleep, kDrop };
struct DownCase {
  const char* name;
  Down how;
  bool beyond_window;
  bool busy;
};
const DownCase kDowns[] = {
    {"SleepIdle", Down::kSleep, false, false},          {"SleepBusy", Down::kSleep, false, true},
    {"SleepPastWindowIdle", Down::kSleep, true, false}, {"SleepPastWindowBusy", Down::kSleep, true, true},
    {"DropIdle", Down::kDrop, false, false},            {"DropBusy", Down::kDrop, false, true},
    {"DropPastWindowIdle", Down::kDrop, true, false},   {"DropPastWindowBusy", Down::kDrop, true, true},
};
constexpr const char* kOwnNetns = "TROVANEL_TEST_OWN_NETNS";

// In a namespace of its own the loopback starts down: up before any test
// starts its sshd.
const bool kLoopbackUp = [] {
  if (std::getenv(kOwnNetns) == nullptr) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return up;
}();

class SshLinkDownTest : public SshBridgeTest, public testing::WithParamInterface<DownCase> {};

TEST_P(SshLinkDownTest, ComesBackWithinTheWindowOrEndsWithIt) {
  const DownCase& c = GetParam();
  if (c.how == Down::kDrop && std::getenv(kOwnNetns) == nullptr) {
    std::string out;
    if (ts::run_command({"nft", "--version"}, &out) != 0) GTEST_SKIP() << "nft is not installed (bash scripts/setup)";
    const std::string flag = ::geteuid() == 0 ? "-n" : "-rn";
    if (ts::run_command({"unshare", flag, "nft", "list", "ruleset"}, &out) != 0)
      GTEST_SKIP() << "no network namespace of its own with nftables here: unshare " << flag << ": " << out;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    ::setenv(kOwnNetns, "1", 1);
    int status = ts::run_command({"unshare", flag, fs::read_symlink("/proc/self/exe").string(),
                                  std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                                 &out);
    ::unsetenv(kOwnNetns);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  if (c.how == Down::kDrop) {
    ASSERT_TRUE(kLoopbackUp);
  }
  const std::string log = sshd_->dir() + "/bridge.err";
  const std::string body = patterned(3u << 20, 5);
  ts::write_file(remote_ + "/f", body);
  auto bridge = open_logged_bridge(*sshd_, log,
                                    {"TROVANEL_BRIDGE_HEARTBEAT_MS=1000", "TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS=20000",
                                     std::string("TROVANEL_BRIDGE_RECONNECT_WINDOW_MS=") +
                                         (c.beyond_window ? "4000" : "300000")});
  ASSERT_NE(bridge, nullptr);
  const pid_t ssh = the_ssh_client(*sshd_);
  ASSERT_GT(ssh, 0);

  // Down, and up again when the test ends whatever happens.
  std::function<void()> up;
  if (c.how == Down::kSleep) {
    ASSERT_EQ(kill(sshd_->pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(ssh, SIGSTOP), 0);
    up = [&, ssh] {
      kill(ssh, SIGCONT);
      kill(sshd_->pid(), SIGCONT);
    };
  } else {
    const std::string port = std::to_string(sshd_->port());
    std::string out;
    ASSERT_EQ(ts::run_command({"nft", "add table inet down; add chain inet down in { type filter hook input priority 0; "
                                      "policy accept; }; add rule inet down in tcp dport " + port +
                                      " drop; add rule inet down in tcp sport " + port + " drop"},
                              &out),
              0)
        << out;
    up = [] { ts::run_command({"nft", "delete table inet down"}); };
  }
  struct Up {
    std::function<void()>& f;
    ~Up() {
      if (f) f();
    }
  } up_at_end{up};
  const auto down_at = std::chrono::steady_clock::now();

  std::set<std::string> ids;
  const std::string read = R"("method":"file/read","params":{"remote_absolute_path":)" + quote(remote_ + "/f") + "}";
  if (c.busy) {
    for (int i = 0; i < 4; ++i) {
      ids.insert("f" + std::to_string(i));
      ASSERT_TRUE(bridge->send(R"({"id":"f)" + std::to_string(i) + R"(",)" + read + "}"));
    }
  } else {
    ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(log).find("was lost") != std::string::npos; },
                               std::chrono::seconds(60)))
        << ts::read_file(log);
    ids.insert("ping");
    ASSERT_TRUE(bridge->send(R"({"id":"ping","method":"bridge/ping"})"));
  }
  const auto down_for = c.beyond_window ? std::chrono::seconds(9) : std::chrono::seconds(10);
  std::this_thread::sleep_until(down_at + down_for);
  up();
  up = nullptr;

  if (c.beyond_window) {
    auto rest = bridge->rest(std::chrono::seconds(120));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->second, 1);
    std::map<std::string, int> seen;
    for (const auto& line : rest->first) {
      json::Value a = parsed(line);
      ++seen[str_of(a, "id")];
      EXPECT_EQ(code_of(a), "reconnect_window_passed") << line;
      EXPECT_THAT(line, HasSubstr(R"("retryable":true)"));
    }
    for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
    EXPECT_EQ(seen.size(), ids.size());
    EXPECT_THAT(ts::read_file(log), HasSubstr("not made again within 4000 ms"));
    return;
  }
  auto got = answers_for(*bridge, ids);
  for (const auto& id : ids) {
    ASSERT_EQ(got[id].size(), 1u) << id << "\n" << ts::read_file(log);
    EXPECT_THAT(json::write(got[id][0]).substr(0, 200), HasSubstr(R"("ok":true)")) << id;
    if (id != "ping") {
      EXPECT_TRUE(body_of(got[id][0]) == body) << id;
    }
  }
  const std::string err = ts::read_file(log);
  EXPECT_THAT(err, HasSubstr("was lost"));
  EXPECT_THAT(err, HasSubstr("is back after"));
  // Nothing more comes: a second answer for an id would be here.
  ASSERT_TRUE(bridge->send(R"({"id":"last","method":"bridge/ping"})"));
  auto last = bridge->line();
  ASSERT_TRUE(last);
  EXPECT_EQ(str_of(parsed(*last), "id"), "last");
  EXPECT_EQ(bridge->finish(std::chrono::seconds(30)), 0);
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshLinkDownTest, testing::ValuesIn(kDowns),
                         [](const auto& i) { return std::string(i.param.name); });

// sshd gone for good: once the window has passed, what waits gets
// reconnect_window_passed (retryable), stderr says why, the bridge exits.
TEST_F(SshBridgeTest, WindowPassedEndsTheSessionWithItsOwnCode) {
  const std::string log = sshd_->dir() + "/bridge.err";
  auto bridge = open_logged_bridge(*sshd_, log, {"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS=3000"});
  ASSERT_NE(bridge, nullptr);
  const pid_t ssh = the_ssh_client(*sshd_);
  ASSERT_GT(ssh, 0);
  sshd_->stop();
  ASSERT_EQ(kill(ssh, SIGKILL), 0);
  ASSERT_TRUE(bridge->send(R"({"id":"ping","method":"bridge/ping"})"));
  auto rest = bridge->rest(std::chrono::seconds(120));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->second, 1);
  ASSERT_EQ(rest->first.size(), 1u);
  json::Value a = parsed(rest->first[0]);
  EXPECT_EQ(str_of(a, "id"), "ping");
  EXPECT_EQ(code_of(a), "reconnect_window_passed") << rest->first[0];
  EXPECT_THAT(rest->first[0], HasSubstr(R"("retryable":true)"));
  EXPECT_THAT(ts::read_file(log), HasSubstr("not made again within 3000 ms"));
}

// What answers after the loss is not what the session began with: the
// host has another key (another machine, or one reinstalled: ssh refuses
// it), or the helper runs on another machine (its machine id). The bridge
// does not try again, and what waits gets remote_changed (retryable: a new
// session may be what the user wants, after checking).
enum class Change { kHostKey, kMachine };
struct ChangeCase {
  const char* name;
  Change change;
  const char* said;  // on stderr, beside "not what the session began with"
};
const ChangeCase kChanges[] = {
    {"AnotherHostKey", Change::kHostKey, "ssh_failed"},
    {"AnotherMachine", Change::kMachine, "runs on machine second-machine, the session began on first-machine"},
};
class SshRemoteChangedTest : public SshBridgeTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(SshRemoteChangedTest, EndsTheSessionAsChanged) {
  const ChangeCase& c = GetParam();
  const std::string log = sshd_->dir() + "/bridge.err";
  const std::string known = sshd_->dir() + "/known_hosts_changed";
  ts::write_file(known, ts::read_file(sshd_->known_hosts()));
  const std::string cache = "XDG_CACHE_HOME=" + sshd_->remote_cache();
  sshd_->add_host("changed", {{"UserKnownHostsFile", known},
                              {"SetEnv", cache + " TROVANEL_TEST_MACHINE_ID=first-machine"}});
  auto bridge = open_logged_bridge(*sshd_, log, {}, "changed");
  ASSERT_NE(bridge, nullptr);
  if (c.change == Change::kHostKey) {
    const std::string other = sshd_->dir() + "/other_host_key";
    std::string out;
    ASSERT_EQ(ts::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other}, &out), 0) << out;
    ts::write_file(known, "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + ts::read_file(other + ".pub"));
  } else {
    std::string config = ts::read_file(sshd_->client_config());
    const size_t at = config.find("TROVANEL_TEST_MACHINE_ID=first-machine");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, std::strlen("TROVANEL_TEST_MACHINE_ID=first-machine"), "TROVANEL_TEST_MACHINE_ID=second-machine");
    ts::write_file(sshd_->client_config(), config);
  }
  const pid_t ssh = the_ssh_client(*sshd_);
  ASSERT_GT(ssh, 0);
  ASSERT_EQ(kill(ssh, SIGKILL), 0);
  ASSERT_TRUE(bridge->send(R"({"id":"ping","method":"bridge/ping"})"));
  auto rest = bridge->rest(std::chrono::seconds(120));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->second, 1);
  ASSERT_EQ(rest->first.size(), 1u);
  EXPECT_EQ(code_of(parsed(rest->first[0])), "remote_changed") << rest->first[0];
  EXPECT_THAT(rest->first[0], HasSubstr(R"("retryable":true)"));
  const std::string err = ts::read_file(log);
  EXPECT_THAT(err, HasSubstr("not what the session began with"));
  EXPECT_THAT(err, HasSubstr(c.said));
  EXPECT_EQ(count_of(err, "reconnect attempt"), 0u) << "a refusal is not tried again:\n" << err;
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshRemoteChangedTest, testing::ValuesIn(kChanges),
                         [](const auto& i) { return std::string(i.param.name); });

// A write whose answer the lost link took along is found out on the new
// one, never applied twice and never reported written when it was not:
// applied before the loss (the answer stuck in a stopped ssh), answered
// from the file; never delivered, sent again because the target still has
// the stamp `expect` names; changed by someone else meanwhile,
// write_conflict and the other content stays.
enum class WriteCut { kAppliedAnswerLost, kNeverDelivered, kChangedMeanwhile };
struct WriteCase {
  const char* name;
  WriteCut cut;
  const char* code;  // "" for success
  const char* said;  // on stderr
};
const WriteCase kWrites[] = {
    {"AppliedAnswerLost", WriteCut::kAppliedAnswerLost, "", "had been applied"},
    {"NeverDelivered", WriteCut::kNeverDelivered, "", "had not been applied"},
    {"ChangedMeanwhile", WriteCut::kChangedMeanwhile, "write_conflict", "was lost"},
};
class SshLostWriteTest : public SshBridgeTest, public testing::WithParamInterface<WriteCase> {};

// What sshd's session process has written so far (into the helper's
// input, mostly).
uint64_t written_by(pid_t pid) {
  std::string io = ts::read_file("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("wchar: ");
  return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

TEST_P(SshLostWriteTest, IsNeverAppliedTwice) {
  const WriteCase& c = GetParam();
  const std::string log = sshd_->dir() + "/bridge.err";
  const std::string target = remote_ + "/t.txt";
  ts::write_file(target, "old content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  const std::string body = patterned(20000, 11);
  auto bridge = open_logged_bridge(*sshd_, log, {"TROVANEL_BRIDGE_HEARTBEAT_MS=300"});
  ASSERT_NE(bridge, nullptr);
  const pid_t ssh = the_ssh_client(*sshd_);
  const pid_t helper = the_helper(*sshd_);
  ASSERT_GT(ssh, 0);
  ASSERT_GT(helper, 0);
  StoppedProcess cleanup{ssh};
  const std::string line = R"({"id":"w","method":"file/write","params":{"remote_absolute_path":)" + quote(target) +
                           R"(,"body_b64":")" + text::base64_encode(body) + R"(","expect":{"size_bytes":11,"mtime_ns":)" +
                           std::to_string(mtime) + "}}}";
  ino_t applied_inode = 0;
  if (c.cut == WriteCut::kAppliedAnswerLost) {
    // The write reaches the stopped helper's input whole; then ssh stops,
    // the helper goes on and applies it, and its answer stays in ssh.
    pid_t session = -1;
    for (pid_t p = parent_of(helper); p > 1 && session < 0; p = parent_of(p)) {
      std::string cmd = ts::read_file("/proc/" + std::to_string(p) + "/cmdline");
      if (cmd.rfind("sshd: ", 0) == 0 && cmd.find("[listener]") == std::string::npos) session = p;
    }
    ASSERT_GT(session, 0);
    ASSERT_EQ(kill(helper, SIGSTOP), 0);
    const uint64_t before = written_by(session);
    ASSERT_TRUE(bridge->send(line));
    ASSERT_TRUE(ts::wait_until([&] { return written_by(session) >= before + body.size(); }, std::chrono::seconds(60)));
    ASSERT_EQ(kill(ssh, SIGSTOP), 0);
    ASSERT_EQ(kill(helper, SIGCONT), 0);
    ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(target) == body; }, std::chrono::seconds(60)));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    applied_inode = st.st_ino;
  } else {
    ASSERT_EQ(kill(ssh, SIGSTOP), 0);
    ASSERT_TRUE(bridge->send(line));
    if (c.cut == WriteCut::kChangedMeanwhile) ts::write_file(target, "someone else's");
  }
  auto got = answers_for(*bridge, {"w"});
  ASSERT_EQ(got["w"].size(), 1u) << ts::read_file(log);
  const json::Value& a = got["w"][0];
  if (*c.code == '\0') {
    EXPECT_THAT(json::write(a), HasSubstr(R"("ok":true)"));
    EXPECT_EQ(ts::read_file(target), body);
  } else {
    EXPECT_EQ(code_of(a), c.code) << json::write(a);
    EXPECT_EQ(ts::read_file(target), "someone else's");
  }
  if (applied_inode != 0) {
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, applied_inode) << "the write was applied a second time";
  }
  EXPECT_THAT(ts::read_file(log), HasSubstr(c.said));
  // No temporary is left beside the target.
  for (const auto& name : names_in(remote_)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}
INSTANTIATE_TEST_SUITE_P(Ssh, SshLostWriteTest, testing::ValuesIn(kWrites),
                         [](const auto& i) { return std::string(i.param.name); });

size_t entries_in(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A storm of drops, one after the other (100: about a minute's worth on a
// loaded machine): the bridge comes back each time and keeps nothing of
// the links it lost: no ssh, no helper there, no descriptor, no thread.
TEST_F(SshBridgeTest, DropAfterDropLeavesNothingBehind) {
  const std::string log = sshd_->dir() + "/bridge.err";
  auto bridge = open_logged_bridge(*sshd_, log);
  ASSERT_NE(bridge, nullptr);
  const std::string proc = "/proc/" + std::to_string(bridge->pid());
  size_t fds = 0, threads = 0;
  // Fewer under the sanitizers, whose reconnects take several times as long.
  const int kDrops = kSanitized ? 25 : 100;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kDrops; ++i) {
    pid_t ssh = -1;
    ASSERT_TRUE(ts::wait_until([&] { return (ssh = the_ssh_client(*sshd_)) > 0; }, std::chrono::seconds(60))) << i;
    ASSERT_EQ(kill(ssh, SIGKILL), 0);
    ASSERT_TRUE(ts::wait_until([&] { return count_of(ts::read_file(log), "is back after") == size_t(i) + 1; },
                               std::chrono::seconds(60)))
        << i << "\n" << ts::read_file(log);
    const std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(bridge->send(R"({"id":")" + id + R"(","method":"bridge/ping"})"));
    auto got = answers_for(*bridge, {id});
    ASSERT_EQ(got[id].size(), 1u) << i;
    EXPECT_THAT(json::write(got[id][0]), HasSubstr(R"("ok":true)"));
    if (i == 1) {  // after the reconnector's first round, what one link takes
      ASSERT_TRUE(ts::wait_until([&] { return ssh_clients(*sshd_).size() == 1; }, std::chrono::seconds(30)));
      fds = entries_in(proc + "/fd");
      threads = entries_in(proc + "/task");
    }
  }
  std::cout << kDrops << " drops, each back and answering, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
  EXPECT_TRUE(ts::wait_until([&] { return ssh_clients(*sshd_).size() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(ts::wait_until([&] { return ts::processes_mentioning(helper_folder(sshd_->remote_cache())).size() == 1; },
                             std::chrono::seconds(30)))
      << ts::processes_mentioning(helper_folder(sshd_->remote_cache())).size() << " helpers";
  EXPECT_TRUE(ts::wait_until([&] { return entries_in(proc + "/fd") <= fds && entries_in(proc + "/task") <= threads; },
                             std::chrono::seconds(30)))
      << entries_in(proc + "/fd") << " descriptors (" << fds << " before), " << entries_in(proc + "/task")
      << " threads (" << threads << " before)";
  EXPECT_EQ(bridge->finish(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(ts::wait_until([&] { return ssh_clients(*sshd_).empty(); }, std::chrono::seconds(30)));
}

// Through the library: the session stays active across the loss, and the
// stderr tail it keeps shows the drop and the return with its duration.
TEST_F(SshBridgeTest, LibrarySessionStaysActiveAndItsTailShowsTheDrop) {
  open_ok();
  const pid_t ssh = the_ssh_client(*sshd_);
  ASSERT_GT(ssh, 0);
  ASSERT_EQ(kill(ssh, SIGKILL), 0);
  json::Value pong = method("p", "bridge/ping", "{}");
  ASSERT_NE(result_of(pong), nullptr) << json::write(pong) << "\n" << tail();
  EXPECT_EQ(trovanel_broker_is_active(kKey), 1);
  EXPECT_TRUE(ts::wait_until([&] { return tail().find("is back after") != std::string::npos; }));
  const std::string t = tail();
  EXPECT_THAT(t, HasSubstr("was lost"));
  EXPECT_THAT(t, testing::ContainsRegex("is back after [0-9]+ ms"));
}

}  // namespace
