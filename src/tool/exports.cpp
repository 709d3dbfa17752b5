// The tool export: ruff output in, diagnostics JSON out.
#include <cstddef>
#include <cstdint>

#include "boundary/boundary.h"
#include "tool/ruff.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

// Both texts are required: a null or ill-formed one returns args.code before anything is read. A
// report that is not a JSON array is no error here: its text is "[]", as for one without findings.
TROVANEL_EXPORT int32_t trovanel_tool_parse_ruff_diagnostics(const char* ruff_json,
                                                             const char* fallback_path, char* out,
                                                             size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto args = boundary::texts(ruff_json, fallback_path);
    if (!args.ok()) return args.code;
    std::string text = tool::ruff_diagnostics_json(args[0], args[1]);
    return boundary::write_text(text, out, out_cap);
  });
}
