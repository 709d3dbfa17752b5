// Names on both roads a bridge serves, the real trovanel-bridge on KEY local
// (through the library's exports) and the frame path to a trovanel-helper
// child: names that are no UTF-8, names near the 255-byte limit, and the
// temporaries a writer that died left beside its target.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "bridge_programs/harness.h"
#include "helper/temp_names.h"
#include "protocol/protocol.h"
#include "support/support.h"
#include "sys/io.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace trovanel::bridge_testing {
namespace {

using trovanel::testing_support::str_of;
using trovanel::testing_support::int_of;

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;
namespace fs = std::filesystem;

// One request line in, its answer line out.
class Road {
 public:
  virtual ~Road() = default;
  virtual std::string ask(const std::string& id, const std::string& line) = 0;
};

// The real program on KEY local, through the broker's exports.
class ProgramRoad : public Road {
 public:
  ProgramRoad() {
    std::string out(4096, '\0');
    EXPECT_EQ(trovanel_broker_open_session("local", TROVANEL_BRIDGE_PROGRAM, std::string(protocol::kHelperRevision).c_str(),
                                           nullptr, 30000, out.data(), out.size()),
              0);
    EXPECT_NE(std::string(out.c_str()).find("\"opened\""), std::string::npos) << out.c_str();
  }
  ~ProgramRoad() override { trovanel_broker_shutdown_all(); }
  std::string ask(const std::string& id, const std::string& line) override {
    std::string out(1u << 20, '\0');
    EXPECT_EQ(trovanel_broker_request("local", id.c_str(), line.c_str(), 60000, out.data(), out.size()), 0);
    json::Value v = parse(out.c_str());
    const std::string_view* r = v.get_string("response");
    EXPECT_NE(r, nullptr) << out.c_str();
    return std::string(r != nullptr ? *r : "");
  }
};

// The bridge core in this process over a trovanel-helper child.
class FrameRoad : public Road {
 public:
  std::string ask(const std::string& id, const std::string& line) override {
    auto a = bridge_.request(id, line);
    EXPECT_TRUE(a) << line;
    return a.value_or("");
  }

