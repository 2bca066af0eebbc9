/*
 * Adapts QUIC connections and streams to the link interfaces the ceremony code works with. Each
 * wrapper owns its QUIC handle and forwards calls to it; a stream opened or accepted on the
 * connection wrapper comes back wrapped as well. Failures of these calls pass through one
 * conversion, which keeps the QUIC message and attaches a refusal when the peer closed because it
 * was busy.
 */
#include "kiv/pairing/quic_link.hpp"

namespace kiv::pairing {
namespace {

class QuicPairingStream final : public PairingStream {
 public:
  explicit QuicPairingStream(quic::Stream s) : s_(std::move(s)) {}

  Task<LinkResult<void>> read_exact(std::span<uint8_t> buf) override {
    auto r = co_await s_.read_exact(buf);
    if (!r) co_return std::unexpected(link_error_from_quic(r.error()));
    co_return LinkResult<void>{};
  }
  Task<LinkResult<void>> write_all(std::span<const uint8_t> data) override {
    auto r = co_await s_.write_all(data);
    if (!r) co_return std::unexpected(link_error_from_quic(r.error()));
    co_return LinkResult<void>{};
  }
  Task<LinkResult<void>> finish() override {
    auto r = co_await s_.finish();
    if (!r) co_return std::unexpected(link_error_from_quic(r.error()));
    co_return LinkResult<void>{};
  }

 private:
  quic::Stream s_;
};

class QuicPairingConn final : public PairingConn {
 public:
  explicit QuicPairingConn(quic::Connection c) : c_(std::move(c)) {}

  // On success the new QUIC stream is moved into a wrapper that the caller owns; on failure no
  // wrapper is created.
  Task<LinkResult<std::unique_ptr<PairingStream>>> open_bi() override {
    auto s = co_await c_.open_stream();
    if (!s) co_return std::unexpected(link_error_from_quic(s.error()));
    co_return std::make_unique<QuicPairingStream>(std::move(*s));
  }
  Task<LinkResult<std::unique_ptr<PairingStream>>> accept_bi() override {
    auto s = co_await c_.accept_stream();
    if (!s) co_return std::unexpected(link_error_from_quic(s.error()));
    co_return std::make_unique<QuicPairingStream>(std::move(*s));
  }
  // Returns the 32 bytes by value, so the result does not depend on the connection's lifetime.
  std::array<uint8_t, 32> remote_key() const override { return c_.remote_id().bytes; }

 private:
  quic::Connection c_;
};

}  // namespace

std::optional<PairingError> pairing_refusal_from_close(const quic::QuicError& error) {
  // A close during the handshake is reported as a failed connect; it still carries the peer's code and reason.
  bool by_peer = error.kind == quic::ErrorKind::ApplicationClose || error.kind == quic::ErrorKind::Connect;
  // Code and reason must both match: code 1 with any other reason gives nullopt and stays an
  // ordinary link error.
  if (by_peer && error.code == kPairingBusyCode && error.reason == kPairingBusyReason) {
    return PairingError::refused(RateDecision::busy());
  }
  return std::nullopt;
}

LinkError link_error_from_quic(const quic::QuicError& error) {
  // The message is kept even when a refusal is attached, so callers have both the transport text
  // and the typed cause.
  return LinkError{error.message, pairing_refusal_from_close(error)};
}

std::unique_ptr<PairingConn> quic_pairing_conn(quic::Connection conn) {
  return std::make_unique<QuicPairingConn>(std::move(conn));
}

}  // namespace kiv::pairing
