// Our recursive watcher over inotify: one inotify descriptor, one wake-up
// descriptor and one detached thread per watched tree. The thread keeps a
// watch on every directory below the root (except the areas the filters
// always drop), follows the tree as it changes, and hands every change to
// the sink as an absolute path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trovanel::local_watcher {

enum class TreeEventKind {
  kCreate,  // a name appeared (created, or found in a new directory)
  kModify,  // content, metadata, or a name renamed away or into place
  kRemove,  // a name was removed
  kRescan,  // changes may have been lost (kernel queue overflow, watch not
            // added): the one path is the root, which must be rescanned
};

struct TreeEvent {
  TreeEventKind kind;
  std::vector<std::string> paths;  // absolute, under the root as given
};

// The name of every watcher thread (at most 15 bytes, the kernel's limit).
extern const char* const kThreadName;

// Called on the watcher's own thread, never concurrently with itself.
using TreeSink = std::function<void(TreeEvent&&)>;

namespace detail {
class TreeState;
}

class TreeWatcher {
 public:
  // Watches `root` (absolute, without "." components or a trailing slash)
  // and every directory below it, symbolic links to directories followed,
  // each directory once. nullptr when the inotify instance cannot be made
  // or any watch cannot be added.
  static std::unique_ptr<TreeWatcher> start(const std::string& root, TreeSink sink);

  // Wakes the thread and returns at once: the thread ends by itself, and it
  // owns (shares) everything it uses, so nothing is freed under it. The
  // descriptors close when it has gone.
  ~TreeWatcher();

  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  explicit TreeWatcher(std::shared_ptr<detail::TreeState> state);

 private:
  std::shared_ptr<detail::TreeState> state_;
};

}  // namespace trovanel::local_watcher
