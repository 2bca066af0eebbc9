// The internal state of one endpoint: its UDP sockets, the connection-id map that routes each datagram to its
// connection, the TLS identity and the connections. Loop: a socket turns readable -> each datagram goes to
// its connection's read_pkt (or starts a server connection, or is answered with a stateless reset, a Retry
// or version negotiation) -> write() on every connection the batch touched -> each re-arms its timer.
// Strand only (the endpoint's), save conn_count, which any thread may read; no locks.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "kiv/quic/bind_seams.hpp"
#include "kiv/quic/blocks.hpp"
#include "kiv/quic/cid.hpp"
#include "kiv/quic/conn_places.hpp"
#include "kiv/quic/event.hpp"
#include "kiv/quic/half_open.hpp"
#include "kiv/quic/handshake_rate.hpp"
#include "kiv/quic/ng.hpp"
#include "kiv/quic/open_stream_bound.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/tls.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kMaxIncoming = 64;  // authenticated connections waiting for accept()
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

class ConnImpl;
class LanDiscovery;

// One bound UDP socket, and the connections waiting for it to take datagrams again.
struct Socket {
  explicit Socket(const runtime::Executor& ex) : sock(ex) {}
  asio::ip::udp::socket sock;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  SocketAddr local_addr;
  bool gso = false;
  bool write_blocked = false;
  std::vector<std::weak_ptr<ConnImpl>> write_waiters;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  static Result<std::shared_ptr<EndpointImpl>> create(runtime::Executor ex, const BindOptions& options,
                                                      const TransportConfig& transport, const BindSeams& seams);
  ~EndpointImpl();

  // The strand all of this lives on (declared first: the Events are made from it).
  runtime::Strand strand;
  bool closed = false;

  // Who we are: the TLS identity of the node key, the ALPN labels we accept, our id and addresses, and the
  // secrets of stateless resets (derived from the key) and of Retry tokens (fresh per endpoint).
  std::unique_ptr<TlsIdentity> identity;
  std::vector<std::string> alpns;
  EndpointAddr own_addr;
  std::array<uint8_t, 32> reset_secret{};
  std::array<uint8_t, 32> retry_secret{};

  // What every connection is set up with.
  TransportConfig transport;
  size_t loopback_payload = 0;  // larger datagrams on loopback paths (0: the default size)
  size_t max_payload = 0;       // a fixed largest datagram payload on every path (0: none)

  // The sockets, and the buffers each receive and send round uses in turn.
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<uint8_t> rxbuf;
  std::vector<uint8_t> txbuf;

  // The connections: routed by id, every live one, the authenticated ones waiting for accept(), the bound on
  // server handshakes in progress and the rate at which each source may start them.
  std::unordered_map<Cid, ConnImpl*, CidHash> cids;
  // The stateless reset tokens of the peers' ids each connection may be sent to (ngtcp2's active ones): a
  // datagram for no id of ours is a reset only when its last bytes are one of them.
  std::unordered_map<ResetToken, ConnImpl*, ResetTokenHash> reset_tokens;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns;
  std::atomic<size_t> conn_count{0};
  std::deque<std::shared_ptr<ConnImpl>> incoming;
  Event accept_ev;
  HalfOpen half_open;
  HandshakeRate handshake_rate;

  // The stream bytes of every connection.
  BlockPool pool;

