// An owned descriptor, closed when dropped. The opener passes CLOEXEC; this class only closes.
#pragma once

namespace kiv::platform {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and returns close's result (0, or -1 with errno), for a writer that must know the data is out.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace kiv::platform
