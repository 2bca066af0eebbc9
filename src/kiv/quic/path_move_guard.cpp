#include "kiv/quic/path_move_guard.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {
namespace {

bool same(const ngtcp2_addr& a, const ngtcp2_addr& b) {
  return a.addrlen == b.addrlen && std::memcmp(a.addr, b.addr, a.addrlen) == 0;
}

// ngtcp2 gives the check of the old address 3 PTO (the larger of the one at the rebinding and the one at
// the validation's success) from the write round of its first challenge.
constexpr ngtcp2_duration kCheckPtos = 3;

}  // namespace

void PathMoveGuard::Addr::set(const ngtcp2_addr& a) {
  len = std::min<socklen_t>(static_cast<socklen_t>(a.addrlen), sizeof ss);
  std::memcpy(&ss, a.addr, len);
}

bool PathMoveGuard::Addr::is(const ngtcp2_addr& a) const {
  return static_cast<socklen_t>(a.addrlen) == len && std::memcmp(a.addr, &ss, len) == 0;
}

PathMoveGuard::Verdict PathMoveGuard::admit(const ngtcp2_addr& from, const ngtcp2_addr& current,
                                            ngtcp2_tstamp ts) {
  if (phase_ == Phase::None || same(from, current) || old_.is(from)) return Verdict::Deliver;
  if (phase_ == Phase::OldAddress && check_started_ != 0 && ts >= check_started_ + kCheckPtos * pto_) {
    phase_ = Phase::None;
    return Verdict::WriteThenDeliver;
  }
  ++redirected_;
  return Verdict::DeliverAsOld;
}

void PathMoveGuard::after_read(const ngtcp2_addr& before, const ngtcp2_addr& after, bool same_id,
                               ngtcp2_duration pto) {
  if (same(before, after)) {
    if (phase_ != Phase::None) pto_ = std::max(pto_, pto);
    return;
  }
  // A move back to where the peer was ends ngtcp2's validation, and a move onto another id starts one that
  // holds nothing of the connection's own: neither needs holding.
  if (!same_id || old_.is(after)) {
    phase_ = Phase::None;
    return;
  }
  phase_ = Phase::Validating;
  old_.set(before);
  pto_ = pto;
  check_started_ = 0;
}

void PathMoveGuard::on_validation(bool success, ngtcp2_duration pto) {
  if (phase_ == Phase::None) return;
  if (!success) {
    phase_ = Phase::None;
    return;
  }
  // ngtcp2 may validate the new address once more (its answer came in too small a datagram) instead of
  // checking the old one: then no challenge goes to the old address, the check never starts, and the hold
  // lasts until this is called again or a datagram from a third address moves the peer back.
  phase_ = Phase::OldAddress;
  pto_ = std::max(pto_, pto);
  check_started_ = 0;
}

void PathMoveGuard::on_write(const ngtcp2_addr& to, ngtcp2_tstamp ts) {
  if (phase_ == Phase::OldAddress && check_started_ == 0 && old_.is(to)) check_started_ = std::max<ngtcp2_tstamp>(ts, 1);
}

}  // namespace kiv::quic::detail
