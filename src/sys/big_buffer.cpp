#include "sys/big_buffer.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace trovanel::sys {

namespace {

// The first step past kBigBufferBytes asks for this much at once: address
// space, not memory (pages come as they are written), so a line of up to
// this size is never moved, nor its pages touched twice. Where the system
// will not promise that much, growth goes on by doubling.
constexpr size_t kBigReserveBytes = size_t{512} << 20;

struct Recycled {
  std::mutex mu;
  std::string buffer;  // guarded by mu
};

// Made on first use and never destroyed: nothing runs at load, and a thread
// still finishing a request at exit finds it whole.
Recycled& recycled() {
  static auto* r = new Recycled;
  return *r;
}

}  // namespace

void recycle_big_buffer(std::string&& s) noexcept {
  if (s.capacity() < kBigBufferBytes) return;
  std::string mine;
  mine.swap(s);
  mine.clear();
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The first page holds the terminating NUL that clear() just wrote.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(mine.data()) + page) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(mine.data()) + mine.capacity()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_FREE);
  Recycled& r = recycled();
  std::lock_guard lock(r.mu);
  // The larger of the two is kept; the other is freed when `mine` goes.
  if (mine.capacity() > r.buffer.capacity()) mine.swap(r.buffer);
}

std::string take_recycled_buffer(size_t capacity) noexcept {
  std::string out;
  Recycled& r = recycled();
  std::lock_guard lock(r.mu);
  if (r.buffer.capacity() >= capacity) out.swap(r.buffer);
  return out;
}

std::string buffer_for(size_t capacity) {
  std::string out;
  if (capacity >= kBigBufferBytes) out = take_recycled_buffer(capacity);
  if (out.capacity() < capacity) {
    out.reserve(capacity);
    if (out.capacity() >= kBigBufferBytes) advise_huge_pages(out.data(), out.capacity());
  }
  return out;
}

void advise_huge_pages(void* data, size_t size) noexcept {
  constexpr uintptr_t kHuge = 2u << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void reserve_growing(std::string& s, size_t room) {
  const size_t need = s.size() + room;
  if (need <= s.capacity()) return;
  size_t cap = s.capacity() * 2 > need ? s.capacity() * 2 : need;
  if (cap < kBigBufferBytes) {
    s.reserve(cap);
    return;
  }
  // A fresh buffer, advised while none of its pages is touched yet; the
  // bytes move over once.
  std::string bigger = take_recycled_buffer(cap);
  if (bigger.capacity() < cap) {
    try {
      bigger.reserve(cap < kBigReserveBytes ? kBigReserveBytes : cap);
    } catch (const std::bad_alloc&) {
      bigger.reserve(cap);
    }
    advise_huge_pages(bigger.data(), bigger.capacity());
  }
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace trovanel::sys
