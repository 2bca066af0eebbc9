// The exchange on real QUIC connections between two loopback endpoints of one process.
#include <future>

#include <gtest/gtest.h>

#include "support/quic_fixture.hpp"

#include "mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using quic::testing::QuicTest;
using testing::entry;
using testing::SideResult;

// Gives each test two fresh node keys, one per end, so the identities differ between the ends and
// from test to test.
class QuicExchange : public QuicTest {
 protected:
  proto::NodeKey key_a = proto::NodeKey::generate();
  proto::NodeKey key_b = proto::NodeKey::generate();

  // The endpoint has to run under the same key whose identity the test later hands to
  // exchange_seed_proof: that call gets the connection and the local identity only, while a proof
  // covers the identities of both ends.
  quic::Endpoint bind_node(const proto::NodeKey& key) {
    auto o = options({"kiv-core/net/0"});
    o.secret_key = key.seed_bytes();
    return bind_with(o);
  }
};

TEST_F(QuicExchange, BothEndsProveOnTheFirstStreamAndLaterStreamsAreOthers) {
  auto a = bind_node(key_a);
  auto b = bind_node(key_b);
  auto [ca, cb] = connect_pair(a, b);
  ASSERT_TRUE(ca && cb);
  const std::vector<MembershipEntry> snap = {entry("alpha", 1, 5)};
  auto acceptor = std::make_shared<std::promise<SideResult>>();
  auto acceptor_result = acceptor->get_future();
  // The acceptor runs as its own task because each side waits for the other's messages, so running
  // one to its end before starting the other would stall. Its values go in as coroutine
  // parameters, not captures: the lambda object is gone after this statement, and captures would
  // dangle once the task suspends.
  runtime::spawn(
      rt_->executor(),
      [](quic::Connection c, proto::NodeIdentity id, std::vector<MembershipEntry> snap,
         std::shared_ptr<std::promise<SideResult>> out) -> Task<void> {
        out->set_value(co_await exchange_seed_proof(c, id, ProofRole::Acceptor, snap, std::nullopt, nullptr, 10s));
      }(cb, key_b.identity(), snap, acceptor),
      "acceptor");
  auto dialer = run<SideResult>([&]() {
    return exchange_seed_proof(ca, key_a.identity(), ProofRole::Dialer, snap, std::nullopt, nullptr);
  });
  // The 30s wait outlasts the acceptor's own 10s bound, so an exchange that times out shows up as
  // an empty result in the comparison below.
  ASSERT_EQ(acceptor_result.wait_for(30s), std::future_status::ready);
  std::pair<SideResult, SideResult> results{dialer, acceptor_result.get()};
  EXPECT_EQ(results.first, ProvenSet{"alpha"});
  EXPECT_EQ(results.second, ProvenSet{"alpha"});

  // The next stream the dialer opens is the next one the acceptor takes, with its own bytes.
  auto got = run<std::vector<uint8_t>>([&]() -> Task<std::vector<uint8_t>> {
    // A QUIC peer learns of a stream only when something is sent on it, so the two bytes and the
    // end are written before the accept. Had the exchange left its own stream untaken,
    // accept_stream would yield that one and the bytes would not be "hi".
    auto s = co_await ca.open_stream();
    if (!s) co_return std::vector<uint8_t>{};
    const std::vector<uint8_t> hello = {'h', 'i'};
    const quic::Result<void> wrote = co_await s->write_all(hello);
    const quic::Result<void> finished = co_await s->finish();
    if (!wrote || !finished) co_return std::vector<uint8_t>{};
    auto in = co_await cb.accept_stream();
    if (!in) co_return std::vector<uint8_t>{};
    const quic::Result<std::vector<uint8_t>> all = co_await in->read_to_end(1024);
    if (!all) co_return std::vector<uint8_t>{};
    co_return *all;
  });
  EXPECT_EQ(got, (std::vector<uint8_t>{'h', 'i'}));
}

TEST_F(QuicExchange, AnAcceptorGivesUpOnADialerThatStalls) {
  auto a = bind_node(key_a);
  auto b = bind_node(key_b);
  const std::vector<MembershipEntry> snap = {entry("alpha", 1, 5)};
  struct Case {
    const char* what;
    // False leaves the acceptor waiting for a stream; true lets it take one and read a valid first
    // message, so the bound is tried at both waiting points.
    bool open_stream;
  };
  for (const Case c : {Case{"no stream at all", false}, Case{"an Offer and then silence", true}}) {
    auto [ca, cb] = connect_pair(a, b);
    ASSERT_TRUE(ca && cb);
    quic::Stream held;  // kept open so the acceptor never sees an end
    const auto body = encode_seed_proof_msg(Offer{new_nonce(), {"alpha"}});
    // A frame is a 4-byte big-endian length and then the body. This Offer takes 1 tag + 32 nonce +
    // 4 count + 4 name length + 5 name bytes = 46, so the prefix is 00 00 00 2e.
    const auto offer = testing::cat({testing::be32(uint32_t(body.size())), body});
    // The outer optional is empty only when the set-up failed; an exchange without a result comes
    // back as a filled outer optional holding an empty inner one. The two checks below rely on
    // that difference.
    auto r = run<std::optional<SideResult>>([&]() -> Task<std::optional<SideResult>> {
      if (c.open_stream) {
        auto s = co_await ca.open_stream();
        if (!s) co_return std::nullopt;
        held = *s;
        const quic::Result<void> wrote = co_await s->write_all(offer);
        if (!wrote) co_return std::nullopt;
      }
      co_return co_await exchange_seed_proof(cb, key_b.identity(), ProofRole::Acceptor, snap, std::nullopt, nullptr,
                                             300ms);
    });
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, std::nullopt) << c.what;
  }
}

TEST_F(QuicExchange, AClosedConnectionIsNoResult) {
  auto a = bind_node(key_a);
  auto b = bind_node(key_b);
  auto [ca, cb] = connect_pair(a, b);
  ASSERT_TRUE(ca && cb);
  // Closing comes before either exchange starts, so first the remote end and then the end that
  // closed must report no result.
  ca.close(0, "gone");
  auto r = run<SideResult>([&]() {
    return exchange_seed_proof(cb, key_b.identity(), ProofRole::Acceptor, {entry("alpha", 1, 5)}, std::nullopt,
                               nullptr, 10s);
  });
  EXPECT_EQ(r, std::nullopt);
  auto d = run<SideResult>([&]() {
    return exchange_seed_proof(ca, key_a.identity(), ProofRole::Dialer, {entry("alpha", 1, 5)}, std::nullopt, nullptr);
  });
  EXPECT_EQ(d, std::nullopt);
}

}  // namespace
}  // namespace kiv::mesh
