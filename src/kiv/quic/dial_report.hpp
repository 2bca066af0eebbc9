// What a failed dial reports: the most telling of its attempts' failures (in ConnImpl::DialFailure's order),
// with the address it came from and, for a refusal, whether the key was proven by then; and the addresses
// that never answered or were never tried. A refusal after the proof is the peer's own word and is
// reported as it came. Strand only, like the dial it belongs to.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

inline std::string DialReport::listed(const std::vector<SocketAddr>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += socket_addr_text(addrs[i]);
  }
  if (addrs.size() > kNamed) out += fmt::format(" and {} more", addrs.size() - kNamed);
  return out;
}

inline void DialReport::failed(const SocketAddr& at, QuicError e, ConnImpl::DialFailure rank, bool silent) {
  // Only a handshake that nothing answered is silence; an endpoint's close or a cancel is our own doing.
  silent = silent && e.kind == ErrorKind::Connect;
  if (silent) silent_.push_back(at);
  // Of equal rank, an answer tells more than a silence.
  if (!telling_ || std::pair{rank, silent} < std::pair{telling_->rank, telling_->silent}) {
    telling_ = Telling{at, std::move(e), rank, silent};
  }
}

inline QuicError DialReport::error() const {
  QuicError e = telling_->e;
  if (e.kind == ErrorKind::Cancelled) return e;
  const bool handshake = e.kind == ErrorKind::Connect;
  e.kind = ErrorKind::Connect;
  if (!handshake || decided()) return e;
  if (telling_->silent) {
    e.message = fmt::format("{}: no answer from {}", e.message, listed(silent_));
  } else {
    const bool unproven = telling_->rank == ConnImpl::DialFailure::UnprovenAnswer;
    e.message = fmt::format("{} ({}{})", e.message, socket_addr_text(telling_->at),
                            unproven ? ", before the key was proven" : "");
    if (!silent_.empty()) e.message += fmt::format("; no answer from {}", listed(silent_));
  }
  if (!untried_.empty()) e.message += fmt::format("; not tried: {}", listed(untried_));
  return e;
}

}  // namespace kiv::quic::detail
