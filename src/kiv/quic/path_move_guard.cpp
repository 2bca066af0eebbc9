#include "kiv/quic/path_move_guard.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {
namespace {

bool same(const ngtcp2_addr& a, const ngtcp2_addr& b) {
  return a.addrlen == b.addrlen && std::memcmp(a.addr, b.addr, a.addrlen) == 0;
}

}  // namespace

void PathMoveGuard::Addr::set(const ngtcp2_addr& a) {
  len = std::min<socklen_t>(static_cast<socklen_t>(a.addrlen), sizeof ss);
  std::memcpy(&ss, a.addr, len);
}

bool PathMoveGuard::Addr::is(const ngtcp2_addr& a) const {
  return len != 0 && static_cast<socklen_t>(a.addrlen) == len && std::memcmp(a.addr, &ss, len) == 0;
}

PathMoveGuard::Verdict PathMoveGuard::admit(const ngtcp2_addr& from, const ngtcp2_addr& current) {
  held_ = holding_;
  aborted_ = false;
  if (!holding_ || same(from, current) || old_.is(from)) return Verdict::Deliver;
  ++redirected_;
  return Verdict::DeliverAsOld;
}

void PathMoveGuard::before_read(const ngtcp2_addr& current, const ngtcp2_cid& id) {
  before_.set(current);
  id_before_ = id;
}

void PathMoveGuard::after_read(const ngtcp2_addr& after, const ngtcp2_cid& id) {
  if (before_.is(after)) return;
  const bool same_id = ngtcp2_cid_eq(&id_before_, &id) != 0;
  // A move back to where the peer was before the rebinding (what a datagram read as from there makes of a
  // validation) leaves nothing to validate, and a move onto another id of the peer's starts a validation
  // that holds nothing of the connection's own. Any other move is a rebinding: ngtcp2 validates it with the
  // connection's id (a datagram read as from the old address after ngtcp2's check of it is one too).
  if ((held_ && aborted_ && old_.is(after)) || !same_id) {
    holding_ = false;
    return;
  }
  holding_ = true;
  old_ = before_;
}

void PathMoveGuard::on_validation(ngtcp2_path_validation_result result) {
  if (result == NGTCP2_PATH_VALIDATION_RESULT_ABORTED) aborted_ = true;
  // ngtcp2 went back to the old address, with nothing left to validate.
  if (result == NGTCP2_PATH_VALIDATION_RESULT_FAILURE) holding_ = false;
}

}  // namespace kiv::quic::detail
