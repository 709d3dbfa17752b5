// Helpers shared by the suites.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace trovanel::testing_support {

// Built with ASan or TSan: heavy loops run fewer times, and figures that the
// sanitizers' own memory would swamp are not checked.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes.
class TempDir {
 public:
  TempDir();
  // For a death test in the "threadsafe" style, whose child runs the test
  // again from its start in a fresh process and ends with _Exit: the child
  // finds the parent's folder again (through the environment) instead of
  // making one of its own that nobody would remove.
  enum SharedWithDeathTestChild { kSharedWithDeathTestChild };
  explicit TempDir(SharedWithDeathTestChild);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
  bool owned_ = true;   // false in a death test's child: the parent removes it
  bool shared_ = false;
};

// Polls cond until it holds or the deadline passes; returns its last value.
// Use instead of fixed sleeps: the suites run on loaded machines.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Writes a file (creating parents); aborts the test on failure.
void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

// Checks one text export against the output buffer rule for the text it
// should produce: NULL out and a buffer one byte short return the needed size
// and leave a sentinel-filled buffer untouched; an exact buffer receives the
// text and its NUL and nothing past them. `call` is the export with its
// other arguments bound.
void expect_text_export(const std::function<int32_t(char*, size_t)>& call, std::string_view want);

// JSON answers as the suites take them apart: the text as a value (an
// expectation fails when it is not JSON), a member as text ("<absent>"
// when it is no string) and as an integer (-1 when it is none).
json::Value parsed(const std::string& text);
std::string str_of(const json::Value& v, std::string_view key);
int64_t int_of(const json::Value& v, std::string_view key);

// Counts of this process's open descriptors and threads (from /proc).
int open_fd_count();
int thread_count();


}  // namespace trovanel::testing_support
