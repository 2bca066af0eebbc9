// Internals of the QUIC layer. One EndpointImpl per endpoint: its UDP sockets, connection-id map, TLS
// identity and connections, all touched only on its strand. A ConnImpl wraps one ngtcp2_conn and its GnuTLS
// session; ngtcp2 callbacks are static trampolines into ConnImpl methods and never call back into the
// application (waiters are woken through posted timer cancellations). Loop: socket readable -> read_pkt for
// each datagram -> write() on every touched connection -> re-arm its timer.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "kiv/quic/blocks.hpp"
#include "kiv/quic/half_open.hpp"
#include "kiv/quic/impair.hpp"
#include "kiv/quic/ng.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/tls.hpp"

namespace kiv::quic::detail {

using Clock = std::chrono::steady_clock;
inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline constexpr size_t kCidLen = 16;
inline constexpr uint64_t kTxHighWater = 4 << 20;     // unacknowledged bytes per stream before write waits
// The streams holding unacknowledged bytes share that much between them, each at least kTxMinShare: many
// streams holding a stream's worth each leave every copy and encryption on memory long out of the cache.
// A share, not a common bound, so that a stream whose reader stalls holds back no other.
inline constexpr uint64_t kTxMinShare = 256 << 10;
inline constexpr size_t kMaxIncoming = 64;            // authenticated connections waiting for accept()
inline constexpr size_t kMaxBatch = 64;               // packets per write() round
inline constexpr size_t kMinBatch = 8;                // packets per write() round at the least, whatever the send quantum
inline constexpr ngtcp2_tstamp kTimerSlack = NGTCP2_MILLISECONDS;  // how late a connection's timer may fire
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// A wake-up for waiters on the endpoint's strand: notify() wakes every current waiter, which then re-checks
// its condition. wait() returns false once the waiting coroutine is cancelled.
class Event {
 public:
  explicit Event(const runtime::Executor& ex) : ex_(ex) {}
  Task<bool> wait();
  void notify() {
    for (auto* t : waiting_) t->cancel();
    waiting_.clear();
  }

 private:
  runtime::Executor ex_;
  std::vector<asio::steady_timer*> waiting_;
};

struct Cid {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  Cid() = default;
  Cid(const uint8_t* p, size_t n) : len(static_cast<uint8_t>(n)) { std::copy(p, p + n, data.begin()); }
  explicit Cid(const ngtcp2_cid& c) : Cid(c.data, c.datalen) {}
  bool operator==(const Cid& o) const { return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin()); }
};
struct CidHash {
  size_t operator()(const Cid& c) const noexcept {
    size_t h = 1469598103934665603ull;
    for (size_t i = 0; i < c.len; ++i) h = (h ^ c.data[i]) * 1099511628211ull;
    return h;
  }
};

class ConnImpl;
class EndpointImpl;
class LanDiscovery;

struct StreamImpl {
  explicit StreamImpl(const runtime::Executor& ex) : ev(ex) {}
  int64_t id = -1;
  Event ev;
  // Receiving: in-order bytes not yet read by the application. While a reader waits on an empty buffer it
  // lends its own: arriving bytes are copied there directly, up to rx_lent_cap.
  RxBuffer rx;
  uint8_t* rx_lent = nullptr;
  size_t rx_lent_cap = 0;
  size_t rx_lent_len = 0;
  bool rx_fin = false;
  bool rx_reset = false;
  uint64_t rx_reset_code = 0;
  // Sending: blocks from tx_base; bytes [tx_acked, tx_end) are kept until acknowledged.
  std::deque<std::unique_ptr<Block>> tx_blocks;
  uint64_t tx_base = 0;
  uint64_t tx_acked = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  bool tx_stopped = false;
  uint64_t tx_stop_code = 0;
  bool blocked = false;        // out of stream flow-control credit
  bool queued = false;         // in the connection's send queue
  bool closed = false;         // ngtcp2 is done with it
  bool released = false;       // the application dropped every handle

  bool has_pending() const { return !tx_reset && !tx_stopped && (tx_sent < tx_end || (fin_requested && !fin_sent)); }
  // Received bytes: into the lent reader buffer while it has room, the rest into `rx`.
  void rx_deliver(BlockPool& pool, const uint8_t* data, size_t n);
};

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

