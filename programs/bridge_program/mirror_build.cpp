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
#include "bridge_program/mirror_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "boundary/boundary.h"
#include "text/base64.h"
#include "helper/fs.h"
#include "json/json.h"
#include "protocol/listing.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"
#include "text/utf8.h"
#include "wire/names.h"

namespace trovanel::bridge_program {

namespace {

// A name the mirror may create: one plain component.
bool plain_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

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
  sys::Fd fd(sys::retry_eintr([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    *error = helper::os_failure("open", root, errno);
    return nullptr;
  }
  return std::shared_ptr<MirrorBuild>(new MirrorBuild(std::move(params), pool, std::move(hooks), std::move(fd)));
}

MirrorBuild::MirrorBuild(MirrorParams params, CreatorPool& pool, Hooks hooks, sys::Fd root_fd)
    : params_(std::move(params)), pool_(pool), hooks_(std::move(hooks)), root_fd_(std::move(root_fd)) {
  nodes_[0] = Node{"", NodeState::kPresent};
}

MirrorBuild::~MirrorBuild() = default;

void MirrorBuild::failure(std::string message) {
  uint64_t n = failures_.fetch_add(1) + 1;
  {
    std::lock_guard lock(mu_);
    if (!first_failure_) first_failure_ = std::move(message);
  }
  if (params_.failure_budget != 0 && n > params_.failure_budget && !aborted_.exchange(true)) {
    if (!retired_.load()) hooks_.cancel();
    maybe_finish();
  }
}

void MirrorBuild::on_batch(const std::string& payload) {
  if (aborted_.load()) return;
  auto batch = std::make_shared<Batch>();
  std::string error;
  if (!protocol::decode_listing(payload, &batch->listing, &error)) {
    failure("listing from the helper refused: " + error);
    hooks_.credit(1);
    return;
  }
  // The helper's messages name the remote path already.
  for (const auto& f : batch->listing.failures) failure(text::to_text_lossy(f.message));
  if (hooks_.body)
    for (const auto& b : batch->listing.bodies)
      if (hooks_.body(b.rel, b.metadata, b.bytes)) {
        files_prefetched_.fetch_add(1);
        bytes_prefetched_.fetch_add(b.bytes.size());
      }
  if (params_.refresh && !batch->listing.failures.empty()) {
    // What such a folder holds is not known whole: a refresh removes
    // nothing in it.
    std::lock_guard lock(nodes_mu_);
    for (const auto& f : batch->listing.failures)
      if (auto it = nodes_.find(f.dir_id); it != nodes_.end()) it->second.listing_failed = true;
  }
  auto& sections = batch->listing.sections;
  batch->file_ok.resize(sections.size());
  batch->dir_ok.resize(sections.size());
  uint64_t scanned = 0, unreachable = 0;
  std::vector<std::string> deferred;
  // Entries whose own name is no UTF-8 (below a reachable folder).
  std::vector<std::string> unreachable_rel;
  {
    std::lock_guard lock(nodes_mu_);
    for (size_t s = 0; s < sections.size(); ++s) {
      auto parent = nodes_.find(sections[s].dir_id);
      bool known = parent != nodes_.end();
      std::string parent_rel = known ? parent->second.rel : std::string();
      bool parent_unreachable = known && parent->second.unreachable;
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
        uint8_t f = nodes_.count(d.id) == 0 ? fate(d.name) : kRefused;
        batch->dir_ok[s].push_back(f);
        if (f == kRefused) continue;
        ++scanned;
        if (f == kUnreachable) {
          // Known, so that its content is counted too; never created.
          ++unreachable;
          nodes_[d.id] = Node{join(parent_rel, d.name), NodeState::kAbsent, true};
          continue;
        }
        nodes_[d.id] = Node{join(parent_rel, d.name), NodeState::kPending, false, d.deferred, false};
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
  if (sections.empty()) {
    hooks_.credit(1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    batch->remaining = sections.size();
    ++outstanding_;
  }
  auto self = shared_from_this();
  for (size_t s = 0; s < sections.size(); ++s)
    pool_.post([self, batch, s] {
      self->lay_down(batch, s);
      self->section_done(batch);
    });
}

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
  nodes_cv_.notify_all();
}

bool MirrorBuild::entries_in(int dir_fd, std::vector<LocalEntry>* out) {
  sys::Fd fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (d == nullptr) return false;
  (void)fd.release();  // the stream's now
  ::rewinddir(d);
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out->push_back(LocalEntry{std::string(n), e->d_type, false, {}});
  }
  ::closedir(d);
  return ok;
}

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
  if (params_.refresh) {
    // What the remote has in this folder, for the comparison after the
    // lay-down; made here, on the creators' threads, and handed over whole.
    RemoteFolder listed_remote;
    listed_remote.reserve(section.files.size() + section.dirs.size());
    for (size_t k = 0; k < section.files.size(); ++k) {
      if (batch->file_ok[s][k] == kRefused) continue;
      const protocol::ListingStamp& st = section.stamps[k];
      listed_remote[std::string(section.files[k])] = RemoteEntry{false, st.known, st.size, st.mtime_ns};
    }
    for (size_t k = 0; k < section.dirs.size(); ++k)
      if (batch->dir_ok[s][k] != kRefused) listed_remote[std::string(section.dirs[k].name)] = RemoteEntry{true, false, 0, 0};
    std::lock_guard lock(nodes_mu_);
    RemoteFolder& into = remote_[section.dir_id];
    if (into.empty())
      into = std::move(listed_remote);
    else
      into.merge(listed_remote);
  }
  // A refresh reads the folder first and creates only what it lacks: over
  // a mirror that is mostly there, a failed exclusive create per entry
  // would cost more than all the rest.
  sys::Fd dir(helper::open_dir_beneath(root_fd_.get(), node->rel, !params_.refresh));
  const int fd = dir.get();
  std::vector<LocalEntry> listed;
  std::unordered_map<std::string_view, unsigned char> present;
  bool listed_ok = fd >= 0 && params_.refresh && entries_in(fd, &listed);
  if (listed_ok) {
    // Files are looked at here, while the walk still runs, rather than in
    // the comparison after it.
    for (auto& e : listed) {
      present.emplace(e.name, e.type);
      if (e.type != DT_DIR)
        e.stated = sys::retry_eintr([&] { return ::fstatat(fd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW); }) == 0;
    }
  }
  if (fd < 0) {
    failure(helper::os_failure("open", params_.local_root + "/" + node->rel, errno));
    set_state(ids, states);
    return;
  }
  for (size_t k = 0; k < section.files.size() && !aborted_.load(); ++k) {
    if (batch->file_ok[s][k] != kLaidDown) continue;
    if (present.count(section.files[k]) != 0) continue;  // the comparison after looks at it
    std::string name(section.files[k]);
    if (sys::Fd(::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)).valid()) {
      files_created_.fetch_add(1, std::memory_order_relaxed);
    } else if (errno != EEXIST) {
      failure(helper::os_failure("create", params_.local_root + "/" + join(node->rel, name), errno));
    }
  }
  size_t at = 0;
  for (size_t k = 0; k < section.dirs.size(); ++k) {
    if (batch->dir_ok[s][k] != kLaidDown) continue;
    size_t slot = at++;
    if (aborted_.load()) continue;
    std::string name(section.dirs[k].name);
    if (auto it = present.find(name); it != present.end() && it->second == DT_DIR) {
      states[slot] = NodeState::kPresent;
      continue;
    }
    std::string path = params_.local_root + "/" + join(node->rel, name);
    if (::mkdirat(fd, name.c_str(), 0777) == 0) {
      dirs_created_.fetch_add(1, std::memory_order_relaxed);
      states[slot] = NodeState::kPresent;
    } else if (errno == EEXIST) {
      struct stat st {};
      bool stated = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (stated && S_ISDIR(st.st_mode)) {
        states[slot] = NodeState::kPresent;
      } else if (params_.refresh && stated && S_ISREG(st.st_mode) && st.st_size == 0 &&
                 remove_placeholder(fd, name, st, join(node->rel, name))) {
        // The remote made a folder of what was a file: its placeholder
        // gives way.
        placeholders_removed_.fetch_add(1, std::memory_order_relaxed);
        if (::mkdirat(fd, name.c_str(), 0777) == 0) {
          dirs_created_.fetch_add(1, std::memory_order_relaxed);
          states[slot] = NodeState::kPresent;
        } else {
          failure(helper::os_failure("mkdir", path, errno));
        }
      } else {
        failure("a local " + kind_word(st.st_mode) + " is where the folder " + path + " belongs");
        if (params_.refresh && stated && S_ISREG(st.st_mode)) {
          std::lock_guard lock(mu_);
          note(vanished_, vanished_count_, join(node->rel, name));
        }
      }
    } else {
      failure(helper::os_failure("mkdir", path, errno));
    }
  }
  dir.reset();
  if (listed_ok) {
    std::lock_guard lock(nodes_mu_);
    local_[section.dir_id] = std::move(listed);
  }
  set_state(ids, states);
}

void MirrorBuild::section_done(const std::shared_ptr<Batch>& batch) {
  bool batch_done;
  {
    std::lock_guard lock(mu_);
    batch_done = --batch->remaining == 0;
    if (batch_done && --outstanding_ == 0) idle_cv_.notify_all();
  }
  if (!batch_done) return;
  if (!aborted_.load() && !retired_.load()) hooks_.credit(1);
  maybe_finish();
}

void MirrorBuild::on_end(const std::string& payload) {
  protocol::MirrorSummary s;
  bool ok = protocol::parse_summary(payload, &s);
  {
    std::lock_guard lock(mu_);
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
  bool reconcile = false;
  {
    std::lock_guard lock(mu_);
    if (retired_.load() || finished_ || outstanding_ != 0 || !(ended_ || aborted_.load())) return;
    if (params_.refresh && !aborted_.load() && !reconcile_started_) {
      reconcile_started_ = true;
      // Held until every folder's turn is posted: a second caller that
      // gets here first must not take the refresh as already done.
      reconciling_ = 1;
      reconcile = true;
    } else if (reconciling_ != 0) {
      return;
    } else {
      finished_ = true;
    }
  }
  if (reconcile) {
    start_reconcile();
    return;
  }
  hooks_.done(result_json());
}

std::shared_ptr<MirrorBuild> MirrorBuild::walk_again(std::string* error) {
  auto next = open(params_, pool_, hooks_, error);
  if (!next) return nullptr;
  retired_.store(true);
  // What is queued to be laid down goes no further: the next walk lists
  // it again and creates it there.
  aborted_.store(true);
  next->prior_ = shared_from_this();
  return next;
}

void MirrorBuild::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return outstanding_ == 0; });
}

