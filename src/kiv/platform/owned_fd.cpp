/*
 * Keeps -1 as the mark of owning nothing: reset and close both leave it behind, so a second call
 * closes nothing.
 */
#include "kiv/platform/owned_fd.hpp"

#include <unistd.h>

namespace kiv::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() { reset(); }

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int OwnedFd::close() {
  if (fd_ < 0) return 0;
  return ::close(release());
}

}  // namespace kiv::platform
