// The dial: where a dial of an endpoint address goes (the addresses given, or for an id alone the local
// records and what the local network answers) and the race of handshakes at those targets, in the order of
// dial_order.cpp. The first confirmed handshake wins; the others are closed. Strand only (the endpoint's).
#include <algorithm>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/dial_order.hpp"
#include "kiv/quic/dial_race.hpp"
#include "kiv/quic/discovery.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/runtime/task_set.hpp"

namespace kiv::quic::detail {
namespace {

QuicError connect_error(std::string text) { return QuicError{ErrorKind::Connect, std::move(text), 0, {}}; }

// Why a dial cannot start at all: the endpoint closed, or an address given that no one host holds.
std::optional<QuicError> dial_refusal(bool closed, const EndpointAddr& to) {
  if (closed) return connect_error("endpoint closed");
  for (const auto& a : to.addrs) {
    if (!unicast_target(a)) return connect_error(fmt::format("not a unicast address: {}", socket_addr_text(a)));
  }
  return std::nullopt;
}

// The end of a dial that had nowhere to go.
QuicError no_target_error(const EndpointAddr& to) {
  return connect_error(to.addrs.empty() ? fmt::format("no address known for {}", to.id.to_hex())
                                        : std::string("no socket for the peer's address family"));
}

// One handshake of the race, with its outcome once it ended.
struct Attempt {
  std::shared_ptr<ConnImpl> conn;
  std::optional<Result<void>> outcome;
  bool lost = false;  // handed to the race
};

// The attempts of one dial and what the race makes of them. Off the coroutine's frame: GCC 12 takes a large
// asio frame's allocation and release for a mismatch. The list of attempts is shared with their handshake
// tasks, which may outlive the dial.
class Dial {
 public:
  Dial(std::shared_ptr<EndpointImpl> endpoint, EndpointAddr dialed, std::string label);

  // Starts a handshake at `target`; one that cannot start goes to the race as lost at once.
  void start(const SocketAddr& target);
  // Abandoned, failed or beaten, an attempt must not linger half-open.
  void drop_others(const ConnImpl* keep, const QuicError& why);
  // Takes the attempts that ended since the last look: the winner once one has won (the others closed), else
  // null, each that lost handed to the race or made once again.
  std::shared_ptr<ConnImpl> take_ends();
  // The race's next step, once it has heard whether the endpoint closed and what the local network answered.
  DialRace::Step next_step();
  // Does a step that is neither End nor Wait.
  void follow(const DialRace::Step& step);
  // Notifies `settled` at `wake`, if any.
  void wake_at(const std::optional<Clock::time_point>& wake);

  std::shared_ptr<EndpointImpl> ep;
  EndpointAddr to;
  std::string alpn;
  // An id alone also asks the local network and takes what it answers for a while (DialRace).
  bool asking;
  Clock::time_point started;
  DialRace race;
  std::shared_ptr<std::vector<Attempt>> attempts = std::make_shared<std::vector<Attempt>>();
  std::shared_ptr<Event> settled;
  asio::steady_timer timer;
  // The silent attempt left last at the answer bound: one that ends in its own handshake timeout (as long as
  // the broker's bound on the whole operation, which started first) is made once again, so that a caller with
  // a deadline sees its deadline end the dial, and one without still sees the dial end.
  const ConnImpl* last_left = nullptr;
  bool made_again = false;

