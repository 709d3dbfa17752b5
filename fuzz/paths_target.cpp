// Path mapping, workspace identity and the interpreter name: pure text work
// on paths. Every mapped path maps back to where it came from, the external
// cache area recognises what is mapped into it, a normalised root normalises
// to itself and keys the same as the root it came from.
#include <string>
#include <vector>

#include "support.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace trovanel::fuzz {
namespace {

// Components between "/", empty ones dropped.
std::vector<std::string> components(std::string_view p) {
  // "/a//b/" gives "a" and "b"; "/" and the empty text give nothing. "." and ".." are kept as
  // ordinary components.
  std::vector<std::string> out;
  size_t i = 0;
  // The last round sets j to p.size(), so i becomes one more than that and the loop ends, also for
  // an empty path.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Starts at index from, so a caller can leave out a leading component. {"a", ".", "b"} from 0
// gives "a/b", without a slash at either end.
std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string s;
  for (size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;  // normalising a local path drops them
    if (!s.empty()) s += '/';
    s += parts[i];
  }
  return s;
}

// The remote path that a local path made of local_root and these remote
// components maps back to.
std::string mapped_back(std::string_view remote_root, const std::vector<std::string>& rest) {
  // The "." components go first so that kept[0] is the first component that counts: {".",
  // "__extern", "x"} must be seen as starting with __extern.
  std::vector<std::string> kept;
  for (const auto& c : rest) {
    if (c != ".") kept.push_back(c);
  }
  // A mirror path whose first component is __extern looks the same as one in the external cache
  // area, so it maps back to a path from "/" and not to one below remote_root.
  if (!kept.empty() && kept[0] == "__extern") return "/" + joined(kept, 1);
  // Trailing slashes are stripped so that the joins below add exactly one. A root of "/" becomes
  // empty and is handled on its own.
  std::string base(remote_root);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string s = joined(kept, 0);
  if (base.empty()) return "/" + s;
  // The root itself comes back without a trailing slash: "/srv/app/" with no rest gives
  // "/srv/app".
  if (s.empty()) return base;
  return base + "/" + s;
}

// For local paths that must map back, so a status code is a failure here. The direct call in
// paths_one allows one, since its path is arbitrary.
std::string local_to_remote(const std::string& remote_root, const std::string& local_root,
                            const std::string& local_path) {
  auto r = call_text("map_local_to_remote", [&](char* out, size_t cap) {
    return trovanel_file_map_local_to_remote(remote_root.c_str(), local_root.c_str(),
                                             local_path.c_str(), out, cap);
  });
  expect(r.wrote, "map_local_to_remote: a mapped path does not map back",
         local_path + " code " + std::to_string(r.code));
  return r.text;
}

std::string cache_key(const std::string& target, const std::string& root, const std::string* qualifier) {
  auto r = call_text("cache_key", [&](char* out, size_t cap) {
    return trovanel_workspace_cache_key(target.c_str(), root.c_str(),
                                        qualifier ? qualifier->c_str() : nullptr, out, cap);
  });
  // A refused call is no failure here. It returns an empty text, so two refused calls compare
  // equal in paths_one.
  if (r.wrote) {
    expect(r.text.size() == 16 && r.text.find_first_not_of("0123456789abcdef") == std::string::npos,
           "cache_key: not 16 lowercase hexadecimal digits", r.text);
  }
  return r.text;
}

}  // namespace

