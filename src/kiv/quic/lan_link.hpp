// What lies on the link an interface reaches, for local-network discovery: the prefixes of the interface's
// addresses (read with getifaddrs, cached per interface index), whether a datagram's source is a neighbour
// there, and which addresses of an answer a dial may go to. Only the link can answer on the group, so nothing
// from or pointing past it is taken. The checks are pure; the cache is strand only (its discovery's).
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "kiv/quic/event.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// One address of an interface with its prefix length.
struct LinkPrefix {
  asio::ip::address addr;
  unsigned len = 0;
  bool contains(const asio::ip::address& a) const;
  // The prefix's network address, and for IPv4 its broadcast address (a /31 or /32 has neither).
  bool is_edge(const asio::ip::address& a) const;
};
using LinkPrefixes = std::vector<LinkPrefix>;

// Whether `source`, of a datagram that came in on `iface` whose prefixes are these, is a host of that link:
// IPv4 within a prefix, IPv6 link-local on `iface` or within a prefix; never a prefix's network or broadcast
// address, nor an unspecified, loopback, multicast or limited broadcast one.
bool on_link_source(const asio::ip::address& source, unsigned iface, const LinkPrefixes& prefixes);

// Where a dial may go for `entry` of an answer that came in on `iface`: the entry (an IPv6 link-local one
// scoped to `iface`) when it lies within one of `prefixes` or is IPv6 link-local; nullopt for anything else and
// for every address no host has (network, broadcast, multicast, unspecified, loopback).
std::optional<SocketAddr> link_hint(const SocketAddr& entry, unsigned iface, const LinkPrefixes& prefixes);

// The prefixes of every interface, read again on use once older than kPrefixAge, and on request after a check
// against them failed (an address just added) at most once per kPrefixRetry, so a flood from strangers costs
// one getifaddrs a second.
class InterfacePrefixes {
 public:
  static constexpr std::chrono::seconds kPrefixAge{10};
  static constexpr std::chrono::seconds kPrefixRetry{1};
  const LinkPrefixes& of(unsigned iface, Clock::time_point now);
  // Reads them again unless that was done within kPrefixRetry; whether it did.
  bool reread(Clock::time_point now);

 private:
  void read(Clock::time_point now);
  std::map<unsigned, LinkPrefixes> by_index_;
  std::optional<Clock::time_point> read_at_;
};

}  // namespace kiv::quic::detail
