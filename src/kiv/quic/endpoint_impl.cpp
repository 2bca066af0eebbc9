// The endpoint: sockets, the receive loop and demultiplexing by connection id, new server connections,
// stateless resets, Retry, version negotiation, accept and close (the dial is dial.cpp). Strand only.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "kiv/crypto/hash.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/discovery.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/ng_heap.hpp"
#include "kiv/quic/udp.hpp"

namespace kiv::quic::detail {
namespace {

QuicError bind_error(std::string text) { return QuicError{ErrorKind::Bind, std::move(text), 0, {}}; }

// The stateless-reset secret follows from the node key, so a node restarted with its key can still end the
// connections its previous process had (their peers learn at once instead of after the idle timeout).
std::array<uint8_t, 32> derive_reset_secret(const Seed& secret_key) {
  // The label ties the derived key to this one use. Changing it changes the secret, so resets sent
  // after a restart would no longer match the tokens handed out before it.
  static constexpr std::string_view kLabel = "kiv quic stateless reset secret v1";
  auto prk = crypto::hkdf_sha256_extract({}, secret_key);
  auto okm = crypto::hkdf_sha256_expand(prk, {reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()}, 32);
  std::array<uint8_t, 32> out{};
  std::copy(okm.begin(), okm.end(), out.begin());
  crypto::wipe(okm);
  crypto::wipe(prk);
  return out;
}

// The addresses a wildcard socket is reached at: every interface address of its family, with its port.
void interface_addrs(const SocketAddr& bound, std::vector<SocketAddr>& out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    sockaddr_storage ss{};
    if (bound.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in));
    } else if (bound.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    SocketAddr a = to_socket_addr(reinterpret_cast<const sockaddr*>(&ss));
    // A link-local address works only together with a scope id, which means nothing on another
    // host.
    if (a.address().is_v6() && a.address().to_v6().is_link_local()) continue;
    a.port(bound.port());
    out.push_back(a);
  }
  ::freeifaddrs(list);
}

}  // namespace

EndpointImpl::EndpointImpl(const runtime::Executor& ex)
    : strand(asio::make_strand(ex)), accept_ev(strand), local_room_ev(strand) {}

// Covers an endpoint that ends without close(), such as after abandon(); after close() the path is
// empty.
EndpointImpl::~EndpointImpl() { remove_record(discovery_record); }

