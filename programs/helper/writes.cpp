// Writes: a temporary beside the target, the body, then fsync and rename.
#include "helper/engine_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "helper/fs.h"
#include "helper/temp_names.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/os_error.h"

namespace trovanel::helper {

namespace {

constexpr auto kSweepInterval = std::chrono::minutes(1);
constexpr size_t kSweptFolders = 4096;

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Whether the mode bits deny this process writing the file. The bits
// decide, not access(2): root may write anything, yet a save as root should
// still stop at a file its owner marked read-only, so for root only a file
// that no class may write is read-only; for anyone else the class that
// applies (owner, group, others) decides. ACLs are not read.
bool read_only_for_us(const struct stat& st) {
  constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
  uid_t euid = ::geteuid();
  if (euid == 0) return (st.st_mode & kAnyWrite) == 0;
  if (st.st_uid == euid) return (st.st_mode & S_IWUSR) == 0;
  if (in_group(st.st_gid)) return (st.st_mode & S_IWGRP) == 0;
  return (st.st_mode & S_IWOTH) == 0;
}

std::string octal_mode(uint32_t mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) out.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  return out;
}

}  // namespace

void Engine::State::start_write(uint64_t request, protocol::Reader& r) {
  auto job = std::make_shared<WriteJob>();
  job->path = std::string(r.bytes());
  job->flags = r.u8();
  job->expect_size = r.varint();
  job->expect_mtime = r.i64();
  job->declared = r.varint();
  if (!r.done()) {
    sink(error_frame(request, Code::kBadRequest, "malformed write request"), false);
    return;
  }
  // Refused before the body is taken; checked again before the rename.
  Code code = Code::kFileReadOnly;
  std::string fail = read_only_refusal(*job);
  if (fail.empty()) {
    code = Code::kFileWriteFailed;
    fail = open_temp(*job);
  }
  std::lock_guard lock(mu);
  if (!fail.empty()) {
    job->failed = true;
    writes[request] = job;  // swallows the body that is on its way
    post_locked([this, request, code, fail] { sink(error_frame(request, code, fail), false); });
    return;
  }
  writes[request] = job;
}

