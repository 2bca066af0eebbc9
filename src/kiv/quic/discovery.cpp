/*
 * Stores endpoint addresses as JSON files whose names carry the id, the publishing pid and a
 * counter. A lookup can thus select by id and judge liveness from the name alone, before it opens
 * a file. The path publish_record returns is what remove_record takes. Publishing and lookup both
 * go through discovery_dir, which checks the directory at each call.
 */
#include "kiv/quic/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::quic::detail {
namespace {

// Keeps the names apart when one process publishes the same id several times.
std::atomic<uint64_t> record_seq{0};

// Creates `path` 0700 when missing; refuses one that is a symlink, not a directory or not ours.
bool ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  // lstat does not follow links, so a symlink to a directory fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Beside the local sockets, in the platform's per-user directory.
std::optional<std::string> discovery_dir() {
  auto base = platform::local_socket_dir();
  if (!base) return std::nullopt;
  std::string dir = *base + "/quic";
  if (!ensure_private_dir(dir)) return std::nullopt;
  return dir;
}

// The pid of a record's name, parsed as a long: only what fits a pid can be alive.
bool record_owner_alive(long pid) {
  // The range test comes before the cast, which would turn 4294967297 into pid 1.
  return pid > 0 && pid <= INT_MAX && platform::process_alive(static_cast<uint32_t>(pid));
}

}  // namespace

std::expected<std::string, std::string> publish_record(const EndpointAddr& addr) {
  auto dir = discovery_dir();
  if (!dir) return std::unexpected(std::string("local discovery directory unusable"));
  auto text = json::write_compact(endpoint_addr_to_json(addr));
  if (!text) return std::unexpected(std::string("address does not serialize"));
  std::string name = fmt::format("{}.{}.{}.json", addr.id.to_hex(), platform::current_pid(), record_seq++);
  std::string path = *dir + "/" + name;
  // The record is written under a name that lookups skip, as it does not end in .json, and renamed
  // once complete, so a reader does not meet half a record.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("write discovery record: {}", std::strerror(errno)));
  bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("write discovery record failed"));
  }
  return path;
}

void remove_record(const std::string& path) {
  // The endpoint clears its path in close() and calls this again from its destructor, so an empty
  // path has to do nothing.
  if (!path.empty()) ::unlink(path.c_str());
}

std::vector<EndpointAddr> lookup_records(const EndpointId& id) {
  std::vector<EndpointAddr> out;
  auto dir = discovery_dir();
  if (!dir) return out;
  std::string prefix = id.to_hex() + ".";
  struct Found {
    std::string path;
    timespec mtime;
  };
  std::vector<Found> found;
  DIR* d = ::opendir(dir->c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
    // strtol stops at the dot after the pid. A name without digits there yields 0, which counts as
    // a dead owner, so that file is removed.
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    std::string path = *dir + "/" + name;
    if (!record_owner_alive(pid)) {
      ::unlink(path.c_str());
      continue;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({path, st.st_mtim});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec) > std::tie(b.mtime.tv_sec, b.mtime.tv_nsec);
  });
  for (const auto& f : found) {
    std::ifstream in(f.path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto value = json::parse(ss.str());
    if (!value) continue;
    auto addr = endpoint_addr_from_json(*value);
    // The name only preselects: the id inside the record must match as well.
    if (!addr || addr->id != id) continue;
    out.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace kiv::quic::detail
