// Operating-system error texts in the one form the host sees everywhere:
// the system's description, then " (os error N)".
#pragma once

#include <string>

namespace trovanel::text {

std::string os_error_text(int err);

}  // namespace trovanel::text