// Builds the whole endpoint but reads nothing yet: start() does that. An error return drops `ep`,
// and with it the sockets opened so far. The sockets are bound before the record is written,
// because the record needs the ports the system chose.
Result<std::shared_ptr<EndpointImpl>> EndpointImpl::create(runtime::Executor ex, const BindOptions& options,
                                                           const TransportConfig& transport, const BindSeams& seams) {
  std::shared_ptr<EndpointImpl> ep(new EndpointImpl(ex));
  if (options.relay.kind == RelayChoice::Kind::Custom) {
    return std::unexpected(bind_error("custom relay servers are not supported"));
  }
  auto identity = TlsIdentity::create(options.secret_key);
  if (!identity) return std::unexpected(bind_error(identity.error()));
  ep->identity = std::move(*identity);
  ep->alpns = options.alpns;
  ep->transport = transport;
  ep->reset_secret = derive_reset_secret(options.secret_key);
  // Random for each endpoint, unlike the reset secret, so a Retry token is good only at the
  // endpoint that issued it.
  crypto::random_bytes(ep->retry_secret);
  ResetTokenHash token_hash;
  crypto::random_bytes({reinterpret_cast<uint8_t*>(&token_hash.key), sizeof token_hash.key});
  ep->reset_tokens = decltype(ep->reset_tokens)(16, token_hash);
  ep->sender = seams.sender ? seams.sender : std::make_shared<SocketSender>();
  ep->loopback_payload = loopback_payload_size();
  ep->max_payload = options.max_udp_payload;
  ep->open_streams.set_max(options.max_open_streams);
  ep->conn_places.set_max(options.max_connections);
  ep->max_quic_state = options.max_quic_state;
  ep->handshake_rate.set_limits({options.handshake_burst, options.handshake_rate, options.host_handshake_rate});
  ep->rxbuf.resize(65536 + 4096);
  ep->txbuf.resize(kMaxBatch * 65536);

  std::vector<SocketAddr> wanted;
  switch (options.bind_mode.kind) {
    case BindMode::Kind::Loopback:
      wanted = {SocketAddr(asio::ip::address_v4::loopback(), 0), SocketAddr(asio::ip::address_v6::loopback(), 0)};
      // With this address given there is no IPv6 socket at all, and socket_for() returns null for
      // an IPv6 remote.
      if (!seams.loopback_v4.empty()) {
        asio::error_code ec;
        const auto v4 = asio::ip::make_address_v4(seams.loopback_v4, ec);
        if (ec || !v4.is_loopback()) return std::unexpected(bind_error("not an IPv4 loopback address"));
        wanted = {SocketAddr(v4, 0)};
      }
      break;
    case BindMode::Kind::Port:
      wanted = {SocketAddr(asio::ip::address_v4::any(), options.bind_mode.port),
                SocketAddr(asio::ip::address_v6::any(), options.bind_mode.port)};
      break;
    case BindMode::Kind::Default:
      wanted = {SocketAddr(asio::ip::address_v4::any(), 0), SocketAddr(asio::ip::address_v6::any(), 0)};
      break;
  }
  ep->own_addr.id = ep->identity->id();
  for (const auto& at : wanted) {
    auto bound = open_udp(at);
    if (!bound) return std::unexpected(bind_error(bound.error()));
    auto s = std::make_unique<Socket>(ep->strand);
    asio::error_code ec;
    // The socket owns the descriptor only once assign succeeds; until then it has to be closed by
    // hand, as below.
    s->sock.assign(at.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), bound->fd, ec);
    if (ec) {
      ::close(bound->fd);
      return std::unexpected(bind_error(ec.message()));
    }
    s->local = bound->local;
    s->local_len = bound->local_len;
    s->local_addr = to_socket_addr(reinterpret_cast<const sockaddr*>(&bound->local));
    s->gso = bound->gso;
    if (s->local_addr.address().is_unspecified()) {
      interface_addrs(s->local_addr, ep->own_addr.addrs);
    } else {
      ep->own_addr.addrs.push_back(s->local_addr);
    }
    ep->sockets.push_back(std::move(s));
  }
  // The option also switches off the record file on this host, not just the discovery on the local
  // network. With it unset, a record that cannot be written fails the bind.
  if (!options.no_mdns) {
    auto path = publish_record(ep->own_addr);
    if (!path) return std::unexpected(bind_error(path.error()));
    ep->discovery_record = *path;
    std::vector<SocketAddr> bound;
    for (const auto& s : ep->sockets) bound.push_back(s->local_addr);
    ep->lan = LanDiscovery::start(ep->strand, ep->own_addr, bound, options.secret_key);
  }
  return ep;
}

// The loops start on the strand, which owns the state they touch. shared_from_this() needs an
// owning pointer, so this cannot be done in the constructor.
void EndpointImpl::start() {
  asio::post(strand, [self = shared_from_this()] {
    for (auto& s : self->sockets) self->read_loop(*s);
  });
}

void EndpointImpl::read_loop(Socket& s) {
  if (closed) return;
  // Waits for readiness instead of receiving, so that on_readable can drain many datagrams for one
  // wake-up. The handler's `self` also keeps `s` alive, since close() closes the sockets but
  // leaves them in the list.
  s.sock.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this(), &s](const asio::error_code& ec) {
    if (ec || self->closed) return;
    self->on_readable(s);
    self->read_loop(s);
  });
}

// Drains the socket first and writes afterwards, so a connection that got many datagrams in the
// batch is written once. The limit of 64 receives lets other work on the strand have its turn; the
// next wait picks up what is left.
void EndpointImpl::on_readable(Socket& s) {
  // Raw pointers hold through the batch: a connection that ends meanwhile stays in conns until the
  // handler that remove_conn posts has run.
  std::vector<ConnImpl*> touched;
  ngtcp2_tstamp ts = now_ts();
  for (int round = 0; round < 64; ++round) {
    Received r = receive_datagrams(s.sock.native_handle(), rxbuf.data(), rxbuf.size());
    if (r.len < 0) break;
    size_t len = static_cast<size_t>(r.len);
    // One receive may return several datagrams joined together, each `segment` bytes long but for
    // a shorter last one: 3000 bytes with a segment of 1200 are handled as 1200, 1200 and 600. A
    // segment of 0 means a single datagram.
    size_t seg = r.segment ? r.segment : len;
    for (size_t off = 0; off < len; off += seg) {
      on_datagram(s, reinterpret_cast<const sockaddr*>(&r.from), r.from_len, rxbuf.data() + off,
                  std::min(seg, len - off), ts, touched);
    }
  }
  write_touched(touched);
  bound_quic_state();
}