// "" on success, else the failure message.
std::string Engine::State::open_temp(WriteJob& job) {
  if (!valid_absolute_path(job.path) || job.path.back() == '/') return "not a file path: " + job.path;
  size_t slash = job.path.rfind('/');
  std::string dir = slash == 0 ? "/" : job.path.substr(0, slash);
  std::string name = job.path.substr(slash + 1);
  if (name == "." || name == "..") return "not a file path: " + job.path;
  if (job.flags & protocol::kWriteCreateParents) {
    std::string fail = make_parents(dir);
    if (!fail.empty()) return fail;
  }
  struct stat st {};
  if (::lstat(job.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return job.path + " is a directory";
    if (S_ISLNK(st.st_mode)) return job.path + " is a symbolic link; it is not replaced";
    if (!S_ISREG(st.st_mode)) return job.path + " is not a regular file";
    job.keep_mode = true;
    job.mode = st.st_mode & 07777;
    job.uid = st.st_uid;
    job.gid = st.st_gid;
  }
  sweep_later(slash == 0 ? "/" : dir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n;
    {
      std::lock_guard lock(mu);
      n = ++temp_counter;
    }
    job.temp = (slash == 0 ? std::string() : dir) + "/" + temp_name(name, ::getpid(), n);
    job.fd = sys::Fd(::open(job.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (job.fd.valid()) return "";
    if (errno != EEXIST) return os_failure("create", job.temp, errno);
  }
  return "no free temporary name beside " + job.path;
}

// Why the target is not replaced, or "" when it may be: nothing there,
// not a regular file (open_temp refuses those), `force`, or bits that let
// this process write it.
std::string Engine::State::read_only_refusal(const WriteJob& job) {
  if ((job.flags & protocol::kWriteForce) != 0 || !valid_absolute_path(job.path)) return "";
  struct stat st {};
  if (::lstat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_only_for_us(st)) return "";
  return job.path + " is read-only (mode " + octal_mode(st.st_mode & 07777) +
         "); it is replaced only with force";
}

// Gives the temporary the replaced file's owner and group where this
// process may (root may; a member of the group may keep the group), and
// records what it could not keep for the answer. The set-user-ID or
// set-group-ID bit of an owner or group not kept is dropped, as chown(2)
// drops it: a save never makes a program run as the one who saved it.
void Engine::State::keep_owner(WriteJob& job) {
  struct stat st {};
  if (!job.keep_mode || ::fstat(job.fd.get(), &st) != 0) return;
  if (st.st_uid == job.uid && st.st_gid == job.gid) return;
  if (::fchown(job.fd.get(), job.uid, job.gid) == 0) return;
  int err = errno;
  if (st.st_gid != job.gid && ::fchown(job.fd.get(), static_cast<uid_t>(-1), job.gid) == 0) st.st_gid = job.gid;
  protocol::OwnerNotKept o;
  o.previous_uid = job.uid;
  o.previous_gid = job.gid;
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  o.message = os_failure("chown", job.path, err) + "; the new file belongs to " + std::to_string(o.uid) +
              ":" + std::to_string(o.gid) + " instead of " + std::to_string(o.previous_uid) + ":" +
              std::to_string(o.previous_gid);
  if (o.uid != o.previous_uid) job.mode &= ~static_cast<uint32_t>(S_ISUID);
  if (o.gid != o.previous_gid) job.mode &= ~static_cast<uint32_t>(S_ISGID);
  job.owner_not_kept = std::move(o);
}

// Removes, now and then, what writers that died left in a folder: at
// most once a minute per folder, on a worker, beside the write.
void Engine::State::sweep_later(const std::string& dir) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto it = swept.find(dir);
    if (it != swept.end() && now - it->second < kSweepInterval) return;
    if (swept.size() >= kSweptFolders) swept.clear();
    swept[dir] = now;
  }
  post([dir] { remove_stale_temporaries(dir, ::getpid()); });
}

std::string Engine::State::make_parents(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : dir + " is not a directory";
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string fail = make_parents(dir.substr(0, slash));
    if (!fail.empty()) return fail;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return os_failure("mkdir", dir, errno);
  return "";
}

void Engine::State::drop_write(WriteJob& job) {
  if (job.fd.valid()) {
    job.fd.reset();
    ::unlink(job.temp.c_str());
  }
}

void Engine::State::write_body(uint64_t request, const std::string& bytes) {
  std::shared_ptr<WriteJob> job;
  {
    std::lock_guard lock(mu);
    auto it = writes.find(request);
    if (it == writes.end()) return;
    job = it->second;
  }
  if (job->failed) return;
  job->received += bytes.size();
  if (job->received > job->declared) return;
  if (auto e = sys::write_all(job->fd.get(), bytes)) {
    // A write that takes nothing is a full disk.
    fail_write(request, *job, os_failure("write", job->temp, e->code != 0 ? e->code : ENOSPC));
  }
}

void Engine::State::fail_write(uint64_t request, WriteJob& job, const std::string& message) {
  drop_write(job);
  job.failed = true;
  sink(error_frame(request, Code::kFileWriteFailed, message), false);
}

void Engine::State::end_write(uint64_t request) {
  std::shared_ptr<WriteJob> job;
  {
    std::lock_guard lock(mu);
    auto it = writes.find(request);
    if (it == writes.end()) return;
    job = it->second;
    writes.erase(it);
  }
  if (job->failed) return;
  post([this, request, job] { finish_write(request, *job); });
}

void Engine::State::finish_write(uint64_t request, WriteJob& job) {
  if (job.received != job.declared) {
    fail_write(request, job, "body of " + std::to_string(job.received) + " bytes, " +
                                 std::to_string(job.declared) + " announced");
    return;
  }
  // The owner first: a chown clears the set-id bits the chmod then sets.
  keep_owner(job);
  if (job.keep_mode && ::fchmod(job.fd.get(), job.mode) != 0) {
    fail_write(request, job, os_failure("chmod", job.temp, errno));
    return;
  }
  if (::fsync(job.fd.get()) != 0) {
    fail_write(request, job, os_failure("fsync", job.temp, errno));
    return;
  }
  // The stamp check comes last, right before the rename: the window in
  // which another writer can slip in is as short as it can be made.
  if (job.flags & protocol::kWriteHasExpect) {
    struct stat cur {};
    if (::lstat(job.path.c_str(), &cur) != 0) {
      int err = errno;
      drop_write(job);
      sink(error_frame(request, Code::kWriteConflict,
                       "the remote file changed since it was read: " +
                           os_failure("lstat", job.path, err)),
           false);
      return;
    }
    protocol::Metadata m = metadata_of(cur);
    if (m.size_bytes != job.expect_size || m.mtime_ns != job.expect_mtime) {
      drop_write(job);
      sink(error_frame(request, Code::kWriteConflict,
                       "the remote file changed since it was read: it now has size_bytes " +
                           std::to_string(m.size_bytes) + " and mtime_ns " +
                           std::to_string(m.mtime_ns) + " (expected size_bytes " +
                           std::to_string(job.expect_size) + ", mtime_ns " +
                           std::to_string(job.expect_mtime) + ")"),
           false);
      return;
    }
  }
  if (std::string refusal = read_only_refusal(job); !refusal.empty()) {
    drop_write(job);
    sink(error_frame(request, Code::kFileReadOnly, refusal), false);
    return;
  }
  struct stat st {};
  if (::fstat(job.fd.get(), &st) != 0) {
    fail_write(request, job, os_failure("fstat", job.temp, errno));
    return;
  }
  // Known before the rename, so no watch can look at the new file first.
  watches->note_own_write(job.path, metadata_of(st));
  if (::rename(job.temp.c_str(), job.path.c_str()) != 0) {
    fail_write(request, job, os_failure("rename", job.path, errno));
    return;
  }
  job.fd.reset();
  std::string out = metadata_payload(metadata_of(st));
  if (job.owner_not_kept) {
    protocol::Writer w(out);
    protocol::put_owner_not_kept(w, *job.owner_not_kept);
  }
  sink(frame(Kind::kResult, request, std::move(out)), false);
}

}  // namespace trovanel::helper
