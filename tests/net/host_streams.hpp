// Loopback streams of one network host for the log and subscriber tests: a pair of streams where bytes sent on
// one are logged by the other, the log behind a stream, and the sequence numbers of the frames a client got.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/ipc/codec.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/testing/host_probe.hpp"

namespace kiv::net {

// The kinds of the frames that carry a stream's bytes and the presence events to subscribers.
inline constexpr std::string_view kData = "net-stream-data";
inline constexpr std::string_view kPresence = "net-presence-event";

inline std::shared_ptr<const StreamLog> log_of(const NetHostPtr& host, uint64_t stream_id) {
  auto log = testing::HostProbe::stream_log(*host, stream_id);
  if (!log) throw std::out_of_range(fmt::format("no stream {}", stream_id));
  return log;
}

// One loopback pipe pair: bytes sent on `send` are logged by `log`.
struct Pair {
  uint64_t send = 0;
  uint64_t log = 0;
};

inline Pair open_pair(const NetHostPtr& host, uint64_t conn) {
  auto sid = host->open_stream(conn);
  EXPECT_TRUE(sid);
  return Pair{*sid, *sid - 1};
}

inline std::vector<uint64_t> seqs_of(const std::vector<ipc::Envelope>& frames, std::string_view kind) {
  std::vector<uint64_t> out;
  for (const auto& f : frames)
    if (f.kind == kind) out.push_back(f.payload.at("seq").get<uint64_t>());
  return out;
}

// from, from + 1, …, to - 1.
inline std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s < to; ++s) out.push_back(s);
  return out;
}

}  // namespace kiv::net
