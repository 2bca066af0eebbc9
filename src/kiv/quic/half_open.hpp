// The bound on server handshakes in progress: an abandoned first packet costs a TLS session and a connection
// until the handshake times out, so past the bounds a first packet is answered with a Retry instead (no state
// kept), and only a client that proved its address with the Retry token gets more room. A proved address has
// a bound of its own too: one host that echoes its tokens must not take the places other hosts need.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace kiv::quic::detail {

class HalfOpen {
 public:
  static constexpr size_t kPerEndpoint = 256;
  static constexpr size_t kPerAddress = 16;
  // Room for clients whose address a Retry token proved, beyond the unproved bound.
  static constexpr size_t kValidatedPerEndpoint = 2 * kPerEndpoint;
  // All of one address's handshakes once it has proved itself (unproved ones included).
  static constexpr size_t kValidatedPerAddress = 4 * kPerAddress;

  // The key of a source: its IP address, without the port (a flood may come from many ports).
  static std::string key_of(const sockaddr* from);

  // Whether a new handshake from `key` fits; `validated`: its address was proved by a Retry token.
  bool has_room(const std::string& key, bool validated) const;
  void add(const std::string& key);
  void remove(const std::string& key);

  size_t count() const { return count_.load(std::memory_order_relaxed); }
  size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  std::unordered_map<std::string, size_t> by_source_;
  std::atomic<size_t> count_{0};  // read by tests off the strand
  std::atomic<size_t> peak_{0};
};

}  // namespace kiv::quic::detail
