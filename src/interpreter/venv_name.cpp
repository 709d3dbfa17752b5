// Owns the environment name rules for the usual virtual-environment layouts:
// <project>/.venv/bin/python*, <...>/envs/<name>/bin/python*, <dir>/bin/*.
#include "interpreter/venv_name.h"

#include <vector>

namespace trovanel::interpreter {

namespace {
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> c;
  while (!path.empty()) {
    size_t cut = path.find('/');
    std::string_view part = path.substr(0, cut);
    if (!part.empty()) c.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return c;
}
}  // namespace

std::string_view derive_venv_name(std::string_view path) {
  const auto c = components(path);
  const size_t n = c.size();
  if (n <= 1) return {};
  if (n == 2) return c[0];
  // Named from the end: the interpreter, its directory, and the two above.
  const std::string_view exe = c[n - 1], dir = c[n - 2], up1 = c[n - 3];
  if (n >= 4 && exe.starts_with("python") && dir == "bin") {
    if (up1 == ".venv") return c[n - 4];
    if (c[n - 4] == "envs") return up1;
  }
  if (dir == "bin") return up1;
  return dir;
}

}  // namespace trovanel::interpreter
