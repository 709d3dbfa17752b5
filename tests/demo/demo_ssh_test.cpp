// The demo's road over SSH: the same steps with --host and --remote-root
// against a private sshd on 127.0.0.1, the helper installed on first use.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/sshd.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = trovanel::testing_support;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DemoSshTest, WholeRoadOverSsh) {
  std::string why;
  auto sshd = ts::SshServer::start(&why);
  if (!sshd) GTEST_SKIP() << "sshd cannot run here: " << why;
  std::string remote = sshd->dir() + "/remote";
  std::string mirror = sshd->dir() + "/mirror";
  fs::copy(DEMO_WORKSPACE, remote, fs::copy_options::recursive);
  // The bridge reads its ssh configuration from the demo's environment.
  ASSERT_EQ(::setenv("TROVANEL_BRIDGE_SSH_CONFIG", sshd->client_config().c_str(), 1), 0);
  std::string out;
  int status = ts::run_command({DEMO_PROGRAM, "--host", ts::SshServer::kAlias, "--remote-root",
                                remote, "--mirror", mirror},
                               &out);
  ::unsetenv("TROVANEL_BRIDGE_SSH_CONFIG");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << sshd->log();
  EXPECT_NE(out.find("(transport ssh,"), std::string::npos) << out;
  EXPECT_NE(out.find("11 shutdown"), std::string::npos) << out;
  EXPECT_NE(out.find(" remote      created remote-note.txt arrived in "), std::string::npos) << out;
  EXPECT_NE(out.find("mirror: " + mirror), std::string::npos) << out;
  std::string edited = read_all(mirror + "/src/inventory/core.py");
  EXPECT_NE(edited.find("def restock"), std::string::npos);
  EXPECT_EQ(read_all(remote + "/src/inventory/core.py"), edited);
}

// A refused connection is reported with the bridge's own code and message,
// not as a line the demo could not read.
TEST(DemoSshTest, RefusedConnectionSaysWhyInTheBridgesWords) {
  std::string why;
  auto sshd = ts::SshServer::start(&why);
  if (!sshd) GTEST_SKIP() << "sshd cannot run here: " << why;
  sshd->add_host("nobody-listens", {});
  sshd->stop();
  ASSERT_EQ(::setenv("TROVANEL_BRIDGE_SSH_CONFIG", sshd->client_config().c_str(), 1), 0);
  std::string out;
  int status = ts::run_command({DEMO_PROGRAM, "--host", "nobody-listens", "--remote-root", "/nowhere",
                                "--mirror", sshd->dir() + "/mirror"},
                               &out);
  ::unsetenv("TROVANEL_BRIDGE_SSH_CONFIG");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("trovanel-demo: step session failed: the bridge refused the session: ssh_failed: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  EXPECT_NE(out.find("(retryable)"), std::string::npos) << out;
  EXPECT_EQ(out.find("{\""), std::string::npos) << "raw JSON in: " << out;
}

}  // namespace
