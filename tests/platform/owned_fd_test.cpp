#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kiv/platform/owned_fd.hpp"

namespace kiv::platform {
namespace {

// The read end of a pipe sees its end (read 0) exactly when the last write end is closed.
struct Pipe {
  OwnedFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = OwnedFd(fds[0]);
    write = OwnedFd(fds[1]);
  }
  bool at_end() const {
    char c;
    return ::read(read.get(), &c, 1) == 0;
  }
};

TEST(OwnedFd, ClosesOnceWhicheverWayItEnds) {
  {
    Pipe p;
    EXPECT_EQ(p.write.close(), 0);
    EXPECT_FALSE(p.write.valid());
    EXPECT_EQ(p.write.close(), 0);  // nothing left to close
    EXPECT_TRUE(p.at_end());
  }
  {
    Pipe p;
    { OwnedFd dropped(p.write.release()); }
    EXPECT_TRUE(p.at_end());
  }
  {
    Pipe p;
    OwnedFd moved(std::move(p.write));
    EXPECT_FALSE(p.write.valid());
    ASSERT_EQ(::write(moved.get(), "x", 1), 1);
    moved = OwnedFd();
    char c;
    EXPECT_EQ(::read(p.read.get(), &c, 1), 1);
    EXPECT_TRUE(p.at_end());
  }
}

}  // namespace
}  // namespace kiv::platform
