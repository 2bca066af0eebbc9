// Endpoint ids and addresses, and their JSON and text forms.
#include <fmt/format.h>

#include "kiv/base/hex.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic {

std::string EndpointId::to_hex() const { return hex_encode(bytes); }

std::optional<EndpointId> EndpointId::from_hex(std::string_view text) {
  auto raw = hex_decode(text);
  // 62 digits decode to 31 bytes and give nullopt, just as text that is not hex does.
  if (!raw || raw->size() != 32) return std::nullopt;
  EndpointId id;
  std::copy(raw->begin(), raw->end(), id.bytes.begin());
  return id;
}

std::string socket_addr_text(const SocketAddr& addr) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // "[::1]:4433".
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:4433" close is 4, so the host is the 3 characters from index 1 and the port text
    // starts at index 6.
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Exactly one colon is allowed without brackets, so "::1:4433" is refused rather than split at
    // a guess.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  asio::error_code ec;
  // The error_code overload reports a bad host in ec instead of throwing. It parses literal
  // addresses and resolves no names.
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (text.starts_with("[") != ip.is_v6()) return std::nullopt;
  return SocketAddr(ip, static_cast<uint16_t>(port));
}

json::Value endpoint_addr_to_json(const EndpointAddr& addr) {
  json::Value v = json::Value::object();
  v["id"] = addr.id.to_hex();
  json::Value list = json::Value::array();
  for (const auto& a : addr.addrs) list.push_back(socket_addr_text(a));
  v["addrs"] = std::move(list);
  return v;
}

// Stops at the first problem and returns a message naming it; members other than `id` and `addrs`
// are ignored.
std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected endpoint address", json::describe(value)));
  auto id_it = value.find("id");
  if (id_it == value.end()) return std::unexpected(std::string("missing field `id`"));
  if (!id_it->is_string()) return std::unexpected(fmt::format("invalid endpoint id: {}", json::describe(*id_it)));
  auto id = EndpointId::from_hex(id_it->get<std::string>());
  if (!id) return std::unexpected(fmt::format("invalid endpoint id: {}", id_it->get<std::string>()));
  EndpointAddr out{*id, {}};
  auto addrs_it = value.find("addrs");
  // The field is required even when there is nothing to list; an empty array is accepted, and
  // endpoint_addr_to_json writes one for an empty list.
  if (addrs_it == value.end()) return std::unexpected(std::string("missing field `addrs`"));
  if (!addrs_it->is_array()) return std::unexpected(fmt::format("invalid addrs: {}", json::describe(*addrs_it)));
  for (const auto& a : *addrs_it) {
    if (!a.is_string()) return std::unexpected(fmt::format("invalid transport address: {}", json::describe(a)));
    auto sa = parse_socket_addr(a.get<std::string>());
    // One bad entry fails the whole address instead of being skipped.
    if (!sa) return std::unexpected(fmt::format("invalid transport address: {}", a.get<std::string>()));
    out.addrs.push_back(*sa);
  }
  return out;
}

// With no addresses the id is followed by "[]".
std::string render_endpoint_addr(const EndpointAddr& addr) {
  std::string list;
  for (const auto& a : addr.addrs) {
    if (!list.empty()) list += ", ";
    list += socket_addr_text(a);
  }
  return fmt::format("{} [{}]", addr.id.to_hex(), list);
}

}  // namespace kiv::quic
