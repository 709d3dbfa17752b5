// The eager_hydrate family's exports: argument checks, then the core.
#include <cstddef>
#include <cstdint>

#include "boundary/boundary.h"
#include "eager_hydrate/apply.h"
#include "eager_hydrate/candidates.h"
#include "json/json.h"
#include "text/wire.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

// Exposes the hydration search and the hydration run through a C interface of plain strings,
// integers and an output buffer. Both exports check their text arguments first and return that
// check's code when it fails; otherwise they run the core and hand its result to
// boundary::write_text. Indexes into args follow the order of the strings given to
// boundary::texts.
TROVANEL_EXPORT int32_t trovanel_eager_hydrate_find_candidates(const char* mirror_root,
                                                              const char* names, char* out,
                                                              size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto args = boundary::texts(mirror_root, names);
    if (!args.ok()) return args.code;
    // A doubled separator adds no empty name: "a", two 0x1F bytes and "b" give just a and b.
    text::TextSet set = eager_hydrate::split_name_list(args[1]);
    auto found = eager_hydrate::find_hydration_candidates(args[0], set);
    return boundary::write_text(text::join_paths_as_text(found), out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_eager_hydrate_apply(
    const char* mirror_root, const char* session_key, const char* remote_root, const char* names,
    uint64_t batch_size, uint64_t batch_pause_ms, uint64_t max_bytes, uint64_t binary_sniff_bytes,
    int allow_zero_byte, uint64_t timeout_ms, uint64_t max_workers, char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto args = boundary::texts(mirror_root, session_key, remote_root, names);
    if (!args.ok()) return args.code;
    eager_hydrate::ApplyOptions options;
    options.mirror_root = args[0];
    options.session_key = args[1];
    options.remote_root = args[2];
    options.batch_size = batch_size;
    options.batch_pause_ms = batch_pause_ms;
    options.max_bytes = max_bytes;
    options.binary_sniff_bytes = binary_sniff_bytes;
    // Compared with zero rather than with 1, so -1 turns the option on as well.
    options.allow_zero_byte = allow_zero_byte != 0;
    options.timeout_ms = timeout_ms;
    options.max_workers = max_workers;
    // The names go in as one unsplit list, unlike in the search above.
    json::Value report = eager_hydrate::apply(args[3], options);
    return boundary::write_text(json::write(report), out, out_cap);
  });
}
