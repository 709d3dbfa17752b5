// Helpers shared by the suites.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace trovanel::testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Polls cond until it holds or the deadline passes; returns its last value.
// Use instead of fixed sleeps: the suites run on loaded machines.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Writes a file (creating parents); aborts the test on failure.
void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

// Counts of this process's open descriptors and threads (from /proc).
int open_fd_count();
int thread_count();


}  // namespace trovanel::testing_support
