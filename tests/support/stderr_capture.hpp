// Captures what this process writes to fd 2, for tests that check diagnostic lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fd_text.hpp"

namespace kiv::testing_support {

// Everything written to fd 2 between construction and text().
class StderrCapture {
 public:
  StderrCapture() {
    ::fflush(stderr);
    file_ = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    restore();
    if (file_ >= 0) ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() {
    restore();
    return read_whole_fd(file_);
  }
  // What has been written so far, capture still on (for waiting on a line another thread writes).
  std::string peek() const { return read_whole_fd(file_); }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace kiv::testing_support
