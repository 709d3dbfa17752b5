// Laying down a mirror.
//
// A batch's sections (one folder each) are posted to the pool, one task
// per section, so one thread creates the entries of one folder (creations
// in one folder contend on that folder's lock; different folders go in
// parallel). A folder is created by the task of its parent's section and
// its own sections wait until that happened: the parent's section was
// posted earlier and the pool takes tasks in order, so the wait always
// ends. The batch's credit goes back to the helper once all its sections
// are done, which bounds what waits in memory.
#include "bridge/mirror_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "boundary/boundary.h"
#include "text/base64.h"
#include "helper/fs.h"
#include "json/json.h"
#include "protocol/listing.h"
#include "sys/os_error.h"
#include "text/utf8.h"
#include "wire/names.h"

namespace trovanel::bridge {

namespace {

// A name the mirror may create: one plain component.
bool plain_name(std::string_view n) {
  // Each name is later handed to openat or mkdirat through c_str(), so a NUL would silently cut it
  // short, and a slash or ".." would lead out of the folder that was opened for it.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// The root's rel is empty, so join("", "a") gives "a" and join("a", "b") gives "a/b": a rel never
// starts with a slash.
std::string join(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

std::string kind_word(mode_t m) {
  if (S_ISREG(m)) return "file";
  if (S_ISLNK(m)) return "symbolic link";
  return "non-folder entry";
}

}  // namespace

// What becomes of one listed entry.
constexpr uint8_t kRefused = 0, kLaidDown = 1, kUnreachable = 2;

// Shared by the tasks of its sections. The verdicts in file_ok and dir_ok are complete before the
// first task is posted and only read afterwards, so they need no lock.
struct MirrorBuild::Batch {
  protocol::ListingBatch listing;
  std::vector<std::vector<uint8_t>> file_ok;  // per section: kRefused, kLaidDown or kUnreachable
  std::vector<std::vector<uint8_t>> dir_ok;
  size_t remaining = 0;  // guarded by MirrorBuild::mu_
};

std::shared_ptr<MirrorBuild> MirrorBuild::open(MirrorParams params, CreatorPool& pool, Hooks hooks,
                                               std::string* error) {
  // The root itself is the host's path, taken as given (links included);
  // only what lies below it is guarded.
  std::string dir;
  // Creates each prefix of the root in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". EEXIST
  // passes even when the thing there is no folder; the O_DIRECTORY open below catches that for the
  // root itself.
  size_t i = 0;
  const std::string& root = params.local_root;
  while (i <= root.size()) {
    size_t j = root.find('/', i);
    if (j == std::string::npos) j = root.size();
    dir = root.substr(0, j);
    if (!dir.empty() && ::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = helper::os_failure("mkdir", dir, errno);
      return nullptr;
    }
    i = j + 1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = helper::os_failure("open", root, errno);
    return nullptr;
  }
  return std::shared_ptr<MirrorBuild>(new MirrorBuild(std::move(params), pool, std::move(hooks), fd));
}

MirrorBuild::MirrorBuild(MirrorParams params, CreatorPool& pool, Hooks hooks, int root_fd)
    : params_(std::move(params)), pool_(pool), hooks_(std::move(hooks)), root_fd_(root_fd) {
  // Id 0 is the root and present from the start, so sections that name it never wait. It also
  // means a listed folder carrying id 0 is refused as a duplicate.
  nodes_[0] = Node{"", NodeState::kPresent};
}

MirrorBuild::~MirrorBuild() { ::close(root_fd_); }

// Takes mu_ itself and may call maybe_finish, which takes it again, so call it with mu_ free. A
// budget of 0 means no limit; with a budget of 2 the third failure aborts. The exchange lets only
// one thread send the cancel.
void MirrorBuild::failure(std::string message) {
  uint64_t n = failures_.fetch_add(1) + 1;
  {
    std::lock_guard lock(mu_);
    if (!first_failure_) first_failure_ = std::move(message);
  }
  if (params_.failure_budget != 0 && n > params_.failure_budget && !aborted_.exchange(true)) {
    hooks_.cancel();
    maybe_finish();
  }
}

void MirrorBuild::on_batch(const std::string& payload) {
  if (aborted_.load()) return;
  auto batch = std::make_shared<Batch>();
  std::string error;
  if (!protocol::decode_listing(payload, &batch->listing, &error)) {
    // A refused listing posts no task, so its credit has to go back here.
    failure("listing from the helper refused: " + error);
    hooks_.credit(1);
    return;
  }
  // The helper's messages name the remote path already.
  for (const auto& f : batch->listing.failures) failure(text::to_text_lossy(f.message));
  auto& sections = batch->listing.sections;
  batch->file_ok.resize(sections.size());
  batch->dir_ok.resize(sections.size());
  uint64_t scanned = 0, unreachable = 0;
  std::vector<std::string> deferred;
  // Entries whose own name is no UTF-8 (below a reachable folder).
  std::vector<std::string> unreachable_rel;
  {
    // Held over the whole batch and released before mu_ is taken; the two locks are never nested
    // here.
    std::lock_guard lock(nodes_mu_);
    for (size_t s = 0; s < sections.size(); ++s) {
      // A folder has to be entered before a section that names it is looked up, in an earlier
      // batch or an earlier section of this one; otherwise all that section's entries are refused.
      auto parent = nodes_.find(sections[s].dir_id);
      bool known = parent != nodes_.end();
      // Copied out because the inserts further down may rehash the table and invalidate the
      // iterator.
      std::string parent_rel = known ? parent->second.rel : std::string();
      bool parent_unreachable = known && parent->second.unreachable;
      // The order of the tests matters. Refusals come first, so they are never counted as scanned;
      // below an unreachable folder entries are counted without recording a path, so only the
      // topmost bad name of a branch is listed.
      auto fate = [&](std::string_view name) -> uint8_t {
        if (!known || !plain_name(name)) return kRefused;
        if (parent_unreachable) return kUnreachable;
        if (text::is_valid_utf8(name)) return kLaidDown;
        unreachable_rel.push_back(join(parent_rel, name));
        return kUnreachable;
      };
      for (auto name : sections[s].files) {
        uint8_t f = fate(name);
        batch->file_ok[s].push_back(f);
        scanned += f != kRefused ? 1 : 0;
        unreachable += f == kUnreachable ? 1 : 0;
      }
      for (const auto& d : sections[s].dirs) {
        // An id already in the table is refused: accepting it would overwrite the path and state
        // of a folder that other sections may be waiting for.
        uint8_t f = nodes_.count(d.id) == 0 ? fate(d.name) : kRefused;
        batch->dir_ok[s].push_back(f);
        if (f == kRefused) continue;
        ++scanned;
        if (f == kUnreachable) {
          // Known, so that its content is counted too; never created.
          ++unreachable;
          // Absent at once, since no task will ever settle this folder; left pending, its sections
          // would wait forever.
          nodes_[d.id] = Node{join(parent_rel, d.name), NodeState::kAbsent, true};
          continue;
        }
        // From here the task of this section owes the folder a final state, whatever happens to
        // it; lay_down pays that on every way out.
        nodes_[d.id] = Node{join(parent_rel, d.name), NodeState::kPending};
        if (d.deferred) deferred.push_back(text::to_text_lossy(join(parent_rel, d.name)));
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    scanned_ += scanned;
    unreachable_ += unreachable;
    for (auto& d : deferred) deferred_.push_back(std::move(d));
    // The first in byte order are kept, whatever order the walk took.
    for (auto& rel : unreachable_rel)
      unreachable_paths_.push_back(params_.remote_root + (params_.remote_root.ends_with('/') ? "" : "/") + rel);
    // Cutting only past twice the limit keeps the sorting rare. Nothing needed is lost: a path
    // dropped here has a full list of smaller ones ahead of it, and later arrivals can only push
    // it further back.
    if (unreachable_paths_.size() > 2 * kUnreachableListed) {
      std::sort(unreachable_paths_.begin(), unreachable_paths_.end());
      unreachable_paths_.resize(kUnreachableListed);
    }
  }
  // Refusals are counted outside the folder lock.
  for (size_t s = 0; s < sections.size(); ++s) {
    for (size_t k = 0; k < sections[s].files.size(); ++k)
      if (batch->file_ok[s][k] == kRefused)
        failure("refused the entry \"" + text::to_text_lossy(sections[s].files[k]) +
                "\": not a plain name in a known folder");
    for (size_t k = 0; k < sections[s].dirs.size(); ++k)
      if (batch->dir_ok[s][k] == kRefused)
        failure("refused the folder \"" + text::to_text_lossy(sections[s].dirs[k].name) +
                "\": not a plain name in a known folder");
  }
  // With no section there is no section_done to return the credit, and a batch counted as
  // outstanding would never be counted off.
  if (sections.empty()) {
    hooks_.credit(1);
    return;
  }
  {
    // Set before the first post, because a task may run to its end before the loop below posts the
    // next one.
    std::lock_guard lock(mu_);
    batch->remaining = sections.size();
    ++outstanding_;
  }
  // Each task holds a reference, which keeps the build and its root_fd_ open until the last task
  // is through.
  auto self = shared_from_this();
  for (size_t s = 0; s < sections.size(); ++s)
    pool_.post([self, batch, s] {
      self->lay_down(batch, s);
      self->section_done(batch);
    });
}

// Blocks while the folder is pending and returns a copy, as the entry may change once the lock is
// dropped. An id nobody entered gives nullopt rather than a wait.
std::optional<MirrorBuild::Node> MirrorBuild::wait_node(uint64_t id) {
  std::unique_lock lock(nodes_mu_);
  // Looked up anew after every wake: inserts meanwhile may rehash the table.
  for (;;) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    if (it->second.state != NodeState::kPending) return it->second;
    nodes_cv_.wait(lock);
  }
}

void MirrorBuild::set_state(const std::vector<uint64_t>& ids, const std::vector<NodeState>& states) {
  if (ids.empty()) return;
  {
    std::lock_guard lock(nodes_mu_);
    for (size_t i = 0; i < ids.size(); ++i) nodes_[ids[i]].state = states[i];
  }
  // Wakes all, since the waiting sections may each be after a different id.
  nodes_cv_.notify_all();
}

// Every folder to be created starts out as absent in ids and states, so an early return can
// publish the list as it stands and the sections below stop waiting. Only a folder that is really
// there is raised to present.
void MirrorBuild::lay_down(const std::shared_ptr<Batch>& batch, size_t s) {
  const auto& section = batch->listing.sections[s];
  std::vector<uint64_t> ids;
  std::vector<NodeState> states;
  for (size_t k = 0; k < section.dirs.size(); ++k)
    if (batch->dir_ok[s][k] == kLaidDown) {
      ids.push_back(section.dirs[k].id);
      states.push_back(NodeState::kAbsent);
    }
  auto node = wait_node(section.dir_id);
  if (!node || node->state != NodeState::kPresent || aborted_.load()) {
    // Folders below one that failed (or after an abort) are not entered.
    set_state(ids, states);
    return;
  }
  int fd = helper::open_dir_beneath(root_fd_, node->rel, true);
  if (fd < 0) {
    failure(helper::os_failure("open", params_.local_root + "/" + node->rel, errno));
    set_state(ids, states);
    return;
  }
  for (size_t k = 0; k < section.files.size() && !aborted_.load(); ++k) {
    if (batch->file_ok[s][k] != kLaidDown) continue;
    std::string name(section.files[k]);
    // O_EXCL leaves whatever already has this name untouched, links included; EEXIST is then
    // neither a creation nor a failure, so a mirror can be laid over an earlier one.
    int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f >= 0) {
      ::close(f);
      files_created_.fetch_add(1, std::memory_order_relaxed);
    } else if (errno != EEXIST) {
      failure(helper::os_failure("create", params_.local_root + "/" + join(node->rel, name), errno));
    }
  }
  // Counts only the folders to be laid down, to match ids and states: with verdicts laid down,
  // refused, laid down, the third folder has slot 1.
  size_t at = 0;
  for (size_t k = 0; k < section.dirs.size(); ++k) {
    if (batch->dir_ok[s][k] != kLaidDown) continue;
    size_t slot = at++;
    if (aborted_.load()) continue;
    std::string name(section.dirs[k].name);
    std::string path = params_.local_root + "/" + join(node->rel, name);
    if (::mkdirat(fd, name.c_str(), 0777) == 0) {
      dirs_created_.fetch_add(1, std::memory_order_relaxed);
      states[slot] = NodeState::kPresent;
    } else if (errno == EEXIST) {
      // A folder already there is used but not counted as created. A link to a folder does not
      // pass, because the check looks at the link itself; its state stays absent and nothing below
      // it is entered.
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        states[slot] = NodeState::kPresent;
      } else {
        failure("a local " + kind_word(st.st_mode) + " is where the folder " + path + " belongs");
      }
    } else {
      failure(helper::os_failure("mkdir", path, errno));
    }
  }
  ::close(fd);
  // Published once for the whole section, so the sections of its subfolders start only after all
  // its entries have been tried.
  set_state(ids, states);
}

void MirrorBuild::section_done(const std::shared_ptr<Batch>& batch) {
  bool batch_done;
  {
    std::lock_guard lock(mu_);
    batch_done = --batch->remaining == 0;
    if (batch_done) --outstanding_;
  }
  if (!batch_done) return;
  // After an abort the helper has been cancelled and gets no more credit.
  if (!aborted_.load()) hooks_.credit(1);
  maybe_finish();
}

void MirrorBuild::on_end(const std::string& payload) {
  protocol::MirrorSummary s;
  bool ok = protocol::parse_summary(payload, &s);
  {
    std::lock_guard lock(mu_);
    // Set even when the summary cannot be parsed, or the build would never finish; the counts then
    // keep their earlier values.
    ended_ = true;
    if (ok) {
      pruned_ = s.pruned;
      skipped_ = s.skipped;
      truncated_ = s.truncated;
    }
  }
  if (!ok) failure("the helper's mirror summary is malformed");
  maybe_finish();
}

void MirrorBuild::maybe_finish() {
  {
    std::lock_guard lock(mu_);
    // Reached from failure, section_done and on_end, in whatever order they come. If the end
    // arrives with two batches outstanding, this returns, and the section_done that brings the
    // count to 0 finishes; finished_ keeps done to a single call.
    if (finished_ || outstanding_ != 0 || !(ended_ || aborted_.load())) return;
    finished_ = true;
  }
  // Called with mu_ released, because result_json locks it again.
  hooks_.done(result_json());
}

std::string MirrorBuild::result_json() {
  json::Object r;
  std::lock_guard lock(mu_);
  r.set(wire::mirror::kAbortedByFailureBudget, json::Value(aborted_.load()));
  json::Array deferred;
  // Sorted so that the answer does not depend on the order in which the batches listed the
  // folders.
  std::vector<std::string> sorted = deferred_;
  std::sort(sorted.begin(), sorted.end());
  for (auto& d : sorted) deferred.emplace_back(std::move(d));
  r.set(wire::mirror::kDeferredDirectories, json::Value(std::move(deferred)));
  r.set(wire::mirror::kDirectoriesCreated, json::Value(dirs_created_.load()));
  r.set(wire::mirror::kEntriesPruned, json::Value(pruned_));
  // With 95 scanned, 10 skipped and an entry limit of 100, the answer says 100, not 105.
  uint64_t scanned = scanned_ + skipped_;
  if (params_.entry_limit != 0) scanned = std::min(scanned, params_.entry_limit);
  r.set(wire::mirror::kEntriesScanned, json::Value(scanned));
  r.set(wire::mirror::kErrorDetail, first_failure_ ? json::Value(*first_failure_) : json::Value());
  r.set(wire::mirror::kFailures, json::Value(failures_.load()));
  r.set(wire::mirror::kFilePlaceholdersCreated, json::Value(files_created_.load()));
  r.set(wire::param::kLocalRoot, json::Value(text::to_text_lossy(params_.local_root)));
  r.set(wire::param::kRemoteRoot, json::Value(text::to_text_lossy(params_.remote_root)));
  r.set(wire::mirror::kTruncatedByEntryLimit, json::Value(truncated_));
  r.set(wire::mirror::kUnreachableNames, json::Value(unreachable_));
  json::Array paths;
  std::vector<std::string> listed = unreachable_paths_;
  // Sorted again, as paths added since the last cut stand in order of arrival. The list is cut to
  // the limit while unreachable_ keeps the full count.
  std::sort(listed.begin(), listed.end());
  if (listed.size() > kUnreachableListed) listed.resize(kUnreachableListed);
  // These paths may hold bytes that are not UTF-8, which a JSON string cannot carry; base64 keeps
  // them exact where the lossy text used for the roots would not.
  for (const auto& p : listed) paths.emplace_back(text::base64_encode(p));
  r.set(wire::mirror::kUnreachablePathsB64, json::Value(std::move(paths)));
  return json::write(json::Value(std::move(r)));
}

}  // namespace trovanel::bridge
