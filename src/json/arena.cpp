// Chunks of a document's arena. Under AddressSanitizer the room not yet
// handed out (and what a rewind gives back) is poisoned, and chunks go back
// to the heap when the document goes, so a use of a dropped value is still
// reported.
#include "json/arena.h"

#include <new>

namespace trovanel::json::detail {

struct Chunk {
  Chunk* next;
  size_t size;  // bytes after the header
  char* begin() { return reinterpret_cast<char*>(this + 1); }
  char* end() { return begin() + size; }
};
static_assert(sizeof(Chunk) % 16 == 0);

void* Arena::take_slow(size_t bytes, size_t align) {
  // After a rewind the next chunk may have room already.
  Chunk* next = current_ != nullptr ? current_->next : nullptr;
  if (next == nullptr || next->size < bytes + align) {
    size_t size = next_size_ > bytes + align ? next_size_ : bytes + align;
    auto* fresh = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
    fresh->size = size;
    TROVANEL_POISON_BYTES(fresh->begin(), size);
    // Put in after the current chunk, ahead of any too small for this.
    fresh->next = next;
    if (current_ != nullptr) {
      current_->next = fresh;
    } else {
      first_ = fresh;
    }
    next = fresh;
    next_size_ = 2 * size;
  }
  current_ = next;
  at_ = next->begin();
  end_ = next->end();
  return take(bytes, align);
}

void Arena::rewind(Mark m) noexcept {
  if (m.chunk == nullptr) {
    // Before the first chunk: start again from it.
    m.chunk = first_;
    m.at = first_ != nullptr ? first_->begin() : nullptr;
  }
  if (m.chunk == nullptr) return;
  for (Chunk* c = m.chunk->next; c != nullptr && c != current_->next; c = c->next) {
    TROVANEL_POISON_BYTES(c->begin(), c->size);
  }
  TROVANEL_POISON_BYTES(m.at, static_cast<size_t>(m.chunk->end() - m.at));
  current_ = m.chunk;
  at_ = m.at;
  end_ = m.chunk->end();
}

void Arena::release() noexcept {
  for (Chunk* c = first_; c != nullptr;) {
    Chunk* next = c->next;
    TROVANEL_UNPOISON_BYTES(c->begin(), c->size);
    ::operator delete(c);
    c = next;
  }
  first_ = current_ = nullptr;
  at_ = end_ = nullptr;
}

void Arena::take_over(Arena& o) noexcept {
  first_ = o.first_;
  current_ = o.current_;
  at_ = o.at_;
  end_ = o.end_;
  next_size_ = o.next_size_;
  o.first_ = o.current_ = nullptr;
  o.at_ = o.end_ = nullptr;
}

}  // namespace trovanel::json::detail
