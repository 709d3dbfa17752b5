// Reaching the session helper over SSH: one ssh process per bridge, a
// bootstrap fed to a plain sh on the remote, the helper installed there on
// first use, the link handed over once the helper's banner has arrived.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/options.h"
#include "bridge/transport.h"

namespace trovanel::bridge {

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
std::variant<HelperLink, ConnectError> connect_over_ssh(
    const BridgeOptions& opts, const std::string& destination, const std::string& revision,
    const std::function<void(std::string_view)>& progress);

// The bootstrap script fed to the remote sh for these values, as sent.
std::string bootstrap_script(std::string_view revision, std::string_view sha256_hex,
                             size_t size, std::string_view helper_dir);

// The helper binary beside this program: <dir>/trovanel-helper, then
// <dir>/../libexec/trovanel/trovanel-helper (the installed layout), where
// <dir> holds `self` (this program's path). Empty when neither exists.
std::string find_helper_binary(const std::string& self);

// SHA-256 of `bytes` in lowercase hex.
std::string sha256_hex(std::string_view bytes);

// The ssh command line for these options, without the program's path
// lookup: argv[0] is opts.ssh_program as given.
std::vector<std::string> ssh_command(const BridgeOptions& opts, const std::string& destination);

}  // namespace trovanel::bridge
