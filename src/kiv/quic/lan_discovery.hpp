// Local-network discovery of one endpoint: beside the per-host records, its id and addresses go out on a
// link-local multicast group of ours (239.255.107.118 and ff12::6b76, port 27510, TTL and hop limit 1) on every
// multicast interface of the families the endpoint has a wildcard socket for. It answers queries for its own
// id (at most once per 250 ms per interface), announces itself when it comes up, says goodbye when it
// closes, and keeps a bounded table of what others answered (lan_hints.hpp). It takes only datagrams sent
// to the group by a host of the link they came in on, and of their addresses only those on that link. An
// endpoint bound to loopback gets none: it opens no such socket and sends nothing. Everything received is a
// hint; the dial's pinned key is the proof.
// Strand only (the endpoint's).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "kiv/quic/event.hpp"
#include "kiv/quic/lan_hints.hpp"
#include "kiv/quic/lan_link.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::quic::detail {

inline const asio::ip::address_v4 kLanGroup4({239, 255, 107, 118});
inline const asio::ip::address_v6 kLanGroup6({0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6b, 0x76});
inline constexpr uint16_t kLanPort = 27510;
inline constexpr std::chrono::milliseconds kLanAnswerGap{250};
// A dial of an id alone asks at these times after it starts, and takes new answers until kLanWindow.
inline constexpr std::chrono::milliseconds kLanQueryAt[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                                                           std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
inline constexpr std::chrono::milliseconds kLanWindow{3000};

class LanDiscovery : public std::enable_shared_from_this<LanDiscovery> {
 public:
  // Null when none of `bound` is a wildcard socket or no interface of its family takes multicast.
  static std::shared_ptr<LanDiscovery> start(const runtime::Strand& strand, const EndpointAddr& own,
                                             const std::vector<SocketAddr>& bound);
  ~LanDiscovery();
  // Says goodbye and closes the sockets; nothing is sent or answered afterwards.
  void close();
  // Asks the link for `id` (at most once per 200 ms per id).
  void query(const EndpointId& id);
  // What answers listed for `id` (at most kLanHintsPerId), most recently heard first.
  std::vector<SocketAddr> known(const EndpointId& id);
  // Drops one address of `id` (it proved another key).
  void forget(const EndpointId& id, const SocketAddr& addr);
  // `ev` is notified whenever an answer for `id` arrives, for as long as it lives.
  void watch(const EndpointId& id, const std::shared_ptr<Event>& ev);

 private:
  struct Sock {
    explicit Sock(const runtime::Strand& s) : sock(s) {}
    asio::ip::udp::socket sock;
    bool v6 = false;
    std::vector<unsigned> ifaces;
    std::map<unsigned, Clock::time_point> answered;  // per interface
  };
  LanDiscovery(const runtime::Strand& strand, EndpointAddr own);
  void read_loop(Sock& s);
  void on_readable(Sock& s);
  // Whether a datagram from `from` that came in on `iface` is a neighbour's there.
  bool from_link(const asio::ip::address& from, unsigned iface, Clock::time_point now);
  void on_packet(Sock& s, const LanPacket& p, const SocketAddr& from, unsigned iface);
  void send(Sock& s, unsigned iface, const std::vector<uint8_t>& bytes);
  void send_everywhere(const std::vector<uint8_t>& bytes);
  void announce_later();

  runtime::Strand strand_;
  EndpointAddr own_;
  LanPacket answer_;
  std::vector<std::unique_ptr<Sock>> socks_;
  asio::steady_timer announce_timer_;
  LanHints hints_;
  InterfacePrefixes prefixes_;
  std::map<EndpointId, Clock::time_point> asked_;
  std::vector<std::pair<EndpointId, std::weak_ptr<Event>>> watchers_;
  bool closed_ = false;
};

}  // namespace kiv::quic::detail
