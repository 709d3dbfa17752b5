// One descriptor written by many threads.
#include "sys/queued_writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "sys/big_buffer.h"
#include "sys/io.h"

namespace trovanel::sys {

namespace {

// Polls with a zero timeout, so it reports the state of fd at this moment and does not sleep.
bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r = retry_eintr([&] { return ::poll(&p, 1, 0); });
  // An error on fd counts as writable, so the write reports it.
  return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

WriteNow write_now(int fd, iovec* iov, size_t count, std::atomic<bool>& nowait_works) {
  if (nowait_works.load(std::memory_order_relaxed)) {
    // Offset -1 makes pwritev2 write at the current file position, as writev does.
    ssize_t r = retry_eintr(
        [&] { return ::pwritev2(fd, iov, static_cast<int>(count), -1, RWF_NOWAIT); });
    if (r >= 0) {
      // Only a socket can take part of it: the rest goes as a plain write.
      size_t at = skip_written(iov, count, static_cast<size_t>(r));
      return writev_all(fd, iov + at, count - at) ? WriteNow::kFailed : WriteNow::kWritten;
    }
    // A full descriptor says nothing against the flag, so nowait_works stays true. Only the three
    // codes tested next lead on to the poll; another error is final.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteNow::kWouldBlock;
    if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return WriteNow::kFailed;
    nowait_works.store(false, std::memory_order_relaxed);
  }
  if (!writable_now(fd)) return WriteNow::kWouldBlock;
  return writev_all(fd, iov, count) ? WriteNow::kFailed : WriteNow::kWritten;
}

// thread_ is the last member declared, so run() finds the locks, lanes and flags already
// constructed when it starts.
QueuedWriter::QueuedWriter(int fd, Options options)
    : fd_(fd), options_(options), thread_([this] { boundary::guard([&] { run(); }); }) {
  TROVANEL_CHECK(options.lanes >= 1 && options.lanes <= kMaxLanes && options.batch >= 1,
                 "queued writer: lanes or batch out of range");
}

QueuedWriter::~QueuedWriter() { stop(); }

// The join has its own lock because the writer still needs mu_ to drain the lanes; a second caller
// waits on join_mu_ until the first has joined. Must not be called from a `written` callback,
// which runs on the very thread being joined.
void QueuedWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  std::lock_guard lock(join_mu_);
  if (!joined_) thread_.join();
  joined_ = true;
}

void QueuedWriter::push(size_t lane, std::string_view prefix, std::string body,
                        bool may_write_now) {
  TROVANEL_CHECK(lane < options_.lanes && prefix.size() <= kMaxPrefix,
                 "queued writer: lane or prefix out of range");
  Item item;
  // An empty view may hold no pointer at all, which memcpy may not take.
  if (!prefix.empty()) std::memcpy(item.prefix.data(), prefix.data(), prefix.size());
  item.prefix_size = static_cast<uint8_t>(prefix.size());
  item.body = std::move(body);
  const size_t size = item.size();
  {
    std::unique_lock lock(mu_);
    if (failed_ || stop_) return;
    // Counted before either path, so flush() also waits for an item this thread is writing itself.
    // If the descriptor would block, the item goes back to its lane still counted.
    queued_bytes_ += size;
    // Writing here is allowed only with all lanes empty, or the item would overtake queued ones.
    // With PIPE_BUF at 4096, a 9-byte prefix and a 4087-byte body may go at once; one more body
    // byte sends the item to the lane.
    if (!may_write_now || writing_ || !empty_locked() || size > PIPE_BUF) {
      lanes_[lane].push_back(std::move(item));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    writing_ = true;
  }
  iovec iov[2];
  size_t count = 0;
  if (item.prefix_size > 0) iov[count++] = {item.prefix.data(), item.prefix_size};
  if (!item.body.empty()) iov[count++] = {item.body.data(), item.body.size()};
  const WriteNow w = write_now(fd_, iov, count, nowait_works_);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (w == WriteNow::kFailed) {
      fail_locked();
    } else if (w == WriteNow::kWritten) {
      queued_bytes_ -= size;
    } else {
      // Items pushed meanwhile were queued behind this one.
      lanes_[lane].push_front(std::move(item));
    }
    // Pushers that queued during this write did notify the writer, but its wait refuses to go on
    // while writing_ is set, so it has to be woken again.
    wake = stop_ || !empty_locked();
  }
  room_cv_.notify_all();
  if (wake) cv_.notify_one();
}

// After a failure or stop() the caller still gets a Stream, but one that stands in no lane.
std::shared_ptr<QueuedWriter::Stream> QueuedWriter::begin_stream(size_t lane) {
  TROVANEL_CHECK(lane < options_.lanes, "queued writer: lane out of range");
  auto s = std::make_shared<Stream>();
  s->lane = lane;
  std::lock_guard lock(mu_);
  if (!failed_ && !stop_) {
    Item item;
    item.stream = s;
    lanes_[lane].push_back(std::move(item));
  }
  return s;
}

bool QueuedWriter::push_piece(Stream& s, std::string bytes, std::function<void()> written) {
  bool idle;
  {
    std::lock_guard lock(mu_);
    if (failed_ || s.ended) return false;
    const auto& lane = lanes_[s.lane];
    // Judged before the new piece is added, since afterwards s.pieces is no longer empty.
    idle = !writing_ && !lane.empty() && lane.front().stream.get() == &s && s.pieces.empty();
    queued_bytes_ += bytes.size();
    s.pieces.push_back(Piece{std::move(bytes), std::move(written)});
  }
  cv_.notify_one();
  return idle;
}

void QueuedWriter::end_stream(Stream& s, std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || s.ended) return;
    queued_bytes_ += bytes.size();
    // Queued even when empty: run() makes no iovec of an empty body, and `ended` lets it drop the
    // item once the pieces are gone.
    s.pieces.push_back(Piece{std::move(bytes), {}});
    s.ended = true;
  }
  cv_.notify_one();
}

