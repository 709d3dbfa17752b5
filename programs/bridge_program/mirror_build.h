// Laying down a mirror: the folders and empty placeholder files of a
// remote tree, created under local_root from several threads while the
// helper's listing streams in.
//
// An entry whose path is no UTF-8 is not laid down, nor anything below it:
// the library reaches files through UTF-8 paths only, so such a placeholder
// could never be filled. The answer counts those entries and names the
// first ones in byte order (those whose own name is no UTF-8; a folder
// stands for its content) by their exact bytes, in base64.
//
// Guarantees: nothing is written outside local_root (every folder is opened
// beneath the root's descriptor without following any link, names with "/"
// or equal to "." or ".." are refused); an existing local file is never
// replaced or truncated (placeholders are created with O_EXCL, an existing
// one counts as scanned, not created).
//
// A refresh (MirrorParams::refresh) lays down what is new over an existing
// mirror and then compares each mirrored folder with the remote's listing
// of it: local entries gone remotely are removed only while they are empty
// placeholders (or folders holding nothing else), and files with content
// whose remote side differs from them or is gone are reported, never
// touched. A file with content is in step while its size and modification
// time equal the remote file's, as hydration leaves them, or, the sizes
// equal, while the remote holds the same bytes (a save leaves the times
// apart).
//
// Locks: MirrorBuild::mu_ (counters, first failure, the batch count) and
// nodes_mu_ (the folder table); never nested. Hooks are called with neither
// held.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol/protocol.h"
#include "sys/fd.h"
#include "sys/work_queue.h"

namespace trovanel::bridge_program {

struct MirrorParams {
  std::string remote_root, local_root;
  uint64_t entry_limit = 0;     // 0: none
  uint64_t failure_budget = 0;  // 0: none
  std::vector<std::string> defer;
  bool refresh = false;
};

// The threads that create mirror entries, shared by every mirror of a
// bridge. Tasks run in the order they are posted.
using CreatorPool = sys::WorkQueue;

class MirrorBuild : public std::enable_shared_from_this<MirrorBuild> {
 public:
  struct Hooks {
    std::function<void(uint32_t)> credit;        // listing batches used
    std::function<void()> cancel;                // stop the walk (budget spent)
    std::function<void(std::string)> done;       // the result object, once
    // Whether the remote file at a path holds exactly these bytes; its
    // callback comes once (false when it could not be asked).
    std::function<void(const std::string&, const std::string&, std::function<void(bool)>)> compare;
    // A body read ahead (path relative to the remote root); true when kept.
    std::function<bool(std::string_view, const protocol::Metadata&, std::string_view)> body;
  };
  // Opens local_root (creating it and its parents when missing).
  static std::shared_ptr<MirrorBuild> open(MirrorParams params, CreatorPool& pool, Hooks hooks,
                                           std::string* error);
  ~MirrorBuild();

  // Frames of the mirror, one at a time, in their order.
  void on_batch(const std::string& payload);
  void on_end(const std::string& payload);

  // A walk lost with its link is walked again on the next link by a build
  // of its own: this one lays nothing more down and reports nothing, and
  // the next one, made by walk_again(), counts what this one created
  // beside what it creates itself, so the one answer still counts what the
  // whole request created. Failures and lists come from the last walk,
  // which meets again whatever still fails. nullptr (and *error) when the
  // root cannot be opened again.
  std::shared_ptr<MirrorBuild> walk_again(std::string* error);

