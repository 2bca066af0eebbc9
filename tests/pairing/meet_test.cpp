// The rendezvous meet over real QUIC on loopback, in one process: rendezvous endpoints with local discovery on
// (a private runtime directory per test), the joiner's main endpoint without.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/env.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/json/value.hpp"
#include "kiv/pairing/meet.hpp"
#include "kiv/runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

class Meet : public testing_support::RuntimeFixture {
 protected:
  void SetUp() override {
    env_set("XDG_RUNTIME_DIR", dir_.path().string());
    RuntimeFixture::SetUp();
  }
  // The endpoints' closes take their discovery records out of the directory before it goes.
  void TearDown() override {
    RuntimeFixture::TearDown();
    env_unset("XDG_RUNTIME_DIR");
  }

  template <class T>
  T run(std::function<Task<T>()> f, std::chrono::milliseconds limit = 60s) {
    auto r = testing_support::run_within<T>(*rt_, std::move(f), limit);
    if (!r) throw std::runtime_error("operation timed out");
    return std::move(*r);
  }

  quic::Endpoint bind(std::vector<std::string> alpns, bool discovery, std::optional<quic::Seed> seed = {}) {
    quic::BindOptions o;
    o.secret_key = seed.value_or(crypto::random_array<32>());
    o.relay = quic::RelayChoice::disabled();
    o.alpns = std::move(alpns);
    o.no_mdns = !discovery;
    o.bind_mode = quic::BindMode::loopback();
    auto ex = rt_->executor();
    auto ep = run<std::expected<quic::Endpoint, quic::EndpointError>>([=] { return quic::bind_endpoint(ex, o); });
    if (!ep) throw std::runtime_error(ep.error().to_string());
    return *ep;
  }

  quic::Endpoint listen(const std::string& subnet, uint64_t step) {
    auto ex = rt_->executor();
    auto ep = run<std::expected<quic::Endpoint, quic::EndpointError>>([=] {
      return meet_listen(ex, subnet, step, quic::RelayChoice::disabled(), false, quic::BindMode::loopback());
    });
    if (!ep) throw std::runtime_error(ep.error().to_string());
    return *ep;
  }

  // What a serving loop reported, one entry per meet_serve_one.
  struct ServeLog {
    std::mutex mu;
    std::vector<std::string> results;
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mu);
      return results;
    }
  };

  // Serves probes on `ep` with `answer` until the endpoint closes.
  std::shared_ptr<ServeLog> serve(quic::Endpoint ep, quic::EndpointAddr answer,
                                  std::chrono::milliseconds close_wait = kMeetCloseWait) {
    auto log = std::make_shared<ServeLog>();
    runtime::spawn(rt_->executor(), serve_loop(ep, answer, close_wait, log), "test meet serve");
    return log;
  }
  static Task<void> serve_loop(quic::Endpoint ep, quic::EndpointAddr answer, std::chrono::milliseconds close_wait,
                               std::shared_ptr<ServeLog> log) {
    for (;;) {
      auto r = co_await meet_serve_one(ep, answer, close_wait);
      std::lock_guard lock(log->mu);
      log->results.push_back(r ? "answered" : r.error().to_string());
      if (!r && r.error().kind == MeetError::Kind::Endpoint) co_return;
    }
  }

  std::string seek(const quic::Endpoint& main, const std::string& subnet, uint64_t step,
                   std::chrono::milliseconds probe_limit = kMeetProbeLimit) {
    auto ex = rt_->executor();
    return run<std::string>([=]() -> Task<std::string> {
      auto conn = co_await meet_seek(ex, main, subnet, step, probe_limit);
      if (!conn) co_return conn.error().to_string();
      co_return "connected " + conn->remote_id().to_hex() + " " + conn->alpn();
    });
  }

  testing_support::TempDir dir_{"kiv-meet"};
};

TEST_F(Meet, RendezvousIdsFollowSubnetAndStep) {
  EXPECT_EQ(rendezvous_endpoint_id("lab", 7), rendezvous_endpoint_id("lab", 7));
  EXPECT_NE(rendezvous_endpoint_id("lab", 7), rendezvous_endpoint_id("lab", 8));
  EXPECT_NE(rendezvous_endpoint_id("lab", 7), rendezvous_endpoint_id("lac", 7));
  // Two listeners of one subnet and step are bound under one id.
  auto a = listen("lab", 7);
  auto b = listen("lab", 7);
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.id(), rendezvous_endpoint_id("lab", 7));
}