 private:
  FramePathBridge bridge_;
};

struct RoadCase {
  const char* label;
  std::unique_ptr<Road> (*make)();
};
const RoadCase kRoads[] = {
    {"Program", [] { return std::unique_ptr<Road>(new ProgramRoad()); }},
    {"FramePath", [] { return std::unique_ptr<Road>(new FrameRoad()); }},
};

std::string b64(std::string_view bytes) { return text::base64_encode(bytes); }

json::Object b64_path(const std::string& path) {
  json::Object p;
  p.set("remote_absolute_path_b64", json::Value(b64(path)));
  return p;
}

std::string decoded(std::string_view b64_text) {
  auto bytes = text::base64_decode(b64_text);
  EXPECT_TRUE(bytes) << b64_text;
  return bytes.value_or("<not base64>");
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class NamesTest : public testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override { road_ = GetParam().make(); }
  void TearDown() override { road_.reset(); }

  std::string ask(const std::string& method, const json::Object& params) {
    return road_->ask("n", request_line("n", method, params));
  }
  std::string write(const json::Object& path, std::string_view content) {
    json::Object p = path;
    p.set("body_b64", json::Value(b64(content)));
    return ask("file/write", p);
  }

  TempDir dir_;
  std::unique_ptr<Road> road_;
};

TEST_P(NamesTest, NamesThatAreNoUtf8RoundTripThroughTheirBase64Form) {
  const std::string root = dir_.path();
  // Latin-1 "café.py" beside the UTF-8 one; two names whose text is the same
  // "\uFFFD.txt"; a folder with such a name.
  const std::string latin1 = "caf\xe9.py", utf8 = "caf\xc3\xa9.py", ff = "\xff.txt", fe = "\xfe.txt";
  write_file(root + "/" + latin1, "latin-1");
  write_file(root + "/" + utf8, "utf-8");
  write_file(root + "/" + ff, "ff");
  write_file(root + "/" + fe, "fe");
  write_file(root + "/d\xff/inner", "inner");

  json::Value listing = result_of(ask("dir/list", path_params(root)));
  const json::Array* entries = listing.get_array("entries");
  ASSERT_NE(entries, nullptr);
  std::set<std::string> exact;
  std::set<std::string> texts_of_lossy;
  for (const auto& e : *entries) {
    std::string name = str_of(e, "name");
    const std::string_view* nb = e.get_string("name_b64");
    SCOPED_TRACE(name);
    if (nb == nullptr) {
      // A UTF-8 name stands as it is, and only as that.
      exact.insert(name);
      continue;
    }
    std::string bytes = decoded(*nb);
    EXPECT_FALSE(text::is_valid_utf8(bytes));
    EXPECT_EQ(name, text::to_text_lossy(bytes));
    exact.insert(bytes);
    texts_of_lossy.insert(name);
    // The exact form names the file: stat, read, and the read's answer
    // gives the path back in the same form.
    std::string path = root + "/" + bytes;
    json::Value st = result_of(ask("file/stat", b64_path(path)));
    ASSERT_NE(st.get_object("metadata"), nullptr) << json::write(st);
    if (bytes == "d\xff") continue;
    json::Value read = result_of(ask("file/read", b64_path(path)));
    EXPECT_EQ(decoded(str_of(read, "body_b64")), read_file(path));
    EXPECT_EQ(str_of(read, "remote_absolute_path_b64"), b64(path));
    EXPECT_EQ(str_of(read, "remote_absolute_path"), text::to_text_lossy(path));
    // The lossy text names no file (or another one).
    EXPECT_EQ(error_code_of(ask("file/read", path_params(text::to_text_lossy(path)))), "file_read_failed");
  }
  EXPECT_EQ(exact, (std::set<std::string>{latin1, utf8, ff, fe, "d\xff"}));
  EXPECT_EQ(texts_of_lossy, (std::set<std::string>{"caf\xef\xbf\xbd.py", "\xef\xbf\xbd.txt", "d\xef\xbf\xbd"}));

  // A UTF-8 file answers without the extra members.
  std::string plain = ask("file/read", path_params(root + "/" + utf8));
  EXPECT_EQ(plain.find("remote_absolute_path_b64"), std::string::npos) << plain;

  // Writing through the exact form replaces that file and no look-alike.
  json::Value w = result_of(write(b64_path(root + "/" + fe), "new fe"));
  EXPECT_EQ(int_of(json::Value(*w.get_object("metadata")), "size_bytes"), 6);
  EXPECT_EQ(read_file(root + "/" + fe), "new fe");
  EXPECT_EQ(read_file(root + "/" + ff), "ff");
  // A folder listed through it.
  json::Value inner = result_of(ask("dir/list", b64_path(root + "/d\xff")));
  ASSERT_NE(inner.get_array("entries"), nullptr);
  ASSERT_EQ(inner.get_array("entries")->size(), 1u);
  EXPECT_EQ(str_of((*inner.get_array("entries"))[0], "name"), "inner");

  // What the path parameters refuse.
  json::Object both = path_params(root + "/" + utf8);
  both.set("remote_absolute_path_b64", json::Value(b64(root + "/" + utf8)));
  json::Object not_base64;
  not_base64.set("remote_absolute_path_b64", json::Value("QUJ"));
  json::Object not_text;
  not_text.set("remote_absolute_path_b64", json::Value(7));
  struct Refusal {
    const char* label;
    json::Object params;
    const char* code;
  };
  const Refusal refusals[] = {
      {"both forms", both, "bad_request"},
      {"not base64", not_base64, "bad_request"},
      {"not a string", not_text, "bad_request"},
      {"relative", b64_path("rel/\xff"), "invalid_path"},
      {"a NUL byte", b64_path(root + std::string("/a\0b", 4)), "invalid_path"},
  };
  for (const auto& r : refusals)
    for (const char* method : {"file/stat", "file/read", "dir/list", "file/write"}) {
      SCOPED_TRACE(std::string(r.label) + " " + method);
      json::Object p = r.params;
      p.set("body_b64", json::Value(""));
      EXPECT_EQ(error_code_of(ask(method, p)), r.code);
    }
  std::vector<std::string> all = {latin1, utf8, ff, fe, "d\xff"};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names_in(root), all);
}

