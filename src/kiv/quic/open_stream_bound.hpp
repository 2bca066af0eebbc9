// The endpoint's bound on open streams, and everything counted against it: the totals, each connection's
// account and each stream's hold. A stream counts as open until the peer's direction has ended and been read
// (or the stream was let go). The streams peers opened that count, together with the credit peers hold and
// have not used (their claims), stay within the bound; so do those opened here, apart. The peer's streams are
// also counted by party (the peer's key and its source address, as in ConnPlaces): at the full bound a stream
// of a party under its share takes the room of the newest stream of the party holding the most. A stream's
// credit comes back once it is done, or is owed (paid in turn) while the bound is full, save to a connection
// under its equal share of the bound, which gets it anyway. Only the bound's methods change an account or a
// hold, and releasing an account gives back all it held; debug builds check after each change that the
// accounts add up to the totals. No ngtcp2: it reaches a connection through its account's Owner.
// Strand only (the endpoint's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kiv/quic/conn_places.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

class OpenStreamBound;

// One stream's place in the bound: a stream of the peer's or of ours, whether it counts as open, whether it
// was refused (on arrival, or later for room), and whether it is done.
class StreamHold {
 public:
  bool peers() const { return peers_; }
  bool counted() const { return counted_; }
  bool refused() const { return refused_; }
  bool done() const { return done_; }

 private:
  friend class OpenStreamBound;
  bool peers_ = false;
  bool counted_ = false;
  bool refused_ = false;
  bool done_ = false;
};

// One connection's account with the bound: whether its peer's credit counts (it joined), whose the peer's
// streams are, the credit the peer holds unused and the credit it is owed, and the streams of either side that
// count as open. Its connection owns it; the bound keeps it from the first stream or join until released.
class StreamAccount {
 public:
  // What the bound asks of the connection.
  class Owner {
   public:
    // Whether credit handed now reaches the peer (the connection is open).
    virtual bool takes_credit() const = 0;
    // One more stream for the peer (the bound counted it already).
    virtual void grant_credit() = 0;
    // Refuses the newest stream of the peer's that counts as open (through OpenStreamBound::evict), to make
    // room for another party's; false when it has none.
    virtual bool give_room(const std::string& party) = 0;

   protected:
    ~Owner() = default;
  };

  explicit StreamAccount(Owner& owner) : owner_(owner) {}
  StreamAccount(const StreamAccount&) = delete;
  StreamAccount& operator=(const StreamAccount&) = delete;
  // Gives back what it still holds without paying anyone (destroy() releases it before; this is for
  // teardown with the runtime gone).
  ~StreamAccount();

  bool joined() const { return joined_; }
  const ConnParties& parties() const { return parties_; }
  uint64_t credit() const { return credit_; }
  uint64_t owed() const { return owed_; }
  uint64_t peer_open() const { return peer_open_; }
  uint64_t local_open() const { return local_open_; }
  // What the peer holds of the bound: open streams and unused credit.
  uint64_t claims() const { return credit_ + peer_open_; }

 private:
  friend class OpenStreamBound;
  Owner& owner_;
  OpenStreamBound* bound_ = nullptr;  // while it is kept there
  bool released_ = false;             // for good: it takes nothing more
  bool joined_ = false;
  ConnParties parties_;
  uint64_t credit_ = 0;
  uint64_t owed_ = 0;
  uint64_t peer_open_ = 0;
  uint64_t local_open_ = 0;
};

class OpenStreamBound {
 public:
  explicit OpenStreamBound(size_t max = kMaxOpenStreams) : max_(max), shares_(max) {}
  ~OpenStreamBound();
  OpenStreamBound(const OpenStreamBound&) = delete;
  OpenStreamBound& operator=(const OpenStreamBound&) = delete;
  void set_max(size_t max);

  size_t max() const { return max_; }
  // The streams peers opened that count as open, and those with the credit peers hold unused.
  size_t peer_open() const { return peer_open_; }
  size_t peer_claims() const { return peer_claims_; }
  size_t local_open() const { return local_open_; }
  bool local_full() const { return local_open_ >= max_; }
  // Connections whose peer's credit counts.
  size_t joined() const { return joined_; }
  // The peer's open streams by party.
  const ConnPlaces& shares() const { return shares_; }
  // What one connection may claim of the bound whatever the others hold.
  size_t credit_share() const;

  // The peer's credit starts counting: `credit` is what it holds at the start. Once per account.
  void join(StreamAccount& a, ConnParties parties, uint64_t credit);
  // A stream of the peer's arrived, using a credit (the account joined): true when it counts as open, false
  // when it is refused (the bound is full and no room was made for it, or the account was released). Room
  // is made when the account's parties are under their share: the party holding the most gives it
  // (Owner::give_room).
  bool admit_peer(StreamAccount& a, StreamHold& h);
  // A stream opened here (within the bound: the caller waited while local_full()).
  void open_local(StreamAccount& a, StreamHold& h);
  // A stream of the peer's that counts is refused for room; its credit comes back once it is done.
  void evict(StreamAccount& a, StreamHold& h);
  // The stream is done (its peer's direction ended and was read, or it was let go): it stops counting, and a
  // stream of the peer's gives its credit back, now or owed. Once per stream; later calls do nothing.
  struct Done {
    bool local_room = false;   // a stream of ours stopped counting
    bool credit_owed = false;  // the peer's credit waits for room
  };
  Done done(StreamAccount& a, StreamHold& h);
  // Everything the account holds goes back, and others are paid what the room lets. For good: the holds of
  // its streams no longer count.
  void release(StreamAccount& a);

 private:
  friend class StreamAccount;
  // Keeps `a` from its first take on.
  void keep(StreamAccount& a);
  // Gives back all `a` holds and lets go of it.
  void forget(StreamAccount& a);
  // Hands `a`'s peer one more stream when its connection takes it; false when it takes none.
  bool grant(StreamAccount& a);
  // Gives owed credit in turn while the bound has room, and past it to each connection under its share.
  void pay_owed();
  // Room for a stream of `p`: the account of the party giving to it (ConnPlaces::giver) with the most open,
  // at the address it gives at (ConnPlaces::gives_at), gives its newest. False when none can.
  bool make_room(const ConnParties& p);
  void check() const;

  size_t max_;
  size_t peer_open_ = 0;
  size_t peer_claims_ = 0;
  size_t local_open_ = 0;
  size_t joined_ = 0;
  ConnPlaces shares_;
  std::vector<StreamAccount*> accounts_;  // kept, in the order they came
  std::deque<StreamAccount*> owed_;
};

}  // namespace kiv::quic::detail
