#include "sys/big_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace trovanel::sys {

namespace {

// The first step past kBigBufferBytes asks for this much at once: address
// space, not memory (pages come as they are written), so a line of up to
// this size is never moved, nor its pages touched twice. Where the system
// will not promise that much, growth goes on by doubling.
constexpr size_t kBigReserveBytes = size_t{512} << 20;

}  // namespace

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
  std::string bigger;
  try {
    bigger.reserve(cap < kBigReserveBytes ? kBigReserveBytes : cap);
  } catch (const std::bad_alloc&) {
    bigger.reserve(cap);
  }
  advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace trovanel::sys
