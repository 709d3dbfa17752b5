// Frames over descriptors.
#include "protocol/frame_io.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "sys/io.h"
#include "sys/os_error.h"

namespace trovanel::protocol {

std::string banner_line(const std::vector<std::string>& capabilities) {
  std::string line(kBannerMagic);
  line += ' ';
  line += std::to_string(kProtocolVersion);
  line += ' ';
  line += kHelperRevision;
  line += ' ';
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) line += ',';
    line += capabilities[i];
  }
  return line;
}

std::optional<Banner> parse_banner(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  if (words.size() < 3 || words.size() > 4 || words[0] != kBannerMagic) return std::nullopt;
  Banner b;
  auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(),
                                 b.protocol_version);
  if (ec != std::errc() || p != words[1].data() + words[1].size()) return std::nullopt;
  b.revision = words[2];
  if (words.size() == 4) {
    std::string_view caps = words[3];
    size_t k = 0;
    while (k <= caps.size()) {
      size_t e = caps.find(',', k);
      if (e == std::string_view::npos) e = caps.size();
      if (e > k) b.capabilities.emplace_back(caps.substr(k, e - k));
      k = e + 1;
    }
  }
  return b;
}

BannerStatus read_banner(int fd, size_t limit, BannerRead* out) {
  sys::ReadBuffer buf;
  size_t line_start = 0;
  std::string prefix = std::string(kBannerMagic) + " ";
  for (;;) {
    // Look at every complete line read so far.
    std::string_view held = buf.view();
    for (;;) {
      size_t nl = held.find('\n', line_start);
      if (nl == std::string_view::npos) break;
      std::string_view line = held.substr(line_start, nl - line_start);
      if (line.substr(0, prefix.size()) == prefix) {
        out->noise = std::string(held.substr(0, line_start));
        out->line = std::string(line);
        if (!out->line.empty() && out->line.back() == '\r') out->line.pop_back();
        out->rest = std::string(held.substr(nl + 1));
        return BannerStatus::kFound;
      }
      line_start = nl + 1;
    }
    if (line_start > limit) {
      out->noise = std::string(held.substr(0, line_start));
      return BannerStatus::kTooMuchNoise;
    }
    long n = buf.read_from(fd, 4096);
    if (n <= 0) {
      out->noise = std::string(buf.view());
      return n < 0 ? BannerStatus::kReadError : BannerStatus::kEnded;
    }
    if (buf.size() - line_start > limit + prefix.size() + 4096) {
      out->noise = std::string(buf.view());
      return BannerStatus::kTooMuchNoise;
    }
  }
}

bool FrameReader::fill(size_t want, std::string* error, bool* clean_end) {
  // A buffer that grew for one large frame is not kept for small ones.
  buf_.release_if_over(kKeptBytes);
  while (buf_.size() < want) {
    // Read generously: a body chunk arrives in one or two reads.
    long n = buf_.read_from(fd_, std::max<size_t>(want - buf_.size(), kReadBytes));
    if (n < 0) {
      *error = "read failed: " + sys::os_error_text(errno);
      return false;
    }
    if (n == 0) {
      *clean_end = buf_.empty();
      if (!*clean_end) *error = "stream ended inside a frame";
      return false;
    }
  }
  return true;
}

FrameReader::Status FrameReader::next(Frame& f, std::string* error) {
  bool clean_end = false;
  if (!fill(kFrameHeaderSize, error, &clean_end)) return clean_end ? Status::kEnd : Status::kBroken;
  auto h = parse_header(reinterpret_cast<const unsigned char*>(buf_.data()));
  if (!h) {
    *error = "malformed frame header";
    return Status::kBroken;
  }
  if (!fill(kFrameHeaderSize + h->length, error, &clean_end)) {
    if (clean_end || error->empty()) *error = "stream ended inside a frame";
    return Status::kBroken;
  }
  f.kind = h->kind;
  f.request = h->request;
  f.payload.assign(buf_.data() + kFrameHeaderSize, h->length);
  buf_.consume(kFrameHeaderSize + h->length);
  return Status::kFrame;
}

