// Endpoints on a link of the test's own: a runtime inside each host's network namespace and a runtime
// directory per host, so the per-host records cannot stand in for the link; and the raw UDP sockets with
// which these tests play a host on it (a silent target, a member of the discovery group).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "support/machine_namespace.hpp"
#include "support/quic_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kiv::quic::testing {

// A UDP socket bound to `at` (port 0: one of the kernel's choice), or -1.
inline int udp_socket_at(const SocketAddr& at) {
  const int fd = ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The address socket `fd` is bound to; nullopt when it cannot be read.
inline std::optional<SocketAddr> bound_addr(int fd) {
  SocketAddr a;
  socklen_t len = static_cast<socklen_t>(a.capacity());
  if (fd < 0 || ::getsockname(fd, a.data(), &len) != 0) return std::nullopt;
  a.resize(len);
  return a;
}

// A member of the discovery group on the interface of `local_ip`, on the group's port beside the endpoints
// there, sending to the link only; -1 when any step fails.
inline int lan_group_socket(const std::string& local_ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(detail::kLanPort);
  ip_mreq m{};
  const auto group = detail::kLanGroup4.to_bytes();
  std::memcpy(&m.imr_multiaddr, group.data(), 4);
  const unsigned char ttl = 1;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                  ::inet_pton(AF_INET, local_ip.c_str(), &m.imr_interface) == 1 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` from `fd` to the discovery group.
inline void send_to_group(int fd, const std::vector<uint8_t>& bytes) {
  const SocketAddr to(detail::kLanGroup4, detail::kLanPort);
  ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
}

// Sends `p` from `fd` to the discovery group, as written (an answer or goodbye with the signature it carries).
inline void send_to_group(int fd, const detail::LanPacket& p) { send_to_group(fd, detail::write_lan_packet(p)); }

// Endpoints on hosts 0 to Hosts-1 of a topology of the test's own (`Net`: NamespacePair or NamespaceLan, built
// from the constructor's arguments), each host with a runtime inside its namespace and a runtime directory of
// its own. Host 0 dials: the test's thread keeps its directory.
template <class Net, size_t Hosts = 2>
class OnALink : public ::testing::Test {
 protected:
  template <class... Args>
  explicit OnALink(Args... args) : link_(args...) {}

  void SetUp() override {
    if (!link_.ok()) GTEST_SKIP() << "cannot create network namespaces here: " << link_.error();
    saved_runtime_dir_ = env_get_os("XDG_RUNTIME_DIR");
    for (size_t i = 0; i < Hosts; ++i) {
      run_dir_[i] = dir_.private_subdir(fmt::format("run{}", i));
      auto rt = link_.run_inside(i, [] {
        auto rt = runtime::Runtime::start(2, "kiv-broker-net");
        return rt ? *rt : nullptr;
      });
      ASSERT_TRUE(rt && *rt) << "no runtime in namespace " << link_.name(i);
      rt_[i] = *rt;
      // Everything bound below runs on these workers: they must be in the hosts' namespaces.
      auto outside = testing_support::run_within<bool>(
          *rt_[i], []() -> Task<bool> { co_return testing_support::outside_machine_namespace(); }, 30s);
      ASSERT_TRUE(outside && *outside) << "runtime " << i << " is not in its namespace";
    }
    env_set("XDG_RUNTIME_DIR", run_dir_[0].string());
  }
  void TearDown() override {
    for (auto& rt : rt_) testing_support::stop_settled(rt);
    if (saved_runtime_dir_) env_set("XDG_RUNTIME_DIR", *saved_runtime_dir_);
    else env_unset("XDG_RUNTIME_DIR");
  }

  // An endpoint of host i on every interface (or on `port`), under `seed`; its records go to i's own directory.
  Endpoint bind_in(size_t i, bool discovery, std::vector<std::string> alpns = {"kiv-core/net/0"}, uint16_t port = 0,
                   Seed seed = crypto::random_array<32>()) {
    env_set("XDG_RUNTIME_DIR", run_dir_[i].string());
    BindOptions o;
    o.secret_key = seed;
    o.relay = RelayChoice::disabled();
    o.alpns = std::move(alpns);
    o.no_mdns = !discovery;
    o.bind_mode = port == 0 ? BindMode::default_mode() : BindMode::on_port(port);
    auto ex = rt_[i]->executor();
    auto ep = testing_support::run_within<Result<Endpoint>>(*rt_[i], [=]() { return Endpoint::bind(ex, o, {}); }, 30s);
    env_set("XDG_RUNTIME_DIR", run_dir_[0].string());
    EXPECT_TRUE(ep && *ep) << (ep && !*ep ? ep->error().message : "bind timed out");
    return ep && *ep ? **ep : Endpoint{};
  }

  // A dial from `from` (on host 0); nullopt when it did not end within `limit` (it is then given up).
  std::optional<Result<Connection>> dial(Endpoint from, EndpointAddr to, std::chrono::milliseconds limit = 30s) {
    return testing_support::run_within<Result<Connection>>(
        *rt_[0], [=]() mutable { return from.connect(to, "kiv-core/net/0"); }, limit);
  }
  // The same by `id` alone.
  std::optional<Result<Connection>> dial_id(Endpoint from, const EndpointId& id, std::chrono::milliseconds limit = 30s) {
    return dial(std::move(from), EndpointAddr{id, {}}, limit);
  }

  // What `at` (on host 0) has heard from the link for `id`.
  std::vector<SocketAddr> known(Endpoint at, const EndpointId& id) {
    auto r = testing_support::run_within<std::vector<SocketAddr>>(*rt_[0], [=]() { return lan_known(at, id); }, 30s);
    return r.value_or(std::vector<SocketAddr>{});
  }

  // The address of `ep` (on host i) on the link.
  SocketAddr link_addr(const Endpoint& ep, size_t i) {
    for (const auto& a : ep.addr().addrs)
      if (a.address().to_string() == link_.address(i)) return a;
    ADD_FAILURE() << "no link address in " << render_endpoint_addr(ep.addr());
    return {};
  }

  Net link_;
  testing_support::TempDir dir_{"kiv-link"};
  std::array<std::filesystem::path, Hosts> run_dir_;
  std::array<std::shared_ptr<runtime::Runtime>, Hosts> rt_;
  std::optional<std::string> saved_runtime_dir_;
};

}  // namespace kiv::quic::testing