// A member listening at the step before, at, or after the joiner's, or at step 0 (which the window holds
// twice), is found; the pairing connection goes to the answered main endpoint.
TEST_F(Meet, SeekFindsAMemberListeningAnywhereInTheWindow) {
  auto member = bind({"kiv-core/pair/0"}, false);
  auto joiner = bind({"kiv-core/net/0"}, false);
  const std::string expect = "connected " + member.id().to_hex() + " kiv-core/pair/0";
  struct Case {
    uint64_t listen_step, seek_step;
  };
  for (Case c : {Case{99, 100}, Case{100, 100}, Case{101, 100}, Case{0, 0}}) {
    auto rv = listen("lab", c.listen_step);
    auto log = serve(rv, member.addr());
    EXPECT_EQ(seek(joiner, "lab", c.seek_step), expect) << c.listen_step << " " << c.seek_step;
    rv.close();
  }
  EXPECT_EQ(seek(joiner, "other", 100).substr(0, 17), "rendezvous meet: ");
}

// The member reads any probe of up to 4096 bytes the same way; more fails at the member.
TEST_F(Meet, ProbeContentIsNotLookedAt) {
  auto member = bind({"kiv-core/pair/0"}, false);
  auto prober = bind({"kiv-core/net/0"}, false);
  auto rv = listen("lab", 5);
  auto log = serve(rv, member.addr());
  struct Case {
    size_t size;
    uint8_t byte;
    bool answered;
  };
  for (Case c : {Case{0, 0, true}, Case{1, 0x01, true}, Case{3, 0x07, true}, Case{4096, 0x01, true},
                 Case{4097, 0x01, false}}) {
    auto got = run<std::string>([&]() -> Task<std::string> {
      auto conn = co_await quic::connect_endpoint(prober, rv.addr(), std::string(kPairMeetAlpn));
      if (!conn) co_return conn.error().to_string();
      auto s = co_await conn->open_stream();
      std::vector<uint8_t> probe(c.size, c.byte);
      (void)co_await s->write_all(probe);
      (void)co_await s->finish();
      auto body = co_await s->read_to_end(8192);
      conn->close(0, "met");
      co_return body ? std::string(body->begin(), body->end()) : body.error().message;
    });
    if (c.answered) {
      auto text = *json::write_compact(quic::endpoint_addr_to_json(member.addr()));
      ASSERT_GE(got.size(), 4u);
      EXPECT_EQ(got.substr(4), text) << c.size;
      EXPECT_EQ(static_cast<uint8_t>(got[3]), text.size() & 0xff);
    }
  }
  // The refusal of the long probe is in the member's log once the prober has seen its side end.
  EXPECT_TRUE(testing_support::eventually([&] {
    for (const auto& l : log->snapshot())
      if (l.starts_with("rendezvous meet protocol error: read probe: ")) return true;
    return false;
  }));
  rv.close();
}

// A fake member under the rendezvous key that answers with a length of its choice.
Task<void> answer_with_length(quic::Endpoint ep, uint32_t n, std::string body) {
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    auto conn = co_await inc->accept();
    auto s = co_await conn->accept_stream();
    if (!s) continue;
    (void)co_await s->read_to_end(4096);
    std::vector<uint8_t> out(4 + body.size());
    out[0] = uint8_t(n >> 24);
    out[1] = uint8_t(n >> 16);
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    (void)co_await s->write_all(out);
    (void)co_await s->finish();
    (void)co_await conn->closed();
  }
}

TEST_F(Meet, AnswerLengthLimit) {
  auto member = bind({"kiv-core/pair/0"}, false);
  auto prober = bind({"kiv-core/net/0"}, false);
  auto text = *json::write_compact(quic::endpoint_addr_to_json(member.addr()));
  std::string padded = text + std::string(4096 - text.size(), ' ');
  struct Case {
    uint32_t length;
    std::string body;
    std::string want;
  };
  for (const Case& c : {Case{4096, padded, "answer"},
                        Case{4097, padded + " ", "rendezvous meet protocol error: meet reply too large: 4097"},
                        Case{4, "oops", "rendezvous meet protocol error: decode addr: "}}) {
    auto seed = rendezvous_key(rendezvous_token("lab", 1)).seed_bytes();
    auto fake = bind({std::string(kPairMeetAlpn)}, false, seed);
    runtime::spawn(rt_->executor(), answer_with_length(fake, c.length, c.body), "fake member");
    auto got = run<std::string>([&]() -> Task<std::string> {
      auto r = co_await meet_probe(prober, fake.addr());
      co_return r ? (*r == member.addr() ? "answer" : "wrong answer") : r.error().to_string();
    });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.length;
    fake.close();
  }
}

