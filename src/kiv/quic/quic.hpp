// Peer-to-peer QUIC endpoints named by Ed25519 keys, on ngtcp2 + GnuTLS over UDP. TLS 1.3 with mutual
// authentication: the dialer pins the server's key to the dialed id, the acceptor learns the dialer's id;
// ALPN is mandatory. All ngtcp2 state of one endpoint lives on that endpoint's strand; every operation below
// may be awaited from any executor (it hops to the strand and back) and honours cancellation. Handles are
// cheap shared references: dropping the last Connection (and its streams) closes it, dropping the last
// Endpoint handle (and its connections) shuts the endpoint down.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "kiv/json/value.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::quic {

using runtime::Task;
using Seed = std::array<uint8_t, 32>;
using SocketAddr = asio::ip::udp::endpoint;

// An endpoint id: the 32-byte Ed25519 public key. Ids from handshakes are always valid points.
struct EndpointId {
  std::array<uint8_t, 32> bytes{};
  std::string to_hex() const;
  static std::optional<EndpointId> from_hex(std::string_view text);
  bool operator==(const EndpointId&) const = default;
  auto operator<=>(const EndpointId&) const = default;
};

// An endpoint address: the id and the transport addresses it is reached at (possibly none: then local
// discovery resolves the id).
struct EndpointAddr {
  EndpointId id;
  std::vector<SocketAddr> addrs;
  bool operator==(const EndpointAddr&) const = default;
};

// "127.0.0.1:40001", "[::1]:40002".
std::string socket_addr_text(const SocketAddr& addr);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
// {"id":"<64 hex>","addrs":["127.0.0.1:40001","[::1]:40002"]}
json::Value endpoint_addr_to_json(const EndpointAddr& addr);
// Fails on a missing or malformed id or address: "missing field `id`", "invalid endpoint id: ...",
// "invalid transport address: ...".
std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const json::Value& value);
// The diagnostic rendering: "<id> [127.0.0.1:40001, [::1]:40002]".
std::string render_endpoint_addr(const EndpointAddr& addr);

struct RelayMap {
  std::vector<std::string> urls;
};

// No relay server exists here: Default has an empty relay set, Custom fails the bind.
struct RelayChoice {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::shared_ptr<const RelayMap> map;  // Custom only; copies share it
  static RelayChoice custom(std::shared_ptr<const RelayMap> m) { return {Kind::Custom, std::move(m)}; }
  static RelayChoice disabled() { return {Kind::Disabled, nullptr}; }
};

struct BindMode {
  enum class Kind { Default, Loopback, Port };
  Kind kind = Kind::Default;
  uint16_t port = 0;
  static BindMode default_mode() { return {}; }
  static BindMode loopback() { return {Kind::Loopback, 0}; }
  static BindMode on_port(uint16_t p) { return {Kind::Port, p}; }
};

struct TransportConfig {
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds idle_timeout{60000};
  // How long a handshake may take before it is given up (both sides); an abandoned one holds a place that long.
  std::chrono::milliseconds handshake_timeout{10000};
};

// What peers can make an endpoint hold. A stream is open until the peer's direction has ended and the
// application has read that end (or let the stream go): at most kMaxOpenStreams of the streams peers opened
// are open at once, and as many of those opened here; past the bound a peer's new stream waits for credit
// (or is refused with kStreamRefusedCode when credit it already held would take it past), and an open here
// waits; a connection holding less than its equal share of the stream bound gets its credit back whatever
// the others hold. At most kMaxConnections connections are up at once, dialed and accepted together. A party
// (the key a peer proved, and also its source address: the IPv4 address, the IPv6 /64) under its equal share
// takes, when they are all held, the place of the least recently used connection of the party holding the
// most (of several keys at the newcomer's own address, the key holding the most there), and so does a dial of
// the endpoint's own; when no peer holds one, the endpoint's least recently used dial gives way. Otherwise an
// accepted connection is closed with a reason that says so.
inline constexpr size_t kMaxOpenStreams = 8192;
inline constexpr size_t kMaxConnections = 512;
// What the QUIC state of all connections may hold together, stream data that arrived beyond a gap included
// (a peer can make each connection hold up to its receive window that way): past it the connection of the
// party holding the most of it is closed with a reason that says so.
inline constexpr size_t kMaxQuicState = 128 << 20;
// Server handshakes a source (an IPv4 address, an IPv6 /64, whatever its ports and keys) may start: a burst,
// then a rate a second, or its share of the host's rate (over the sources dialing) when that is smaller; a
// first packet past it is dropped, and its client sends it again.
inline constexpr size_t kHandshakeBurst = 64;
inline constexpr double kHandshakeRate = 32;
inline constexpr double kHostHandshakeRate = 256;
// The code a refused stream is reset and stopped with.
inline constexpr uint64_t kStreamRefusedCode = 0x53;

