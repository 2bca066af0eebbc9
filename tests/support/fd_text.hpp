// The whole content of a file descriptor's file, read from offset 0 whatever its current position.
#pragma once

#include <unistd.h>

#include <string>

namespace kiv::testing_support {

inline std::string read_whole_fd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return text;
}

}  // namespace kiv::testing_support
