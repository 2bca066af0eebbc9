#include "kiv/store/json_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

IoResult<std::string> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error(fmt::format("open {}", path.string()));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(code, fmt::format("read {}", path.string())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

IoResult<std::string> read_file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

IoResult<void> copy_aside_unreadable(const fs::path& path, FileMode mode) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  fs::path aside = path;
  aside += ".unreadable";
  return write_atomic(aside, *bytes, mode);
}

}  // namespace kiv::store
