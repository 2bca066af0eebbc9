// Where a server connection's datagrams from a third address go while ngtcp2 validates a peer's move.
//
// A NAT rebinding moves the peer to a new address under the id it had, and ngtcp2 (0.12) validates the new
// address with the connection's own id (twice when the answer came in too small a datagram), then checks
// the old address with that same id for a few PTO. Were the peer to move again in that time, to a third
// address and onto another id (a peer that changes ids as its NAT rebinds: both moves at once, as the
// server sees them), ngtcp2 would abandon that validation and retire its id, which is also the one it keeps
// as the way back: it would count the retired id among the peer's and close the connection
// (CONNECTION_ID_LIMIT_ERROR) at the peer's next new id, or retire it twice. Dropping such datagrams is no
// better: the second validation of the new address ends the connection once it fails.
//
// So in that time a datagram from a third address is handed to ngtcp2 as from the peer's old address. The
// datagram is the peer's (ngtcp2 drops it unless it decrypts), and ngtcp2 takes it as the peer's move back,
// which ends the validation without retiring anything; the next one, from where it really came, is a move
// ngtcp2 follows. During the check of the old address it is read as from there, which moves nothing; once
// the check is over the peer is followed. Addresses are compared as ngtcp2 has them (the sockaddr's bytes).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "kiv/quic/ng.hpp"

namespace kiv::quic::detail {

class PathMoveGuard {
 public:
  enum class Verdict {
    Deliver,
    // From `old_address()` instead.
    DeliverAsOld,
    // The hold is over: one write first, so that ngtcp2 ends the check of the old address (it times it out
    // only as it writes), then the datagram as it came.
    WriteThenDeliver,
  };

  // A datagram from `from`, ngtcp2's path being at `current`.
  Verdict admit(const ngtcp2_addr& from, const ngtcp2_addr& current, ngtcp2_tstamp ts);
  // After ngtcp2 read a datagram: the path's remote address before and after, whether the id we send with
  // stayed the same, and the larger of the PTO before and after.
  void after_read(const ngtcp2_addr& before, const ngtcp2_addr& after, bool same_id, ngtcp2_duration pto);
  // ngtcp2's word on its validation of a peer's new address, and the PTO then.
  void on_validation(bool success, ngtcp2_duration pto);
  // A datagram ngtcp2 wrote to `to`, in a write round at `ts`.
  void on_write(const ngtcp2_addr& to, ngtcp2_tstamp ts);

  ngtcp2_addr old_address() { return {reinterpret_cast<ngtcp2_sockaddr*>(&old_.ss), old_.len}; }
  bool holding() const { return phase_ != Phase::None; }
  // Datagrams handed to ngtcp2 as from the old address, in the connection's life.
  uint64_t redirected() const { return redirected_; }

 private:
  enum class Phase {
    None,
    Validating,   // of the new address under the connection's id
    OldAddress,   // the check of the old address that follows its success
  };
  struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    void set(const ngtcp2_addr& a);
    bool is(const ngtcp2_addr& a) const;
  };

  Phase phase_ = Phase::None;
  Addr old_;                          // where the peer was before the rebinding
  ngtcp2_duration pto_ = 0;           // the largest PTO seen since it: ngtcp2 times the check by its own
  ngtcp2_tstamp check_started_ = 0;   // the write round of the check's first datagram; 0 before it
  uint64_t redirected_ = 0;
};

}  // namespace kiv::quic::detail
