// Local-network discovery of one endpoint: beside the per-host records, its id and addresses go out on a link-local
// multicast group of ours (239.255.107.118 and ff12::6b76, port 27510, TTL and hop limit 1) on every multicast interface
// of the families the endpoint has a wildcard socket for. It answers queries for its own id (at a bounded rate that
// each querier shares equally with those heard lately, lan_pacer.hpp) with its addresses on that interface and the
// query's nonce, announces itself when it comes up, says goodbye when it closes, each of these signed by its key (lan_packet.hpp). Each of its own queries
// carries a random nonce. Of what others send it takes only packets sent to the group by a host of the link they came in
// on, for ids it asked for or knows, fresh for it (newer than what it knows, or, knowing nothing of the id, answering
// one of its recent queries: lan_hints.hpp) and signed by the id's key (lan_verify.hpp); of their addresses only those on that link. It reads at
// most kLanReadBatch datagrams per kLanReadPause on a socket and leaves the rest of a flood to the kernel: it shares the
// runtime's threads with the endpoint. An endpoint bound to loopback gets none: it opens no such socket and sends
// nothing. Everything taken is a hint; the dial's pinned key is the proof. Strand only (the endpoint's).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/quic/event.hpp"
#include "kiv/quic/lan_hints.hpp"
#include "kiv/quic/lan_link.hpp"
#include "kiv/quic/lan_pacer.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "kiv/quic/lan_verify.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::quic::detail {

inline const asio::ip::address_v4 kLanGroup4({239, 255, 107, 118});
inline const asio::ip::address_v6 kLanGroup6({0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6b, 0x76});
inline constexpr uint16_t kLanPort = 27510;
// A dial of an id alone asks at these times after it starts, and takes new answers until kLanWindow.
inline constexpr std::chrono::milliseconds kLanQueryAt[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                                                           std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
inline constexpr std::chrono::milliseconds kLanWindow{3000};
inline constexpr int kLanReadBatch = 32;
inline constexpr std::chrono::milliseconds kLanReadPause{5};

class LanDiscovery : public std::enable_shared_from_this<LanDiscovery> {
 public:
  // Null when none of `bound` is a wildcard socket or no interface of its family takes multicast. `key` is
  // the seed of `own.id`'s key.
  static std::shared_ptr<LanDiscovery> start(const runtime::Strand& strand, const EndpointAddr& own,
                                             const std::vector<SocketAddr>& bound, const Seed& key);
  ~LanDiscovery();
  // Says goodbye and closes the sockets; nothing is sent or answered afterwards.
  void close();
  // Asks the link for `id` (at most once per 200 ms per id).
  void query(const EndpointId& id);
  // What the newest answer of `id`'s key listed (at most kMaxLanEntries addresses).
  std::vector<SocketAddr> known(const EndpointId& id);
  // What `id`'s key answered to our queries since `since` (within kLanWindow): on every link it answered on, its
  // newest answer there.
  std::vector<SocketAddr> answered(const EndpointId& id, Clock::time_point since);
  // Drops one address of `id` (it proved another key).
  void forget(const EndpointId& id, const SocketAddr& addr);
  // `ev` is notified whenever an answer of `id` is taken, for as long as it lives.
  void watch(const EndpointId& id, const std::shared_ptr<Event>& ev);

 private:
  // A group socket. The runtime's reactor never sees it, only `ready`, an epoll set of its own that holds the
  // socket armed for one wake: so a flood wakes nobody while the socket is not read, and the kernel drops
  // what its buffer cannot hold.
  struct Sock {
    explicit Sock(const runtime::Strand& s) : ready(s), pause(s) {}
    ~Sock();
    int fd = -1;
    asio::posix::stream_descriptor ready;
    asio::steady_timer pause;
    bool v6 = false;
    std::vector<unsigned> ifaces;
  };
  LanDiscovery(const runtime::Strand& strand, EndpointAddr own, const Seed& key);
  // Arms the socket and waits for its wake.
  void read_loop(Sock& s);
  void read_some(Sock& s);
  // Reads what is queued, up to kLanReadBatch datagrams; whether it read that many (more may wait).
  bool on_readable(Sock& s);
  // Whether a datagram from `from` that came in on `iface` is a neighbour's there.
  bool from_link(const asio::ip::address& from, unsigned iface, Clock::time_point now);
  void on_packet(std::span<const uint8_t> bytes, const LanPacket& p, unsigned iface, const asio::ip::address& from);
  bool interested(const EndpointId& id, Clock::time_point now) const;
  // Whether `nonce` is that of one of our queries for `id` within kLanWindow.
  bool asked(const EndpointId& id, const LanNonce& nonce, Clock::time_point now) const;
  // Our answer (our addresses on `iface`, to the query `nonce`) or goodbye, signed, with a freshness above
  // every one sent before.
  std::vector<uint8_t> signed_packet(LanPacket::Kind kind, unsigned iface, const LanNonce& nonce = {});
  void send(Sock& s, unsigned iface, const std::vector<uint8_t>& bytes);
  // On both groups where `iface` has a socket.
  void send_on(unsigned iface, const std::vector<uint8_t>& bytes);
  std::vector<unsigned> interfaces() const;
  void send_everywhere(LanPacket::Kind kind);
  void announce_later();

  runtime::Strand strand_;
  EndpointAddr own_;
  crypto::Ed25519Signer key_;
  uint64_t last_fresh_ = 0;
  std::vector<SocketAddr> wildcard_;  // the endpoint's sockets our answers list
  std::vector<std::unique_ptr<Sock>> socks_;
  asio::steady_timer announce_timer_;
  LanPacer pacer_;
  LanHints hints_;
  LanVerifier verifier_;
  InterfacePrefixes prefixes_;
  struct Asked {
    Clock::time_point last;                                      // the last query sent
    std::vector<std::pair<LanNonce, Clock::time_point>> nonces;  // within kLanWindow, the newest last
  };
  std::map<EndpointId, Asked> asked_;
  struct Answered {
    unsigned iface = 0;  // the link it came on
    Clock::time_point at;
    std::vector<SocketAddr> addrs;
  };
  std::map<EndpointId, std::vector<Answered>> answers_;  // to our queries: per link, the newest
  std::vector<std::pair<EndpointId, std::weak_ptr<Event>>> watchers_;
  bool closed_ = false;
};

}  // namespace kiv::quic::detail
