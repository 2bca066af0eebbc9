// The rate at which sources start server handshakes, each of which costs the endpoint's strand milliseconds
// of TLS and QUIC work: keys cost a client nothing, so one host dialing with a fresh key each time would
// otherwise take the strand from every connection up. Each source (half_open_source: an IPv4 address, an
// IPv6 /64, whatever the port) has a token bucket: a burst, then a rate a second, which is the source's
// share of the host's rate (that rate over the sources holding a bucket) when that is smaller. A first packet
// past the rate is dropped without state; its client sends its Initial again. A bucket that has refilled is
// forgotten (a fresh one is the same), so the table holds only the sources that dialed lately; it is bounded,
// and no source's bucket is ever dropped to make room: past the bound a newcomer must prove its address with
// a Retry, and then shares one bucket with every other newcomer. Strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace kiv::quic::detail {

struct HandshakeRateLimits {
  size_t burst = 0;
  double per_source = 0;  // a second
  double host = 0;        // a second, shared by the sources holding a bucket
};

class HandshakeRate {
 public:
  static constexpr size_t kMaxSources = 1024;

  enum class Verdict { Admit, Drop, Retry };

  explicit HandshakeRate(HandshakeRateLimits limits = {}) : limits_(limits) {}
  void set_limits(HandshakeRateLimits limits) { limits_ = limits; }

  // Whether `source` may start a handshake at `now` (ns); Admit takes one of its tokens. `validated`: the
  // first packet carried a Retry token, so its address is proved. Retry: the table is full and the address
  // is not proved.
  Verdict admit(const std::string& source, bool validated, uint64_t now);

  // Sources holding a bucket (the newcomers' shared one included).
  size_t sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    uint64_t ts;
    std::list<std::string>::iterator order;
  };
  double share() const;
  void refill(Bucket& b, uint64_t now) const;
  // Forgets up to two of the buckets touched longest ago that have refilled.
  void trim(uint64_t now);

  HandshakeRateLimits limits_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> order_;  // least recently touched first
};

}  // namespace kiv::quic::detail
