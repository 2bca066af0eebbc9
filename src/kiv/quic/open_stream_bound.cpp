/*
 * Keeps the endpoint's stream totals, the per-party shares and the per-connection accounts in step
 * as streams come and go. A peer's stream turns one unit of credit into an open stream on
 * admission, and done() turns it back into credit, at once or through the owed queue. Admission at
 * the full bound may call out to another connection, which comes back in through evict(). Each
 * change to an account must be mirrored in the totals and shares before check() runs.
 */
#include "kiv/quic/open_stream_bound.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"

namespace kiv::quic::detail {

StreamAccount::~StreamAccount() {
  // A destructor must not throw: a broken count found here is reported instead.
  if (bound_) run_guarded("stream account", [&] { bound_->forget(*this); });
}

OpenStreamBound::~OpenStreamBound() {
  // Accounts may outlive the bound; with the pointer cleared, their destructors do not call into
  // it.
  for (StreamAccount* a : accounts_) a->bound_ = nullptr;
}

// Lowering the bound evicts nothing: streams already open stay, and admission turns strict until
// enough of them are done.
void OpenStreamBound::set_max(size_t max) {
  max_ = max;
  shares_.set_max(max);
}

// With a bound of 100 and 3 connections joined this is 33. The inner floor avoids dividing by
// zero, the outer one leaves every connection at least one stream.
size_t OpenStreamBound::credit_share() const { return std::max<size_t>(1, max_ / std::max<size_t>(1, joined_)); }

void OpenStreamBound::keep(StreamAccount& a) {
  if (a.bound_ == this) return;
  if (a.bound_ || a.released_) broken_invariant("a stream account taken after it was released, or by two bounds");
  a.bound_ = this;
  accounts_.push_back(&a);
}

void OpenStreamBound::join(StreamAccount& a, ConnParties parties, uint64_t credit) {
  if (a.joined_ || a.released_) return;
  keep(a);
  a.joined_ = true;
  a.parties_ = std::move(parties);
  a.credit_ = credit;
  ++joined_;
  // The starting credit is counted even if it takes the claims past max_; done() then holds back
  // returning credit until they fall.
  peer_claims_ += credit;
  check();
}

bool OpenStreamBound::admit_peer(StreamAccount& a, StreamHold& h) {
  // Set before any refusal, because done() relies on it to return the credit of a refused stream
  // as well.
  h.peers_ = true;
  if (a.released_) {
    h.refused_ = true;
    return false;
  }
  if (!a.joined_) broken_invariant("a stream of the peer's admitted on a connection outside the bound");
  // The credit it used either becomes an open stream or, for a refused one, is gone until it is done.
  if (a.credit_ > 0) {
    --a.credit_;
    --peer_claims_;
  }
  // The order matters: make_room really evicts a stream, so it may run only for a party under its
  // share. With a bound of 100 and 100 open, the eviction leaves 99 and this stream makes it 100
  // again.
  if (peer_open_ >= max_ && !(shares_.under_share(a.parties_) && make_room(a.parties_))) {
    h.refused_ = true;
    check();
    return false;
  }
  h.counted_ = true;
  ++a.peer_open_;
  ++peer_open_;
  ++peer_claims_;
  shares_.take(a.parties_);
  check();
  return true;
}

void OpenStreamBound::open_local(StreamAccount& a, StreamHold& h) {
  if (a.released_) return;
  keep(a);
  h.counted_ = true;
  ++a.local_open_;
  ++local_open_;
  check();
}

// Picks the joined account with the most open streams among those matching the giving party by key
// or address, narrowed to one address when gives_at names one. On a tie the account kept earliest
// gives.
bool OpenStreamBound::make_room(const ConnParties& p) {
  auto party = shares_.giver(p);
  if (!party) return false;
  const auto at = shares_.gives_at(*party, p);
  StreamAccount* from = nullptr;
  for (StreamAccount* a : accounts_) {
    if (!a->joined_ || a->peer_open_ == 0) continue;
    if (a->parties_.key != *party && a->parties_.addr != *party) continue;
    if (at && a->parties_.addr != *at) continue;
    if (!from || a->peer_open_ > from->peer_open_) from = a;
  }
  // The owner calls evict() from inside this call, so the totals have already changed when it
  // returns true.
  return from && from->owner_.give_room(*party);
}

void OpenStreamBound::evict(StreamAccount& a, StreamHold& h) {
  if (!h.peers_ || !h.counted_ || a.bound_ != this) broken_invariant("a stream evicted that does not count");
  if (a.peer_open_ == 0) broken_invariant("a stream evicted from an account that holds none");
  // The hold is left not done: when the stream ends, done() sees it uncounted, skips the
  // decrements made here and still returns its credit.
  h.counted_ = false;
  h.refused_ = true;
  --a.peer_open_;
  --peer_open_;
  --peer_claims_;
  shares_.give(a.parties_);
  check();
}

OpenStreamBound::Done OpenStreamBound::done(StreamAccount& a, StreamHold& h) {
  Done out;
  if (h.done_) return out;
  h.done_ = true;
  // A released account gave back its holds with it.
  const bool counted = std::exchange(h.counted_, false) && !a.released_;
  if (counted) {
    if (a.bound_ != this) broken_invariant("a stream done in a bound that never counted it");
    if (h.peers_) {
      if (a.peer_open_ == 0) broken_invariant("a stream of the peer's done twice");
      --a.peer_open_;
      --peer_open_;
      --peer_claims_;
      shares_.give(a.parties_);
    } else {
      if (a.local_open_ == 0) broken_invariant("a stream of ours done twice");
      --a.local_open_;
      --local_open_;
      out.local_room = true;
    }
  }
  if (!h.peers_) {
    check();
    return out;
  }
  // Its credit comes back: at once while the bound has room and none are owed before, or to a connection
  // under its share whatever others hold; else in turn.
  if (a.joined_ && a.owner_.takes_credit()) {
    // With a bound of 100, 4 connections joined and claims at 100, a connection with 24 claims is
    // below its share of 25 and is paid at once, while one with 25 has to queue. Credit already
    // owed to this account goes first.
    if (a.owed_ == 0 && ((owed_.empty() && peer_claims_ < max_) || a.claims() < credit_share())) {
      grant(a);
    } else {
      // Only the first unit owed enters the queue, so an account stands there once however much it
      // is owed.
      if (a.owed_++ == 0) owed_.push_back(&a);
      out.credit_owed = true;
    }
  }
  // The claim this stream gave up may be just the room that the front of the queue was waiting
  // for.
  pay_owed();
  check();
  return out;
}

bool OpenStreamBound::grant(StreamAccount& a) {
  if (!a.owner_.takes_credit()) return false;
  // Counted before the owner hears of it, so a callback that reads the totals finds them current.
  ++a.credit_;
  ++peer_claims_;
  a.owner_.grant_credit();
  return true;
}

void OpenStreamBound::pay_owed() {
  // In turn while the bound has room; past it, each connection still up to its share, so that no connection
  // waits for credit others hold unused. A connection that takes no more credit (closing) leaves the turn.
  const size_t share = credit_share();
  // The length is fixed at the start: an account pushed back below is not visited again in this
  // pass, which ends even when nobody can be paid.
  for (size_t n = owed_.size(); n > 0 && !owed_.empty(); --n) {
    StreamAccount* a = owed_.front();
    owed_.pop_front();
    if (!a->owner_.takes_credit()) {
      // Leaving the queue must also clear the debt, since check() requires that an account is
      // queued exactly when it is owed something.
      a->owed_ = 0;
      continue;
    }
    while (a->owed_ > 0 && (peer_claims_ < max_ || a->claims() < share)) {
      --a->owed_;
      grant(*a);
    }
    if (a->owed_ > 0) owed_.push_back(a);
  }
}

void OpenStreamBound::forget(StreamAccount& a) {
  if (a.bound_ != this) return;
  if (a.joined_) {
    peer_claims_ -= a.claims();
    --joined_;
    // Shares are given back one stream at a time, and this must happen before parties_ and
    // peer_open_ are cleared below.
    for (uint64_t i = 0; i < a.peer_open_; ++i) shares_.give(a.parties_);
  }
  peer_open_ -= a.peer_open_;
  local_open_ -= a.local_open_;
  std::erase(owed_, &a);
  std::erase(accounts_, &a);
  a.bound_ = nullptr;
  a.released_ = true;
  a.joined_ = false;
  a.parties_ = {};
  a.credit_ = a.owed_ = a.peer_open_ = a.local_open_ = 0;
  check();
}

void OpenStreamBound::release(StreamAccount& a) {
  // Set here as well because forget() returns early for an account that was never kept, which must
  // still refuse a later join.
  a.released_ = true;
  forget(a);
  // The destructor's path skips this step, as paying would call into other connections' owners.
  pay_owed();
  check();
}

void OpenStreamBound::check() const {
#if KIV_CHECKS  // the walker: see invariant.hpp
  size_t peer_open = 0, claims = 0, local_open = 0, joined = 0;
  std::unordered_map<std::string, size_t> by_party;
  std::unordered_set<const StreamAccount*> owed(owed_.begin(), owed_.end());
  if (owed.size() != owed_.size()) broken_invariant("open streams: an account owed twice in the turn");
  for (const StreamAccount* a : accounts_) {
    if (a->bound_ != this) broken_invariant("open streams: an account kept by another bound");
    peer_open += a->peer_open_;
    local_open += a->local_open_;
    if ((a->owed_ > 0) != owed.contains(a))
      broken_invariant(fmt::format("open streams: an account owed {} {} the turn", a->owed_,
                                   a->owed_ > 0 ? "outside" : "in"));
    if (!a->joined_) {
      if (a->claims() != 0) broken_invariant("open streams: an account outside the bound holds claims");
      continue;
    }
    ++joined;
    claims += a->claims();
    // A stream is entered under both its key and its address, so 3 open streams add 3 to each;
    // shares_.held() is compared with the plain total instead.
    by_party[a->parties_.key] += a->peer_open_;
    by_party[a->parties_.addr] += a->peer_open_;
  }
  if (peer_open != peer_open_ || claims != peer_claims_ || local_open != local_open_ || joined != joined_ ||
      shares_.held() != peer_open_)
    broken_invariant(fmt::format("open streams: accounts hold {} peer's, {} claims, {} ours in {} joined; counted "
                                 "{}, {}, {} in {} ({} by party)",
                                 peer_open, claims, local_open, joined, peer_open_, peer_claims_, local_open_,
                                 joined_, shares_.held()));
  for (const auto& [party, n] : by_party) {
    if (shares_.held_by(party) != n)
      broken_invariant(fmt::format("open streams: {} holds {}, its share counts {}", party, n,
                                   shares_.held_by(party)));
  }
#endif
}

}  // namespace kiv::quic::detail
