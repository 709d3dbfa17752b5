// The memory of one read document: a few chunks taken from the heap as its
// tree grows and given back together when the document goes. A read thus
// costs a handful of allocations whatever the document's size, and freeing
// never walks the tree.
#pragma once

#include <cstddef>
#include <cstdint>

// Under AddressSanitizer the room not yet handed out is poisoned (see
// arena.cpp).
#if defined(__SANITIZE_ADDRESS__)
#define TROVANEL_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVANEL_ARENA_POISON 1
#endif
#endif
#ifdef TROVANEL_ARENA_POISON
#include <sanitizer/asan_interface.h>
#define TROVANEL_POISON_BYTES(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TROVANEL_UNPOISON_BYTES(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TROVANEL_POISON_BYTES(p, n) ((void)(p), (void)(n))
#define TROVANEL_UNPOISON_BYTES(p, n) ((void)(p), (void)(n))
#endif

namespace trovanel::json::detail {

struct Chunk;

class Arena {
 public:
  Arena() noexcept = default;
  // The first chunk holds about `first_chunk` bytes; each later one twice
  // what the arena holds so far.
  explicit Arena(size_t first_chunk) noexcept : next_size_(first_chunk) {}
  Arena(Arena&& o) noexcept { take_over(o); }
  Arena& operator=(Arena&& o) noexcept {
    if (this != &o) {
      release();
      take_over(o);
    }
    return *this;
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  // Room for `bytes` (> 0) at a multiple of `align` (a power of two up to
  // 16). It stays put until the arena goes or is rewound past it.
  void* take(size_t bytes, size_t align) {
    size_t pad = (0 - reinterpret_cast<uintptr_t>(at_)) & (align - 1);
    if (static_cast<size_t>(end_ - at_) >= pad + bytes) {
      char* p = at_ + pad;
      at_ = p + bytes;
      TROVANEL_UNPOISON_BYTES(p, bytes);
      return p;
    }
    return take_slow(bytes, align);
  }

  // Everything taken after a mark is given back by rewinding to it; the
  // chunks stay for what is taken next.
  struct Mark {
    Chunk* chunk;
    char* at;
  };
  Mark mark() const { return {current_, at_}; }
  void rewind(Mark m) noexcept;

 private:
  void* take_slow(size_t bytes, size_t align);
  void release() noexcept;
  void take_over(Arena& o) noexcept;

  Chunk* first_ = nullptr;
  Chunk* current_ = nullptr;  // the chunk at_ points into
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_ = 1024;
};

}  // namespace trovanel::json::detail
