// An impaired path for an endpoint's outgoing datagrams: each one is dropped, duplicated or held back behind the
// next one with the given rates, from a seeded generator so a run can be repeated. Given to an endpoint as its
// BindOptions::sender; used on the endpoint's strand only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "kiv/quic/datagram_sender.hpp"

namespace kiv::quic::testing {

struct Impairment {
  double drop = 0;       // share of datagrams never sent
  double duplicate = 0;  // share sent twice
  double reorder = 0;    // share held back and sent after the next datagram
  uint64_t seed = 1;
};

class Impairer : public DatagramSender {
 public:
  explicit Impairer(const Impairment& cfg) : cfg_(cfg), rng_(cfg.seed) {}
  // One datagram at a time through the impairment. A datagram the socket refuses counts as lost, so this never
  // asks the endpoint to wait.
  bool send(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
            size_t count) override;

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void put(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* p, size_t n);

  Impairment cfg_;
  std::mt19937_64 rng_;
  std::optional<Held> held_;
};

}  // namespace kiv::quic::testing
