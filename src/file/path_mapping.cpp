// Path mapping between the remote workspace, the local mirror and the
// external cache area. Pure text work: nothing here touches the file system
// apart from reading the current directory for relative local paths.
#include "file/path_mapping.h"

#include <vector>

#include "sys/io.h"
#include "text/wire.h"

namespace trovanel::file {
namespace {

// The pieces between "/" separators, empty ones dropped.
std::vector<std::string_view> remote_components(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One "/" between path and component unless path is empty or already ends
// with "/".
void join(std::string& path, std::string_view component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
}

bool has_dot_dot(const std::vector<std::string_view>& components) {
  for (auto c : components) {
    if (c == "..") return true;
  }
  return false;
}

// A normalised local path as the root flag and its components; the root is
// part of the comparison, so an absolute path never lies within a relative
// one (possible only when the working directory could not be read).
struct LocalPath {
  bool absolute = false;
  std::vector<std::string> components;
};

LocalPath split_normalized(std::string_view path) {
  LocalPath p;
  std::string text = normalize_local_path(path);
  p.absolute = !text.empty() && text[0] == '/';
  for (auto c : remote_components(text)) p.components.emplace_back(c);
  return p;
}

// The components of q after those of prefix, when prefix is a component-wise
// prefix of q.
std::optional<std::vector<std::string>> rest_within(const LocalPath& q, const LocalPath& prefix) {
  if (q.absolute != prefix.absolute || q.components.size() < prefix.components.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < prefix.components.size(); ++i) {
    if (q.components[i] != prefix.components[i]) return std::nullopt;
  }
  return std::vector<std::string>(q.components.begin() + static_cast<ptrdiff_t>(prefix.components.size()),
                                  q.components.end());
}

std::string join_slash(const std::vector<std::string>& components) {
  std::string s;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) s += '/';
    s += components[i];
  }
  return s;
}

}  // namespace

std::string normalize_local_path(std::string_view path) {
  std::string full;
  if (path.empty() || path[0] != '/') {
    // Unreadable working directory: the text stays relative.
    full = sys::current_directory().value_or("");
    if (!path.empty()) join(full, path);
  } else {
    full = path;
  }
  const bool absolute = !full.empty() && full[0] == '/';
  std::vector<std::string_view> kept;
  for (auto c : remote_components(full)) {
    if (c == ".") continue;
    if (c == "..") {
      // At the root, or on an empty relative path, ".." does nothing.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (auto c : kept) join(out, c);
  return out;
}

std::optional<std::string> map_remote_to_local(std::string_view remote_root,
                                               std::string_view remote_path,
                                               std::string_view local_root, uint64_t max_depth) {
  auto root = remote_components(remote_root);
  auto path = remote_components(remote_path);
  if (path.size() < root.size()) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i) {
    if (path[i] != root[i]) return std::nullopt;
  }
  std::vector<std::string_view> rest(path.begin() + static_cast<ptrdiff_t>(root.size()), path.end());
  if (has_dot_dot(rest) || rest.size() > max_depth) return std::nullopt;
  std::string out(local_root);
  for (auto c : rest) join(out, c);
  return out;
}

std::optional<std::string> map_external_remote_to_local(std::string_view remote_path,
                                                        std::string_view local_root,
                                                        uint64_t max_depth) {
  size_t start = remote_path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  auto rest = remote_components(remote_path.substr(start));
  if (has_dot_dot(rest) || rest.size() > max_depth) return std::nullopt;
  std::string out(local_root);
  join(out, text::kExternalCacheFolder);
  for (auto c : rest) join(out, c);
  return out;
}

std::optional<std::string> map_local_to_remote(std::string_view remote_root,
                                               std::string_view local_root,
                                               std::string_view local_path) {
  LocalPath root = split_normalized(local_root);
  LocalPath q = split_normalized(local_path);
  LocalPath area = root;
  area.components.emplace_back(text::kExternalCacheFolder);
  // The external area first: its files map to their absolute remote path
  // whatever the remote root is.
  if (auto rest = rest_within(q, area)) return "/" + join_slash(*rest);
  auto rest = rest_within(q, root);
  if (!rest) return std::nullopt;
  std::string s = join_slash(*rest);
  std::string_view base = remote_root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return "/" + s;
  if (s.empty()) return std::string(base);
  std::string out(base);
  out += '/';
  out += s;
  return out;
}

bool is_external_cache_path(std::string_view local_root, std::string_view path) {
  LocalPath area = split_normalized(local_root);
  area.components.emplace_back(text::kExternalCacheFolder);
  return rest_within(split_normalized(path), area).has_value();
}

}  // namespace trovanel::file
