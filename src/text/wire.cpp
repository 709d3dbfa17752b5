#include "text/wire.h"

#include "text/utf8.h"

namespace trovanel::text {

std::string join_paths_as_text(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out.push_back(kListSeparator);
    // Almost every path is UTF-8 already: no copy through the lossy form.
    if (is_valid_utf8(paths[i])) {
      out += paths[i];
    } else {
      out += to_text_lossy(paths[i]);
    }
  }
  return out;
}

}  // namespace trovanel::text