void EndpointImpl::write_touched(std::vector<ConnImpl*>& touched) {
  // Keep the connections alive across their writes: a write may end one.
  std::vector<std::shared_ptr<ConnImpl>> keep;
  keep.reserve(touched.size());
  for (ConnImpl* c : touched) {
    c->touched = false;
    keep.push_back(c->shared_from_this());
  }
  for (auto& c : keep) c->write();
}

// Routes one datagram. A known destination id leads to its connection; an unknown one with a short
// header is tried as a peer's stateless reset and otherwise answered with one; an unknown one with
// a long header may open a server connection. The version is settled before the looked-up
// connection is used, so a packet of a foreign version does not get that far.
void EndpointImpl::on_datagram(Socket& s, const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                               ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched) {
  ngtcp2_version_cid vc;
  // A short header does not tell how long its connection id is, so the decoder is given kCidLen;
  // an id issued here with another length would not be found.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(s, from, from_len, vc);
    return;
  }
  if (rv != 0) return;
  auto it = cids.find(Cid(vc.dcid, vc.dcidlen));
  const bool long_header = (data[0] & 0x80) != 0;
  if (long_header && vc.version != NGTCP2_PROTO_VER_V1) {
    // Only version 1 reaches a connection. ngtcp2 still takes drafts 29 to 32 (and a v2 draft) as its own, and a
    // handshake of theirs runs on state v1 never reaches; they get what any other version gets. Version 0 is a
    // Version Negotiation packet, which only a connection we dialed may take.
    if (vc.version == 0) {
      if (it != cids.end() && !it->second->is_server()) deliver_to(it->second, from, from_len, data, len, ts, touched);
    } else if (it == cids.end() && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
      send_version_negotiation(s, from, from_len, vc);
    }
    return;
  }
  if (it != cids.end()) {
    deliver_to(it->second, from, from_len, data, len, ts, touched);
    return;
  }
  // Version 0 can only mean a short header here, as long headers of any version but 1 have
  // returned above.
  if (vc.version == 0) {
    if (take_stateless_reset(from, from_len, data, len, ts, touched)) return;
    send_stateless_reset(s, from, from_len, vc, len);
    return;
  }
  if (alpns.empty() || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::optional<ngtcp2_cid> odcid;
  // Only a token that starts with the Retry magic byte is verified; with any other token the
  // Initial is treated as if it had none.
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original;
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from),
                                         from_len, &hd.dcid, kRetryTokenLifetime, ts) != 0) {
      return;  // forged, expired or from another address
    }
    // A valid token shows that the client receives at this address. The id it first used comes
    // back out of the token and goes to init_server, since the client expects to see it in the
    // transport parameters.
    odcid = original;
  }
  std::string source = half_open_source(from);
  auto verdict = half_open.admit(source, odcid.has_value());
  // A handshake started is one admitted by both: a Retry or a drop starts none, so it takes no token.
  auto rate = verdict.admit ? handshake_rate.admit(source, odcid.has_value(), ts) : HandshakeRate::Verdict::Retry;
  if (rate == HandshakeRate::Verdict::Drop) return;
  if (rate == HandshakeRate::Verdict::Retry) {
    // A client accepts one Retry for an attempt, so one that has already returned a token gets
    // silence instead of a second.
    if (!odcid && hd.type == NGTCP2_PKT_INITIAL) send_retry(s, from, from_len, hd);
    return;
  }
  auto c = std::make_shared<ConnImpl>(shared_from_this(), &s, true);
  if (!c->init_server(hd, from, from_len, odcid ? &*odcid : nullptr)) {
    c->destroy();
    return;
  }
  // The evicted handshake ends unannounced, as a refused one would; destroy() frees its place and its ids, and
  // its deferred removal keeps the object alive past this receive batch, which may have touched it.
  if (verdict.evict) (*verdict.evict)->destroy();
  // The older handshake gives way only after init_server has succeeded, so an Initial that fails
  // there displaces nobody.
  half_open.add(source, c.get());
  c->half_open_key_ = std::move(source);
  conns.insert(c);
  c->on_packet(from, from_len, data, len, ts);
  if (c->state != ConnState::Destroyed) {
    c->touched = true;
    touched.push_back(c.get());
  }
}

void EndpointImpl::deliver_to(ConnImpl* c, const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                              ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched) {
  auto keep = c->shared_from_this();
  c->on_packet(from, from_len, data, len, ts);
  if (!c->touched && c->state != ConnState::Destroyed) {
    c->touched = true;
    touched.push_back(c);
  }
}

