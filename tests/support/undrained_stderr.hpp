// fd 2 led into a pipe that nobody reads, for tests of what a stderr that does not drain costs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kiv::testing_support {

// fd 2 led into a pipe nobody reads (until `drain`); the old fd 2 comes back at the end.
class UndrainedStderr {
 public:
  UndrainedStderr() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds_[1], 2);
  }
  ~UndrainedStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return out;
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

}  // namespace kiv::testing_support
