// The dial: where a dial of an endpoint address goes (the addresses given, or for an id alone the local
// records and what the local network answers) and the race of handshakes at those targets, in the order of
// dial_order.cpp. The first confirmed handshake wins; the others are closed. Strand only (the endpoint's).
#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/dial_order.hpp"
#include "kiv/quic/dial_report.hpp"
#include "kiv/quic/discovery.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/runtime/task_set.hpp"

namespace kiv::quic::detail {
namespace {

QuicError connect_error(std::string text) { return QuicError{ErrorKind::Connect, std::move(text), 0, {}}; }

// The local network's answers come in while the dial still takes new addresses.
static_assert(kLanWindow <= kDialAnswerBound);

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
  std::vector<SocketAddr> targets = dial_targets(to);
  // An id alone also asks the local network and takes what it answers until kLanWindow has passed.
  const bool asking = to.addrs.empty() && lan != nullptr;
  const auto unknown = [&] {
    return connect_error(to.addrs.empty() ? fmt::format("no address known for {}", to.id.to_hex())
                                          : std::string("no socket for the peer's address family"));
  };
  if (targets.empty() && !asking) co_return std::unexpected(unknown());
  // The candidates race: a peer's list holds addresses this host cannot reach (its loopback, a private
  // network), and an id alone may have several records (endpoints bound under one id in other processes, or a
  // record that outlived its endpoint). Attempts start kDialStagger apart, the next one at once when all
  // started ones have failed; the first confirmed handshake wins. The stagger holds for loopback candidates
  // too: a peer on this host would otherwise complete a second handshake before the first one's win closes
  // it, and see a connection come and go. The pinned key makes any winner the right peer, so a silent or
  // foreign address cannot hold the dial. A close or refusal ends the race at once only once the peer has
  // proven the key: before that anyone who saw our Initial can send one (its keys come from the connection
  // id it carries in the clear), and a refusal of the protocol comes before the certificate. Such an answer
  // ends only its attempt; it is what the dial reports when no other candidate connects. Addresses that have
  // not answered by kDialAnswerBound are given up, for a list as for an id alone.
  struct Attempt {
    std::shared_ptr<ConnImpl> conn;
    std::optional<Result<void>> outcome;
    bool reported = false;  // its failure is in the report
  };
  auto attempts = std::make_shared<std::vector<Attempt>>();
  attempts->reserve(targets.size());
  auto settled = std::make_shared<Event>(strand);
  // Off the coroutine's frame: GCC 12 takes a large asio frame's allocation and release for a mismatch.
  auto report = std::make_unique<DialReport>();
  auto start = [&](const SocketAddr& target) {
    auto c = std::make_shared<ConnImpl>(self, socket_for(target), false);
    if (!c->init_client(target, to.id, alpn)) {
      report->failed(target, *c->close_error, ConnImpl::DialFailure::NoAnswer, false);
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
  asio::steady_timer stagger(strand);
  size_t next = 0;
  const auto dial_start = std::chrono::steady_clock::now();
  auto next_at = dial_start;
  size_t queries = 0;  // of kLanQueryAt, sent or skipped
  size_t hinted = 0;   // targets the local network's answers added
  bool bound_over = false;
  if (asking) lan->watch(to.id, settled);
  for (;;) {
    size_t pending = 0;
    for (auto& a : *attempts) {
      if (!a.outcome) {
        ++pending;
        continue;
      }
      if (*a.outcome) {
        drop_others(a.conn.get(), QuicError{ErrorKind::LocallyClosed, "another dial attempt won", 0, {}});
        co_return a.conn;
      }
      if (a.reported) continue;
      a.reported = true;
      report->failed(a.conn->remote_address(), a.outcome->error(), a.conn->dial_failure(), !a.conn->heard);
      if (asking && a.conn->dial_failure() == ConnImpl::DialFailure::WrongKey) lan->forget(to.id, a.conn->remote_address());
    }
    if (report->decided()) break;
    // A closed endpoint takes no new connection: its close ended the started ones.
    if (closed) next = targets.size();
    const auto now = std::chrono::steady_clock::now();
    const bool listening = asking && !closed && now < dial_start + kLanWindow;
    const bool answering = now < dial_start + kDialAnswerBound;
    if (listening) {
      if (queries < std::size(kLanQueryAt) && now >= dial_start + kLanQueryAt[queries]) {
        lan->query(to.id);
        while (queries < std::size(kLanQueryAt) && now >= dial_start + kLanQueryAt[queries]) ++queries;
      }
      for (const auto& a : usable_targets(to.id, lan->known(to.id))) {
        if (hinted == kMaxHintedTargets) break;
        if (std::ranges::find(targets, a) != targets.end()) continue;
        targets.push_back(a);
        ++hinted;
      }
    }
    if (answering && next < targets.size() && (pending == 0 || now >= next_at)) {
      start(targets[next++]);
      next_at = now + kDialStagger;
      continue;
    }
    if (pending == 0 && !listening) break;
    if (!answering && !bound_over) {
      // Attempts at addresses that never answered end here: an address of a peer that has gone, or one that
      // never was the peer's, would otherwise hold the dial until the handshake's own timeout.
      bound_over = true;
      for (auto& a : *attempts) {
        if (!a.outcome && !a.conn->heard) a.conn->close_app(0, "", QuicError{ErrorKind::Connect, "handshake timed out", 0, {}});
      }
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> wake;
    if (answering && next < targets.size()) wake = next_at;
    if (listening) {
      auto until = queries < std::size(kLanQueryAt) ? dial_start + kLanQueryAt[queries] : dial_start + kLanWindow;
      wake = wake ? std::min(*wake, until) : until;
    }
    if (!bound_over) wake = wake ? std::min(*wake, dial_start + kDialAnswerBound) : dial_start + kDialAnswerBound;
    if (wake) {
      stagger.expires_at(*wake);
      stagger.async_wait([settled](const asio::error_code& ec) {
        if (!ec) settled->notify();
      });
    }
    const bool woken = co_await settled->wait();
    stagger.cancel();
    if (!woken) {
      drop_others(nullptr, cancelled_error());
      co_return std::unexpected(cancelled_error());
    }
  }
  for (size_t i = next; i < targets.size(); ++i) report->untried(targets[i]);
  if (report->empty()) co_return std::unexpected(unknown());
  QuicError e = report->error();
  drop_others(nullptr, e);
  co_return std::unexpected(e);
}

}  // namespace kiv::quic::detail
