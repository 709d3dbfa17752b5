// The per-thread keeping of freed list blocks.
#include "json/block_cache.h"

// Under AddressSanitizer kept blocks are poisoned, so a use after free is
// still reported while the block waits here.
#if defined(__SANITIZE_ADDRESS__)
#define TROVANEL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVANEL_POISON 1
#endif
#endif
#ifdef TROVANEL_POISON
#include <sanitizer/asan_interface.h>
#define TROVANEL_POISON_BLOCK(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TROVANEL_UNPOISON_BLOCK(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TROVANEL_POISON_BLOCK(p, n) ((void)(p), (void)(n))
#define TROVANEL_UNPOISON_BLOCK(p, n) ((void)(p), (void)(n))
#endif

namespace trovanel::json::detail {

namespace {

inline constexpr size_t kClasses = kLargest / kGrain;

// Blocks of class c hold (c + 1) * kGrain bytes, so any request of that
// class fits any block kept in it.
inline size_t class_of(size_t bytes) { return (bytes - 1) / kGrain; }
inline size_t class_bytes(size_t c) { return (c + 1) * kGrain; }

struct FreeBlock {
  FreeBlock* next;
};

class Cache {
 public:
  constexpr Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  void* take(size_t c) {
    FreeBlock* b = heads_[c];
    if (b == nullptr) return nullptr;
    TROVANEL_UNPOISON_BLOCK(b, class_bytes(c));
    heads_[c] = b->next;
    kept_ -= class_bytes(c);
    return b;
  }
  bool keep(void* p, size_t c) {
    if (kept_ + class_bytes(c) > kKeptPerThread) return false;
    FreeBlock* b = ::new (p) FreeBlock{heads_[c]};
    TROVANEL_POISON_BLOCK(b, class_bytes(c));
    heads_[c] = b;
    kept_ += class_bytes(c);
    return true;
  }
  size_t kept() const { return kept_; }

 private:
  FreeBlock* heads_[kClasses] = {};
  size_t kept_ = 0;
};

// Set once this thread's cache is gone: lists freed later in the thread's
// exit (by other thread-local objects) go straight back to the C library.
thread_local bool t_gone = false;
thread_local Cache t_cache;

Cache::~Cache() {
  t_gone = true;
  for (size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = heads_[c]) {
      TROVANEL_UNPOISON_BLOCK(b, class_bytes(c));
      heads_[c] = b->next;
      ::operator delete(b);
    }
  }
  kept_ = 0;
}

}  // namespace

void* take_block(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new(bytes);
  size_t c = class_of(bytes);
  void* p = t_gone ? nullptr : t_cache.take(c);
  if (p == nullptr) p = ::operator new(class_bytes(c));
  // The rest of the class's block is not the caller's.
  TROVANEL_POISON_BLOCK(static_cast<char*>(p) + bytes, class_bytes(c) - bytes);
  return p;
}

void give_block(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  size_t c = class_of(bytes);
  TROVANEL_UNPOISON_BLOCK(p, class_bytes(c));
  if (!t_gone && t_cache.keep(p, c)) return;
  ::operator delete(p);
}

size_t kept_bytes() noexcept { return t_gone ? 0 : t_cache.kept(); }

}  // namespace trovanel::json::detail
