// Starting a bridge process on three pipes; the child and its waits are
// sys::Child's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/spawn.h"

namespace trovanel::broker {

using sys::Child;
using sys::Spawned;
using sys::WaitKind;
using sys::WaitResult;

struct SpawnResult {
  std::optional<Spawned> spawned;
  std::string error;  // when spawned is empty: "<description> (os error N)"
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Starts `program` (a path, or a name looked up in PATH) with `args`, its
// standard streams on three new pipes, and the host environment with the
// pairs set on top in order. Every descriptor is close-on-exec; SIGPIPE is
// at its default action in the child, nothing else is changed.
SpawnResult spawn_bridge(const std::string& program, const std::vector<std::string>& args,
                         const EnvPairs& env);

}  // namespace trovanel::broker