void paths_one(const uint8_t* data, size_t size) {
  // Five pieces separated by NUL bytes; the ones the input does not reach are empty. The fifth
  // gives the depth limit, or 16 when it does not start with a digit.
  auto args = split_args(data, size, 5);
  const std::string& remote_root = args[0];
  const std::string& local_root = args[1];
  const std::string& path = args[2];
  const std::string& target = args[3];
  const uint64_t max_depth = number_from(args[4], 16);
  // One flag for all four texts: if one is broken, the results below are not judged at all,
  // although the calls are still made. The fifth piece is used only as a number and need not be
  // UTF-8.
  const bool all_utf8 = text::is_valid_utf8(remote_root) && text::is_valid_utf8(local_root) &&
                        text::is_valid_utf8(path) && text::is_valid_utf8(target);

  auto local = call_text("map_remote_to_local", [&](char* out, size_t cap) {
    return trovanel_file_map_remote_to_local(remote_root.c_str(), path.c_str(), local_root.c_str(),
                                             max_depth, out, cap);
  });
  auto external = call_text("map_external_remote_to_local", [&](char* out, size_t cap) {
    return trovanel_file_map_external_remote_to_local(path.c_str(), local_root.c_str(), max_depth,
                                                      out, cap);
  });
  auto remote = call_text("map_local_to_remote", [&](char* out, size_t cap) {
    return trovanel_file_map_local_to_remote(remote_root.c_str(), local_root.c_str(), path.c_str(),
                                             out, cap);
  });
  const int32_t in_area = trovanel_file_is_external_cache_path(local_root.c_str(), path.c_str());
  auto root = call_text("normalize_remote_root", [&](char* out, size_t cap) {
    return trovanel_workspace_normalize_remote_root(remote_root.c_str(), out, cap);
  });
  // The names are not looked at. call_text checks the buffer rule during the call, and that is all
  // that is asked here.
  for (const std::string* p : {&remote_root, &path}) {
    call_text("derive_venv_name", [&](char* out, size_t cap) {
      return trovanel_interpreter_derive_venv_name(p->c_str(), out, cap);
    });
  }

  if (!all_utf8) return;
  // For valid texts -3 is the only refusal accepted from the two mappings to a local path, while
  // mapping to a remote path reports a path it cannot map with 1.
  expect(local.wrote || local.code == -3, "map_remote_to_local: neither a path nor -3");
  expect(external.wrote || external.code == -3, "map_external_remote_to_local: neither a path nor -3");
  expect(remote.wrote || remote.code == 1, "map_local_to_remote: neither a path nor 1");
  expect(!remote.wrote || !remote.text.empty(), "map_local_to_remote: an empty remote path");
  expect(in_area == 0 || in_area == 1, "is_external_cache_path: neither 0 nor 1");

  const auto remote_parts = components(path);
  if (external.wrote) {
    // The mapping and the test for the area must agree on where the area lies, so both are given
    // the same local_root.
    expect(trovanel_file_is_external_cache_path(local_root.c_str(), external.text.c_str()) == 1,
           "a path mapped into the external cache area lies outside it", external.text);
    // joined drops "." components, so a path "/a/./b" is expected back as "/a/b". Repeated slashes
    // are gone as well.
    expect(local_to_remote(remote_root, local_root, external.text) == "/" + joined(remote_parts, 0),
           "the external cache area maps back to another remote path", external.text);
  }
  if (local.wrote) {
    const auto root_parts = components(remote_root);
    // A path that was mapped is taken to begin with the components of remote_root, and the rest is
    // what lies below it. Root "/srv/app" and path "/srv/app/src/x.py" leave {"src", "x.py"}. The
    // iterator needs path to have at least as many components as the root.
    std::vector<std::string> rest(remote_parts.begin() + static_cast<long>(root_parts.size()),
                                  remote_parts.end());
    expect(local_to_remote(remote_root, local_root, local.text) == mapped_back(remote_root, rest),
           "a mirror path maps back to another remote path", local.text);
  }

  // Every UTF-8 root must normalise to some text; no status code is accepted.
  expect(root.wrote, "normalize_remote_root: no text");
  auto again = call_text("normalize_remote_root", [&](char* out, size_t cap) {
    return trovanel_workspace_normalize_remote_root(root.text.c_str(), out, cap);
  });
  expect(again.text == root.text, "normalize_remote_root: a normalised root changes", root.text);

  // The parity of the input size decides between a qualifier and none, so both forms are reached
  // without a sixth piece. path serves as the qualifier's text.
  const std::string* qualifier = size % 2 == 0 ? &path : nullptr;
  // Target and qualifier are the same in both calls, so only the spelling of the root could make
  // the keys differ.
  expect(cache_key(target, remote_root, qualifier) == cache_key(target, root.text, qualifier),
         "cache_key: a root and its normalised form key differently", remote_root);
}

}  // namespace trovanel::fuzz