 private:
  bool to_make_again(const Attempt& a) const;
  void make_again(size_t i);
  void report_lost(const Attempt& a);
  void give_up_silent();
};

Dial::Dial(std::shared_ptr<EndpointImpl> endpoint, EndpointAddr dialed, std::string label)
    : ep(std::move(endpoint)),
      to(std::move(dialed)),
      alpn(std::move(label)),
      asking(to.addrs.empty() && ep->lan != nullptr),
      started(Clock::now()),
      race(ep->dial_targets(to), asking, started),
      settled(std::make_shared<Event>(ep->strand)),
      timer(ep->strand) {}

Task<void> await_handshake(std::shared_ptr<std::vector<Attempt>> attempts, size_t i, std::shared_ptr<Event> settled) {
  auto hs = co_await (*attempts)[i].conn->handshake();
  (*attempts)[i].outcome = std::move(hs);
  settled->notify();
}

void Dial::start(const SocketAddr& target) {
  auto c = std::make_shared<ConnImpl>(ep, ep->socket_for(target), false);
  if (!c->init_client(target, to.id, alpn)) {
    race.lost(target, *c->close_error, ConnImpl::DialFailure::NoAnswer, false);
    c->destroy();
    return;
  }
  ep->conns.insert(c);
  c->write();
  attempts->push_back({c, std::nullopt});
  asio::co_spawn(ep->strand, await_handshake(attempts, attempts->size() - 1, settled), [](std::exception_ptr e) {
    if (e) runtime::detail::report_task_exception("dial attempt", e);
  });
}

void Dial::drop_others(const ConnImpl* keep, const QuicError& why) {
  for (auto& a : *attempts) {
    if (a.conn.get() != keep) a.conn->close_app(0, "", why);
  }
}

std::shared_ptr<ConnImpl> Dial::take_ends() {
  for (size_t i = 0; i < attempts->size(); ++i) {
    auto& a = (*attempts)[i];
    if (!a.outcome || a.lost) continue;
    if (*a.outcome) {
      drop_others(a.conn.get(), QuicError{ErrorKind::LocallyClosed, "another dial attempt won", 0, {}});
      return a.conn;
    }
    a.lost = true;
    if (to_make_again(a)) {
      make_again(i);
      continue;
    }
    report_lost(a);
  }
  return nullptr;
}

bool Dial::to_make_again(const Attempt& a) const {
  return a.conn.get() == last_left && !a.conn->heard && !ep->closed && !made_again;
}

void Dial::make_again(size_t i) {
  made_again = true;
  const SocketAddr again = (*attempts)[i].conn->remote_address();
  start(again);  // takes the ended attempt's place in the race (and may move `attempts`)
  if (attempts->size() > i + 1 && !attempts->back().outcome) last_left = attempts->back().conn.get();
}

void Dial::report_lost(const Attempt& a) {
  race.lost(a.conn->remote_address(), a.outcome->error(), a.conn->dial_failure(), !a.conn->heard);
  if (asking && a.conn->dial_failure() == ConnImpl::DialFailure::WrongKey) {
    ep->lan->forget(to.id, a.conn->remote_address());
  }
}

DialRace::Step Dial::next_step() {
  if (ep->closed) race.close();
  const auto now = Clock::now();
  if (race.listening(now)) {
    race.take_hints(ep->usable_targets(to.id, ep->lan->answered(to.id, started)),
                    ep->usable_targets(to.id, ep->lan->known(to.id)));
  }
  return race.step(now);
}

void Dial::follow(const DialRace::Step& step) {
  using Kind = DialRace::Step::Kind;
  if (step.kind == Kind::Query) {
    ep->lan->query(to.id);
  } else if (step.kind == Kind::Start) {
    start(step.target);
  } else if (step.kind == Kind::GiveUpSilent) {
    give_up_silent();
  }
}

void Dial::give_up_silent() {
  // A silent address is given up only while another attempt goes on: the last one left runs on to the
  // caller's deadline, since a peer on a long or lossy path may answer its Initial late.
  const Attempt* keep = nullptr;
  if (std::ranges::none_of(*attempts, [](const Attempt& a) { return !a.outcome && a.conn->heard; })) {
    for (const auto& a : *attempts)
      if (!a.outcome) keep = &a;
  }
  for (auto& a : *attempts) {
    if (!a.outcome && !a.conn->heard && &a != keep)
      a.conn->close_app(0, "", QuicError{ErrorKind::Connect, "handshake timed out", 0, {}});
  }
  if (keep && !keep->conn->heard) last_left = keep->conn.get();
}

void Dial::wake_at(const std::optional<Clock::time_point>& wake) {
  if (!wake) return;
  timer.expires_at(*wake);
  timer.async_wait([settled = settled](const asio::error_code& ec) {
    if (!ec) settled->notify();
  });
}

}  // namespace

std::vector<SocketAddr> EndpointImpl::dial_targets(const EndpointAddr& to) {
  // The records are files read on the strand: looked up only where they can change the outcome, for an id
  // alone, or for a list whose loopback addresses go before or after the others by whether the peer is here.
  std::vector<EndpointAddr> records;
  std::vector<SocketAddr> candidates = to.addrs;
  if (to.addrs.empty()) {
    records = lookup_records(to.id);
    for (const auto& record : records) candidates.insert(candidates.end(), record.addrs.begin(), record.addrs.end());
  }
  candidates = usable_targets(to.id, std::move(candidates));
  if (candidates.empty()) return candidates;
  const auto loopback = [](const SocketAddr& a) { return a.address().is_loopback(); };
  if (!to.addrs.empty() && std::ranges::any_of(candidates, loopback) && !std::ranges::all_of(candidates, loopback)) {
    records = lookup_records(to.id);
  }
  return dial_order(candidates, !records.empty());
}

std::vector<SocketAddr> EndpointImpl::usable_targets(const EndpointId& id, std::vector<SocketAddr> candidates) {
  std::erase_if(candidates, [&](const SocketAddr& a) { return socket_for(a) == nullptr; });
  // A peer on the same port of another host lists an address that is this very endpoint here (its loopback):
  // that handshake can only fail the key check, at the cost of a handshake with ourselves.
  if (id != own_addr.id) {
    auto others = candidates;
    std::erase_if(others, [&](const SocketAddr& a) { return std::ranges::find(own_addr.addrs, a) != own_addr.addrs.end(); });
    if (!others.empty()) candidates = std::move(others);
  }
  return candidates;
}

Task<Result<std::shared_ptr<ConnImpl>>> EndpointImpl::connect(EndpointAddr to, std::string alpn) {
  auto self = shared_from_this();
  const auto refusal = dial_refusal(closed, to);
  if (refusal) co_return std::unexpected(*refusal);
  auto dial = std::make_unique<Dial>(self, std::move(to), std::move(alpn));
  if (dial->race.targets().empty() && !dial->asking) co_return std::unexpected(no_target_error(dial->to));
  if (dial->asking) lan->watch(dial->to.id, dial->settled);
  for (;;) {
    auto winner = dial->take_ends();
    if (winner) co_return winner;
    const auto step = dial->next_step();
    if (step.kind == DialRace::Step::Kind::End) break;
    if (step.kind != DialRace::Step::Kind::Wait) {
      dial->follow(step);
      continue;
    }
    dial->wake_at(step.wake);
    const bool woken = co_await dial->settled->wait();
    dial->timer.cancel();
    if (!woken) {
      dial->drop_others(nullptr, cancelled_error());
      co_return std::unexpected(cancelled_error());
    }
  }
  auto e = dial->race.error();
  if (!e) co_return std::unexpected(no_target_error(dial->to));
  dial->drop_others(nullptr, *e);
  co_return std::unexpected(*e);
}

}  // namespace kiv::quic::detail
