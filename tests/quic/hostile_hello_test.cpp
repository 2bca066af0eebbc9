// What a stranger's first datagrams do to an accepting endpoint: handshakes QUIC v1 does not allow are refused
// at the Initial level or answered by Version Negotiation, and the endpoint takes real handshakes afterwards.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "kiv/quic/testing/hello_forger.hpp"
#include "support/loopback_udp.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

constexpr uint64_t kMissingExtension = 0x100 + 109;
constexpr uint64_t kNoApplicationProtocol = 0x100 + 120;

class HostileHelloTest : public QuicTest {
 protected:
  void SetUp() override {
    QuicTest::SetUp();
    ep_ = bind();
    target_ = ep_.addr().addrs.front();
    sock_.set_receive_timeout(std::chrono::milliseconds(200));
  }
  // The endpoint goes before the runtime its sockets live on.
  void TearDown() override {
    ep_.close();
    ep_ = Endpoint{};
    QuicTest::TearDown();
  }

  SocketAddr local() const { return {asio::ip::make_address("127.0.0.1"), sock_.port()}; }

  void send(const std::vector<Datagram>& ds) {
    for (const auto& d : ds) {
      ::sendto(sock_.fd(), d.data(), d.size(), MSG_NOSIGNAL, target_.data(), static_cast<socklen_t>(target_.size()));
    }
  }

  // The next datagram from the endpoint within `limit`, empty when none came.
  Datagram receive(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Datagram buf(65536);
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
    }
    return {};
  }

  // Plays the forger's side until the endpoint closed it or negotiated versions, or 10 s passed.
  void play(HelloForger& f) { f.play(sock_.fd(), std::chrono::seconds(10)); }

  // The endpoint still takes a real handshake.
  void expect_still_accepts() {
    auto other = bind();
    auto [c, s] = connect_pair(other, ep_);
    EXPECT_TRUE(c && s);
  }

  Endpoint ep_;
  SocketAddr target_;
  testing_support::LoopbackUdpSocket sock_;
};

struct RefusedHello {
  const char* name;
  HelloEdit edit;
  uint64_t code;
};

TEST_F(HostileHelloTest, ClientHellosQuicForbidsAreClosedAtInitialLevel) {
  auto edit = [](auto change) {
    HelloEdit e;
    change(e);
    return e;
  };
  const RefusedHello cases[] = {
      {"transport parameters under the draft codepoint", edit([](HelloEdit& e) { e.transport_params_ext = 0xffa5; }),
       kMissingExtension},
      {"no transport parameters", edit([](HelloEdit& e) { e.transport_params_ext.reset(); }), kMissingExtension},
      {"no ALPN", edit([](HelloEdit& e) { e.alpns.reset(); }), kNoApplicationProtocol},
      {"no ALPN of ours", edit([](HelloEdit& e) { e.alpns = std::vector<std::string>{"h3"}; }),
       kNoApplicationProtocol},
      {"neither", edit([](HelloEdit& e) {
         e.alpns.reset();
         e.transport_params_ext.reset();
       }),
       kMissingExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = HelloForger::create(local(), target_, c.edit);
    ASSERT_TRUE(f);
    play(*f);
    ASSERT_TRUE(f->close_code()) << "no close came";
    EXPECT_EQ(*f->close_code(), c.code);
    EXPECT_TRUE(f->closed_at_initial_level());
  }
  expect_still_accepts();
}

TEST_F(HostileHelloTest, EveryVersionButOneGetsVersionNegotiation) {
  const uint32_t versions[] = {0xff00001d, 0xff00001e, 0xff000020, 0x709a50c4, 0x6b3343cf, 0x1a2a3a4a};
  for (uint32_t v : versions) {
    SCOPED_TRACE(fmt::format("version {:#010x}", v));
    HelloEdit e;
    e.version = v;
    auto f = HelloForger::create(local(), target_, e);
    ASSERT_TRUE(f);
    play(*f);
    ASSERT_TRUE(f->offered_versions()) << "no Version Negotiation came";
    EXPECT_EQ(*f->offered_versions(), std::vector<uint32_t>{1});
  }
  expect_still_accepts();
}

TEST_F(HostileHelloTest, VersionNegotiationFromAStrangerIsDropped) {
  HelloEdit zero;
  zero.version = 0;
  auto f = HelloForger::create(local(), target_, zero);
  ASSERT_TRUE(f);
  auto vn = f->datagrams();
  ASSERT_FALSE(vn.empty());
  // Loopback keeps the order: what the endpoint sends before answering the probe answers the version-0 packet.
  HelloEdit unknown;
  unknown.version = 0x1a2a3a4a;
  auto probe = HelloForger::create(local(), target_, unknown);
  ASSERT_TRUE(probe);
  send(vn);
  send(probe->datagrams());
  auto d = receive(std::chrono::seconds(10));
  ASSERT_FALSE(d.empty()) << "the probe was not answered";
  probe->receive(d.data(), d.size());
  EXPECT_TRUE(probe->offered_versions()) << "the endpoint answered the version-0 packet first";
  expect_still_accepts();
}

}  // namespace
}  // namespace kiv::quic::testing
