// The interpreter family: one pure export.
#include "boundary/boundary.h"
#include "interpreter/venv_name.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

TROVANEL_EXPORT int32_t trovanel_interpreter_derive_venv_name(const char* path, char* out,
                                                              size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(path);
    if (!a.ok()) return a.code;
    // The name is a view into the path's text, so copy it out while that lives;
    // "/p/.venv/bin/python3" gives "p", a lone "python3" the empty text.
    return boundary::write_text(interpreter::derive_venv_name(a[0]), out, out_cap);
  });
}
