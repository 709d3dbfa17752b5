// Storage for the element and member lists of JSON values.
//
// A document read whole is a few thousand small lists allocated together and
// freed together. The C library keeps only a handful of freed blocks of each
// size close at hand per thread; the rest go back to its shared bins, where
// merging and splitting them costs more than reading the text. So each
// thread keeps its own freed list blocks, up to a bound, for the next
// document it reads.
#pragma once

#include <cstddef>
#include <new>

namespace trovanel::json {

namespace detail {

// Blocks of up to kLargest bytes, in classes kGrain bytes apart; larger
// ones are not kept.
inline constexpr size_t kGrain = 16;
inline constexpr size_t kLargest = 1024;
// Bytes a thread keeps at most.
inline constexpr size_t kKeptPerThread = size_t{1} << 20;

void* take_block(size_t bytes);
void give_block(void* p, size_t bytes) noexcept;

// What this thread keeps now, in bytes (for tests).
size_t kept_bytes() noexcept;

}  // namespace detail

// A stateless allocator over the blocks above: any instance frees what any
// other allocated, on any thread.
template <class T>
struct ListAllocator {
  using value_type = T;

  ListAllocator() noexcept = default;
  template <class U>
  ListAllocator(const ListAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(detail::take_block(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { detail::give_block(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const ListAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace trovanel::json
