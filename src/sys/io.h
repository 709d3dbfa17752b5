// The system calls every module makes the same way: retried when a signal
// interrupts them, whole-buffer writes and whole-file reads, the current
// directory.
#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/os_error.h"

namespace trovanel::sys {

// Calls `call` again for as long as it fails with EINTR; returns its first
// other result, errno still that call's. For calls that report failure by a
// negative result (open, read, stat, poll...). Never for close(2): Linux
// releases the descriptor even when it reports EINTR, and a retry could
// close a descriptor another thread has just been given.
template <class Call>
auto retry_eintr(Call&& call) noexcept(noexcept(call())) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Writes all of bytes, repeating partial writes and retrying interrupted
// ones. A write that accepts no bytes is an error (code 0). Allocates
// nothing, so the fatal path may use it.
std::optional<OsError> write_all(int fd, std::string_view bytes) noexcept;

// The same for pieces gathered in one writev(2) call each time (at most
// IOV_MAX pieces a call). Moves the pieces' bases and lengths along as it
// writes, so `iov` is used up.
std::optional<OsError> writev_all(int fd, struct iovec* iov, size_t count) noexcept;

// Moves `iov` past its first n bytes, already written: returns the index of
// the first piece with bytes left (count when none), that piece trimmed.
size_t skip_written(struct iovec* iov, size_t count, size_t n) noexcept;

// Sets an open file's modification time (nanoseconds since the epoch, as
// a bridge's metadata gives it); its access time becomes now.
std::optional<OsError> set_mtime(int fd, int64_t mtime_ns) noexcept;

// Asks the kernel to start writing bytes [offset, offset + len) of an open
// file back to its disk, without waiting for it (a hint: a refusal is
// fine). A file renamed over another is flushed at the rename by some file
// systems (ext4): what was started while it was written is not waited for
// again then.
void start_writeback(int fd, uint64_t offset, uint64_t len) noexcept;

// Replaces *out with the whole of the file at `path`. False when it cannot
// be opened or a read fails (*out then holds what was read before).
bool read_whole_file(const std::string& path, std::string* out);

// The working directory, however long; nullopt when it cannot be read
// (removed, or not reachable from the root).
std::optional<std::string> current_directory();

}  // namespace trovanel::sys
