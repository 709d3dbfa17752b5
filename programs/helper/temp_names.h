// The temporaries file/write makes beside its target, and the sweep that
// removes those a writer that died left behind.
//
// A temporary is named "." STEM ".trovanel-" PID "-" N ".tmp": STEM is the
// target's name, or its shortened form (text::fit_name: its first bytes,
// "~" and a hash) when the whole would pass the 255 bytes a name may take;
// PID is the writing process, N its counter. Both forms carry the PID, so a
// later writer can tell whether the one that made it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovanel::helper {

std::string temp_name(std::string_view target_name, pid_t pid, uint64_t n);

// The PID a name of exactly that form carries; nullopt for any other name.
std::optional<pid_t> temp_name_pid(std::string_view name);

// How long a temporary must have gone unmodified before it may count as a
// dead writer's. A writer that runs changes its file with every chunk; the
// age keeps a writer on another machine (a folder shared over the network,
// a container with its own process ids), whose PID means nothing here,
// safe while it writes.
inline constexpr std::chrono::minutes kStaleAge{10};

// Removes from folder dir every temporary of that form that is a regular
// file of this user, unmodified for kStaleAge, and whose PID no process of
// this machine has (kill(pid, 0) fails with ESRCH), never own_pid's. A PID
// reused since by another process keeps its file: the sweep errs on the
// side of leaving a file. Returns how many were removed.
size_t remove_stale_temporaries(const std::string& dir, pid_t own_pid);

}  // namespace trovanel::helper
