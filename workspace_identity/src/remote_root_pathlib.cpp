// Owns the remote root normalisation.
#include "workspace_identity/remote_root_pathlib.h"

namespace workspace_identity {

std::string normalize_remote_root(std::string_view root) {
  if (root.empty()) return "/";
  size_t slashes = 0;
  while (slashes < root.size() && root[slashes] == '/') ++slashes;
  std::string out;
  std::string_view rest;
  if (slashes == 2) {
    out = "//";
    rest = root.substr(2);
  } else if (slashes > 0) {
    out = "/";
    rest = root.substr(1);  // further slashes only make empty components
  } else {
    rest = root;
  }
  const size_t prefix = out.size();
  out.reserve(root.size() + 1);
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (out.size() > prefix) out += '/';
    out += part;
  }
  // A relative root with nothing left names no directory; "/" is the
  // one answer that is the same on every remote.
  if (out.empty()) return "/";
  return out;
}

}  // namespace workspace_identity
