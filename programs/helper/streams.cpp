// The streams of Body frames: a file being read, a folder being listed.
#include "helper/engine_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "helper/fs.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/read_buffer.h"
#include "sys/os_error.h"

namespace trovanel::helper {

namespace {

class ReadStream : public Stream {
 public:
  ReadStream(sys::Fd fd, uint64_t max_bytes, std::string path)
      : fd_(std::move(fd)), max_bytes_(max_bytes), path_(std::move(path)) {}

  Step step(std::string* payload) override {
    // Read into a block of this worker's, never zeroed, and copied out at
    // its length: a payload made at the chunk's size would be zeroed whole
    // before each read, even for a file of a few bytes.
    thread_local sys::ReadBuffer block;
    block.clear();
    std::span<char> room = block.room(protocol::kChunkBytes);
    ssize_t n = sys::retry_eintr([&] {
      return ::pread(fd_.get(), room.data(), protocol::kChunkBytes, static_cast<off_t>(offset_));
    });
    if (n > static_cast<ssize_t>(protocol::kChunkBytes)) {  // a count past the room is no read of ours
      n = -1;
      errno = EIO;
    }
    if (n < 0) {
      *payload = protocol::error_payload(Code::kFileReadFailed, os_failure("read", path_, errno));
      return Step::kError;
    }
    if (n == 0) {
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) {
        *payload = protocol::error_payload(Code::kFileReadFailed, os_failure("fstat", path_, errno));
        return Step::kError;
      }
      *payload = metadata_payload(metadata_of(st));
      return Step::kEnd;
    }
    offset_ += static_cast<uint64_t>(n);
    if (offset_ > max_bytes_) {
      // It grew while being read: never send a body cut at the limit.
      *payload = protocol::error_payload(
          Code::kFileTooLarge, path_ + " grew to more than " + std::to_string(max_bytes_) +
                                   " bytes while being read (at least " + std::to_string(offset_) +
                                   " bytes), over the body limit of " + std::to_string(max_bytes_) +
                                   " bytes");
      return Step::kError;
    }
    payload->assign(room.data(), static_cast<size_t>(n));
    return Step::kChunk;
  }

 private:
  sys::Fd fd_;
  uint64_t max_bytes_;
  std::string path_;
  uint64_t offset_ = 0;
};

// dir/list entries: name, u8 kind, varint size, i64 mtime_ns.
class ListStream : public Stream {
 public:
  ListStream(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~ListStream() override { ::closedir(dir_); }

  Step step(std::string* payload) override {
    payload->clear();
    protocol::Writer w(*payload);
    int dfd = ::dirfd(dir_);
    while (payload->size() < protocol::kChunkBytes / 4) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) {
          *payload = protocol::error_payload(Code::kFileReadFailed, os_failure("readdir", path_, errno));
          return Step::kError;
        }
        if (payload->empty()) return Step::kEnd;
        return Step::kChunk;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      protocol::Metadata m = metadata_of(st);
      w.bytes(name);
      w.u8(static_cast<uint8_t>(m.kind));
      w.varint(m.size_bytes);
      w.i64(m.mtime_ns);
    }
    return Step::kChunk;
  }

 private:
  DIR* dir_;
  std::string path_;
};

}  // namespace

// Result: metadata, u8 has_body; Body frames follow only when it is 1.
void Engine::State::do_read(uint64_t request, std::string path, uint64_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    sink(error_frame(request, Code::kFileReadFailed, os_failure("lstat", path, errno)), false);
    return;
  }
  sys::Fd fd;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      sink(error_frame(request, Code::kFileTooLarge, too_large(path, st.st_size, max_bytes)), false);
      return;
    }
    // O_NONBLOCK: a FIFO swapped in since lstat must not block the open.
    fd = sys::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      sink(error_frame(request, Code::kFileReadFailed, os_failure("open", path, errno)), false);
      return;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd.reset();
      if (::lstat(path.c_str(), &st) != 0) {
        sink(error_frame(request, Code::kFileReadFailed, os_failure("lstat", path, errno)), false);
        return;
      }
    }
  }
  std::shared_ptr<ReadStream> s;
  if (fd.valid()) {
    s = std::make_shared<ReadStream>(std::move(fd), max_bytes, path);
    s->request = request;
    // The bridge streams a large answer only when stdout is its: until
    // then it grants no credit, and nothing of this file is read ahead.
    if (static_cast<uint64_t>(st.st_size) > protocol::kWholeAnswerBytes) s->credit = 0;
    // Known before the Result goes: the bridge's first credit may come
    // back at once (in process, from inside the sink).
    if (!register_stream(s)) s.reset();
  }
  std::string out = metadata_payload(metadata_of(st));
  out.push_back(s ? 1 : 0);
  sink(frame(Kind::kResult, request, std::move(out)), false);
  if (s) pump(s, 2);
}

std::string Engine::State::too_large(std::string_view path, uint64_t size, uint64_t limit) {
  return std::string(path) + " is " + std::to_string(size) +
         " bytes, more than the body limit of " + std::to_string(limit) + " bytes";
}

void Engine::State::do_list(uint64_t request, std::string path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (d != nullptr) fd.release();  // the DIR owns it now
  if (d == nullptr) {
    int err = errno;
    fd.reset();
    sink(error_frame(request, Code::kFileReadFailed, os_failure("opendir", path, err)), false);
    return;
  }
  auto s = std::make_shared<ListStream>(d, path);
  s->request = request;
  start_stream(std::move(s));
}

}  // namespace trovanel::helper
