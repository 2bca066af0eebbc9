/*
 * Turns discovery datagrams into LanPacket and back, and signs and checks them. A query is the
 * header alone; the other kinds add a freshness, an entry count, the entries and, at the very end,
 * the signature. Parsing checks only the form, so a caller must also pass the same raw bytes to
 * lan_verified before relying on them. Signing writes the packet first and then overwrites its
 * last bytes.
 */
#include "kiv/quic/lan_packet.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {
namespace {
constexpr uint8_t kMagic[4] = {'k', 'i', 'v', 'L'};
constexpr uint8_t kVersion = 3;
// The 38 bytes are magic 4, version 1, kind 1 and id 32; the nonce follows them.
constexpr size_t kHeader = 38 + kLanNonce;
constexpr size_t kSigned = kHeader + 8 + 1;  // up to the entries
}  // namespace

std::optional<LanPacket> parse_lan_packet(std::span<const uint8_t> data) {
  if (data.size() < kHeader || data.size() > kMaxLanPacket) return std::nullopt;
  if (!std::equal(kMagic, kMagic + 4, data.begin()) || data[4] != kVersion) return std::nullopt;
  LanPacket p;
  const uint8_t kind = data[5];
  if (kind < 1 || kind > 3) return std::nullopt;
  p.kind = static_cast<LanPacket::Kind>(kind);
  std::copy_n(data.begin() + 6, 32, p.id.bytes.begin());
  std::copy_n(data.begin() + 38, kLanNonce, p.nonce.begin());
  if (p.kind == LanPacket::Kind::Query) {
    if (data.size() != kHeader) return std::nullopt;
    return p;
  }
  // Also keeps end at or past kSigned, so the unsigned subtractions below cannot wrap.
  if (data.size() < kSigned + kLanSignature) return std::nullopt;
  for (size_t i = 0; i < 8; ++i) p.fresh = p.fresh << 8 | data[kHeader + i];
  const size_t n = data[kHeader + 8];
  if (n > kMaxLanEntries) return std::nullopt;
  const size_t end = data.size() - kLanSignature;
  size_t at = kSigned;
  for (size_t i = 0; i < n; ++i) {
    if (at >= end) return std::nullopt;
    const uint8_t family = data[at++];
    const size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    // An entry is its family byte, the address and a two-byte port: 7 bytes for IPv4, 19 for IPv6.
    // One unknown family refuses the whole packet, since its length cannot be known.
    if (len == 0 || end - at < len + 2) return std::nullopt;
    asio::ip::address ip;
    if (len == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), data.data() + at, 4);
      ip = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), data.data() + at, 16);
      ip = asio::ip::address_v6(b);
    }
    at += len;
    // High byte first: 0x6b, 0x76 is 107 * 256 + 118 = 27510.
    const uint16_t port = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (port == 0 || ip.is_unspecified()) return std::nullopt;
    p.entries.emplace_back(ip, port);
  }
  // The entries must end exactly where the signature starts, so a count that disagrees with the
  // length is refused.
  if (at != end) return std::nullopt;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(end), kLanSignature, p.signature.begin());
  return p;
}

bool lan_verified(std::span<const uint8_t> data, const EndpointId& id) {
  if (data.size() < kSigned + kLanSignature) return false;
  const size_t end = data.size() - kLanSignature;
  // The signature covers everything before it, so kind, nonce and freshness cannot be changed
  // without breaking it.
  return crypto::ed25519_verify(id.bytes, data.first(end), std::span<const uint8_t, 64>(data.data() + end, 64));
}

std::vector<uint8_t> write_lan_packet(const LanPacket& packet) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(packet.kind));
  out.insert(out.end(), packet.id.bytes.begin(), packet.id.bytes.end());
  out.insert(out.end(), packet.nonce.begin(), packet.nonce.end());
  if (packet.kind == LanPacket::Kind::Query) return out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(packet.fresh >> shift));
  // Entries past the limit are dropped silently, and the count written is that of the entries that
  // follow.
  const size_t n = std::min(packet.entries.size(), kMaxLanEntries);
  out.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const auto& e = packet.entries[i];
    if (e.address().is_v4()) {
      out.push_back(4);
      auto b = e.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = e.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<uint8_t>(e.port() >> 8));
    out.push_back(static_cast<uint8_t>(e.port()));
  }
  out.insert(out.end(), packet.signature.begin(), packet.signature.end());
  return out;
}

std::vector<uint8_t> write_signed_lan_packet(const LanPacket& packet, const crypto::Ed25519Signer& key) {
  auto out = write_lan_packet(packet);
  // A query has no room for a signature; going on would overwrite its header and nonce.
  if (packet.kind == LanPacket::Kind::Query) return out;
  const auto sig = key.sign(std::span<const uint8_t>(out).first(out.size() - kLanSignature));
  std::copy(sig.begin(), sig.end(), out.end() - static_cast<std::ptrdiff_t>(kLanSignature));
  return out;
}

}  // namespace kiv::quic::detail
