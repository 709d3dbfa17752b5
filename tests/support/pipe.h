// A pipe owned by a test, with what the writer tests ask of it: how much
// waits unread, filling it to the brim, and reading a known amount.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sys/fd.h"

namespace trovanel::testing_support {

struct Pipe {
  sys::Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = sys::Fd(fds[0]);
    write = sys::Fd(fds[1]);
  }
  size_t unread() const {
    int n = 0;
    EXPECT_EQ(::ioctl(read.get(), FIONREAD, &n), 0);
    return static_cast<size_t>(n);
  }
  // Fills the pipe without blocking, returning how much went in; the write
  // end blocks again after.
  size_t fill() {
    EXPECT_EQ(::fcntl(write.get(), F_SETFL, O_NONBLOCK), 0);
    std::string block(1 << 16, 'f');
    size_t in = 0;
    for (;;) {
      ssize_t n = ::write(write.get(), block.data(), block.size());
      if (n <= 0) break;
      in += static_cast<size_t>(n);
    }
    EXPECT_EQ(::fcntl(write.get(), F_SETFL, 0), 0);
    return in;
  }
  // Reads up to `size` bytes, less only when the write end closes first.
  std::string read_exactly(size_t size) {
    std::string got(size, '\0');
    size_t at = 0;
    while (at < size) {
      ssize_t n = ::read(read.get(), got.data() + at, size - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    got.resize(at);
    return got;
  }
  // Reads until the write end closes.
  std::string read_all() {
    std::string got;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace trovanel::testing_support
