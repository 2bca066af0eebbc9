// The internal state of one connection: an ngtcp2_conn and its GnuTLS session, its streams, its send queue,
// its timer and its closing and draining periods. ngtcp2 calls back into it through static trampolines
// (conn_callbacks.cpp), which never call back into the application: waiters are woken through Events.
// Loop: packets in (on_packet) -> write() fills a batch of packets from the send queue -> arm_timer().
// Strand only (the endpoint's); no locks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "kiv/quic/cid.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/event.hpp"
#include "kiv/quic/ng.hpp"
#include "kiv/quic/ng_heap.hpp"
#include "kiv/quic/open_stream_bound.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/stream_impl.hpp"
#include "kiv/quic/tls.hpp"

namespace kiv::quic::detail {

// ngtcp2's clock: the steady clock in nanoseconds.
inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline constexpr size_t kMaxBatch = 64;               // packets per write() round
inline constexpr size_t kMinBatch = 8;                // packets per write() round at the least, whatever the send quantum
inline constexpr ngtcp2_tstamp kTimerSlack = NGTCP2_MILLISECONDS;  // how late a connection's timer may fire
// The streams a peer may have open on one connection (the transport parameters' initial credit; each one's
// credit comes back once it stops counting as open).
inline constexpr uint64_t kStreamCredit = 100;

// Errors of this side's own making: no peer code or reason.
inline QuicError quic_error(ErrorKind kind, std::string message) { return QuicError{kind, std::move(message), 0, {}}; }
inline QuicError cancelled_error() { return quic_error(ErrorKind::Cancelled, "operation cancelled"); }

enum class ConnState { Handshaking, Open, Closing, Draining, Destroyed };

// What any connection of ours is told by ngtcp2 and its GnuTLS glue: keys, packet protection, Retry and
// Version Negotiation, randomness. A connection's own callbacks come on top.
ngtcp2_callbacks crypto_callbacks(bool server);

class ConnImpl final : public std::enable_shared_from_this<ConnImpl>, private StreamAccount::Owner {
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
  // Tears down at once (endpoint shutdown, end of closing/draining period): the ngtcp2 connection and the TLS
  // session go with it, whoever still holds the object (a handle, a stream kept for replay).
  void destroy();

  // Application operations; run on the strand.
  Task<Result<std::shared_ptr<StreamImpl>>> open_stream();
  Task<Result<std::shared_ptr<StreamImpl>>> accept_stream();
  Task<Result<size_t>> read(std::shared_ptr<StreamImpl> s, std::span<uint8_t> buf);
  // `whole`: take nothing until all of `data` can be taken at once.
  Task<Result<void>> write_all(std::shared_ptr<StreamImpl> s, std::span<const uint8_t> data, size_t* taken,
                               bool whole = false);
  Task<Result<void>> finish(std::shared_ptr<StreamImpl> s);
  void reset_stream(const std::shared_ptr<StreamImpl>& s, uint64_t code);
  void release_stream(const std::shared_ptr<StreamImpl>& s);
  Task<QuicError> closed();
  // Waits for the handshake (client: until confirmed).
  Task<Result<void>> handshake();
  // How telling a failed client handshake is, most telling first: the peer closed or refused it after proving
  // the dialed key, a close or refusal came before any such proof (anyone who sees our Initial can forge one),
  // the peer proved another key, or no answer came (unreachable, timed out, dropped).
  enum class DialFailure { PeerAnswered, UnprovenAnswer, WrongKey, NoAnswer };
  DialFailure dial_failure() const;

  // Immutable once the handshake completed.
  EndpointId remote_id;
  std::string alpn;
  uint64_t stable_id;
  // The peer's address: the handshake's until the peer proves a new one (a NAT rebinding). Any thread.
  SocketAddr remote_address() const;

  ConnState state = ConnState::Handshaking;
  std::optional<QuicError> close_error;
  bool handed_out = false;  // an application handle exists or existed
  bool touched = false;     // in the current receive batch
  bool got_stateless_reset = false;  // the peer no longer knows the connection (e.g. it restarted)
  bool heard = false;       // a packet of the peer's arrived
  std::atomic<OpenWait> open_wait{OpenWait::None};  // what the newest open that found no room waited for

  // The endpoint's bounds (peer_bounds.cpp). A connection up takes a place among those the endpoint keeps;
  // false when none is left.
  bool take_conn_place();
  // The party of the connection holding the most (none: this host's own dials) lost its place: this one,
  // its least recently used.
  void evict(const std::optional<std::string>& party);

  // ngtcp2 callbacks (the trampolines of conn_callbacks.cpp call these).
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
  int on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result result);
  int on_dcid_status();
  int on_verify(gnutls_session_t session);

  ngtcp2_conn* conn = nullptr;  // null once destroyed
  const NgHeap& ng_heap() const { return heap_; }
  const runtime::Strand& ep_strand() const;

