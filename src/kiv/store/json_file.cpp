/*
 * Reads whole files and keeps numbered side copies of store files that could not be parsed.
 * read_file_text builds on read_file_bytes and adds the encoding check. For a copy, ranked_copies
 * lists the existing ones by the number in their names, copy_aside_unreadable compares their bytes
 * with the file and writes a new one if none match, and then the oldest are deleted. No state is
 * kept in memory: the directory listing is the only record, so the caller's write lock must span
 * the listing, the write and the deletions.
 */
#include "kiv/store/json_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

IoResult<std::string> read_file_bytes(const fs::path& path) {
  // Non-blocking open: a FIFO left where a file should be must not hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_os_error(fmt::format("open {}", path.string()));
  struct stat st {};
  // Opening a directory read-only succeeds, so the type is tested on the open descriptor. The
  // result is InvalidData rather than NotFound, which makes load_store_file report Unreadable
  // instead of Missing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError{IoKind::InvalidData, fmt::format("{} is not a regular file", path.string()), {}});
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int code = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(code, fmt::format("read {}", path.string())));
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so only n bytes are appended and the loop runs
    // until read returns 0. An empty file gives an empty string, not an error.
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

namespace {

constexpr std::string_view kUnreadable = ".unreadable";

// The age rank of a copy's file name: 0 for NAME.unreadable, N for NAME.unreadable.N (N written without
// leading zeros); none for any other name.
std::optional<uint64_t> copy_rank(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return std::nullopt;
  std::string_view rest = name.substr(base.size());
  if (!rest.starts_with(kUnreadable)) return std::nullopt;
  rest.remove_prefix(kUnreadable.size());
  if (rest.empty()) return 0;
  // A lone dot and a leading zero are refused, so ".0" and ".01" are not copies and no two names
  // share a rank.
  if (rest.size() < 2 || rest.front() != '.' || rest[1] == '0' || rest.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::pair<uint64_t, fs::path>> ranked_copies(const fs::path& path) {
  std::vector<std::pair<uint64_t, fs::path>> out;
  const std::string base = path.filename().string();
  // A bare file name has an empty parent path, which cannot be listed, so the current directory
  // stands in for it.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto rank = copy_rank(it->path().filename().string(), base)) out.emplace_back(*rank, it->path());
  }
  // Sorting by the parsed number puts .10 after .9, where sorting by name would put it before .2.
  std::sort(out.begin(), out.end());
  return out;
}

fs::path copy_path(const fs::path& path, uint64_t rank) {
  fs::path aside = path;
  // += extends the file name itself; / would add a new path component.
  aside += rank == 0 ? std::string(kUnreadable) : fmt::format("{}.{}", kUnreadable, rank);
  return aside;
}

}  // namespace

std::vector<fs::path> unreadable_copies(const fs::path& path) {
  std::vector<fs::path> out;
  for (auto& [rank, p] : ranked_copies(path)) out.push_back(std::move(p));
  return out;
}

IoResult<void> copy_aside_unreadable(const platform::FileLock& held, const fs::path& path, FileMode mode) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto copies = ranked_copies(path);
  for (const auto& [rank, p] : copies) {
    auto kept = read_file_bytes(p);
    // A copy that cannot be read counts as different, so the search goes on and the bytes are
    // copied again if need be.
    if (kept && *kept == *bytes) return {};
  }
  if (!copies.empty() && copies.back().first == UINT64_MAX)
    return std::unexpected(IoError::other(fmt::format("no free unreadable-copy name for {}", path.string())));
  // One past the highest rank, never a gap: with ranks 0, 2 and 5 the next is 6, so a larger
  // number stays younger.
  const uint64_t next = copies.empty() ? 0 : copies.back().first + 1;
  // The new copy is written first, so a failure here drops nothing.
  if (auto written = write_atomic_held(held, copy_path(path, next), *bytes, mode); !written) return written;
  // The + 1 counts the copy just written. With 8 older copies, i = 0 gives 9 > 8 and removes one,
  // then i = 1 gives 8 and stops. A failed removal is only reported; the call still succeeds,
  // because the new copy is already in place.
  for (size_t i = 0; copies.size() - i + 1 > kMaxUnreadableCopies; ++i) {
    const fs::path& oldest = copies[i].second;
    std::error_code ec;
    fs::remove(oldest, ec);
    if (ec)
      diag_line(fmt::format("UNREADABLE_COPY_DROPPED: could not remove {} ({}); more than {} copies of {} are kept",
                            escape_control(oldest.string()), ec.message(), kMaxUnreadableCopies,
                            escape_control(path.string())));
    else
      diag_line(fmt::format("UNREADABLE_COPY_DROPPED: removed {}, the oldest unreadable copy of {}, to keep {}",
                            escape_control(oldest.string()), escape_control(path.string()), kMaxUnreadableCopies));
  }
  return {};
}

IoResult<void> copy_aside_unreadable(const fs::path& path, FileMode mode) {
  // The lock object lives until the return, so it covers the whole copy.
  auto held = lock_for_write(path);
  if (!held) return std::unexpected(held.error());
  return copy_aside_unreadable(*held, path, mode);
}

}  // namespace kiv::store