namespace {

bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r = sys::retry_eintr([&] { return ::poll(&p, 1, 0); });
  // An error on fd counts as writable, so the write reports it.
  return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

WriteNow write_now(int fd, iovec* iov, size_t count, std::atomic<bool>& nowait_works) {
  if (nowait_works.load(std::memory_order_relaxed)) {
    ssize_t r = sys::retry_eintr(
        [&] { return ::pwritev2(fd, iov, static_cast<int>(count), -1, RWF_NOWAIT); });
    if (r >= 0) {
      // Only a socket can take part of it: the rest goes as a plain write.
      size_t at = sys::skip_written(iov, count, static_cast<size_t>(r));
      return sys::writev_all(fd, iov + at, count - at) ? WriteNow::kFailed : WriteNow::kWritten;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteNow::kWouldBlock;
    if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return WriteNow::kFailed;
    nowait_works.store(false, std::memory_order_relaxed);
  }
  if (!writable_now(fd)) return WriteNow::kWouldBlock;
  return sys::writev_all(fd, iov, count) ? WriteNow::kFailed : WriteNow::kWritten;
}

FrameWriter::FrameWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

FrameWriter::~FrameWriter() { stop(); }

void FrameWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  std::lock_guard lock(join_mu_);
  if (!joined_) thread_.join();
  joined_ = true;
}

void FrameWriter::send(Frame f, bool bulk) {
  {
    std::unique_lock lock(mu_);
    if (failed_ || stop_) return;
    if (bulk || writing_ || !priority_.empty() || !bulk_.empty() ||
        kFrameHeaderSize + f.payload.size() > PIPE_BUF) {
      (bulk ? bulk_ : priority_).push_back(std::move(f));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    writing_ = true;
  }
  bool ok = true;
  bool written = try_write_now(f, &ok);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      fail_locked();
    } else if (!written) {
      // Frames sent meanwhile were queued behind this one.
      priority_.push_front(std::move(f));
    }
    wake = stop_ || !priority_.empty() || !bulk_.empty();
  }
  if (wake) cv_.notify_one();
}

// A failed write leaves the descriptor unusable: what waits is dropped.
void FrameWriter::fail_locked() {
  failed_ = true;
  priority_.clear();
  bulk_.clear();
}

bool FrameWriter::try_write_now(const Frame& f, bool* ok) {
  std::string header;
  append_header(header, f.kind, f.request, static_cast<uint32_t>(f.payload.size()));
  iovec iov[2] = {{header.data(), header.size()},
                  {const_cast<char*>(f.payload.data()), f.payload.size()}};
  WriteNow w = write_now(fd_, iov, 2, nowait_works_);
  *ok = w != WriteNow::kFailed;
  return w != WriteNow::kWouldBlock;
}

bool FrameWriter::failed() {
  std::lock_guard lock(mu_);
  return failed_;
}

void FrameWriter::run() {
  constexpr size_t kBatch = 32;
  std::vector<Frame> batch;
  std::vector<std::string> headers(kBatch);
  std::vector<iovec> iov;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      // A sender writing its own frame finishes first: it may hand its
      // frame back to the queue.
      cv_.wait(lock, [&] { return !writing_ && (stop_ || !priority_.empty() || !bulk_.empty()); });
      if (priority_.empty() && bulk_.empty()) return;  // stopping, all written
      // Every waiting priority frame first; bulk frames only a few at a time,
      // so priority frames that arrive meanwhile wait for little.
      while (!priority_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(priority_.front()));
        priority_.pop_front();
      }
      size_t bulk_taken = 0;
      while (!bulk_.empty() && batch.size() < kBatch && bulk_taken < 2) {
        batch.push_back(std::move(bulk_.front()));
        bulk_.pop_front();
        ++bulk_taken;
      }
      writing_ = true;
    }
    iov.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      headers[i].clear();
      append_header(headers[i], batch[i].kind, batch[i].request,
                    static_cast<uint32_t>(batch[i].payload.size()));
      iov.push_back({headers[i].data(), headers[i].size()});
      if (!batch[i].payload.empty()) iov.push_back({batch[i].payload.data(), batch[i].payload.size()});
    }
    const bool ok = !sys::writev_all(fd_, iov.data(), iov.size());
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      fail_locked();
      if (stop_) return;
    }
  }
}

}  // namespace trovanel::protocol
