// A private OpenSSH server on 127.0.0.1 for the SSH suites and benchmarks:
// its own host key, user keys, authorized keys, known-hosts file and client
// configuration in a temporary folder, running as the current user. Uses no
// test framework, so the benchmarks share it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "support/support.h"

namespace trovanel::testing_support {

class SshServer {
 public:
  // The Host alias of the client configuration that logs in with the
  // authorized key and checks the server's host key against known_hosts.
  static constexpr const char* kAlias = "trovanel-sshd";

  // Starts sshd on a free port and waits until it accepts connections.
  // Returns null with the reason in *why where sshd cannot run here (not
  // installed, refuses to start). With also_listen, sshd listens on that
  // address too (a benchmark's namespace reached over a slow link); the
  // address must be up already, and 127.0.0.1 stays the one checked.
  static std::unique_ptr<SshServer> start(std::string* why, const std::string& also_listen = "");
  ~SshServer();  // stop(), then the folder goes
  // Ends the listener (SIGTERM, reaped): new connections are refused, the
  // sessions already open go on, the folder stays.
  void stop();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  // The listener's process: stopped (SIGSTOP), new connections hang as on a
  // link that is down, while the sessions open go on.
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  // The ssh client configuration (for ssh -F) holding kAlias and every host
  // added with add_host.
  const std::string& client_config() const { return client_config_; }
  // The user's login folder for helpers on the "remote": XDG_CACHE_HOME of
  // the sessions of kAlias, a folder inside dir().
  const std::string& remote_cache() const { return remote_cache_; }
  const std::string& user() const { return user_; }
  // A private key that authorized_keys does not hold.
  std::string wrong_key() const { return dir() + "/wrong_key"; }
  std::string known_hosts() const { return dir() + "/known_hosts"; }
  std::string log() const;  // what sshd wrote so far

  // Sessions run through a login script that, by the remote environment
  // variable TROVANEL_TEST_LOGIN (set with the client's SetEnv), prints
  // "greeting" (three lines of text, the last without LF, one looking like
  // a helper's banner), "chatty" (74 KB of lines), or with "path" puts
  // TROVANEL_TEST_PATH first in PATH ("onlypath": makes it the whole PATH);
  // then it runs the command. "nologin" refuses it, as nologin(8) does;
  // "swallow" reads its standard input to the end and never runs it, as a
  // login script that reads stdin would; "as" runs it as the user and group
  // numbered TROVANEL_TEST_UID, in the supplementary groups
  // TROVANEL_TEST_GROUPS (comma-separated numbers; an sshd started by root
  // only).
  //
  // Appends a Host block to the client configuration: kAlias's settings with
  // each (keyword, value) of `changes` replacing the keyword's default or
  // added when it has none.
  void add_host(const std::string& alias,
                const std::vector<std::pair<std::string, std::string>>& changes);

 private:
  SshServer() = default;
  bool launch(std::string* why);

  std::string also_listen_;

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string user_, client_config_, remote_cache_;
};

// The far side of a suite that runs on KEY local (or another road of this
// machine) and over SSH: for ssh a private sshd, whose folder is the base;
// otherwise no server, local_key and local_base. nullopt, and *why, when
// sshd cannot run here.
struct Road {
  std::unique_ptr<SshServer> sshd;
  std::string key;   // the KEY to open
  std::string base;  // a folder of the far side's
};
std::optional<Road> open_road(bool ssh, const std::string& local_key, const std::string& local_base,
                              std::string* why);

// Runs argv (PATH lookup) to its end with stdin from /dev/null; returns its
// exit status as waitpid gives it and its stdout+stderr in *output.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace trovanel::testing_support
