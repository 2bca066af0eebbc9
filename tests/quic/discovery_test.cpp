// Id-only dialing through local discovery between processes: each child (this test binary started again with
// KIV_QUIC_TEST_DISCOVERY_CHILD set to a tag) binds with discovery on, under the seed it is given or a fresh
// one, prints its id and answers one stream with "<tag>:" before what it read, then closes and exits.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/hex.hpp"
#include "support/quic_fixture.hpp"
#include "support/silent_udp.hpp"
#include "support/temp_dir.hpp"

namespace kiv::quic::testing {
namespace {

// Serves connections until one stream was answered; a connection that goes away first (another dial of the
// same id won) is skipped.
Task<bool> serve_one_stream(Endpoint ep, std::string tag) {
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return false;
    auto conn = co_await inc->accept();
    if (!conn) continue;
    auto s = co_await conn->accept_stream();
    if (!s) continue;
    auto body = co_await s->read_to_end(1024);
    if (!body) continue;
    std::string prefix = tag + ":";
    body->insert(body->begin(), prefix.begin(), prefix.end());
    (void)co_await s->write_all(*body);
    (void)co_await s->finish();
    co_await conn->closed();
    co_return true;
  }
}

int discovery_child(std::string tag) {
  auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
  BindOptions o;
  o.secret_key = crypto::random_array<32>();
  if (auto seed = env_get("KIV_QUIC_TEST_DISCOVERY_SEED")) {
    auto bytes = hex_decode(*seed);
    if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), o.secret_key.begin());
  }
  o.relay = RelayChoice::disabled();
  o.alpns = {"kiv-core/net/0"};
  o.no_mdns = false;
  o.bind_mode = BindMode::loopback();
  auto served = runtime::block_on<bool>(*rt, 30s, [o, tag, ex = rt->executor()](runtime::Abandon) -> Task<bool> {
    auto ep = co_await Endpoint::bind(ex, o, {});
    if (!ep) co_return false;
    std::printf("%s\n", ep->id().to_hex().c_str());
    std::fflush(stdout);
    bool ok = co_await serve_one_stream(*ep, tag);
    ep->close();  // posted to the endpoint's strand: give it a moment before the process ends
    co_await runtime::sleep_for(100ms);
    co_return ok;
  });
  std::fflush(stdout);
  std::_Exit(served && *served ? 0 : 1);
}

const bool child_mode = [] {
  if (auto tag = env_get("KIV_QUIC_TEST_DISCOVERY_CHILD")) discovery_child(*tag);
  return false;
}();

struct Child {
  pid_t pid = -1;
  std::optional<EndpointId> id;
};

// Starts a child with `tag` (and `seed_hex` when not empty) and reads the id it printed.
Child start_child(const std::string& tag, const std::string& seed_hex) {
  env_set("KIV_QUIC_TEST_DISCOVERY_CHILD", tag);
  if (!seed_hex.empty()) env_set("KIV_QUIC_TEST_DISCOVERY_SEED", seed_hex);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "tests_quic", "--gtest_filter=none", nullptr);
    ::_exit(127);
  }
  env_unset("KIV_QUIC_TEST_DISCOVERY_CHILD");
  env_unset("KIV_QUIC_TEST_DISCOVERY_SEED");
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  child.id = EndpointId::from_hex(line);
  return child;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

class LocalDiscovery : public QuicTest {
 protected:
  void SetUp() override {
    QuicTest::SetUp();
    env_set("XDG_RUNTIME_DIR", dir_.path().string());
  }
  void TearDown() override {
    env_unset("XDG_RUNTIME_DIR");
    QuicTest::TearDown();
  }
  std::string records_dir() const { return (dir_.path() / "kiv/quic").string(); }

  // Dials `id` by id alone, sends "hello" and returns what came back.
  std::string exchange(const EndpointId& id) {
    BindOptions o = options({"kiv-core/net/0"});
    auto ex = rt_->executor();
    return run<std::string>([o, ex, id]() -> Task<std::string> {
      auto ep = co_await Endpoint::bind(ex, o, {});
      if (!ep) co_return "bind: " + ep.error().message;
      auto conn = co_await ep->connect(EndpointAddr{id, {}}, "kiv-core/net/0");
      if (!conn) co_return "connect: " + conn.error().message;
      if (conn->remote_id() != id) co_return "wrong peer";
      auto s = co_await conn->open_stream();
      if (!s) co_return "open: " + s.error().message;
      std::string hello = "hello";
      (void)co_await s->write_all(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      (void)co_await s->finish();
      auto body = co_await s->read_to_end(1024);
      conn->close(0, "done");
      co_return body ? std::string(body->begin(), body->end()) : "read: " + body.error().message;
    });
  }

  testing_support::TempDir dir_{"kiv-quic-disc"};
};

TEST_F(LocalDiscovery, IdOnlyDialReachesAnotherProcess) {
  Child child = start_child("child", "");
  ASSERT_TRUE(child.id.has_value());
  EXPECT_EQ(exchange(*child.id), "child:hello");
  EXPECT_TRUE(exited_cleanly(child.pid));
  // The child's record went with its endpoint.
  EXPECT_TRUE(std::filesystem::is_empty(records_dir()));
}

// Two processes bound under one id, and a newer record of that id that no endpoint answers (its process is
// alive: ours): each id-only dial reaches a live endpoint, the first one and then the other.
TEST_F(LocalDiscovery, IdOnlyDialFindsEveryEndpointBoundUnderTheId) {
  auto seed = crypto::random_array<32>();
  std::string seed_hex = hex_encode(seed);
  Child a = start_child("a", seed_hex);
  Child b = start_child("b", seed_hex);
  ASSERT_TRUE(a.id && b.id);
  ASSERT_EQ(*a.id, *b.id);
  testing_support::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);
  std::this_thread::sleep_for(20ms);  // a strictly newer modification time than the children's records
  std::string stale = fmt::format("{}/{}.{}.0.json", records_dir(), a.id->to_hex(), ::getpid());
  std::ofstream(stale) << fmt::format(R"({{"id":"{}","addrs":["127.0.0.1:{}"]}})", a.id->to_hex(), silent.port());

  std::set<std::string> replies{exchange(*a.id)};
  replies.insert(exchange(*a.id));
  EXPECT_EQ(replies, (std::set<std::string>{"a:hello", "b:hello"}));
  EXPECT_TRUE(exited_cleanly(a.pid));
  EXPECT_TRUE(exited_cleanly(b.pid));
  std::filesystem::remove(stale);
}

}  // namespace
}  // namespace kiv::quic::testing
