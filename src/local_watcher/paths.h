// Path rules of the local watcher: the component view of a byte path, the
// filters that decide which changed paths the host hears about, the
// component-wise order of drained paths, and the absolute form of a root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovanel::local_watcher {

// The components of a path: "/" first for an absolute path, then every
// name between slashes. Empty names (repeated slashes) and "." are not
// components, so "/r//a/./b/" and "/r/a/b" have the same components.
std::vector<std::string_view> components(std::string_view path);

// The path below `root`, as its components, when every component of the
// root leads the path's components; nullopt when the path is not under it.
// The root itself gives an empty list.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path,
                                                                std::string_view root);

// True for a name below the root whose changes are never reported, and so
// never worth a watch: exactly "__extern", or beginning with "." unless it
// is ".python-version" in any letter case. Tested on the lossy text form.
bool component_is_dropped(std::string_view name);

// True when the path should go to the host: it lies under the root, no
// component below the root is dropped, and its last name does not end
// with the metadata suffix.
bool passes_filters(std::string_view path, std::string_view root);

// Component-wise order: components compare as unsigned byte strings and a
// path whose components lead another's sorts first; so "/r/a/b" < "/r/a-b".
bool component_less(std::string_view a, std::string_view b);
bool component_equal(std::string_view a, std::string_view b);

// Sorts (stably), removes component-wise duplicates, converts each path
// to text (ill-formed UTF-8 replaced by U+FFFD) and joins them with 0x1F.
std::string sorted_unique_text(std::vector<std::string>& paths);
// The sorting and de-duplication step alone, in place.
void sort_unique(std::vector<std::string>& paths);

// The absolute form of a root: a relative root is put after `cwd`; then
// repeated slashes, "." components and a trailing slash are removed
// (".." is kept: with symbolic links it is not a lexical step back).
std::string absolute_root(std::string_view root, std::string_view cwd);

}  // namespace trovanel::local_watcher
