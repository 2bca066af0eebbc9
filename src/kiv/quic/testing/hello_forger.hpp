// A client that sends what a stranger may: the Initials of one connection whose ClientHello is edited after
// GnuTLS wrote it (extensions dropped, renamed, replaced or added) and whose version may be any, correctly
// protected wherever ngtcp2 speaks the version, and which may have no certificate to show. It runs the
// handshake as far as the endpoint lets it and reads what the endpoint answers: a close with its code and
// reason, or a Version Negotiation and the versions it lists. Not thread-safe; no socket of its own (play()
// borrows the caller's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::testing {

using Datagram = std::vector<uint8_t>;

struct HelloEdit {
  // ngtcp2 protects v1, drafts 29 to 32 and the v2 draft; any other version is written as v1 and relabelled.
  uint32_t version = 1;
  // The codepoint the transport parameters go under; none drops the extension.
  std::optional<uint16_t> transport_params_ext = 0x39;
  // Raw transport parameters in place of the ones ngtcp2 encoded.
  std::optional<std::vector<uint8_t>> transport_params;
  // The ALPN list; none drops the extension.
  std::optional<std::vector<std::string>> alpns = std::vector<std::string>{"kiv-core/net/0"};
  // The raw body of the ALPN extension, in place of the encoded list (when alpns is set).
  std::optional<std::vector<uint8_t>> alpn_raw;
  std::vector<uint16_t> drop;  // other extensions removed
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extra;  // appended after the rest
  // False: the client holds no certificate, and answers the endpoint's request for one with an empty list.
  bool certificate = true;
};

class HelloForger {
 public:
  static std::unique_ptr<HelloForger> create(const SocketAddr& local, const SocketAddr& remote, HelloEdit edit);
  ~HelloForger();
  HelloForger(const HelloForger&) = delete;
  HelloForger& operator=(const HelloForger&) = delete;

  // What the connection has to send now: the first flight, then whatever answers what came back.
  std::vector<Datagram> datagrams();
  // A datagram from the endpoint.
  void receive(const uint8_t* data, size_t len);
  // Runs the exchange over `fd` (the caller's UDP socket, at the forger's local address): the first flight
  // twice (a second Initial, as a retransmitting client would), then what answers each datagram that comes,
  // until the endpoint closed the connection or negotiated versions, or `limit` passed.
  void play(int fd, std::chrono::milliseconds limit);

  // The transport error code of the endpoint's close, once one came (0x100 + alert for a TLS alert).
  std::optional<uint64_t> close_code() const { return close_code_; }
  // The reason phrase of that close (often none: a TLS alert carries no text).
  const std::string& close_reason() const { return close_reason_; }
  // Whether the close came in an Initial packet (a datagram that begins with one).
  bool closed_at_initial_level() const { return close_in_initial_; }
  // Whether this side's handshake completed: the endpoint's Finished came (its certificate and the proof of
  // its key before it) and the client's last flight went out.
  bool handshake_completed() const;
  // The versions of a Version Negotiation, once one came.
  const std::optional<std::vector<uint32_t>>& offered_versions() const { return offered_; }

  struct State;

 private:
  explicit HelloForger(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
  std::optional<uint64_t> close_code_;
  std::string close_reason_;
  bool close_in_initial_ = false;
  std::optional<std::vector<uint32_t>> offered_;
};

// The edited ClientHello (a whole handshake message, type and length first) of `hello`; the input as it is
// when it is no ClientHello that parses.
std::vector<uint8_t> edit_client_hello(const std::vector<uint8_t>& hello, const HelloEdit& edit);

}  // namespace kiv::quic::testing
