// A client that sends what a stranger may: the Initials of one connection whose ClientHello is edited after
// GnuTLS wrote it (extensions dropped, renamed, replaced or added) and whose version may be any, correctly
// protected wherever ngtcp2 speaks the version. It reads what the endpoint answers: a close and its code, or a
// Version Negotiation and the versions it lists. Not thread-safe; no socket of its own.
#pragma once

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

  // The transport error code of the endpoint's close, once one came (0x100 + alert for a TLS alert).
  std::optional<uint64_t> close_code() const { return close_code_; }
  // Whether the close came in an Initial packet (a datagram that begins with one).
  bool closed_at_initial_level() const { return close_in_initial_; }
  // The versions of a Version Negotiation, once one came.
  const std::optional<std::vector<uint32_t>>& offered_versions() const { return offered_; }

  struct State;

 private:
  explicit HelloForger(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
  std::optional<uint64_t> close_code_;
  bool close_in_initial_ = false;
  std::optional<std::vector<uint32_t>> offered_;
};

// The edited ClientHello (a whole handshake message, type and length first) of `hello`; the input as it is
// when it is no ClientHello that parses.
std::vector<uint8_t> edit_client_hello(const std::vector<uint8_t>& hello, const HelloEdit& edit);

}  // namespace kiv::quic::testing
