// What a failed dial reports: the most telling of its attempts' failures (in ConnImpl::DialFailure's order),
// with the address it came from and, for a refusal, whether the key was proven by then; and the addresses
// that never answered or were never tried. A refusal after the proof is the peer's own word and is
// reported as it came. Strand only, like the dial it belongs to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

class DialReport {
 public:
  // The attempt at `at` ended with `e`; `silent`: nothing from `at` ever arrived.
  void failed(const SocketAddr& at, QuicError e, ConnImpl::DialFailure rank, bool silent);
  // The dial ended before it tried `at`.
  void untried(const SocketAddr& at) { untried_.push_back(at); }
  // The peer refused after proving the dialed key: nothing else can change the outcome.
  bool decided() const { return telling_ && telling_->rank == ConnImpl::DialFailure::PeerAnswered; }
  bool empty() const { return !telling_; }
  // The dial's error (kind Connect, or Cancelled as it came); only when !empty().
  QuicError error() const;

 private:
  struct Telling {
    SocketAddr at;
    QuicError e;
    ConnImpl::DialFailure rank;
    bool silent;
  };
  // How many addresses one list of the report names; the rest it counts, so the text stays short.
  static constexpr size_t kNamed = 3;
  // "127.0.0.1:1, [::1]:2, 10.0.0.2:3 and 2 more"
  static std::string listed(const std::vector<SocketAddr>& addrs);

  std::optional<Telling> telling_;
  std::vector<SocketAddr> silent_;
  std::vector<SocketAddr> untried_;
};

}  // namespace kiv::quic::detail