bool QueuedWriter::empty_locked() const {
  for (size_t l = 0; l < options_.lanes; ++l) {
    if (!lanes_[l].empty()) return false;
  }
  return true;
}

bool QueuedWriter::ready_locked() const {
  // While a streamed item is open, other lanes cannot make the writer ready, since it could take
  // nothing from them.
  if (open_ != nullptr) return !open_->pieces.empty() || open_->ended;
  for (size_t l = 0; l < options_.lanes; ++l) {
    if (lanes_[l].empty()) continue;
    const Item& head = lanes_[l].front();
    if (!head.stream || !head.stream->pieces.empty() || head.stream->ended) return true;
  }
  return false;
}

bool QueuedWriter::starved_locked() const {
  for (size_t l = 0; l < options_.lanes; ++l) {
    if (lanes_[l].empty() || !lanes_[l].front().stream) continue;
    const Stream& s = *lanes_[l].front().stream;
    if (s.pieces.empty() && !s.ended) return true;
  }
  return false;
}

// A failed write leaves the descriptor unusable: what waits is dropped.
void QueuedWriter::fail_locked() {
  failed_ = true;
  for (auto& lane : lanes_) lane.clear();
  // open_ points into a Stream that the lanes just cleared may have been the last to own.
  open_ = nullptr;
  queued_bytes_ = 0;
}

void QueuedWriter::wait_for_room() {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] {
    // Without the starved case, a producer could sleep here while the queue waits for the piece
    // only that producer can bring.
    return failed_ || queued_bytes_ <= options_.bound || starved_locked();
  });
}

void QueuedWriter::flush() {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return failed_ || queued_bytes_ == 0; });
}

bool QueuedWriter::failed() {
  std::lock_guard lock(mu_);
  return failed_;
}

// Each round takes a batch under mu_, writes it unlocked with writing_ set, then settles the byte
// count and runs the callbacks. Holding writing_ keeps pushers from writing directly in between.
void QueuedWriter::run() {
  std::vector<Taken> batch;
  std::vector<std::function<void()>> written;
  std::vector<iovec> iov;
  for (;;) {
    bool starved = false;
    {
      std::unique_lock lock(mu_);
      // A pusher writing its own item finishes first: it may hand its item
      // back to the queue.
      cv_.wait(lock, [&] { return !writing_ && (stop_ || ready_locked()); });
      // Stopping: what waits behind a streamed item that never ended stays
      // unwritten rather than cut into it.
      if (!ready_locked()) return;
      // Many small items, or a streamed item's pieces, leave in one write.
      for (size_t l = 0; l < options_.lanes && batch.size() < options_.batch; ++l) {
        std::deque<Item>& lane = lanes_[l];
        const size_t most = options_.lane_take[l];
        size_t taken = 0;
        // A streamed item begun holds the descriptor, not just its lane:
        // nothing may cut into it.
        if (open_ != nullptr && open_->lane != l) continue;
        // With batch 64 and lane_take {SIZE_MAX, 4}, 10 whole items in lane 0 and 20 in lane 1
        // give a round of 14; lane 1 keeps 16.
        while (!lane.empty() && batch.size() < options_.batch && taken < most) {
          Item& head = lane.front();
          if (!head.stream) {
            batch.push_back(Taken{head.prefix, head.prefix_size, std::move(head.body)});
            lane.pop_front();
            ++taken;
            continue;
          }
          Stream& s = *head.stream;
          const size_t before = taken;
          while (!s.pieces.empty() && batch.size() < options_.batch && taken < most) {
            Piece& p = s.pieces.front();
            batch.push_back(Taken{{}, 0, std::move(p.bytes)});
            if (p.written) written.push_back(std::move(p.written));
            s.pieces.pop_front();
            ++taken;
          }
          if (!s.ended || !s.pieces.empty()) {  // the item goes on
            // An item with no piece taken yet does not claim the descriptor, so later lanes may
            // still go this round. The raw pointer stays good because the item remains at the head
            // of its lane, owning the Stream.
            if (taken > before) open_ = &s;
            break;
          }
          open_ = nullptr;
          lane.pop_front();
        }
      }
      writing_ = true;
      starved = starved_locked();
    }
    // A lane waits for a streamed item's next piece: work may come in.
    if (starved) room_cv_.notify_all();
    // Built only once the batch has stopped growing: prefixes lie inside the Taken elements, and a
    // reallocation of the vector would move them.
    iov.clear();
    size_t total = 0;
    for (Taken& t : batch) {
      if (t.prefix_size > 0) iov.push_back({t.prefix.data(), t.prefix_size});
      if (!t.body.empty()) iov.push_back({t.body.data(), t.body.size()});
      total += t.prefix_size + t.body.size();
    }
    const bool ok = !writev_all(fd_, iov.data(), iov.size());
    if (options_.recycle_written) {
      for (Taken& t : batch) recycle_big_buffer(std::move(t.body));
    }
    batch.clear();
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      // total is what push(), push_piece() and end_stream() added for these bytes. It comes off
      // before the callbacks run, so flush() may return before they have.
      queued_bytes_ -= total;
      if (!ok) fail_locked();
    }
    room_cv_.notify_all();
    if (ok) {
      for (auto& w : written) w();
    }
    written.clear();
  }
}

}  // namespace trovanel::sys