enum class ConnState { Handshaking, Open, Closing, Draining, Destroyed };

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> ep, Socket* sock, bool server);
  ~ConnImpl();

  // Creation: false with `close_error` set on failure.
  bool init_client(const SocketAddr& remote, const EndpointId& expected, const std::string& alpn);
  // `odcid`: the client's first destination id when it came back with a Retry token, else null.
  bool init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remote_len, const ngtcp2_cid* odcid);

  void on_packet(const sockaddr* remote, socklen_t remote_len, const uint8_t* data, size_t len, ngtcp2_tstamp ts);
  void write();
  void schedule_write();
  void arm_timer();
  // Application close: CONNECTION_CLOSE with the code, then the closing period.
  void close_app(uint64_t code, std::string_view reason, QuicError why);
  // Tears down at once (endpoint shutdown, end of closing/draining period).
  void destroy();

  // Application operations; run on the strand.
  Task<Result<std::shared_ptr<StreamImpl>>> open_stream();
  Task<Result<std::shared_ptr<StreamImpl>>> accept_stream();
  Task<Result<size_t>> read(std::shared_ptr<StreamImpl> s, std::span<uint8_t> buf);
  Task<Result<void>> write_all(std::shared_ptr<StreamImpl> s, std::span<const uint8_t> data, size_t* taken);
  Task<Result<void>> finish(std::shared_ptr<StreamImpl> s);
  void reset_stream(const std::shared_ptr<StreamImpl>& s, uint64_t code);
  void release_stream(const std::shared_ptr<StreamImpl>& s);
  Task<QuicError> closed();
  // Waits for the handshake (client: until confirmed).
  Task<Result<void>> handshake();
  // How telling a failed client handshake is, most telling first: the peer closed or refused it itself, the
  // peer proved another key, or no answer came (unreachable, timed out, dropped).
  enum class DialFailure { PeerAnswered, WrongKey, NoAnswer };
  DialFailure dial_failure() const;

  // Immutable once the handshake completed.
  EndpointId remote_id;
  std::string alpn;
  SocketAddr remote_addr;
  uint64_t stable_id;

  ConnState state = ConnState::Handshaking;
  std::optional<QuicError> close_error;
  bool handed_out = false;  // an application handle exists or existed
  bool touched = false;     // in the current receive batch
  bool got_stateless_reset = false;  // the peer no longer knows the connection (e.g. it restarted)
  bool heard = false;       // a packet of the peer's arrived

  // ngtcp2 callbacks (trampolines in conn.cpp call these).
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len, StreamImpl* s);
  int on_acked(int64_t id, uint64_t offset, uint64_t len, StreamImpl* s);
  int on_stream_open(int64_t id);
  int on_stream_close(uint32_t flags, int64_t id, uint64_t code, StreamImpl* s);
  int on_stream_reset(int64_t id, uint64_t code, StreamImpl* s);
  int on_stop_sending(int64_t id, uint64_t code, StreamImpl* s);
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_extend_max_local_streams();
  int on_extend_max_stream_data(StreamImpl* s);
  int on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_verify(gnutls_session_t session);

  ngtcp2_conn* conn = nullptr;
  const runtime::Strand& ep_strand() const;

 private:
  friend class EndpointImpl;
  void common_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool loopback);
  void handle_read_error(int rv);
  void enter_draining();
  void fail_all(const QuicError& e);
  void flush(size_t count);
  void set_path(const sockaddr* remote, socklen_t len);
  void on_timer();
  QuicError peer_close_error();
  bool is_remote_stream(int64_t id) const { return ((id & 1) != 0) == !server_; }
  // The application took `n` bytes off the stream: their flow-control credit goes back to the peer.
  void consumed(StreamImpl& s, size_t n);
  // How many unacknowledged bytes `s` may hold now.
  uint64_t tx_share(const StreamImpl& s) const;

  std::shared_ptr<EndpointImpl> ep_;
  Socket* sock_;
  bool server_;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::optional<EndpointId> expected_;
  std::string verify_failure_;
  bool closed_by_peer_ = false;  // a CONNECTION_CLOSE of the peer's ended it
  std::optional<EndpointId> peer_key_;
  std::string half_open_key_;  // counted in the endpoint's half-open bound while set
  void leave_half_open();
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;

  Event ev_;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool write_posted_ = false;
  std::unordered_map<int64_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> accept_queue_;
  std::deque<std::shared_ptr<StreamImpl>> send_queue_;
  // Streams out of credit (their own or the connection's: ngtcp2 0.12 reports both as STREAM_DATA_BLOCKED
  // and has no callback for MAX_DATA); each write round after new packets offers them again.
  std::vector<std::shared_ptr<StreamImpl>> conn_blocked_;
  std::vector<Cid> cids_;
  std::vector<uint8_t> close_pkt_;
  uint64_t close_pkt_rx_ = 0;
  ngtcp2_tstamp period_end_ = 0;
  size_t pkt_sizes_[kMaxBatch] = {};
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  static Result<std::shared_ptr<EndpointImpl>> create(runtime::Executor ex, const BindOptions& options,
                                                      const TransportConfig& transport);
  ~EndpointImpl();

  runtime::Strand strand;
  std::unique_ptr<TlsIdentity> identity;
  std::vector<std::string> alpns;
  TransportConfig transport;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::unordered_map<Cid, ConnImpl*, CidHash> cids;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns;
  std::deque<std::shared_ptr<ConnImpl>> incoming;
  Event accept_ev;
  std::array<uint8_t, 32> reset_secret{};
  std::array<uint8_t, 32> retry_secret{};
  HalfOpen half_open;
  std::unique_ptr<Impairer> impairer;  // tests only
  bool closed = false;
  bool omit_client_certificate = false;  // tests: dial without presenting a key
  std::atomic<size_t> conn_count{0};
  BlockPool pool;
  size_t loopback_payload = 0;  // larger datagrams on loopback paths (0: the default size)
  size_t max_payload = 0;       // a fixed largest datagram payload on every path (0: none)
  std::vector<uint8_t> rxbuf;
  std::vector<uint8_t> txbuf;
  std::string discovery_record;  // path of our local-discovery file, when published
  std::shared_ptr<LanDiscovery> lan;  // local-network discovery, when on and bound beyond loopback
  EndpointAddr own_addr;

  void start();
  void close();
  // What close() leaves behind when its handler is dropped unrun (the runtime shut down first): the
  // connections, whose references to the endpoint would otherwise keep both alive for good.
  void abandon();
  Task<Result<std::shared_ptr<ConnImpl>>> connect(EndpointAddr to, std::string alpn);
  Task<std::optional<std::shared_ptr<ConnImpl>>> accept();

  void register_cid(const Cid& cid, ConnImpl* c) { cids[cid] = c; }
  void unregister_cid(const Cid& cid) { cids.erase(cid); }
  void remove_conn(const std::shared_ptr<ConnImpl>& c);
  void server_ready(const std::shared_ptr<ConnImpl>& c);
  // Sends `count` packets laid out in txbuf (sizes in `sizes`) to `to`; false when the socket is full.
  bool send_packets(Socket& s, const sockaddr* to, socklen_t to_len, const size_t* sizes, size_t count);
  void wait_writable(Socket& s, const std::shared_ptr<ConnImpl>& c);
  Socket* socket_for(const SocketAddr& remote);
  // Where a dial goes: the given addresses, or for an id alone those of its discovery records and of what
  // the local network answered, each only when a socket of ours can reach it.
  std::vector<SocketAddr> dial_targets(const EndpointAddr& to);
  std::vector<SocketAddr> usable_targets(const EndpointId& id, std::vector<SocketAddr> candidates);

 private:
  explicit EndpointImpl(const runtime::Executor& ex);
  void read_loop(Socket& s);
  void on_readable(Socket& s);
  void on_datagram(Socket& s, const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len,
                   ngtcp2_tstamp ts, std::vector<ConnImpl*>& touched);
  // True when the datagram was a stateless reset for one of our connections on that path.
  bool take_stateless_reset(const sockaddr* from, const uint8_t* data, size_t len, ngtcp2_tstamp ts,
                            std::vector<ConnImpl*>& touched);
  void send_stateless_reset(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_version_cid& vc,
                            size_t len);
  void send_retry(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_pkt_hd& hd);
  void send_version_negotiation(Socket& s, const sockaddr* from, socklen_t from_len, const ngtcp2_version_cid& vc);
  uint64_t reset_budget_ts_ = 0;
  int reset_budget_ = 0;
};

// Application handles: dropping the last one closes or releases the object on the strand.
// Closes `ep` on its strand (abandons it when the runtime shuts down before that runs).
void post_close(const std::shared_ptr<EndpointImpl>& ep);

struct EndpointRef {
  std::shared_ptr<EndpointImpl> ep;
  ~EndpointRef();
};
struct ConnRef {
  std::shared_ptr<EndpointRef> ep;
  std::shared_ptr<ConnImpl> conn;
  ~ConnRef();
};
struct StreamRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamImpl> s;
  ~StreamRef();
};

inline const runtime::Strand& ConnImpl::ep_strand() const { return ep_->strand; }

}  // namespace kiv::quic::detail
