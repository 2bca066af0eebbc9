// Id-only dialing through local discovery between two processes: the child (this test binary started again
// with KIV_QUIC_TEST_DISCOVERY_CHILD set) binds with discovery on, prints its id and answers one stream.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kiv/base/env.hpp"
#include "quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

int discovery_child() {
  auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
  BindOptions o;
  o.secret_key = crypto::random_array<32>();
  o.relay = RelayChoice::disabled();
  o.alpns = {"kiv-core/net/0"};
  o.no_mdns = false;
  o.bind_mode = BindMode::loopback();
  auto served = runtime::block_on<bool>(*rt, 20s, [o, ex = rt->executor()](runtime::Abandon) -> Task<bool> {
    auto ep = co_await Endpoint::bind(ex, o, {});
    if (!ep) co_return false;
    std::printf("%s\n", ep->id().to_hex().c_str());
    std::fflush(stdout);
    auto inc = co_await ep->accept();
    if (!inc) co_return false;
    auto conn = co_await inc->accept();
    auto s = co_await conn->accept_stream();
    if (!s) co_return false;
    auto body = co_await s->read_to_end(1024);
    if (!body) co_return false;
    body->insert(body->begin(), {'c', 'h', 'i', 'l', 'd', ':'});
    (void)co_await s->write_all(*body);
    (void)co_await s->finish();
    co_await conn->closed();
    // The close is posted to the endpoint's strand and takes the record with it: wait for that before the
    // process ends.
    ep->close();
    const auto records = std::filesystem::path(*env_get("XDG_RUNTIME_DIR")) / "kiv" / "quic";
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      std::error_code ec;
      if (std::filesystem::is_empty(records, ec) || ec) break;
      co_await runtime::sleep_for(10ms);
    }
    co_return true;
  });
  std::fflush(stdout);
  std::_Exit(served && *served ? 0 : 1);
}

const bool child_mode = [] {
  if (env_get("KIV_QUIC_TEST_DISCOVERY_CHILD")) discovery_child();
  return false;
}();

TEST(LocalDiscovery, IdOnlyDialReachesAnotherProcess) {
  char tmpl[] = "/tmp/kiv-quic-disc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  env_set("XDG_RUNTIME_DIR", tmpl);
  env_set("KIV_QUIC_TEST_DISCOVERY_CHILD", "1");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "tests_quic", "--gtest_filter=none", nullptr);
    ::_exit(127);
  }
  env_unset("KIV_QUIC_TEST_DISCOVERY_CHILD");
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto id = EndpointId::from_hex(line);
  ASSERT_TRUE(id.has_value()) << "child printed: " << line;

  auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
  BindOptions o;
  o.secret_key = crypto::random_array<32>();
  o.alpns = {"kiv-core/net/0"};
  o.no_mdns = true;
  o.bind_mode = BindMode::loopback();
  auto reply = runtime::block_on<std::string>(*rt, 20s, [&, ex = rt->executor()](runtime::Abandon) -> Task<std::string> {
    auto ep = co_await Endpoint::bind(ex, o, {});
    if (!ep) co_return "bind: " + ep.error().message;
    auto conn = co_await ep->connect(EndpointAddr{*id, {}}, "kiv-core/net/0");
    if (!conn) co_return "connect: " + conn.error().message;
    EXPECT_EQ(conn->remote_id(), *id);
    auto s = co_await conn->open_stream();
    std::string hello = "hello";
    (void)co_await s->write_all(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    (void)co_await s->finish();
    auto body = co_await s->read_to_end(1024);
    conn->close(0, "done");
    co_return body ? std::string(body->begin(), body->end()) : "read: " + body.error().message;
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "child:hello");
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       ::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's record went with its endpoint.
  EXPECT_TRUE(std::filesystem::is_empty(std::string(tmpl) + "/kiv/quic"));
  env_unset("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kiv::quic::testing
