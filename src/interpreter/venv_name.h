// The short environment name shown for an interpreter path.
#pragma once

#include <string_view>

namespace trovanel::interpreter {

// A component of the path (a view into it), or the empty text. Purely
// textual: the path is neither resolved nor looked up on disk, since it
// usually names a file on the remote machine.
std::string_view derive_venv_name(std::string_view path);

}  // namespace trovanel::interpreter
