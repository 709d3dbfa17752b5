// Helpers shared by the suites.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
// A member as a boolean (false when it is none).
bool bool_of(const json::Value& v, std::string_view key);

// A bridge's answer taken apart: its result object (null when it has
// none); a text member of its error (nullopt when it has no error or the
// member is no text); the code and message of its error ("<no error>"
// when it has none); the bytes of its result's body_b64 ("<no body>" when
// absent, "<bad base64>" when it does not decode).
const json::Object* result_of(const json::Value& answer);
std::optional<std::string> error_member(const json::Value& answer, std::string_view key);
std::string code_of(const json::Value& answer);
std::string message_of(const json::Value& answer);
std::string body_of(const json::Value& answer);

// The text an export writes into a buffer, asked again with the size it
// needs when the first buffer is short; "<status N>" when it fails. Only
// for exports that do not act again when asked again.
std::string text_export(const std::function<int32_t(char*, size_t)>& call);

// Counts of this process's open descriptors and threads (from /proc).
int open_fd_count();
int thread_count();


}  // namespace trovanel::testing_support