TEST_P(NamesTest, MirrorCountsAndNamesWhatNoUtf8PathReaches) {
  const std::string remote = dir_ / "remote", local = dir_ / "local";
  write_file(remote + "/ok.py", "ok");
  write_file(remote + "/caf\xe9.py", "x");
  write_file(remote + "/d\xff/inner.py", "x");
  write_file(remote + "/d\xff/sub/x", "x");
  write_file(remote + "/good/\xfe", "x");
  write_file(remote + "/good/fine", "x");
  // More than the answer lists.
  for (int i = 0; i < 70; ++i) write_file(remote + "/many/n" + std::to_string(i) + "\x80", "x");
  json::Object p;
  p.set("remote_root", json::Value(remote));
  p.set("local_root", json::Value(local));
  json::Value r = result_of(ask("mirror", p));
  EXPECT_EQ(int_of(r, "failures"), 0) << json::write(r);
  EXPECT_TRUE(r.get("error_detail") != nullptr && r.get("error_detail")->is_null());
  EXPECT_EQ(int_of(r, "file_placeholders_created"), 2);  // ok.py, good/fine
  EXPECT_EQ(int_of(r, "directories_created"), 2);         // good, many
  // caf\xe9.py; d\xff and its three entries; good/\xfe; the 70.
  EXPECT_EQ(int_of(r, "unreachable_names"), 1 + 4 + 1 + 70);
  EXPECT_EQ(int_of(r, "entries_scanned"), 2 + 2 + 76);
  const json::Array* listed = r.get_array("unreachable_paths_b64");
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->size(), 64u);
  std::vector<std::string> paths;
  for (const auto& e : *listed) paths.push_back(decoded(e.as_string()));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  std::set<std::string> set(paths.begin(), paths.end());
  // The first three sort before any of many/ (c, d, g < m).
  EXPECT_TRUE(set.count(remote + "/caf\xe9.py"));
  EXPECT_TRUE(set.count(remote + "/d\xff"));
  EXPECT_TRUE(set.count(remote + "/good/\xfe"));
  EXPECT_FALSE(set.count(remote + "/d\xff/inner.py"));  // its folder stands for it
  // No placeholder that nothing could ever fill.
  EXPECT_EQ(list_tree(local), (std::vector<std::string>{"good", "good/fine", "many", "ok.py"}));
}

// Saving next to the 255-byte limit: the temporary takes a shortened form
// when the usual one would not fit.
TEST_P(NamesTest, FilesWithNamesUpToTheLimitAreSavedAndReplaced) {
  for (size_t bytes : {size_t{200}, size_t{232}, size_t{254}, size_t{255}}) {
    SCOPED_TRACE(bytes);
    std::string name(bytes, static_cast<char>('a' + bytes % 26));
    std::string path = dir_ / name;
    json::Value made = result_of(write(path_params(path), "first"));
    ASSERT_NE(made.get_object("metadata"), nullptr) << json::write(made);
    EXPECT_EQ(read_file(path), "first");
    ::chmod(path.c_str(), 0640);
    json::Value replaced = result_of(write(path_params(path), "second"));
    ASSERT_NE(replaced.get_object("metadata"), nullptr) << json::write(replaced);
    EXPECT_EQ(read_file(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(decoded(str_of(result_of(ask("file/read", path_params(path))), "body_b64")), "second");
  }
  // Only the four files: no temporary left.
  EXPECT_EQ(names_in(dir_.path()).size(), 4u);
  // One past the limit is the file system's refusal, and leaves nothing.
  EXPECT_EQ(error_code_of(write(path_params(dir_ / std::string(256, 'z')), "x")), "file_write_failed");
  EXPECT_EQ(names_in(dir_.path()).size(), 4u);
}

// A process id no process has: a child's, once reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(::kill(pid, 0), -1);
  return pid;
}

void backdate(const std::string& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A helper killed in the middle of a write leaves its temporary: the next
// write in that folder, by another helper, removes it once it is old
// enough, and never anything else.
TEST_P(NamesTest, AWriterThatDiedLeavesNoTemporaryForLong) {
  const std::string dir = dir_.path();
  // The real thing: a helper that took part of a body, then was killed.
  std::string killed_temp;
  {
    bridge_program::HelperLink link = start_helper_child();
    std::string payload(1, static_cast<char>(protocol::Op::kWrite));
    protocol::Writer w(payload);
    w.bytes(dir + "/saved.py");
    w.u8(0);
    w.varint(0);
    w.i64(0);
    w.varint(1u << 20);
    std::string frames;
    protocol::append_header(frames, protocol::Kind::kRequest, 1, static_cast<uint32_t>(payload.size()));
    frames += payload;
    std::string chunk(1000, 'p');
    protocol::append_header(frames, protocol::Kind::kBody, 1, static_cast<uint32_t>(chunk.size()));
    frames += chunk;
    ASSERT_FALSE(sys::write_all(link.write_fd.get(), frames).has_value());
    std::string prefix = ".saved.py.trovanel-" + std::to_string(link.child_pid) + "-";
    ASSERT_TRUE(wait_until([&] {
      for (const auto& n : names_in(dir))
        if (n.rfind(prefix, 0) == 0 && fs::file_size(dir + "/" + n) == 1000) {
          killed_temp = n;
          return true;
        }
      return false;
    }));
    ::kill(link.child_pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(link.child_pid, &status, 0), link.child_pid);
  }
  ASSERT_TRUE(fs::exists(dir + "/" + killed_temp));
  backdate(dir + "/" + killed_temp, 3600);

  const pid_t dead = dead_pid();
  const std::string d = std::to_string(dead), me = std::to_string(::getpid());
  const std::string long_name(250, 'L');
  const std::string short_form = helper::temp_name(long_name, dead, 2);
  ASSERT_LE(short_form.size(), 255u);
  ASSERT_EQ(helper::temp_name_pid(short_form), dead);
  struct Plant {
    std::string name;
    enum { kFile, kLink, kFolder } kind;
    int age_s;
    bool removed;
  };
  const std::vector<Plant> plants = {
      {".a.py.trovanel-" + d + "-1.tmp", Plant::kFile, 3600, true},
      {short_form, Plant::kFile, 3600, true},
      {".young.py.trovanel-" + d + "-1.tmp", Plant::kFile, 0, false},
      {".live.py.trovanel-" + me + "-1.tmp", Plant::kFile, 3600, false},
      {".link.py.trovanel-" + d + "-1.tmp", Plant::kLink, 3600, false},
      {".dir.py.trovanel-" + d + "-1.tmp", Plant::kFolder, 3600, false},
      {"nodot.py.trovanel-" + d + "-1.tmp", Plant::kFile, 3600, false},
      {".trovanel-" + d + "-1.tmp", Plant::kFile, 3600, false},
      {".b.py.trovanel-0" + d + "-1.tmp", Plant::kFile, 3600, false},
      {".b.py.trovanel-" + d + "-x.tmp", Plant::kFile, 3600, false},
      {".b.py.trovanel-" + d + "-1.tmp.keep", Plant::kFile, 3600, false},
      {".b.py.trovanel-" + d + "-1.part", Plant::kFile, 3600, false},
      {".b.py.other-" + d + "-1.tmp", Plant::kFile, 3600, false},
  };
  write_file(dir + "/target", "t");
  for (const auto& p : plants) {
    std::string path = dir + "/" + p.name;
    if (p.kind == Plant::kFile) write_file(path, "stale");
    if (p.kind == Plant::kLink) fs::create_symlink(dir + "/target", path);
    if (p.kind == Plant::kFolder) fs::create_directory(path);
    if (p.age_s > 0) backdate(path, p.age_s);
  }

  ASSERT_NE(result_of(write(path_params(dir + "/saved.py"), "saved")).get_object("metadata"), nullptr);
  EXPECT_EQ(read_file(dir + "/saved.py"), "saved");
  // The sweep runs beside the write.
  EXPECT_TRUE(wait_until([&] {
    if (fs::exists(fs::symlink_status(dir + "/" + killed_temp))) return false;
    for (const auto& p : plants)
      if (p.removed && fs::exists(fs::symlink_status(dir + "/" + p.name))) return false;
    return true;
  })) << testing::PrintToString(names_in(dir));
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir + "/" + p.name)), p.removed);
  }
  EXPECT_TRUE(fs::exists(dir + "/target"));
}

