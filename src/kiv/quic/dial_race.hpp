// The race of one dial, without its sockets: which address to try next and when, what the local network's
// answers add, when to ask the link, when to give up the attempts nothing answered, when the dial has ended and
// what it then reports. The dial (dial.cpp) runs the attempts and hands their ends here; the caller gives the
// time, so the rules below hold for any clock.
//
// The candidates race: a peer's list holds addresses this host cannot reach (its loopback, a private
// network), and an id alone may have several records (endpoints bound under one id in other processes, or a
// record that outlived its endpoint). Attempts start kDialStagger apart, the next one at once when all
// started ones have failed; the first confirmed handshake wins. The stagger holds for loopback candidates
// too: a peer on this host would otherwise complete a second handshake before the first one's win closes
// it, and see a connection come and go. The pinned key makes any winner the right peer, so a silent or
// foreign address cannot hold the dial. A close or refusal ends the race at once only once the peer has
// proven the key (DialReport::decided): before that anyone who saw our Initial can send one. Addresses that
// have not answered by kDialAnswerBound are given up while another attempt goes on, for a list as for an id
// alone; the last one left runs on to the caller's deadline. Strand only.
#pragma once

#include <optional>
#include <vector>

#include "kiv/quic/dial_order.hpp"
#include "kiv/quic/dial_report.hpp"
#include "kiv/quic/event.hpp"

namespace kiv::quic::detail {

class DialRace {
 public:
  // `targets` in the order they are tried; `asking`: an id alone, so the local network is asked too.
  DialRace(std::vector<SocketAddr> targets, bool asking, Clock::time_point start);

  // What the dial does next.
  struct Step {
    enum class Kind {
      Start,         // an attempt at `target`; its end comes back through lost() unless it wins
      Query,         // ask the link for the id
      GiveUpSilent,  // close the running attempts that have heard nothing, but the last one left
      Wait,          // until an attempt ends, an answer comes, or `wake`
      End,           // the dial failed: error()
    };
    Kind kind = Kind::Wait;
    SocketAddr target{};
    std::optional<Clock::time_point> wake;
  };
  Step step(Clock::time_point now);

  // An attempt that step() started, or that could not start, ended without a connection.
  void lost(const SocketAddr& at, QuicError e, ConnImpl::DialFailure rank, bool silent);
  // Whether the dial still takes the local network's answers.
  bool listening(Clock::time_point now) const;
  // Takes what the local network gives for the id (usable addresses), while listening(): `answered`, what the
  // id's holder answered to this dial's own queries, ahead of every address not yet tried; `heard`, the rest,
  // at the end. At most kMaxHintedTargets addresses come from the link over the dial; past that an answered
  // one takes the place of the last untried one heard otherwise.
  void take_hints(const std::vector<SocketAddr>& answered, const std::vector<SocketAddr>& heard);
  // The endpoint closed: nothing new starts or is taken (its close ends the started attempts).
  void close() { closed_ = true; }
  // After End: the dial's error, or none when it had no address to try.
  std::optional<QuicError> error();

  const std::vector<SocketAddr>& targets() const { return targets_; }

 private:
  bool answering(Clock::time_point now) const { return now < start_ + kDialAnswerBound; }

  std::vector<SocketAddr> targets_;
  size_t next_ = 0;     // targets_[next_] is the next one tried
  size_t pending_ = 0;  // started, not ended
  bool asking_;
  Clock::time_point start_;
  Clock::time_point next_at_;
  size_t queries_ = 0;  // of kLanQueryAt, sent or skipped
  std::vector<SocketAddr> hinted_;  // the targets the link added
  bool bound_over_ = false;
  bool closed_ = false;
  DialReport report_;
};

}  // namespace kiv::quic::detail
