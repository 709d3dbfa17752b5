// Component view of byte paths, the report filters and the drained order.
#include "local_watcher/paths.h"

#include <algorithm>

#include "text/wire.h"

namespace trovanel::local_watcher {
namespace {

constexpr std::string_view kPythonVersion = ".python-version";
constexpr std::string_view kMetadataSuffix = ".trovanel-metadata";

// Walks the components of a path without allocating: the sort compares
// hundreds of thousands of pairs after a large burst of changes.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view p) : p_(p), root_pending_(!p.empty() && p[0] == '/') {}

  // The next component, or an empty view when there is none left.
  std::string_view next() {
    if (root_pending_) {
      root_pending_ = false;
      return p_.substr(0, 1);
    }
    while (i_ < p_.size()) {
      while (i_ < p_.size() && p_[i_] == '/') ++i_;
      size_t start = i_;
      while (i_ < p_.size() && p_[i_] != '/') ++i_;
      std::string_view name = p_.substr(start, i_ - start);
      if (!name.empty() && name != ".") return name;
    }
    return {};
  }

 private:
  std::string_view p_;
  size_t i_ = 0;
  bool root_pending_;
};

int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int component_compare(std::string_view a, std::string_view b) {
  ComponentCursor ca(a), cb(b);
  for (;;) {
    std::string_view x = ca.next();
    std::string_view y = cb.next();
    if (x.empty() || y.empty()) {
      if (x.empty() && y.empty()) return 0;
      return x.empty() ? -1 : 1;  // the leading part sorts first
    }
    int c = compare_bytes(x, y);
    if (c != 0) return c;
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentCursor c(path);
  for (std::string_view x = c.next(); !x.empty(); x = c.next()) out.push_back(x);
  return out;
}

std::optional<std::vector<std::string_view>> relative_components(std::string_view path,
                                                                std::string_view root) {
  ComponentCursor cp(path), cr(root);
  for (std::string_view r = cr.next(); !r.empty(); r = cr.next()) {
    if (cp.next() != r) return std::nullopt;
  }
  std::vector<std::string_view> rest;
  for (std::string_view x = cp.next(); !x.empty(); x = cp.next()) rest.push_back(x);
  return rest;
}

// The filters are stated on the text form of a name, but every byte they
// look at is ASCII, and ASCII bytes pass the lossy conversion unchanged and
// never join a replaced sequence; so the raw bytes give the same answers
// without a conversion per component.
bool component_is_dropped(std::string_view name) {
  if (name == text::kExternalCacheFolder) return true;
  if (!name.empty() && name[0] == '.') return !equals_ignoring_ascii_case(name, kPythonVersion);
  return false;
}

bool passes_filters(std::string_view path, std::string_view root) {
  auto rel = relative_components(path, root);
  if (!rel) return false;
  for (std::string_view name : *rel) {
    if (component_is_dropped(name)) return false;
  }
  // The last name of the full path ("/" and ".." name no file).
  std::string_view last;
  if (!rel->empty()) {
    last = rel->back();
  } else {
    std::vector<std::string_view> all = components(path);
    if (!all.empty()) last = all.back();
  }
  return last == "/" || last == ".." || !ends_with(last, kMetadataSuffix);
}

bool component_less(std::string_view a, std::string_view b) { return component_compare(a, b) < 0; }
bool component_equal(std::string_view a, std::string_view b) { return component_compare(a, b) == 0; }

void sort_unique(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return component_less(a, b); });
  auto end = std::unique(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return component_equal(a, b);
  });
  paths.erase(end, paths.end());
}

std::string sorted_unique_text(std::vector<std::string>& paths) {
  sort_unique(paths);
  return text::join_paths_as_text(paths);
}

std::string absolute_root(std::string_view root, std::string_view cwd) {
  std::string joined;
  if (root.empty() || root[0] != '/') {
    joined.assign(cwd);
    joined.push_back('/');
  }
  joined.append(root);
  std::string out;
  for (std::string_view c : components(joined)) {
    if (c == "/") continue;
    out.push_back('/');
    out.append(c);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace trovanel::local_watcher