// The library's own side: a mirrored file whose name takes all 255 bytes is
// hydrated (its temporary shortened to fit), through the real program.
TEST(NamesLibraryTest, APlaceholderWithA255ByteNameIsHydrated) {
  TempDir dir;
  const std::string remote = dir / "remote", local = dir / "local";
  const std::string name(255, 'h');
  write_file(remote + "/pkg/" + name, "content of the long name\n");
  ProgramRoad road;
  json::Object p;
  p.set("remote_root", json::Value(remote));
  p.set("local_root", json::Value(local));
  json::Value r = result_of(road.ask("m", request_line("m", "mirror", p)));
  ASSERT_EQ(int_of(r, "file_placeholders_created"), 1) << json::write(r);
  std::string out(1u << 16, '\0');
  ASSERT_EQ(trovanel_eager_hydrate_apply(local.c_str(), "local", remote.c_str(), name.c_str(), 4, 0, 1 << 20, 8000,
                                         0, 60000, 2, out.data(), out.size()),
            0);
  json::Value h = parse(out.c_str());
  ASSERT_NE(h.get_array("hydrated"), nullptr) << out.c_str();
  EXPECT_EQ(h.get_array("hydrated")->size(), 1u) << out.c_str();
  EXPECT_EQ(int_of(h, "failed"), 0) << out.c_str();
  EXPECT_EQ(read_file(local + "/pkg/" + name), "content of the long name\n");
  EXPECT_EQ(names_in(local + "/pkg"), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Roads, NamesTest, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace trovanel::bridge_testing
