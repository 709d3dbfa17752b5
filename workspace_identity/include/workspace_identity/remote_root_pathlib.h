// Normalisation of a remote workspace root, so that the ways of writing one
// root (trailing or doubled slashes, "." components) name one workspace.
#pragma once

#include <string>
#include <string_view>

namespace workspace_identity {

// POSIX form, '/' the only separator. Empty and "." components are dropped;
// ".." is kept as written, because resolving it without the remote file
// system would be wrong when a component is a symbolic link. Exactly two
// leading slashes survive as "//" (POSIX leaves their meaning to the
// system); one or three and more become "/". Relative roots stay relative;
// an empty result becomes "/". Never ends in '/' unless it is the prefix.
std::string normalize_remote_root(std::string_view root);

}  // namespace workspace_identity
