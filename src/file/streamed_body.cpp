#include "file/streamed_body.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "file/open_transaction.h"
#include "sys/io.h"
#include "text/base64.h"

namespace trovanel::file {
namespace {

// Less than this waiting is left for the next read: writes stay large.
constexpr size_t kLeastText = size_t{256} << 10;
// Decoded bytes waiting for a writer that falls behind (a slow disk): past
// this, the sink takes no more and the rest is decoded after the line, as
// with no sink, so memory stays bounded.
constexpr size_t kMostQueued = size_t{32} << 20;

bool folder_exists(const std::string& path) {
  struct stat st;
  const std::string dir = split_destination(path).directory;
  return sys::retry_eintr([&] { return ::stat(dir.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::shared_ptr<StreamedBody> StreamedBody::make(const OpenRequest& r) { return std::make_shared<StreamedBody>(r); }

StreamedBody::StreamedBody(const OpenRequest& r)
    : path_(r.local_cache_path),
      placeholder_(r.placeholder != nullptr ? std::optional<Placeholder>(*r.placeholder) : std::nullopt),
      sniff_(r.binary_sniff_bytes) {}

StreamedBody::~StreamedBody() { abandon(); }

void StreamedBody::arrived(size_t offset, std::string_view body) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // Memory that runs out here ends the taking, not the read: the rest of
  // the body is decoded after the line, as with no sink.
  try {
    take(offset, body);
  } catch (const std::bad_alloc&) {
    closed_ = true;
  }
}

void StreamedBody::take(size_t offset, std::string_view body) {
  if (consumed_ == 0 && !writer_.joinable()) {
    if (body.size() < kLeastText) return;
    // Asked only of a large answer, so a small open makes no extra call.
    if (!folder_exists(path_)) {
      closed_ = true;
      return;
    }
    offset_ = offset;
    try {
      writer_ = std::thread([this] { write_all_pieces(); });
    } catch (const std::system_error&) {
      closed_ = true;  // no thread: the body is handled after the line
      return;
    }
  }
  while (body.size() - consumed_ >= kLeastText) {
    if (queued_ > kMostQueued) {
      closed_ = true;
      return;
    }
    Piece p;
    if (!spare_.empty()) {
      p = std::move(spare_.back());
      spare_.pop_back();
    } else {
      p.data.reset(new char[kPieceRoom]);
    }
    std::string_view text = body.substr(consumed_, kPieceText);
    const size_t took = text::base64_decode_run(text, p.data.get());
    if (took == 0) {
      // Not alphabet symbols (an escape, the end): nothing more to take.
      closed_ = true;
      spare_.push_back(std::move(p));
      return;
    }
    p.size = took / 4 * 3;
    if (first_zero_ == UINT64_MAX && decoded_ < sniff_) {
      const uint64_t look = std::min<uint64_t>(p.size, sniff_ - decoded_);
      if (const void* z = std::memchr(p.data.get(), '\0', static_cast<size_t>(look))) {
        first_zero_ = decoded_ + static_cast<uint64_t>(static_cast<const char*>(z) - p.data.get());
      }
    }
    const size_t size = p.size;
    queue_.push_back(std::move(p));  // first: a failed push takes nothing
    consumed_ += took;
    decoded_ += size;
    queued_ += size;
    cv_.notify_one();
    // A run cut short by a byte outside the alphabet ends the taking.
    if (took + 4 < text.size() && text.size() - took >= 8) {
      closed_ = true;
      return;
    }
  }
}

size_t StreamedBody::offset() const {
  std::lock_guard lock(mu_);
  return offset_;
}

size_t StreamedBody::consumed() const {
  std::lock_guard lock(mu_);
  return consumed_;
}

bool StreamedBody::zero_within(uint64_t n) const {
  std::lock_guard lock(mu_);
  return first_zero_ < n;
}

void StreamedBody::write_all_pieces() {
  Fill fill = [this](int fd) { return this->fill(fd); };
  PlaceholderWrite w;
  if (placeholder_) {
    w = replace_placeholder_filled(path_, fill, *placeholder_);
  } else {
    w.error = atomic_write_filled(path_, fill);
  }
  std::lock_guard lock(mu_);
  result_ = w;
}

// Writes the pieces as they come; the verdict decides the end. After a
// failed write nothing more is written, but the verdict is still awaited:
// the answer may be refused for a reason that outranks it.
std::optional<OsError> StreamedBody::fill(int fd) {
  std::optional<OsError> err;
  uint64_t written = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || verdict_ != Verdict::kNone; });
    if (verdict_ == Verdict::kAbandon) return OsError{ECANCELED};
    if (!queue_.empty()) {
      Piece p = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!err) err = sys::write_all(fd, std::string_view(p.data.get(), p.size));
      if (!err) sys::start_writeback(fd, written, p.size);
      written += p.size;
      lock.lock();
      queued_ -= p.size;
      try {
        spare_.push_back(std::move(p));
      } catch (const std::bad_alloc&) {
        // Not kept for reuse: the piece is freed with p.
      }
      continue;
    }
    // Committed, and every piece is out.
    const std::string_view rest = rest_;
    const std::optional<int64_t> mtime = mtime_ns_;
    lock.unlock();
    if (!err) err = sys::write_all(fd, rest);
    // As the transaction's own write: a file system that cannot set it
    // still gets the content.
    if (!err && mtime) (void)sys::set_mtime(fd, *mtime);
    return err;
  }
}

void StreamedBody::finish(Verdict v, std::string_view rest, std::optional<int64_t> mtime_ns) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (verdict_ != Verdict::kNone) return;
    verdict_ = v;
    rest_ = rest;
    mtime_ns_ = mtime_ns;
  }
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
}

PlaceholderWrite StreamedBody::commit(std::string_view rest, std::optional<int64_t> mtime_ns) {
  finish(Verdict::kCommit, rest, mtime_ns);
  std::lock_guard lock(mu_);
  return result_;
}

void StreamedBody::abandon() { finish(Verdict::kAbandon, {}, std::nullopt); }

}  // namespace trovanel::file
