// Peak memory of a bridge under concurrent large reads.
#include "support/bridge_memory.h"

#include "support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "support/processes.h"
#include "sys/io.h"

extern char** environ;

namespace trovanel::testing_support {
namespace {

// VmHWM is the kernel's high-water mark of resident memory, so a single reading after the load
// still shows a peak that has already passed.
uint64_t vm_hwm_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

}  // namespace

// Returns "" both when the command cannot be run and when its output lacks the marker. popen
// passes the text to a shell, so `bridge` has to be a path the shell takes as one word.
std::string bridge_helper_revision(const std::string& bridge) {
  std::string cmd = bridge + " --version";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  // "trovanel-bridge VERSION helper-revision REV"
  size_t at = out.find("helper-revision ");
  if (at == std::string::npos) return "";
  // 16 is the length of the marker with its trailing blank. Output ending in "helper-revision abc"
  // and a newline gives "abc"; with no blank or newline after it, the whole remainder is kept.
  std::string rev = out.substr(at + 16);
  return rev.substr(0, rev.find_first_of(" \n"));
}

BridgeReadsRun run_concurrent_reads(const std::string& bridge, const std::string& key,
                                    const std::string& revision,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    const std::string& path, const std::string& expected_b64,
                                    int reads, std::chrono::milliseconds pause) {
  BridgeReadsRun run;
  std::vector<std::string> vars;
  for (const auto& [n, v] : env) vars.push_back(n + "=" + v);
  auto proc = BridgeProcess::start(bridge, {"--host", key, "--helper-revision", revision, "--persistent"}, vars);
  if (!proc) {
    run.failure = "cannot start " + bridge;
    return run;
  }
  constexpr auto kWait = std::chrono::minutes(5);
  std::optional<std::string> first = proc->line(kWait);
  if (!first || first->find("\"ok\":true") == std::string::npos) {
    run.failure = "no handshake: " + first.value_or("").substr(0, 2000);
  } else {
    // The requests r0, r1 and so on are joined into one string and written by one send, so the
    // bridge has them all before any answer is read.
    std::string requests;
    std::set<std::string> waiting;
    for (int i = 0; i < reads; ++i) {
      std::string id = "r" + std::to_string(i);
      waiting.insert(id);
      requests += R"({"id":")" + id + R"(","method":"file/read","params":{"remote_absolute_path":)" +
                  json::quote(path) + "}}\n";
    }
    requests.pop_back();  // send adds the last LF
    if (!proc->send(requests)) run.failure = "cannot write the requests";
    std::this_thread::sleep_for(pause);
    // The clock starts after the pause, so read_seconds leaves out the time in which stdout was
    // deliberately ignored.
    const auto reading = std::chrono::steady_clock::now();
    const std::string body_key = "\"body_b64\":\"";
    while (run.failure.empty() && !waiting.empty()) {
      std::optional<std::string> got = proc->line(kWait);
      if (!got) {
        run.failure = "the bridge's output ended with " + std::to_string(waiting.size()) + " answers missing";
        break;
      }
      std::string& line = *got;
      size_t b = line.find(body_key);
      // The base64 alphabet has no quote, so the next one after the key ends the body.
      size_t e = b == std::string::npos ? b : line.find('"', b + body_key.size());
      if (b == std::string::npos || e == std::string::npos) {
        run.failure = "an answer without a body: " + line.substr(0, 2000);
        break;
      }
      const size_t body_size = e - b - body_key.size();
      const bool same = std::string_view(line.data() + b + body_key.size(), body_size) == expected_b64;
      // The comparison above must come first, as this cuts the body out of the line. The JSON
      // parser then sees an empty body_b64 instead of many megabytes.
      line.erase(b + body_key.size(), body_size);  // what is left is small: parse it
      auto doc = json::parse(line);
      const std::string_view* id = doc ? doc->get_string("id") : nullptr;
      // Answers may come in any order. Erasing the id also catches a second answer to the same
      // request, since its id is no longer in the set.
      if (id == nullptr || waiting.erase(std::string(*id)) == 0) {
        run.failure = "an answer that is not JSON or names no id waited for: " + line.substr(0, 2000);
        break;
      }
      // A wrong body needs no break: the loop condition sees the failure and stops.
      if (!same) run.failure = "the body of " + std::string(*id) + " is not the file's";
    }
    run.read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - reading).count();
  }
  // The peak is read while the child is still unreaped, because its process status goes away with
  // it. finish() closes the input and must stay after this.
  run.peak_kib = vm_hwm_kib(proc->pid());
  proc->finish();
  return run;
}

}  // namespace trovanel::testing_support
