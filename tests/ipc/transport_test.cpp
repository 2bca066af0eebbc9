/*
 * Runs the hello handshake over real local sockets, with client and server in one thread. The
 * client connects and writes first, and the server accepts afterwards, which works because the
 * kernel holds the pending connection and the small frames. Reads on the sockets are bounded
 * before they start, so a missing frame fails the test instead of blocking it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ipc/support.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::ipc {
namespace {

using test::bound_reads;

class TransportTest : public test::SocketDirTest {};

TEST_F(TransportTest, HelloOfABrainIsAccepted) {
  auto listener = bind_local("kiv-daemon-d5a-4242-1.sock");
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  auto client = connect_local("kiv-daemon-d5a-4242-1.sock");
  ASSERT_TRUE(client.has_value()) << client.error().message;
  ASSERT_TRUE(send_hello(*client, Role::Brain).has_value());
  ASSERT_TRUE(write_frame(*client, envelope_new("net-status", nullptr)).has_value());

  // Accepting this late is deliberate: both frames are already queued, and recv_hello must take
  // the hello and leave the second for read_frame.
  auto server = accept_client(*listener);
  ASSERT_TRUE(server.has_value());
  // The limit is set before split() because server is moved from on the next line.
  bound_reads(server->native_handle());
  auto [recv, send] = std::move(*server).split();
  auto hello = recv_hello(recv, Role::Brain);
  ASSERT_TRUE(hello.has_value()) << hello.error().message;
  EXPECT_EQ(*hello, (Hello{1, Role::Brain}));
  auto next = read_frame(recv);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, "net-status");
}

TEST_F(TransportTest, ConnectBeforeBindIsNotFound) {
  auto client = connect_local("kiv-daemon-d5a-1-1.sock");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, IoKind::NotFound);
}

// Each bad first frame is refused by recv_hello, the server drops the connection, and the client reads
// the end of the stream without a single byte coming back.
TEST_F(TransportTest, BadHellosAreRefusedAndNothingIsWrittenBack) {
  auto listener = bind_local("hello.sock");
  ASSERT_TRUE(listener.has_value());
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"protocol_version":1,"kind":"spawn","payload":{}})", R"(expected hello frame, got kind "spawn")"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":null})", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) {
    auto client = connect_local("hello.sock");
    ASSERT_TRUE(client.has_value());
    bound_reads(client->native_handle());
    // Decoding literal text allows hellos that send_hello has no way to express, such as one
    // without a role.
    auto body = decode_frame_body(c.body);
    ASSERT_TRUE(body.has_value()) << c.body;
    ASSERT_TRUE(write_frame(*client, *body).has_value());
    {
      // The inner block ends the life of the server's halves, which closes the connection. Without
      // it the client's read below would run into its time limit instead of reaching the end of
      // the stream.
      auto server = accept_client(*listener);
      ASSERT_TRUE(server.has_value());
      bound_reads(server->native_handle());
      auto [recv, send] = std::move(*server).split();
      auto hello = recv_hello(recv, Role::Brain);
      ASSERT_FALSE(hello.has_value()) << c.body;
      EXPECT_EQ(hello.error().kind, IoKind::InvalidData) << c.body;
      EXPECT_EQ(hello.error().message, c.message) << c.body;
    }
    uint8_t byte = 0;
    auto n = client->read_some(std::span<uint8_t>(&byte, 1));
    ASSERT_TRUE(n.has_value()) << c.body << ": " << n.error().message;
    // Zero bytes without an error means an orderly end of stream; a timeout would have failed the
    // assertion above.
    EXPECT_EQ(*n, 0u) << c.body;
  }
}

// A peer that leaves without a word is reported as UnexpectedEof, so callers can tell it from the
// InvalidData of a malformed hello.
TEST_F(TransportTest, ClientThatClosesAtOnceIsEndOfFile) {
  auto listener = bind_local("quiet.sock");
  ASSERT_TRUE(listener.has_value());
  { auto client = connect_local("quiet.sock"); }
  auto server = accept_client(*listener);
  ASSERT_TRUE(server.has_value());
  bound_reads(server->native_handle());
  auto hello = recv_hello(*server, Role::Brain);
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(hello.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace kiv::ipc
