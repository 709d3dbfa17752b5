// trovanel-bridge's options.
#include "bridge_program/options.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "protocol/protocol.h"

namespace trovanel::bridge_program {

// Turns the command line and environment into a Parsed value, and builds the text for help and
// version. parse_options reads argv first and turns to the environment only once that is accepted,
// so help, version and usage errors come out whatever the variables hold. The list returned here
// feeds help_text, while parse_options names the variables itself, so a new variable has to be
// added in both places. The defaults quoted in the help are plain text too, and must be kept equal
// to those in BridgeOptions.
const std::vector<EnvOption>& env_options() {
  // Allocated once and not deleted, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* options = new std::vector<EnvOption>{
      {"TROVANEL_BRIDGE_SSH", "the ssh program to run (default: ssh, found through PATH)"},
      {"TROVANEL_BRIDGE_SSH_CONFIG", "an ssh configuration file, passed to ssh with -F"},
      {"TROVANEL_BRIDGE_HELPER_DIR",
       "the remote folder for helpers (default: under the remote user's cache folder)"},
      {"TROVANEL_BRIDGE_MAX_BODY_BYTES",
       "the largest file body sent or received, and the largest dir/list answer, in bytes, decimal (default: 268435456)"},
      {"TROVANEL_BRIDGE_SSH_CONTROL",
       "a folder for ssh ControlMaster sockets: reconnects reuse the connection (default: off)"},
      {"TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS",
       "the most an ssh connect may take, from starting ssh to the helper's first words, in "
       "milliseconds, decimal; 0 for no limit (default: 60000)"},
      {"TROVANEL_BRIDGE_HEARTBEAT_MS",
       "over ssh, how long the link may be silent before the bridge asks the helper whether it is "
       "there, in milliseconds, decimal; no answer within twice that and the link counts as lost; "
       "0 for no heartbeat (default: 5000)"},
      {"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS",
       "over ssh, how long after a lost link the bridge keeps reconnecting while requests wait, in "
       "milliseconds, decimal; 0 to end the session at the first loss (default: 300000)"},
      {"TROVANEL_BRIDGE_PREFETCH_TTL_MS",
       "how long a body read ahead (mirror or prefetch with \"prefetch\") may answer a file/read, in "
       "milliseconds, decimal, counted from the request that read it; 0 turns read-ahead off "
       "(default: 30000)"},
  };
  return *options;
}

namespace {

// A variable set to nothing counts as unset: with TROVANEL_BRIDGE_SSH= the program is still "ssh".
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

Parsed parse_options(int argc, const char* const* argv) {
  Parsed p;
  // Returns a copy of p, so a caller can write "return usage(...)" and the result still carries
  // the options read up to that point.
  auto usage = [&](std::string why) {
    p.action = Action::kUsageError;
    p.error = std::move(why);
    return p;
  };
  bool have_host = false, have_revision = false;
  // Arguments are handled left to right and the first decisive one ends the parse: "--version
  // --bogus" gives the version, "--bogus --version" a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") {
      p.action = Action::kVersion;
      return p;
    }
    if (a == "--help" || a == "-h") {
      p.action = Action::kHelp;
      return p;
    }
    if (a == "--persistent") {
      p.options.persistent = true;
    } else if (a == "--host" || a == "--helper-revision") {
      // The next argument is taken as the value whatever it looks like, so "--host --help" makes
      // "--help" the host. When an option is repeated, the last value stands.
      if (i + 1 >= argc) return usage(std::string(a) + " needs a value");
      (a == "--host" ? p.options.host : p.options.helper_revision) = argv[++i];
      (a == "--host" ? have_host : have_revision) = true;
    } else {
      return usage("unknown argument: " + std::string(a));
    }
  }
  // An empty value is refused as well, so --host "" gives the same message as no --host.
  if (!have_host || p.options.host.empty()) return usage("--host KEY is required");
  if (!have_revision || p.options.helper_revision.empty())
    return usage("--helper-revision REV is required");

  p.options.ssh_program = env_or("TROVANEL_BRIDGE_SSH", "ssh");
  p.options.ssh_config = env_or("TROVANEL_BRIDGE_SSH_CONFIG", "");
  p.options.helper_dir = env_or("TROVANEL_BRIDGE_HELPER_DIR", "");
  p.options.ssh_control = env_or("TROVANEL_BRIDGE_SSH_CONTROL", "");
  // Ties a variable to its unit for the error message and to the field it fills. The pointers lead
  // into p, which outlives the loop.
  struct Number {
    const char* name;
    const char* unit;
    uint64_t* field;
  };
  for (const Number& n : {Number{"TROVANEL_BRIDGE_MAX_BODY_BYTES", "bytes", &p.options.max_body_bytes},
                          Number{"TROVANEL_BRIDGE_CONNECT_TIMEOUT_MS", "milliseconds",
                                 &p.options.connect_timeout_ms},
                          Number{"TROVANEL_BRIDGE_HEARTBEAT_MS", "milliseconds", &p.options.heartbeat_ms},
                          Number{"TROVANEL_BRIDGE_RECONNECT_WINDOW_MS", "milliseconds",
                                 &p.options.reconnect_window_ms},
                          Number{"TROVANEL_BRIDGE_PREFETCH_TTL_MS", "milliseconds", &p.options.prefetch_ttl_ms}}) {
    std::string text = env_or(n.name, "");
    // Unset or empty leaves the field at the default from BridgeOptions. A plain 0 is not empty
    // and is stored.
    if (text.empty()) continue;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits that fit in 64 bits. "60s" stops at the "s", "-1" and " 5"
    // match no digits at the start, and a number above 18446744073709551615 sets ec. The first bad
    // variable ends the parse with its field unchanged.
    if (ec != std::errc() || end != text.data() + text.size()) {
      p.action = Action::kBadOption;
      p.error = std::string(n.name) + " must be a decimal number of " + n.unit + ", not \"" + text + "\"";
      return p;
    }
    *n.field = v;
  }
  return p;
}

std::string version_line() {
  return "trovanel-bridge " + std::string(protocol::kBridgeVersion) + " helper-revision " +
         std::string(protocol::kHelperRevision);
}

std::string help_text() {
  std::string t =
      "usage: trovanel-bridge --host KEY --helper-revision REV [--persistent]\n"
      "       trovanel-bridge --version | --help\n"
      "\n"
      "Serves a host's requests (JSON lines on stdin, answers on stdout) on a\n"
      "machine: KEY \"local\" is this one, served in process; any other KEY is an\n"
      "ssh destination (a Host of your ssh configuration, host or user@host)\n"
      "where trovanel-helper of revision REV serves them.\n"
      "\n"
      "Environment:\n";
  // Each name goes on its own line with its help indented below, in the order of the list.
  for (const auto& o : env_options()) {
    t += "  ";
    t += o.name;
    t += "\n      ";
    t += o.help;
    t += "\n";
  }
  return t;
}

}  // namespace trovanel::bridge_program
