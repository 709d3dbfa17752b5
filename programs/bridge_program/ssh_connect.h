// Reaching the session helper over SSH: one ssh process per bridge, a
// bootstrap fed to a plain sh on the remote, the helper installed there on
// first use, the link handed over once the helper's banner has arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge_program/options.h"
#include "bridge_program/transport.h"

namespace trovanel::bridge_program {

// Starts `opts.ssh_program` for `destination` (an ssh destination: a Host of
// the user's configuration, host or user@host; never taken as an option),
// feeds it the bootstrap, uploads the helper this bridge carries when the
// remote lacks it and `revision` is the carried one, skips what the remote
// login prints (at most 64 KiB) and returns the link once the banner line has
// been read; nothing but the bootstrap and the upload is sent before that.
// The ssh process is killed when the calling thread ends (the parent-death
// signal follows the thread that forked), so call it from the thread that
// lives as long as the bridge. On failure ssh is reaped and the error's
// message carries the last lines ssh wrote. `progress` gets one line at a
// time (connecting, installing); ssh's own standard error is copied to this
// process's standard error, one "ssh: " line each, for the life of ssh.
// The whole connect, up to the banner, takes at most
// opts.connect_timeout_ms (0: no limit), and ends as soon as host_fd (the
// host's input, -1 for none) hangs up; either way ssh and its session are
// killed and the error names the stage reached. may_upload false: the
// helper must be installed there already (a reconnect), else the answer is
// helper_revision_unavailable.
// The helper this bridge carries, as the bootstrap's header describes it:
// its bytes are read again only for an upload.
struct CarriedHelper {
  std::string path;      // the binary
  std::string sha;       // its SHA-256, lowercase hex
  uint64_t size = 0;
  uint64_t gz_size = 0;  // path + ".gz" when it holds this binary, else 0
};
// nullopt when `path` cannot be read or is empty. Hashing 2 MB costs more
// than the rest of the bridge's start, so the build writes the outcome
// beside the binary (path + ".digest", write_helper_digest; the install
// writes it again for the installed copy) and this takes it from there
// while the binary still has the size and modification time (to the
// second) the digest names; otherwise it hashes the binary as it is now.
// A digest that is wrong all the same costs no safety: the remote refuses
// an upload that does not hash to what was announced, and the name of an
// installed helper's folder is the hash of what it holds.
std::optional<CarriedHelper> describe_helper(const std::string& path);
// Hashes `path` and writes its digest to `out` (through a temporary name):
// false, with nothing written, when the binary cannot be read or changed
// while it was read.
bool write_helper_digest(const std::string& path, const std::string& out);

std::variant<HelperLink, ConnectError> connect_over_ssh(
    const BridgeOptions& opts, const std::string& destination, const std::string& revision,
    const std::function<void(std::string_view)>& progress, int host_fd, bool may_upload = true);

}  // namespace trovanel::bridge_program
