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
  if (closed) co_return std::unexpected(connect_error("endpoint closed"));
  for (const auto& a : to.addrs) {
    if (!unicast_target(a)) co_return std::unexpected(connect_error(fmt::format("not a unicast address: {}", socket_addr_text(a))));
  }
  // An id alone also asks the local network and takes what it answers for a while (DialRace).
  const bool asking = to.addrs.empty() && lan != nullptr;
  const auto unknown = [&] {
    return connect_error(to.addrs.empty() ? fmt::format("no address known for {}", to.id.to_hex())
                                          : std::string("no socket for the peer's address family"));
  };
  // Off the coroutine's frame: GCC 12 takes a large asio frame's allocation and release for a mismatch.
  const auto dial_start = Clock::now();
  auto race = std::make_unique<DialRace>(dial_targets(to), asking, dial_start);
  if (race->targets().empty() && !asking) co_return std::unexpected(unknown());
  struct Attempt {
    std::shared_ptr<ConnImpl> conn;
    std::optional<Result<void>> outcome;
    bool lost = false;  // handed to the race
  };
  auto attempts = std::make_shared<std::vector<Attempt>>();
  auto settled = std::make_shared<Event>(strand);
  auto start = [&](const SocketAddr& target) {
    auto c = std::make_shared<ConnImpl>(self, socket_for(target), false);
    if (!c->init_client(target, to.id, alpn)) {
      race->lost(target, *c->close_error, ConnImpl::DialFailure::NoAnswer, false);
      c->destroy();
      return;
    }
    conns.insert(c);
    c->write();
    attempts->push_back({c, std::nullopt});
    asio::co_spawn(
        strand,
        [](std::shared_ptr<std::vector<Attempt>> attempts, size_t i, std::shared_ptr<Event> settled) -> Task<void> {
          auto hs = co_await (*attempts)[i].conn->handshake();
          (*attempts)[i].outcome = std::move(hs);
          settled->notify();
        }(attempts, attempts->size() - 1, settled),
        [](std::exception_ptr e) {
          if (e) runtime::detail::report_task_exception("dial attempt", e);
        });
  };
  // Abandoned, failed or beaten, an attempt must not linger half-open.
  auto drop_others = [&](const ConnImpl* keep, const QuicError& why) {
    for (auto& a : *attempts) {
      if (a.conn.get() != keep) a.conn->close_app(0, "", why);
    }
  };
  asio::steady_timer timer(strand);
  if (asking) lan->watch(to.id, settled);
  // The silent attempt left last at the answer bound: one that ends in its own handshake timeout (as long as
  // the broker's bound on the whole operation, which started first) is made once again, so that a caller with a
  // deadline sees its deadline end the dial, and one without still sees the dial end.
  const ConnImpl* last_left = nullptr;
  bool made_again = false;
  for (;;) {
    for (size_t i = 0; i < attempts->size(); ++i) {
      auto& a = (*attempts)[i];
      if (!a.outcome || a.lost) continue;
      if (*a.outcome) {
        drop_others(a.conn.get(), QuicError{ErrorKind::LocallyClosed, "another dial attempt won", 0, {}});
        co_return a.conn;
      }
      a.lost = true;
      if (a.conn.get() == last_left && !a.conn->heard && !closed && !made_again) {
        made_again = true;
        const SocketAddr again = a.conn->remote_address();
        start(again);  // takes the ended attempt's place in the race (and may move `attempts`)
        if (attempts->size() > i + 1 && !attempts->back().outcome) last_left = attempts->back().conn.get();
        continue;
      }
      race->lost(a.conn->remote_address(), a.outcome->error(), a.conn->dial_failure(), !a.conn->heard);
      if (asking && a.conn->dial_failure() == ConnImpl::DialFailure::WrongKey) lan->forget(to.id, a.conn->remote_address());
    }
    if (closed) race->close();
    const auto now = Clock::now();
    if (race->listening(now)) {
      race->take_hints(usable_targets(to.id, lan->answered(to.id, dial_start)), usable_targets(to.id, lan->known(to.id)));
    }
    const auto step = race->step(now);
    using Kind = DialRace::Step::Kind;
    if (step.kind == Kind::End) break;
    if (step.kind == Kind::Query) {
      lan->query(to.id);
    } else if (step.kind == Kind::Start) {
      start(step.target);
    } else if (step.kind == Kind::GiveUpSilent) {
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
    } else {
      if (step.wake) {
        timer.expires_at(*step.wake);
        timer.async_wait([settled](const asio::error_code& ec) {
          if (!ec) settled->notify();
        });
      }
      const bool woken = co_await settled->wait();
      timer.cancel();
      if (!woken) {
        drop_others(nullptr, cancelled_error());
        co_return std::unexpected(cancelled_error());
      }
    }
  }
  auto e = race->error();
  if (!e) co_return std::unexpected(unknown());
  drop_others(nullptr, *e);
  co_return std::unexpected(*e);
}

}  // namespace kiv::quic::detail