struct BindOptions {
  Seed secret_key{};
  RelayChoice relay;
  std::vector<std::string> alpns;  // accepted labels, in the caller's order
  bool no_mdns = false;            // true: local discovery off
  BindMode bind_mode;
  size_t max_udp_payload = 0;      // benchmarks and tests: largest datagram payload (0: what the path allows)
  // The bounds above (tests shrink them).
  size_t max_open_streams = kMaxOpenStreams;
  size_t max_connections = kMaxConnections;
  size_t max_quic_state = kMaxQuicState;
  size_t handshake_burst = kHandshakeBurst;
  double handshake_rate = kHandshakeRate;
  double host_handshake_rate = kHostHandshakeRate;
};

enum class ErrorKind {
  Bind,             // the endpoint could not be bound
  Connect,          // a dial failed before the connection was up (unreachable, handshake, ALPN, wrong id)
  ApplicationClose, // the peer closed the connection with an application code
  TransportClose,   // the peer closed the connection with a transport error
  LocallyClosed,    // this side closed the connection (or its endpoint)
  TimedOut,         // the idle timeout passed
  Reset,            // stateless reset by the peer
  StreamReset,      // the peer reset the stream it was sending on
  StreamStopped,    // the peer asked us to stop sending on the stream
  Finished,         // a write after finish
  Cancelled,        // the caller cancelled the operation
  EndpointClosed,   // the endpoint is shut down
  Limit,            // a read_to_end above its limit
};

// What an open_stream() waits for: credit from the peer (its limit of open streams is reached), or room under
// this endpoint's own bound on the streams it opened.
enum class OpenWait { None, PeerLimit, HostBound };

struct QuicError {
  ErrorKind kind = ErrorKind::LocallyClosed;
  std::string message;  // the library's text
  uint64_t code = 0;    // application or transport code where there is one
  std::string reason;   // the peer's reason phrase where there is one
  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, QuicError>;

namespace detail {
class EndpointImpl;
class ConnImpl;
struct StreamImpl;
struct EndpointRef;
struct ConnRef;
struct StreamRef;
struct EndpointAccess;
}  // namespace detail
class Connection;
class Incoming;
namespace detail {
Incoming make_incoming(Connection c);
}

class Stream {
 public:
  Stream() = default;
  int64_t id() const;
  // Up to buf.size() bytes in stream order (at least one), 0 at the end of the peer's data.
  Task<Result<size_t>> read(std::span<uint8_t> buf);
  // Up to `max` buffered bytes as one chunk; nullopt at the end.
  Task<Result<std::optional<std::vector<uint8_t>>>> read_chunk(size_t max = 65536);
  // Waits, holding no buffer, until the stream has bytes or its end, then takes up to `max` of the bytes
  // there are in a buffer of just their size; an empty one at the end of the peer's data. For a reader that
  // waits long: read() lends its whole buffer to the stream while it waits.
  Task<Result<std::vector<uint8_t>>> read_available(size_t max);
  // Exactly buf.size() bytes; an early end fails with Finished "stream ended early".
  Task<Result<void>> read_exact(std::span<uint8_t> buf);
  // Everything up to the end; more than `limit` bytes fails with Limit.
  Task<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
  // Waits while too much is unacknowledged (backpressure); fails after finish or reset. `taken`, when given,
  // counts the bytes the stream took, also when the write fails or is cancelled part-way.
  Task<Result<void>> write_all(std::span<const uint8_t> data, size_t* taken = nullptr);
  // As write_all, but takes nothing until the stream can take all of `data` at once (within its share of
  // unacknowledged bytes, or with none unacknowledged for more than the share): cancelled or failed while it
  // waits, it has taken nothing, so a piece is never cut part-way.
  Task<Result<void>> write_whole(std::span<const uint8_t> data);
  // Sends the end of stream once every written byte is out.
  Task<Result<void>> finish();
  // Abandons the sending half with `code` (RESET_STREAM) and the receiving half (STOP_SENDING).
  void reset(uint64_t code);
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<detail::StreamRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::StreamRef> ref_;
};

class Connection {
 public:
  Connection() = default;
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  // The remote address of the connection's path.
  SocketAddr remote_address() const;
  // A number unique within the process, for logs.
  uint64_t stable_id() const;

