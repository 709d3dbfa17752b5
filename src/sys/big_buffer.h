// Growing strings of tens of megabytes (a file's body in one answer line).
//
// On a virtual machine every 4 KiB page first touched costs a fault that
// is dear (the hypervisor, the memory cgroup's accounting), and freeing
// them costs as much again: for a line of 85 MiB that was most of the time
// spent receiving it. Memory that transparent huge pages may back takes
// one fault per 2 MiB instead.
#pragma once

#include <cstddef>
#include <string>

namespace trovanel::sys {

// Below this, a buffer is left to the allocator as it is.
inline constexpr size_t kBigBufferBytes = 4u << 20;

// Asks that the 2 MiB-aligned part of [data, data + size) be backed by huge
// pages when the kernel allows it (a hint: refused or unsupported is fine).
void advise_huge_pages(void* data, size_t size) noexcept;

// Makes room in s for at least `room` more bytes: doubles its capacity when
// it must grow; past kBigBufferBytes, takes a large step of address space
// at once (a recycled buffer when there is one) and advises it before its
// pages are touched.
void reserve_growing(std::string& s, size_t room);

// Takes a big buffer whose bytes are done with, for the next big line.
// Freed memory goes back to the hypervisor (free page reporting), and the
// next buffer's pages are then fetched again one by one: at a few hundred
// MB/s that was slower than receiving the line. One buffer is kept per
// process, its pages marked lazily free (MADV_FREE): the kernel may still
// take them under memory pressure, and otherwise they are reused as they
// are. Smaller buffers are simply freed.
void recycle_big_buffer(std::string&& s) noexcept;

// The recycled buffer, or an empty string when there is none or it holds
// less than `capacity`.
std::string take_recycled_buffer(size_t capacity) noexcept;

// An empty string with room for `capacity` bytes, for a line whose size is
// known: the recycled buffer when it holds that much, else a fresh one,
// advised (past kBigBufferBytes) before its pages are touched.
std::string buffer_for(size_t capacity);

}  // namespace trovanel::sys