 private:
  friend class EndpointImpl;
  // The C side of the callbacks (conn_callbacks.cpp): ngtcp2's table, GnuTLS's check of the peer's
  // certificate, and ngtcp2's way back from the TLS session to the connection.
  static ngtcp2_callbacks callbacks(bool server);
  static int verify_cb(gnutls_session_t session);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  void common_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool loopback);
  // The rest of either side's setup, once ngtcp2 made the connection: its TLS session, its keep-alive and
  // the first connection id of ours.
  void start_with(gnutls_session_t session, const ngtcp2_cid& scid);
  // An error ngtcp2 returned from a read, a write or a timer: closes, drains or fails the connection by its kind.
  void handle_conn_error(int rv);
  void enter_draining();
  // Writes the CONNECTION_CLOSE of `ce` into close_pkt_, which answers the peer's late packets; false when
  // none could be written.
  bool keep_close_packet(const ng::CloseError& ce);
  void fail_all(const QuicError& e);
  // Sends the first `count` packets of the endpoint's buffer to `to`; false when the socket was full.
  bool flush(const sockaddr_storage& to, socklen_t to_len, size_t count);
  // The parts of write() (conn_write.cpp). A round ends with nothing left to write or the socket full (Done),
  // at its bound with more perhaps left (Full), or with ngtcp2's error, the connection already dealt with
  // (Failed).
  struct TxBatch;
  enum class RoundEnd { Done, Full, Failed };
  // The streams out of credit go back to the send queue, since new packets may have brought some.
  void offer_blocked_again();
  RoundEnd write_round(ngtcp2_tstamp ts);
  // One packet from ngtcp2 into the batch's next place, with as much of `s` (if any) as fits, and what it took
  // of `s` accounted; ngtcp2's answer.
  ngtcp2_ssize write_packet(const std::shared_ptr<StreamImpl>& s, ngtcp2_path_storage& ps, const TxBatch& batch,
                            ngtcp2_tstamp ts);
  // True when ngtcp2's error `nwrite` was about `s` alone, which then leaves the send queue.
  bool set_stream_aside(const std::shared_ptr<StreamImpl>& s, ngtcp2_ssize nwrite);
  // The packet of `n` bytes ngtcp2 wrote for `remote` joins the batch, after a batch for another address has
  // gone; false when that one found the socket full.
  bool add_to_batch(TxBatch& batch, const ngtcp2_addr& remote, size_t n);
  // The front of the send queue once streams with nothing to send (or no credit to send it) have left it;
  // null when none is left. It stays queued: the write round decides where it goes next.
  std::shared_ptr<StreamImpl> next_stream_to_write();
  void set_path(const sockaddr* remote, socklen_t len);
  void on_timer();
  QuicError peer_close_error();
  bool is_server() const { return server_; }
  bool is_remote_stream(int64_t id) const { return ((id & 1) != 0) == !server_; }
  // The application took `n` bytes off the stream: their flow-control credit goes back to the peer.
  void consumed(StreamImpl& s, size_t n);
  // How many unacknowledged bytes `s` may hold now.
  uint64_t tx_share(const StreamImpl& s) const;

  // The endpoint's bounds (peer_bounds.cpp). The peer's credit counts from the handshake on; a stream of the
  // peer's beyond the bound is refused once ngtcp2 has returned, as is a connection beyond it. Closing gives
  // back all the connection held (leave_stream_bound, from destroy()).
  void join_stream_bound();
  void leave_stream_bound();
  void leave_conn_place();
  bool admit_peer_stream(const std::shared_ptr<StreamImpl>& s);
  // Refuses a stream of the peer's that counted as open, to make room for another party's.
  void evict_peer_stream(const std::shared_ptr<StreamImpl>& s, const std::string& party);
  std::shared_ptr<StreamImpl> newest_peer_stream() const;
  // The peer's direction of `s` has ended and been read, or the stream was let go: it stops counting, and a
  // stream of the peer's gives its credit back.
  void stream_done(StreamImpl& s);
  void refuse_pending();
  // What the bound on open streams asks of the connection (StreamAccount::Owner).
  bool takes_credit() const override;
  void grant_credit() override;
  bool give_room(const std::string& party) override;

  // Frees the ngtcp2 connection and the TLS session.
  void free_state();

  NgHeap heap_;  // what ngtcp2 allocates for `conn`: outlives it
  std::shared_ptr<EndpointImpl> ep_;
  Socket* sock_;
  bool server_;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::optional<EndpointId> expected_;
  std::string verify_failure_;
  bool closed_by_peer_ = false;  // a CONNECTION_CLOSE of the peer's ended it
  bool key_proven_ = false;      // client: the handshake completed, so the peer proved the dialed key
  std::optional<EndpointId> peer_key_;
  std::string half_open_key_;  // counted in the endpoint's half-open bound while set
  void leave_half_open();
  // What ngtcp2 validated last (the handshake's path at first). The writes go where ngtcp2 says, which while
  // it validates a new address is that one; the close goes where the close packet was written for.
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  mutable std::mutex remote_mu_;  // guards remote_addr_, which other threads read
  SocketAddr remote_addr_;
  sockaddr_storage close_to_{};
  socklen_t close_to_len_ = 0;

  // The endpoint's bounds (peer_bounds.cpp): whether this connection holds a place among those up (or is over
  // the bound and is to be closed), and its account with the bound on open streams (the credit its peer holds
  // and is owed, the streams of either side that count). The bound keeps the account until destroy().
  bool conn_counted_ = false;
  ConnParties parties_;          // while conn_counted_
  ngtcp2_tstamp last_used_ = 0;  // stream data in, or an open or write here
  bool refuse_conn_ = false;
  StreamAccount stream_account_{*this};
  std::vector<std::shared_ptr<StreamImpl>> to_refuse_;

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
  // The reset tokens of the peer's ids, as the endpoint's map has them; taken again from ngtcp2 after a read
  // or write that changed its ids.
  std::vector<ResetToken> reset_tokens_;
  bool reset_tokens_stale_ = false;
  void refresh_reset_tokens();
  void drop_reset_tokens();
  std::vector<uint8_t> close_pkt_;
  uint64_t close_pkt_rx_ = 0;
  ngtcp2_tstamp period_end_ = 0;
  size_t pkt_sizes_[kMaxBatch] = {};
};

inline const runtime::Strand& ConnImpl::ep_strand() const { return ep_->strand; }

}  // namespace kiv::quic::detail
