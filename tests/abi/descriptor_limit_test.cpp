// A host that runs out of descriptors, for a moment or for long, gets
// failed calls and keeps running; once descriptors are free again, every
// stateful export works as before, and nothing a failed call took stays
// open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/support.h"
#include "support/test_bridge.h"
#include "trovanel/trovanel.h"

namespace {

using trovanel::testing_support::kFakeBridge;
using trovanel::testing_support::open_fd_count;
using trovanel::testing_support::TempDir;
using trovanel::testing_support::wait_until;
using trovanel::testing_support::write_file;

// Leaves exactly `left` descriptors free below the soft limit while it
// lives: the limit is lowered close above the highest descriptor open (so
// filling is quick) and the rest is taken by duplicates.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(int left) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    struct rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + 32 + left);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
    for (int i = 0; i < left && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorSqueeze() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;

 private:
  static int highest_open() {
    int highest = 2;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    return highest;
  }

  struct rlimit old_ = {};
  std::vector<int> taken_;
};

// Calls an export that fills an output buffer, with room for large answers.
template <class F>
std::string text_of(F&& call, int32_t* rc = nullptr) {
  std::vector<char> buf(size_t{16} << 20);
  int32_t r = call(buf.data(), buf.size());
  if (rc != nullptr) *rc = r;
  return r == 0 ? std::string(buf.data()) : std::string();
}

std::string member(const std::string& json_text, const char* key) {
  auto v = trovanel::json::parse(json_text);
  if (!v || !v->is_object()) return "<not an object: " + json_text + ">";
  const auto* m = v->as_object().find(key);
  if (m == nullptr) return "<no " + std::string(key) + ">";
  return m->is_string() ? std::string(m->as_string()) : trovanel::json::write(*m);
}

std::string env_for(const std::string& root) {
  return trovanel::testing_support::env_json({{"FAKE_BRIDGE_FILE_ROOT", root}});
}

std::string open_session(const std::string& key, const std::string& env) {
  return text_of([&](char* out, size_t cap) {
    return trovanel_broker_open_session(key.c_str(), kFakeBridge, "rev-1", env.c_str(), 20000, out, cap);
  });
}

std::string request(const std::string& key, const std::string& id, const std::string& line) {
  return text_of([&](char* out, size_t cap) {
    return trovanel_broker_request(key.c_str(), id.c_str(), line.c_str(), 20000, out, cap);
  });
}

// A line too long for the bridge's input pipe: the writer must wait for
// the pipe, which takes the session's own writer.
std::string big_echo_line(const std::string& id) {
  return "{\"id\":\"" + id + "\",\"method\":\"echo\",\"params\":{\"pad\":\"" +
         std::string(size_t{4} << 20, 'x') + "\"}}";
}

std::string open_file(const std::string& key, const std::string& remote, const std::string& local) {
  return text_of([&](char* out, size_t cap) {
    return trovanel_file_open_transaction(key.c_str(), remote.c_str(), local.c_str(), 1 << 20, 8192, 1,
                                          20000, out, cap);
  });
}

// Each stateful export, called with 0 to 8 descriptors left, either does its
// work or fails in its own way, and the process lives on.
TEST(DescriptorLimit, EveryStatefulExportFailsInItsOwnWayAndWorksAgainAfter) {
#ifdef TROVANEL_SANITIZED
  // The sanitizers' runtime tests whether memory is readable through a pipe
  // of its own: with no descriptor left, every virtual call looks like one
  // on a bad object.
  GTEST_SKIP() << "needs descriptors of its own under the sanitizers";
#endif
  TempDir remote, mirror;
  write_file(remote / "src/a.py", "print('a')\n");
  write_file(mirror / "src/a.py", "");
  const std::string env = env_for(remote.path());
  const std::string early = "fd-early-" + std::to_string(getpid());
  ASSERT_EQ(member(open_session(early, env), "kind"), "opened");
  const int baseline = open_fd_count();

  for (int left = 0; left <= 8; ++left) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    const std::string key = "fd-" + std::to_string(left) + "-" + std::to_string(getpid());
    {
      DescriptorSqueeze squeeze(left);

      // A session already open goes on serving, also a request that must
      // wait for the pipe.
      std::string id = "big-" + std::to_string(left);
      std::string answer = request(early, id, big_echo_line(id));
      EXPECT_EQ(member(answer, "kind"), "response");
      EXPECT_EQ(trovanel_broker_is_active(early.c_str()), 1);

      std::string opened = open_session(key, env);
      const std::string kind = member(opened, "kind");
      if (kind == "spawn_failed") {
        EXPECT_NE(member(opened, "error").find("(os error 24)"), std::string::npos) << opened;
        EXPECT_EQ(trovanel_broker_is_active(key.c_str()), 0);
      } else {
        // Enough for the start: the session is whole and serves.
        EXPECT_EQ(kind, "opened") << opened;
        EXPECT_EQ(member(request(key, "r", R"({"id":"r","method":"m"})"), "kind"), "response");
      }

      std::string got = open_file(early, "/src/a.py", mirror / "copy/a.py");
      const std::string outcome = member(got, "outcome");
      EXPECT_TRUE(outcome == "OK" || outcome == "TRANSPORT_ERROR") << got;

      std::string report = text_of([&](char* out, size_t cap) {
        return trovanel_eager_hydrate_apply(mirror.path().c_str(), early.c_str(), "/", "a.py", 16, 0, 1 << 20,
                                            8192, 1, 20000, 4, out, cap);
      });
      EXPECT_NE(member(report, "failed"), "<no failed>") << report;

      const uint8_t bytes[] = {'x'};
      int32_t w = trovanel_file_atomic_write((mirror / "w/x.txt").c_str(), bytes, 1);
      EXPECT_TRUE(w == 0 || w == INT32_MIN) << w;

      uint64_t watcher = trovanel_local_watcher_start(mirror.path().c_str());
      if (watcher != 0) {
        (void)text_of([&](char* out, size_t cap) { return trovanel_local_watcher_drain(watcher, out, cap); });
        EXPECT_EQ(trovanel_local_watcher_stop(watcher), 1);
      }
      std::vector<char> tail(4096);
      EXPECT_EQ(trovanel_broker_stderr_tail(key.c_str(), 0, tail.data(), tail.size()), 0);
      trovanel_broker_reset(key.c_str());
    }

    // Descriptors again: everything works, and nothing taken stays open.
    EXPECT_EQ(member(open_session(key, env), "kind"), "opened");
    EXPECT_EQ(member(request(key, "again", R"({"id":"again","method":"m"})"), "kind"), "response");
    write_file(mirror / "src/a.py", "");
    EXPECT_EQ(member(open_file(key, "/src/a.py", mirror / "src/a.py"), "outcome"), "OK");
    uint64_t watcher = trovanel_local_watcher_start(mirror.path().c_str());
    EXPECT_NE(watcher, 0u);
    EXPECT_EQ(trovanel_local_watcher_stop(watcher), 1);
    EXPECT_EQ(trovanel_broker_reset(key.c_str()), 1);
    EXPECT_TRUE(wait_until([&] { return open_fd_count() <= baseline; }))
        << open_fd_count() << " open, " << baseline << " before";
  }
  EXPECT_EQ(trovanel_broker_reset(early.c_str()), 1);
}

}  // namespace
