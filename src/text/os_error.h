// The broker's name for sys::os_error_text, until the broker moves onto
// sys/ itself.
#pragma once

#include "sys/os_error.h"

namespace trovanel::text {

using sys::os_error_text;

}  // namespace trovanel::text
