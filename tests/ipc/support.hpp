// Shared pieces of the IPC tests: in-memory byte streams and a fresh per-test socket directory.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/env.hpp"
#include "support/runtime_dir.hpp"
#include "kiv/base/io_error.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ipc::test {

struct MemReader {
  std::string data;
  size_t pos = 0;
  IoResult<size_t> read_some(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

struct MemWriter {
  std::string data;
  IoResult<size_t> write_some(std::span<const uint8_t> buf) {
    data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  IoResult<void> flush() { return {}; }
};

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads on `fd` give up after 5 s, so a reply that never comes fails the test instead of hanging it.
inline void bound_reads(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline std::string body_of(const Envelope& e) {
  auto text = json::write_compact(json::to_value(e));
  return text ? *text : std::string("<unwritable>");
}

using SocketDirTest = testing_support::RuntimeDirTest;

}  // namespace kiv::ipc::test