  // What peers make the endpoint hold (peer_bounds.cpp). open_streams: the streams that count as open, those
  // peers opened (with the credit they hold unused) and those opened here, each connection's account and each
  // party's share. conn_places: connections up, with each party's share.
  ConnPlaces conn_places;
  OpenStreamBound open_streams;
  Event local_room_ev;  // a stream opened here stopped counting (or a connection closed)
  std::string conn_limit_text() const;
  // Room for one more connection (of `p`: ConnParties{} for a dial of ours) when the bound is full: the least
  // recently used connection of the party giving to it (ConnPlaces::giver), at the address it gives at
  // (ConnPlaces::gives_at), goes, or of our own dials when no peer holds a place. False when none holds one.
  bool make_conn_room(const ConnParties& p);
  // A diagnostic line about a bound, at most one a second for each kind: how often it happened since.
  struct BoundTrace {
    ngtcp2_tstamp last = 0;
    uint64_t since = 0;
  };
  BoundTrace credit_wait_trace, stream_refusal_trace, conn_refusal_trace, state_trace;
  // What ngtcp2 holds for the connections (ng_heap.hpp), and its bound: past it, after a receive batch, the
  // connection holding the most of what the party holding the most holds goes, at once.
  size_t quic_state = 0;
  size_t max_quic_state = kMaxQuicState;
  void bound_quic_state();
  // Once connections have gone, the free pages of what they held go back to the system (ng_heap.hpp): now, or
  // when the allocator may next be asked.
  std::optional<asio::steady_timer> trim_timer;
  bool trim_due = false;
  void give_back_memory();
  void trace_bound(BoundTrace& trace, std::string_view what);

  // Discovery: our record file on this host (its path, when published) and the local network (when on and
  // bound beyond loopback).
  std::string discovery_record;
  std::shared_ptr<LanDiscovery> lan;

  // Where every outgoing datagram goes: the socket's own send unless the bind was given another.
  std::shared_ptr<DatagramSender> sender;

  void start();
  void close();
  // What close() leaves behind when its handler is dropped unrun (the runtime shut down first): the
  // connections, whose references to the endpoint would otherwise keep both alive for good.
  void abandon();
  Task<std::optional<std::shared_ptr<ConnImpl>>> accept();
  // Every open connection waiting, once there is one; empty once closed.
  Task<std::vector<std::shared_ptr<ConnImpl>>> accept_all();

  // The dial (dial.cpp), and the same within the bound on connections up (peer_bounds.cpp).
  Task<Result<std::shared_ptr<ConnImpl>>> connect(EndpointAddr to, std::string alpn);
  Task<Result<std::shared_ptr<ConnImpl>>> connect_bounded(EndpointAddr to, std::string alpn);
  // Where a dial goes first: the given addresses, or for an id alone those of its discovery records, each only
  // when a socket of ours can reach it (what the local network answers joins during the race).
  std::vector<SocketAddr> dial_targets(const EndpointAddr& to);
  std::vector<SocketAddr> usable_targets(const EndpointId& id, std::vector<SocketAddr> candidates);

  // For the connections.
  void register_cid(const Cid& cid, ConnImpl* c) { cids[cid] = c; }
  void unregister_cid(const Cid& cid) { cids.erase(cid); }
  void remove_conn(const std::shared_ptr<ConnImpl>& c);
  void server_ready(const std::shared_ptr<ConnImpl>& c);
  // Sends `count` packets laid out in txbuf (sizes in `sizes`) to `to`; false when the socket is full.
  bool send_packets(Socket& s, const sockaddr* to, socklen_t to_len, const size_t* sizes, size_t count);
  void wait_writable(Socket& s, const std::shared_ptr<ConnImpl>& c);
  Socket* socket_for(const SocketAddr& remote);
  // The intake of one datagram a socket read (the testing library's intake feeds it too).
  void on_datagram(Socket& s, const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                   ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched);
  // Writes what the connections a batch of datagrams reached have to send, and clears their marks.
  void write_touched(std::vector<ConnImpl*>& touched);

 private:
  explicit EndpointImpl(const runtime::Executor& ex);
  void read_loop(Socket& s);
  void on_readable(Socket& s);
  // Hands a packet to its connection and marks the connection for this batch's writes.
  void deliver_to(ConnImpl* c, const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                  ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched);
  // True when the datagram was a stateless reset for one of our connections: only the connection whose
  // peer gave the token it ends with sees it.
  bool take_stateless_reset(const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                            ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched);
  void send_stateless_reset(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_version_cid& vc,
                            size_t len);
  void send_retry(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_pkt_hd& hd);
  void send_version_negotiation(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_version_cid& vc);
  uint64_t reset_budget_ts_ = 0;
  int reset_budget_ = 0;
};

}  // namespace kiv::quic::detail