bool EndpointImpl::take_stateless_reset(const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                                        ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched) {
  // A reset carries no id of ours (its first bytes are random), only the token at its end: one lookup finds
  // the one connection it can be for, whose ngtcp2 state checks it. Anything else costs no connection a
  // decryption, nor counts in the bytes any of them has received from that address.
  if (len < NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) return false;
  ResetToken token;
  std::memcpy(token.data(), data + len - token.size(), token.size());
  auto it = reset_tokens.find(token);
  if (it == reset_tokens.end()) return false;
  auto c = it->second->shared_from_this();
  if (c->state != ConnState::Open && c->state != ConnState::Handshaking) return false;
  c->on_packet(from, from_len, data, len, ts);
  // A matching token is not enough: unless ngtcp2 took the packet as a reset, the caller goes on
  // as for any unknown short header and may answer with a reset of its own.
  if (!c->got_stateless_reset) return false;
  if (!c->touched && c->state != ConnState::Destroyed) {
    c->touched = true;
    touched.push_back(c.get());
  }
  return true;
}

void EndpointImpl::send_stateless_reset(Socket& s, const sockaddr* from, socklen_t from_len,
                                        const ngtcp2_version_cid& vc, size_t len) {
  // Smaller than what triggered it (so two endpoints cannot loop), and at most 100 per second.
  if (len < NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 2) return;
  // The budget belongs to a whole second of the clock, not to a sliding window, so up to 200
  // resets can go out close together around a change of second.
  uint64_t sec = now_ts() / NGTCP2_SECONDS;
  if (sec != reset_budget_ts_) {
    reset_budget_ts_ = sec;
    reset_budget_ = 100;
  }
  if (reset_budget_ <= 0) return;
  --reset_budget_;
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // The token follows from the secret and the id alone, so it can be rebuilt for a connection this
  // process has no state for.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &dcid) != 0) return;
  // The reset is randlen plus the 16-byte token, one byte less than its trigger and at most 80
  // bytes: a 43-byte packet gives a randlen of 26 and a reset of 42.
  size_t randlen = std::min<size_t>(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, 64);
  uint8_t rand[64];
  crypto::random_bytes({rand, randlen});
  auto n = ngtcp2_pkt_write_stateless_reset(txbuf.data(), txbuf.size(), token, rand, randlen);
  if (n <= 0) return;
  size_t sz = static_cast<size_t>(n);
  send_packets(s, from, from_len, &sz, 1);
}

void EndpointImpl::send_retry(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_pkt_hd& hd) {
  // Smaller than the padded Initial that asked for it, so no amplification.
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  // The client uses this id as the destination of its next Initial, where on_datagram checks the
  // token against it. No state is kept here: the token carries the original id and the time, and
  // is bound to the sender's address.
  crypto::random_bytes({scid.data, kCidLen});
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(), hd.version,
                                                     reinterpret_cast<const ngtcp2_sockaddr*>(from), from_len, &scid,
                                                     &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  auto n = ngtcp2_crypto_write_retry(txbuf.data(), NGTCP2_MAX_UDP_PAYLOAD_SIZE, hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, static_cast<size_t>(tokenlen));
  if (n <= 0) return;
  size_t sz = static_cast<size_t>(n);
  send_packets(s, from, from_len, &sz, 1);
}

void EndpointImpl::send_version_negotiation(Socket& s, const sockaddr* from, socklen_t from_len,
                                            const ngtcp2_version_cid& vc) {
  uint8_t unused = 0;
  crypto::random_bytes({&unused, 1});
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The ids swap places: the sender's source id becomes the reply's destination, by which the
  // client ties the reply to its attempt.
  auto n = ngtcp2_pkt_write_version_negotiation(txbuf.data(), txbuf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  if (n <= 0) return;
  size_t sz = static_cast<size_t>(n);
  send_packets(s, from, from_len, &sz, 1);
}

// The packets are taken from txbuf, which the whole endpoint shares, so whoever fills it must send
// before anything else writes there. After close nothing is sent, yet the answer is true.
bool EndpointImpl::send_packets(Socket& s, const sockaddr* to, socklen_t to_len, const size_t* sizes, size_t count) {
  if (closed) return true;
  return sender->send(s.sock.native_handle(), s.gso, to, to_len, txbuf.data(), sizes, count);
}

// Keeps at most one write wait running per socket, however many connections queue for it. The
// handler clears the flag and moves the list out before it wakes anyone, so a connection that
// blocks again can queue and start a new wait. The list holds weak references, and connections
// that are gone are skipped.
void EndpointImpl::wait_writable(Socket& s, const std::shared_ptr<ConnImpl>& c) {
  s.write_waiters.push_back(c);
  if (s.write_blocked) return;
  s.write_blocked = true;
  s.sock.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this(), &s](const asio::error_code& ec) {
    s.write_blocked = false;
    if (ec || self->closed) return;
    auto waiters = std::move(s.write_waiters);
    s.write_waiters.clear();
    for (auto& w : waiters) {
      if (auto c = w.lock()) c->schedule_write();
    }
  });
}

