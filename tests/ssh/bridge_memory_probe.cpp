// The bridge's peak memory under N large file/read requests at once, over
// ssh to the private sshd and on KEY local:
//
//   build-test/tests/ssh/bridge_memory_probe [--mib SIZE] [--pause-ms MS] [--bridge PATH] N...
//
// --bridge runs another build's trovanel-bridge (its trovanel-helper beside
// it), so one probe measures before and after.
//
// Each run starts a fresh bridge, sends N reads of one SIZE MiB file (64 by
// default), reads nothing for MS milliseconds (2000), then reads and checks
// every answer, and prints the bridge's VmHWM and how long the answers took
// to read once reading began.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/base64.h"
#include "support/bridge_memory.h"
#include "support/sshd.h"
#include "support/support.h"

namespace ts = trovanel::testing_support;

int main(int argc, char** argv) {
  size_t mib = 64;
  long pause_ms = 2000;
  std::vector<int> counts;
  std::string bridge = TROVANEL_BRIDGE_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--pause-ms" && i + 1 < argc) {
      pause_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--bridge" && i + 1 < argc) {
      bridge = argv[++i];
    } else if (std::atoi(a.c_str()) > 0) {
      counts.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--mib SIZE] [--pause-ms MS] [--bridge PATH] N...\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty()) counts = {1, 4, 10, 20};
  std::string why;
  auto sshd = ts::SshServer::start(&why);
  if (!sshd) {
    std::fprintf(stderr, "sshd cannot run here: %s\n", why.c_str());
    return 1;
  }
  const std::string rev = ts::bridge_helper_revision(bridge);
  const std::string path = sshd->dir() + "/big.bin";
  std::string content(mib << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  ts::write_file(path, content);
  const std::string b64 = trovanel::text::base64_encode(content);
  content = std::string();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TROVANEL_BRIDGE_SSH_CONFIG", sshd->client_config()}};
  std::printf("%-6s %6s %10s %14s %14s\n", "road", "reads", "file_MiB", "peak_rss_MiB", "read_seconds");
  int status = 0;
  for (const char* key : {ts::SshServer::kAlias, "local"}) {
    for (int n : counts) {
      auto run = ts::run_concurrent_reads(bridge, key, rev, env, path, b64, n, std::chrono::milliseconds(pause_ms));
      if (!run.failure.empty()) {
        std::fprintf(stderr, "%s, %d reads: %s\n", key, n, run.failure.c_str());
        status = 1;
      }
      std::printf("%-6s %6d %10zu %14.1f %14.2f\n", std::string(key) == "local" ? "local" : "ssh", n, mib,
                  static_cast<double>(run.peak_kib) / 1024.0, run.read_seconds);
      std::fflush(stdout);
    }
  }
  return status;
}