// ---- refresh --------------------------------------------------------------

void MirrorBuild::note(std::vector<std::string>& list, uint64_t& count, std::string rel) {
  ++count;
  list.push_back(text::to_text_lossy(rel));
  if (list.size() > 2 * kReportListed) {
    std::sort(list.begin(), list.end());
    list.resize(kReportListed);
  }
}

void MirrorBuild::start_reconcile() {
  // Every folder laid down whose listing is whole; the rest keep what they
  // hold.
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(nodes_mu_);
    for (const auto& [id, node] : nodes_)
      if (node.state == NodeState::kPresent && !node.deferred && !node.unreachable && !node.listing_failed)
        ids.push_back(id);
  }
  {
    std::lock_guard lock(mu_);
    reconciling_ += ids.size();
  }
  auto self = shared_from_this();
  for (uint64_t id : ids)
    pool_.post([self, id] {
      if (!self->aborted_.load()) self->reconcile_folder(id);
      {
        std::lock_guard lock(self->mu_);
        --self->reconciling_;
      }
      self->maybe_finish();
    });
  {
    std::lock_guard lock(mu_);
    --reconciling_;
  }
  maybe_finish();
}

namespace {

int64_t mtime_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Renamed aside first and checked there by inode: a placeholder that
// hydration or an editor replaced meanwhile (a rename over the name) is
// then another file, and is put back.
bool MirrorBuild::remove_placeholder(int dir_fd, const std::string& name, const struct stat& seen,
                                     const std::string& rel) {
  std::string aside = ".trovanel-refresh-" + std::to_string(::getpid()) + "-" + std::to_string(aside_.fetch_add(1)) + ".tmp";
  if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0) return false;
  struct stat now {};
  if (::fstatat(dir_fd, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) && now.st_size == 0 &&
      now.st_ino == seen.st_ino && now.st_dev == seen.st_dev) {
    if (::unlinkat(dir_fd, aside.c_str(), 0) == 0) return true;
  }
  if (::renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0)
    failure("a file that took the place of the placeholder " + params_.local_root + "/" + rel +
            " was kept as " + aside + " beside it");
  return false;
}

