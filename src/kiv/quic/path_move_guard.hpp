// Where a server connection's datagrams from a third address go after a NAT rebinding.
//
// A NAT rebinding moves the peer to a new address under the id it had, and ngtcp2 (0.12) validates the new
// address with the connection's own id (twice when the answer came in too small a datagram), then checks
// the old address with that same id. Were the peer to move again meanwhile, to a third address and onto an
// id of ours it has not used yet (a peer that changes ids as its NAT rebinds: both moves at once, as the
// server sees them), ngtcp2 would take a new id of the peer's for it, abandon that validation and retire its
// id, which is also the one it keeps as the way back: it would count the retired id among the peer's and
// close the connection (CONNECTION_ID_LIMIT_ERROR) at the peer's next new id, or retire it twice. Dropping
// such datagrams is no better: the second validation of the new address ends the connection once it fails.
//
// So after a rebinding, a datagram from a third address is handed to ngtcp2 as from the peer's old address.
// It is the peer's (ngtcp2 drops it unless it decrypts), and ngtcp2 takes it as the move back that ends its
// validation, retiring nothing; the peer's next datagram from the third address is then a move ngtcp2
// follows, the connection's id kept or not. While ngtcp2 checks the old address such a datagram moves
// nothing; once the check is over it is a rebinding back to the old address, and the next one undoes that.
// The hold lasts until ngtcp2 gave up on the new address or the peer moved back: so a later move of the
// peer's costs that one bounce (ngtcp2 sending the old address at most 3 times what it got from there, as to
// any address it has not validated again).
//
// Addresses are compared as ngtcp2 has them (the sockaddr's bytes).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "kiv/quic/ng.hpp"

namespace kiv::quic::detail {

class PathMoveGuard {
 public:
  enum class Verdict {
    Deliver,
    DeliverAsOld,  // from `old_address()` instead
  };

  // A datagram from `from`, ngtcp2's path being at `current`; ngtcp2 reads it next.
  Verdict admit(const ngtcp2_addr& from, const ngtcp2_addr& current);
  // Just before and just after ngtcp2 reads it: the path's remote address and the id we send with, so that
  // the guard sees what the read did to them.
  void before_read(const ngtcp2_addr& current, const ngtcp2_cid& id);
  void after_read(const ngtcp2_addr& current, const ngtcp2_cid& id);
  // ngtcp2's word on its validation of a peer's new address.
  void on_validation(ngtcp2_path_validation_result result);

  ngtcp2_addr old_address() { return {reinterpret_cast<ngtcp2_sockaddr*>(&old_.ss), old_.len}; }
  bool holding() const { return holding_; }
  // Datagrams handed to ngtcp2 as from the old address, in the connection's life.
  uint64_t redirected() const { return redirected_; }

 private:
  struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    void set(const ngtcp2_addr& a);
    bool is(const ngtcp2_addr& a) const;
  };
  bool holding_ = false;
  Addr old_;     // where the peer was before the rebinding
  Addr before_;  // before_read()'s
  ngtcp2_cid id_before_{};
  bool held_ = false;     // holding_ at the last admit(): before the read and its callbacks
  bool aborted_ = false;  // ngtcp2 abandoned a validation in the last read
  uint64_t redirected_ = 0;
};

}  // namespace kiv::quic::detail