  // Waits for stream credit when the peer's limit is reached, and for room when the endpoint's own bound is.
  Task<Result<Stream>> open_stream();
  // What the newest open_stream() that found no room waited for; None once an open found room. Any thread.
  OpenWait open_wait() const;
  // The next stream the peer opened (queued until taken); fails once the connection is closed.
  Task<Result<Stream>> accept_stream();
  // Closes at once with an application code and reason; pending operations fail with LocallyClosed.
  void close(uint64_t code, std::string_view reason);
  // Waits until the connection is closed, for whatever reason, and returns that reason.
  Task<QuicError> closed();
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::ConnRef> ref_;
};

// An authenticated incoming connection attempt (its handshake has completed).
class Incoming {
 public:
  Incoming() = default;
  const EndpointId& remote_id() const { return conn_.remote_id(); }
  const std::string& alpn() const { return conn_.alpn(); }
  SocketAddr remote_address() const { return conn_.remote_address(); }
  // Takes the connection (the handshake is already complete, so this does not wait).
  Task<Result<Connection>> accept();
  explicit operator bool() const { return static_cast<bool>(conn_); }

 private:
  friend Incoming detail::make_incoming(Connection c);
  explicit Incoming(Connection c) : conn_(std::move(c)) {}
  Connection conn_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Binds the sockets of the bind mode and, unless no_mdns, publishes the id in local discovery.
  static Task<Result<Endpoint>> bind(runtime::Executor ex, BindOptions options, TransportConfig transport);

  const EndpointId& id() const;
  // The id and the bound socket addresses (for wildcard binds: each interface address with the port).
  EndpointAddr addr() const;
  // Dials `to` (its addresses, or local discovery for an id alone) with one ALPN label; resolves once the
  // handshake is confirmed, so the server has accepted our key.
  Task<Result<Connection>> connect(EndpointAddr to, std::string alpn);
  // The next incoming connection; nullopt once the endpoint is closed.
  Task<std::optional<Incoming>> accept();
  // Every incoming connection waiting, in the order they came, once there is one; empty once the endpoint is
  // closed. One visit to the endpoint takes them all: an acceptor taking one per visit falls behind a burst of
  // handshakes completing together, and the endpoint refuses those past kMaxIncoming waiting.
  Task<std::vector<Incoming>> accept_all();
  // Closes every connection (code 0) and the sockets; accept() then returns nullopt.
  void close();
  // Live connections, including those in their closing period (for tests and diagnostics).
  size_t connection_count() const;
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  // How the module's internals make a handle (the bind) and reach the state behind one (handles.hpp).
  friend struct detail::EndpointAccess;
  explicit Endpoint(std::shared_ptr<detail::EndpointRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::EndpointRef> ref_;
};

}  // namespace kiv::quic
