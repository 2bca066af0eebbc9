// Error texts that quote a client's value cut it, so a huge value still gets its "error" frame, and the
// connection goes on.
#include "broker/test_client.hpp"
#include "kiv/broker/echo.hpp"

namespace kiv::broker::testing {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CutEchoTest, KeepsAtMost256CharactersAndMarksTheCut) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "\u2026"},
      {repeat("\u00e9", 300), repeat("\u00e9", 256) + "\u2026"},  // characters, not bytes
      {std::string(255, 'a') + "\u20ac\u20ac", std::string(255, 'a') + "\u20ac\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_echo(c.text), c.want) << c.text.size();
}

class ErrorEchoTest : public BrokerFixture {};

TEST_F(ErrorEchoTest, HugeValuesInBadRequestsStillGetTheirError) {
  const std::string huge(15'000'000, 'a');
  struct Case {
    std::string kind;
    Value payload;
    std::string prefix;
  } cases[] = {
      {"kill", Value({{"session_id", huge}}), "bad kill payload: invalid type: string \"aaaa"},
      {"subscribe", Value({{"session_id", 1}, {"from_seq", 0}, {"intent", huge}}),
       "bad subscribe payload: unknown variant `aaaa"},
      {huge, Value(nullptr), "unknown command kind aaaa"},
      {"spawn",
       [&] {
         Value v = spawn_payload("true");
         v["program"] = "/" + huge;
         return v;
       }(),
       "spawn failed: failed to spawn a child under the pty: exec /aaaa"},
  };
  auto c = client();
  for (const auto& k : cases) {
    c->send(ipc::envelope_new(k.kind, k.payload));
    const std::string text = c->error_text(30s);
    EXPECT_TRUE(text.starts_with(k.prefix)) << text.substr(0, 300);
    EXPECT_TRUE(text.ends_with("\u2026")) << text.substr(0, 300);
    EXPECT_LT(text.size(), 1024u) << k.kind.substr(0, 20);
  }
  EXPECT_TRUE(sessions(*c).is_array()) << "the connection goes on";
}

}  // namespace
}  // namespace kiv::broker::testing
