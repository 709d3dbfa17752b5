// The workspace family: thin over the workspace_identity component.
#include <optional>
#include <string>
#include <string_view>

#include "boundary/boundary.h"
#include "trovanel/trovanel.h"
#include "workspace_identity/identity.h"
#include "workspace_identity/remote_root_pathlib.h"

using namespace trovanel;

// A null or ill-formed root returns a.code before normalize_remote_root is called, and out stays
// unwritten.
TROVANEL_EXPORT int32_t trovanel_workspace_normalize_remote_root(const char* root, char* out,
                                                                 size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(root);
    if (!a.ok()) return a.code;
    return boundary::write_text(workspace_identity::normalize_remote_root(a[0]), out, out_cap);
  });
}

// target and remote_root are required, while a null qualifier is accepted; one that is not null
// must still be UTF-8.
TROVANEL_EXPORT int32_t trovanel_workspace_cache_key(const char* target, const char* remote_root,
                                                     const char* qualifier, char* out,
                                                     size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(target, remote_root, boundary::Optional{qualifier});
    if (!a.ok()) return a.code;
    std::optional<std::string_view> q;
    // present[2] belongs to the third argument. A null qualifier leaves q as nullopt, while ""
    // sets it to an empty view, so workspace_cache_key can tell the two apart.
    if (a.present[2]) q = a[2];
    return boundary::write_text(workspace_identity::workspace_cache_key(a[0], a[1], q), out,
                                out_cap);
  });
}