 private:
  // A folder's files and subfolders are laid down only once it is kPresent;
  // those below one that is kAbsent are not laid down either.
  enum class NodeState : uint8_t {
    kPending,  // not yet created
    kPresent,  // created, or there already
    kAbsent,   // failed, or not laid down
  };
  struct Node {
    std::string rel;  // path below local_root, "" for the root
    NodeState state = NodeState::kPending;
    bool unreachable = false;  // its path is no UTF-8: neither it nor its content is laid down
    bool deferred = false;     // created, never listed
    bool listing_failed = false;  // the helper could not list it: its listing is not whole
  };
  // A name the remote listed in a folder (a refresh keeps them).
  struct RemoteEntry {
    bool dir = false;
    bool stamped = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
  };
  using RemoteFolder = std::unordered_map<std::string, RemoteEntry>;
  // An entry of a local folder as a refresh read it: the type the folder
  // gives (DT_UNKNOWN where the file system gives none) and, for files,
  // what fstatat said.
  struct LocalEntry {
    std::string name;
    unsigned char type = 0;
    bool stated = false;
    struct stat st {};
  };
  // The entries of a folder, "." and ".." left out; dir_fd stays open.
  static bool entries_in(int dir_fd, std::vector<LocalEntry>* out);
  struct Batch;
  // How many unreachable paths the answer names; the count goes on.
  static constexpr size_t kUnreachableListed = 64;
  // How many paths changed_files and vanished_files each name at most.
  static constexpr size_t kReportListed = 1000;
  MirrorBuild(MirrorParams params, CreatorPool& pool, Hooks hooks, sys::Fd root_fd);
  void lay_down(const std::shared_ptr<Batch>& batch, size_t section);
  void section_done(const std::shared_ptr<Batch>& batch);
  void failure(std::string message);
  void maybe_finish();
  std::string result_json();
  void set_state(const std::vector<uint64_t>& ids, const std::vector<NodeState>& states);
  std::optional<Node> wait_node(uint64_t id);
  // Refresh: the comparison of every listed folder, after the lay-down.
  void start_reconcile();
  void reconcile_folder(uint64_t id);
  bool prune(int parent_fd, const std::string& name, const std::string& rel, unsigned depth);
  // rel names it in messages.
  bool remove_placeholder(int dir_fd, const std::string& name, const struct stat& seen, const std::string& rel);
  void note(std::vector<std::string>& list, uint64_t& count, std::string rel);
  // A local file of exactly size bytes, read whole.
  static bool read_local(int dir_fd, const std::string& name, uint64_t size, std::string* out);
  // Asks the remote whether it holds the same content; reports it when not.
  void compare_with_remote(const std::string& rel, std::string bytes);

  MirrorParams params_;
  CreatorPool& pool_;
  Hooks hooks_;
  sys::Fd root_fd_;

  std::mutex nodes_mu_;
  std::condition_variable nodes_cv_;
  std::unordered_map<uint64_t, Node> nodes_;  // guarded by nodes_mu_
  std::unordered_map<uint64_t, RemoteFolder> remote_;  // guarded by nodes_mu_: refresh only
  // What the lay-down found in each local folder: refresh only.
  std::unordered_map<uint64_t, std::vector<LocalEntry>> local_;  // guarded by nodes_mu_

  std::mutex mu_;
  uint64_t outstanding_ = 0;        // guarded by mu_: batches being laid down
  bool ended_ = false;              // guarded by mu_: the helper's End arrived
  bool finished_ = false;           // guarded by mu_
  uint64_t pruned_ = 0, skipped_ = 0;  // guarded by mu_: from the End trailer
  bool truncated_ = false;          // guarded by mu_
  std::optional<std::string> first_failure_;  // guarded by mu_
  std::vector<std::string> deferred_;         // guarded by mu_
  uint64_t scanned_ = 0;                      // guarded by mu_
  uint64_t unreachable_ = 0;                  // guarded by mu_
  std::vector<std::string> unreachable_paths_;  // guarded by mu_: remote paths, the first in byte order
  bool reconcile_started_ = false;  // guarded by mu_
  uint64_t reconciling_ = 0;        // guarded by mu_: folder comparisons under way
  std::vector<std::string> changed_, vanished_;  // guarded by mu_: the first in byte order
  uint64_t changed_count_ = 0, vanished_count_ = 0;  // guarded by mu_
  std::atomic<uint64_t> placeholders_removed_{0}, dirs_removed_{0}, aside_{0};
  std::atomic<uint64_t> failures_{0}, dirs_created_{0}, files_created_{0};
  std::atomic<uint64_t> files_prefetched_{0}, bytes_prefetched_{0};
  std::atomic<bool> aborted_{false};
  // A walk lost with its link: no hook is called any more.
  std::atomic<bool> retired_{false};
  std::condition_variable idle_cv_;        // outstanding_ reached 0
  std::shared_ptr<MirrorBuild> prior_;     // the build whose walk this one repeats
  // With the prior's lay-down done: what it created.
  void wait_idle();
};

}  // namespace trovanel::bridge_program
