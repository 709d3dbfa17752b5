// The settings exports: each one is the shared call pattern around its
// normaliser.
#include <cstddef>
#include <cstdint>

#include "boundary/boundary.h"
#include "settings/code_server.h"
#include "settings/extensions.h"
#include "settings/pipeline.h"
#include "settings/settings_common.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

// Text that is not a JSON array still succeeds here and yields "[]"; only a failed argument check
// or the output step can give an error code.
TROVANEL_EXPORT int32_t trovanel_settings_normalize_code_server(const char* settings_json,
                                                                char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    return settings::settings_call(out, out_cap, settings::normalize_code_servers_json,
                                   settings_json);
  });
}

// An entry needs a non-blank id and a non-blank command text in both install_argv and remove_argv,
// or it is dropped; a blank label falls back to the id.
TROVANEL_EXPORT int32_t trovanel_settings_normalize_extensions(const char* settings_json,
                                                               char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    return settings::settings_call(out, out_cap, settings::normalize_extensions_json,
                                   settings_json);
  });
}

TROVANEL_EXPORT int32_t trovanel_settings_merge_extension_catalog(const char* catalog_json,
                                                                  const char* extensions_json,
                                                                  char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    // Both documents have the same type, so swapping them would still compile: the catalog comes
    // first because it sets the order and keeps its unmatched objects.
    return settings::settings_call(out, out_cap, settings::merge_extension_catalog_json,
                                   catalog_json, extensions_json);
  });
}

// Unlike the list exports, unusable input gives the full default, ["ruff_lint","pyright_check"],
// and so does an empty array.
TROVANEL_EXPORT int32_t trovanel_settings_normalize_pipeline(const char* settings_json, char* out,
                                                             size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    return settings::settings_call(out, out_cap, settings::normalize_pipeline_json,
                                   settings_json);
  });
}