// A rendezvous id nobody answers: each probe gives up after its limit, and the seek reports it.
TEST_F(Meet, SilentMemberTimesOut) {
  auto prober = bind({"kiv-core/net/0"}, false);
  auto seed = rendezvous_key(rendezvous_token("quiet", 3)).seed_bytes();
  // Bound under the key with discovery on, but never accepting: its handshakes complete, nobody answers.
  auto silent = bind({std::string(kPairMeetAlpn)}, true, seed);
  EXPECT_EQ(seek(prober, "quiet", 3, 300ms), "rendezvous meet protocol error: meet probe timed out");
  silent.close();
}

// A prober that reads its answer and never closes holds the rendezvous endpoint only until the close wait
// ends; the next prober is answered after that.
TEST_F(Meet, ProberThatNeverClosesIsDroppedAfterTheWait) {
  auto member = bind({"kiv-core/pair/0"}, false);
  auto prober = bind({"kiv-core/net/0"}, false);
  auto rv = listen("lab", 9);
  auto log = serve(rv, member.addr(), 300ms);
  quic::Connection held;
  auto first = run<std::string>([&]() -> Task<std::string> {
    auto conn = co_await quic::connect_endpoint(prober, rv.addr(), std::string(kPairMeetAlpn));
    if (!conn) co_return conn.error().to_string();
    auto s = co_await conn->open_stream();
    (void)co_await s->finish();
    auto body = co_await s->read_to_end(8192);
    held = *conn;  // kept open
    co_return body ? "answered" : body.error().message;
  });
  EXPECT_EQ(first, "answered");
  auto second = run<std::string>([&]() -> Task<std::string> {
    auto r = co_await meet_probe_task(prober, rv.addr(), 30s);
    co_return r ? (*r == member.addr() ? "answered" : "wrong answer") : r.error().to_string();
  });
  EXPECT_EQ(second, "answered");
  rv.close();
}

// A prober that holds its connection without opening a stream, or opens one and never ends its probe, is
// dropped once the wait ends; the next prober is answered after that, by the same serving loop.
TEST_F(Meet, ProberThatSendsNoProbeIsDroppedAfterTheWait) {
  auto member = bind({"kiv-core/pair/0"}, false);
  auto prober = bind({"kiv-core/net/0"}, false);
  auto rv = listen("lab", 11);
  auto log = serve(rv, member.addr(), 300ms);
  struct Case {
    const char* what;
    bool opens_stream;
  };
  for (const Case c : {Case{"no stream", false}, Case{"a probe never ended", true}}) {
    SCOPED_TRACE(c.what);
    quic::Connection held;
    std::optional<quic::Stream> held_stream;
    auto first = run<std::string>([&]() -> Task<std::string> {
      auto conn = co_await quic::connect_endpoint(prober, rv.addr(), std::string(kPairMeetAlpn));
      if (!conn) co_return conn.error().to_string();
      held = *conn;
      if (c.opens_stream) {
        auto s = co_await conn->open_stream();
        if (!s) co_return s.error().message;
        const std::array<uint8_t, 1> probe{kMeetProbeByte};
        (void)co_await s->write_all(probe);
        held_stream = *s;
      }
      co_return "held";
    });
    ASSERT_EQ(first, "held");
    auto second = run<std::string>([&]() -> Task<std::string> {
      auto r = co_await meet_probe_task(prober, rv.addr(), 10s);
      co_return r ? (*r == member.addr() ? "answered" : "wrong answer") : r.error().to_string();
    });
    EXPECT_EQ(second, "answered");
  }
  EXPECT_TRUE(testing_support::eventually([&] {
    size_t dropped = 0;
    for (const auto& l : log->snapshot()) dropped += l == "rendezvous meet protocol error: no probe within 300ms";
    return dropped == 2;
  })) << fmt::format("{}", fmt::join(log->snapshot(), " | "));
  rv.close();
}

}  // namespace
}  // namespace kiv::pairing