Socket* EndpointImpl::socket_for(const SocketAddr& remote) {
  for (auto& s : sockets) {
    if (s->local_addr.address().is_v6() == remote.address().is_v6()) return s.get();
  }
  return nullptr;
}

void EndpointImpl::remove_conn(const std::shared_ptr<ConnImpl>& c) {
  // Deferred: the connection may be in the middle of one of its own methods.
  asio::post(strand, [self = shared_from_this(), c] {
    self->conns.erase(c);
    self->give_back_memory();
  });
  std::erase(incoming, c);
}

// Trims freed memory at once or when trim_wait() allows it. trim_due keeps it to one pending
// timer, so many connections ending together share one trim. When the timer fires the conditions
// are checked again from the top, as they may have changed during the wait.
void EndpointImpl::give_back_memory() {
  if (closed || trim_due || !ng_shrunk()) return;
  const auto wait = trim_wait();
  if (wait.count() == 0) {
    trim_freed();
    return;
  }
  trim_due = true;
  if (!trim_timer) trim_timer.emplace(strand);
  trim_timer->expires_after(wait);
  trim_timer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->trim_due = false;
    if (!ec) self->give_back_memory();
  });
}

void EndpointImpl::server_ready(const std::shared_ptr<ConnImpl>& c) {
  if (closed) return;
  if (incoming.size() >= kMaxIncoming) {
    c->close_app(0, "accept queue full", QuicError{ErrorKind::LocallyClosed, "accept queue full", 0, {}});
    return;
  }
  incoming.push_back(c);
  accept_ev.notify();
}

Task<std::optional<std::shared_ptr<ConnImpl>>> EndpointImpl::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closed) co_return std::nullopt;
    while (!incoming.empty()) {
      auto c = incoming.front();
      incoming.pop_front();
      // A connection may have ended while it waited in the queue; such a one is dropped and the
      // next is tried.
      if (c->state == ConnState::Open) co_return c;
    }
    if (!co_await accept_ev.wait()) co_return std::nullopt;
  }
}

Task<std::vector<std::shared_ptr<ConnImpl>>> EndpointImpl::accept_all() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ConnImpl>> open;
  for (;;) {
    if (closed) co_return std::vector<std::shared_ptr<ConnImpl>>{};
    for (auto& c : incoming) {
      if (c->state == ConnState::Open) open.push_back(std::move(c));
    }
    // Clears out both the pointers left null by the move above and the connections that are no
    // longer open.
    incoming.clear();
    if (!open.empty()) co_return open;
    if (!co_await accept_ev.wait()) co_return std::vector<std::shared_ptr<ConnImpl>>{};
  }
}

void EndpointImpl::close() {
  if (closed) return;
  auto all = conns;
  for (auto& c : all) {
    c->close_app(0, "endpoint closed", QuicError{ErrorKind::EndpointClosed, "endpoint closed", 0, {}});
    c->destroy();
  }
  // Their deferred removals may never run (the runtime can stop first), and nothing can use them now.
  conns.clear();
  // Set only after the loop, because send_packets sends nothing once it is true and a closing
  // packet from close_app would be lost.
  closed = true;
  if (trim_timer) trim_timer->cancel();
  incoming.clear();
  accept_ev.notify();
  for (auto& s : sockets) {
    asio::error_code ec;
    // Closing cancels the pending waits, whose handlers hold a reference to the endpoint and would
    // otherwise keep it alive.
    s->sock.close(ec);
  }
  remove_record(discovery_record);
  discovery_record.clear();
  if (lan) lan->close();
}

// Lets go of the connections without calling close_app or destroy on them, and leaves the sockets,
// the timer and the record alone; the record is removed by the destructor.
void EndpointImpl::abandon() {
  closed = true;
  incoming.clear();
  conns.clear();
}

}  // namespace kiv::quic::detail