bool MirrorBuild::read_local(int dir_fd, const std::string& name, uint64_t size, std::string* out) {
  sys::Fd f(sys::retry_eintr([&] { return ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!f.valid()) return false;
  out->resize(static_cast<size_t>(size) + 1);  // one byte more: a file that grew is no match
  size_t at = 0;
  while (at < out->size()) {
    ssize_t n = sys::retry_eintr([&] { return ::read(f.get(), out->data() + at, out->size() - at); });
    if (n < 0) return false;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  if (at != size) return false;
  out->resize(at);
  return true;
}

void MirrorBuild::compare_with_remote(const std::string& rel, std::string bytes) {
  {
    std::lock_guard lock(mu_);
    ++reconciling_;  // the comparison's answer is part of the refresh
  }
  std::string remote = params_.remote_root + (params_.remote_root.ends_with('/') ? "" : "/") + rel;
  auto self = shared_from_this();
  hooks_.compare(remote, bytes, [self, rel](bool same) {
    {
      std::lock_guard lock(self->mu_);
      if (!same) self->note(self->changed_, self->changed_count_, rel);
      --self->reconciling_;
    }
    self->maybe_finish();
  });
}

// Empties a local folder the remote no longer has (as a folder): its
// placeholders go, files with content stay and are reported, and so does
// anything else; true when the folder itself could go too.
bool MirrorBuild::prune(int parent_fd, const std::string& name, const std::string& rel, unsigned depth) {
  // Deeper than any tree the walk lays down in practice; kept rather than
  // holding a descriptor per level without end.
  if (depth > 256) return false;
  sys::Fd dir(sys::retry_eintr(
      [&] { return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) return false;
  const int fd = dir.get();
  std::vector<LocalEntry> entries;
  bool kept = !entries_in(fd, &entries);
  for (const auto& e : entries) {
    const std::string& n = e.name;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      kept = true;
      continue;
    }
    std::string sub = join(rel, n);
    if (S_ISREG(st.st_mode) && st.st_size == 0 && remove_placeholder(fd, n, st, sub)) {
      placeholders_removed_.fetch_add(1, std::memory_order_relaxed);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      kept = true;
      std::lock_guard lock(mu_);
      note(vanished_, vanished_count_, sub);
    } else if (S_ISDIR(st.st_mode) && n != ".git" && n != "__extern") {
      kept = !prune(fd, n, sub, depth + 1) || kept;
    } else {
      kept = true;
    }
  }
  dir.reset();
  if (kept || ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return false;
  dirs_removed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MirrorBuild::reconcile_folder(uint64_t id) {
  Node node;
  RemoteFolder remote;
  {
    std::lock_guard lock(nodes_mu_);
    node = nodes_[id];
    if (auto it = remote_.find(id); it != remote_.end()) {
      remote = std::move(it->second);
      remote_.erase(it);
    }
  }
  std::vector<LocalEntry> entries;
  bool known = false;
  {
    std::lock_guard lock(nodes_mu_);
    if (auto it = local_.find(id); it != local_.end()) {
      entries = std::move(it->second);
      local_.erase(it);
      known = true;
    }
  }
  bool whole;
  {
    std::lock_guard lock(mu_);
    whole = !truncated_;
  }
  sys::Fd dir(helper::open_dir_beneath(root_fd_.get(), node.rel, false));
  const int fd = dir.get();
  // A folder with no section of its own (an empty remote folder) is read now.
  if (fd < 0 || (!known && !entries_in(fd, &entries))) {
    failure(helper::os_failure("opendir", params_.local_root + "/" + node.rel, errno));
    return;
  }
  for (const auto& e : entries) {
    const std::string& name = e.name;
    // Never the mirror's own: the external cache and version control.
    if (name == ".git" || name == "__extern") continue;
    auto r = remote.find(name);
    if (r != remote.end() && r->second.dir) continue;  // its own turn, or a failure told already
    struct stat st = e.st;
    if (!e.stated && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = join(node.rel, name);
    if (r != remote.end()) {
      const RemoteEntry& re = r->second;
      if (S_ISREG(st.st_mode)) {
        // Empty: a placeholder, which hydration fills when it is opened.
        if (st.st_size == 0) continue;
        if (re.stamped && static_cast<uint64_t>(st.st_size) == re.size && mtime_of(st) == re.mtime_ns) continue;
        // Same size, another time: a save leaves the two times apart with the
        // same content, so the content decides.
        if (re.stamped && static_cast<uint64_t>(st.st_size) == re.size && re.size <= protocol::kCompareMaxBytes &&
            hooks_.compare) {
          std::string bytes;
          if (read_local(fd, name, re.size, &bytes)) {
            compare_with_remote(rel, std::move(bytes));
            continue;
          }
        }
        std::lock_guard lock(mu_);
        note(changed_, changed_count_, rel);
      } else if (S_ISDIR(st.st_mode)) {
        // The remote made a file of what was a folder.
        if (prune(fd, name, rel, 0)) {
          if (sys::Fd(::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)).valid())
            files_created_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      continue;
    }
    // A listing cut short by entry_limit does not say what is gone.
    if (!whole) continue;
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      if (remove_placeholder(fd, name, st, rel)) placeholders_removed_.fetch_add(1, std::memory_order_relaxed);
    } else if (S_ISREG(st.st_mode)) {
      std::lock_guard lock(mu_);
      note(vanished_, vanished_count_, rel);
    } else if (S_ISDIR(st.st_mode)) {
      prune(fd, name, rel, 0);
    }
    // Links and other kinds are the user's: the mirror never lays them down.
  }
}

std::string MirrorBuild::result_json() {
  // What earlier walks of this request created, once their lay-down
  // stopped: each entry was created by one of the walks, and found by the
  // ones after it.
  uint64_t dirs_before = 0, files_before = 0, placeholders_before = 0, dirs_removed_before = 0;
  for (MirrorBuild* b = prior_.get(); b != nullptr; b = b->prior_.get()) {
    b->wait_idle();
    dirs_before += b->dirs_created_.load();
    files_before += b->files_created_.load();
    placeholders_before += b->placeholders_removed_.load();
    dirs_removed_before += b->dirs_removed_.load();
  }
  json::Object r;
  std::lock_guard lock(mu_);
  r.set(wire::mirror::kAbortedByFailureBudget, json::Value(aborted_.load()));
  json::Array deferred;
  std::vector<std::string> sorted = deferred_;
  std::sort(sorted.begin(), sorted.end());
  for (auto& d : sorted) deferred.emplace_back(std::move(d));
  r.set(wire::mirror::kDeferredDirectories, json::Value(std::move(deferred)));
  r.set(wire::mirror::kDirectoriesCreated, json::Value(dirs_before + dirs_created_.load()));
  r.set(wire::mirror::kEntriesPruned, json::Value(pruned_));
  uint64_t scanned = scanned_ + skipped_;
  if (params_.entry_limit != 0) scanned = std::min(scanned, params_.entry_limit);
  r.set(wire::mirror::kEntriesScanned, json::Value(scanned));
  r.set(wire::mirror::kErrorDetail, first_failure_ ? json::Value(*first_failure_) : json::Value());
  r.set(wire::mirror::kFailures, json::Value(failures_.load()));
  r.set(wire::mirror::kFilePlaceholdersCreated, json::Value(files_before + files_created_.load()));
  r.set(wire::mirror::kFilesPrefetched, json::Value(files_prefetched_.load()));
  r.set(wire::mirror::kBytesPrefetched, json::Value(bytes_prefetched_.load()));
  r.set(wire::param::kLocalRoot, json::Value(text::to_text_lossy(params_.local_root)));
  r.set(wire::param::kRemoteRoot, json::Value(text::to_text_lossy(params_.remote_root)));
  r.set(wire::mirror::kTruncatedByEntryLimit, json::Value(truncated_));
  r.set(wire::mirror::kUnreachableNames, json::Value(unreachable_));
  json::Array paths;
  std::vector<std::string> listed = unreachable_paths_;
  std::sort(listed.begin(), listed.end());
  if (listed.size() > kUnreachableListed) listed.resize(kUnreachableListed);
  for (const auto& p : listed) paths.emplace_back(text::base64_encode(p));
  r.set(wire::mirror::kUnreachablePathsB64, json::Value(std::move(paths)));
  if (params_.refresh) {
    auto listed_of = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      if (v.size() > kReportListed) v.resize(kReportListed);
      json::Array a;
      for (auto& p : v) a.emplace_back(std::move(p));
      return json::Value(std::move(a));
    };
    r.set(wire::mirror::kChangedFiles, listed_of(changed_));
    r.set(wire::mirror::kDirectoriesRemoved, json::Value(dirs_removed_before + dirs_removed_.load()));
    r.set(wire::mirror::kListsTruncated,
          json::Value(changed_count_ > kReportListed || vanished_count_ > kReportListed));
    r.set(wire::mirror::kPlaceholdersRemoved, json::Value(placeholders_before + placeholders_removed_.load()));
    r.set(wire::mirror::kVanishedFiles, listed_of(vanished_));
  }
  return json::write(json::Value(std::move(r)));
}

}  // namespace trovanel::bridge_program
