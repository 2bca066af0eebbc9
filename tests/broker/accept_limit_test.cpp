// The accept loop under a descriptor limit: a broker in a child process with RLIMIT_NOFILE 40 meets more
// clients than it has descriptors for. It logs the failure once for the burst, keeps serving the clients it
// holds, and serves new ones once descriptors are free again. Likewise, a client whose thread cannot be started
// is refused and the loop goes on accepting.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "broker/test_client.hpp"
#include "kiv/broker/testing/refusing_spawner.hpp"

extern char** environ;

namespace kiv::broker::testing {
namespace {

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sockets the process `pid` holds open, listener included.
size_t sockets_open(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

class AcceptLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = fmt::format("kiv-accept-test-{}.sock", ::getpid());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (auto path = platform::local_socket_path(name_)) ::unlink(path->c_str());
  }

  // Starts the limited broker and waits for its "ready".
  void start(int nofile) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::OwnedFd out_r(out[0]), out_w(out[1]);
    const std::string err_path = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string prog = KIV_LIMITED_BROKER;
    std::string log = (dir_ / "effects.log").string();
    std::string limit = std::to_string(nofile);
    char* argv[] = {prog.data(), name_.data(), log.data(), limit.data(), nullptr};
    int rc = ::posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    out_w.reset();
    std::string got;
    const auto deadline = Clock::now() + 30s;
    while (got.find("ready\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{out_r.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("ready\n"), std::string::npos) << "the broker did not start: " << broker_stderr();
  }

  std::string broker_stderr() {
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool stderr_has(std::string_view needle, std::chrono::milliseconds limit = 30s) {
    return testing_support::eventually([&] { return broker_stderr().find(needle) != std::string::npos; }, limit);
  }

  // A fresh client whose "sessions" request is answered.
  bool served(std::chrono::milliseconds limit = 30s) {
    auto c = TestClient::connect(name_);
    if (!c) return false;
    c->send("sessions");
    return c->wait_for("sessions-reply", limit).has_value();
  }

  testing_support::TempDir tmp_{"kiv-accept"};
  std::filesystem::path dir_ = tmp_.path();
  std::string name_;
  pid_t pid_ = -1;
};

TEST_F(AcceptLimitTest, RunningOutOfDescriptorsPassesAndServingResumes) {
  start(40);
  const size_t idle_sockets = sockets_open(pid_);
  ASSERT_GE(idle_sockets, 1u) << "the listener is not seen in /proc";
  ASSERT_TRUE(served()) << broker_stderr();
  // The broker closes that client's socket on the connection's own thread. Until it has, the descriptor
  // can free up in the middle of the burst below, and the broker rightly recovers and then fails again.
  ASSERT_TRUE(testing_support::eventually([&] { return sockets_open(pid_) == idle_sockets; }))
      << sockets_open(pid_) << " sockets open, " << idle_sockets << " when idle";

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 45; ++i) {
    clients.push_back(TestClient::connect(name_));
    ASSERT_TRUE(clients.back()) << i;
  }
  ASSERT_TRUE(stderr_has("BROKER_ACCEPT_FAILED: ")) << broker_stderr();
  EXPECT_TRUE(stderr_has("Too many open files")) << broker_stderr();
  // A client it holds is still served meanwhile.
  clients.front()->send("sessions");
  EXPECT_TRUE(clients.front()->wait_for("sessions-reply", 30s).has_value());
  // Let it retry a while: while the burst lasts, it is reported once.
  std::this_thread::sleep_for(1500ms);
  std::string err = broker_stderr();
  EXPECT_EQ(count_of(err, "BROKER_ACCEPT_FAILED: "), 1u) << err;
  EXPECT_EQ(count_of(err, "BROKER_ACCEPT_RECOVERED: "), 0u) << err;

  clients.clear();
  EXPECT_TRUE(served()) << "no client is served after the burst: " << broker_stderr();
  err = broker_stderr();
  EXPECT_GE(count_of(err, "BROKER_ACCEPT_RECOVERED: accepting again after "), 1u) << err;
  EXPECT_EQ(err.find("SERVE_ENDED"), std::string::npos) << err;
}

// Its accept loop starts the clients' threads through a spawner that refuses when told to.
class ClientThreadTest : public BrokerFixture {
 protected:
  ThreadSpawner client_threads() override { return spawner_.spawner(); }
  RefusingSpawner spawner_;
};

TEST_F(ClientThreadTest, AClientWhoseThreadCannotStartIsRefusedAndAcceptingGoesOn) {
  {
    const RefusingSpawner::Refusing refusing(spawner_);
    // No hello: the broker may have closed the connection before it would be sent.
    auto refused = client(false);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(testing_support::eventually([&] {
      (void)refused->next(100ms);
      return refused->closed();
    })) << "the refused client's connection stayed open";
    EXPECT_TRUE(stderr_has("BROKER_ACCEPT_FAILED: no thread for a new client, refused it: ")) << captured_stderr();
  }
  auto served = client();
  ASSERT_TRUE(served);
  served->send("sessions");
  EXPECT_TRUE(served->wait_for("sessions-reply").has_value()) << captured_stderr();
  EXPECT_TRUE(stderr_has("BROKER_ACCEPT_RECOVERED: accepting again after 1 failed accepts")) << captured_stderr();
}

}  // namespace
}  // namespace kiv::broker::testing
