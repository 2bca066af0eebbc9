// Captures what this process writes to fd 2, for tests that check diagnostic lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/eventually.hpp"
#include "support/fd_text.hpp"

namespace kiv::testing_support {

// Everything written to fd 2 between construction and text().
class StderrCapture {
 public:
  StderrCapture() {
    ::fflush(stderr);
    // Appending: the children a test starts share the file, and each line lands whole after the others.
    file_ = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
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
  // Polls what has been written until it holds `needle`; capture stays on.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return peek().find(needle) != std::string::npos; }, limit);
  }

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
