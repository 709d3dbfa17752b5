// Owns the start of bridge processes: the environment they get, and the
// refusal of what argv or an environment cannot carry.
#include "broker/process.h"

#include <cerrno>

#include "sys/os_error.h"

extern char** environ;

namespace trovanel::broker {

namespace {

std::string_view name_of(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

SpawnResult spawn_bridge(const std::string& program, const std::vector<std::string>& args,
                         const EnvPairs& env) {
  SpawnResult result;
  auto fail = [&](int err) {
    result.error = sys::os_error_text(err);
    return std::move(result);
  };

  // A NUL cannot travel in argv or the environment.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program)) return fail(EINVAL);
  for (const auto& a : args) {
    if (has_nul(a)) return fail(EINVAL);
  }
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& pair : env) {
    const std::string& name = pair.first;
    if (has_nul(name) || has_nul(pair.second)) return fail(EINVAL);
    std::erase_if(entries, [&](const std::string& e) { return name_of(e) == name; });
    entries.push_back(name + "=" + pair.second);
  }
  std::vector<std::string> argv;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  sys::SpawnOptions options;
  options.env = &entries;
  // Large answers (tens of MiB on one line) should not trickle through the
  // default 64 KiB.
  options.stdout_pipe_bytes = 1 << 20;
  sys::SpawnResult started = sys::spawn(program, argv, options);
  if (!started.spawned) return fail(started.error);
  result.spawned = std::move(started.spawned);
  return result;
}

}  // namespace trovanel::broker
