/*
 * Gives the suites scratch directories and files, polling against a deadline, counts from /proc,
 * and readers for JSON answers and for exports that fill a caller's buffer. Several readers turn a
 * missing member into a marker value, so a failed comparison shows what was absent. One
 * environment variable carries a TempDir's path to a death test's child, so that directory has to
 * exist before the child starts.
 */
#include "support/support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "text/base64.h"

namespace trovanel::testing_support {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/trovanel-test-XXXXXX";
  char* made = mkdtemp(templ.data());
  if (made == nullptr) abort();
  path_ = made;
}

namespace {
constexpr const char* kDeathTestDirVariable = "TROVANEL_TEST_DEATH_TEST_DIR";
}

TempDir::TempDir(SharedWithDeathTestChild) {
  const char* parents = getenv(kDeathTestDirVariable);
  // Both conditions matter: the parent ignores a value it finds in its own environment, and a
  // child that inherited none falls through and makes a directory that it owns.
  if (testing::internal::InDeathTestChild() && parents != nullptr && *parents != '\0') {
    path_ = parents;
    owned_ = false;
    return;
  }
  TempDir made;
  path_ = made.path_;
  // `made` is destroyed at the closing brace; without this its destructor would delete the
  // directory this object has just taken over.
  made.owned_ = false;
  shared_ = true;
  setenv(kDeathTestDirVariable, path_.c_str(), 1);
}

TempDir::~TempDir() {
  if (!owned_) return;
  if (shared_) unsetenv(kDeathTestDirVariable);
  std::error_code ec;
  // Make everything removable first: tests may leave read-only entries.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    // One more check after the deadline catches a condition that came true between the first check
    // and the clock reading, so a zero deadline can call cond twice.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void write_file(const std::string& path, std::string_view content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << path;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void expect_text_export(const std::function<int32_t(char*, size_t)>& call, std::string_view want) {
  constexpr char kSentinel = '\x5a';
  const int32_t need = static_cast<int32_t>(want.size() + 1);
  // For "abc" this is 12 sentinels: three for the text, one for the NUL and eight spare. The short
  // calls must return 4, and after the exact call index 3 holds the NUL while index 4 is still a
  // sentinel.
  std::vector<char> buf(want.size() + 9, kSentinel);
  EXPECT_EQ(call(nullptr, buf.size()), need);
  EXPECT_EQ(call(buf.data(), want.size()), need);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char c) { return c == kSentinel; }))
      << "written although short";
  ASSERT_EQ(call(buf.data(), want.size() + 1), 0);
  EXPECT_EQ(std::string_view(buf.data(), want.size()), want);
  EXPECT_EQ(buf[want.size()], '\0');
  EXPECT_EQ(buf[want.size() + 1], kSentinel);
}

static int count_dir(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int open_fd_count() { return count_dir("/proc/self/fd") - 1; /* opendir's own */ }
int thread_count() { return count_dir("/proc/self/task"); }

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string str_of(const json::Value& v, std::string_view key) {
  const std::string_view* s = v.get_string(key);
  return std::string(s != nullptr ? *s : "<absent>");
}

int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  auto i = m != nullptr ? m->to_int64() : std::nullopt;
  return i ? *i : -1;
}

bool bool_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

const json::Object* result_of(const json::Value& answer) { return answer.get_object("result"); }

std::optional<std::string> error_member(const json::Value& answer, std::string_view key) {
  const json::Object* e = answer.get_object("error");
  const json::Value* m = e != nullptr ? e->find(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// An error whose code is not text also gives "<no error>".
std::string code_of(const json::Value& answer) { return error_member(answer, "code").value_or("<no error>"); }
std::string message_of(const json::Value& answer) { return error_member(answer, "message").value_or("<no error>"); }

std::string body_of(const json::Value& answer) {
  const json::Object* r = result_of(answer);
  const json::Value* b = r != nullptr ? r->find("body_b64") : nullptr;
  if (b == nullptr || !b->is_string()) return "<no body>";
  auto bytes = text::base64_decode(b->as_string());
  return bytes ? *bytes : "<bad base64>";
}

std::string text_export(const std::function<int32_t(char*, size_t)>& call) {
  std::string buf(1 << 12, '\0');
  int32_t rc = call(buf.data(), buf.size());
  // A positive status is the needed size with the NUL. A text of 5000 characters overflows the
  // 4096 bytes, gives 5001, and fits on the second call; c_str() below then cuts the result at its
  // NUL.
  if (rc > 0) {
    buf.assign(static_cast<size_t>(rc), '\0');
    rc = call(buf.data(), buf.size());
  }
  return rc == 0 ? std::string(buf.c_str()) : "<status " + std::to_string(rc) + ">";
}

}  // namespace trovanel::testing_support
