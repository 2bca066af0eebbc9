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

// A request as large as a frame may be, made of a value of the given length.
using RequestOf = std::function<Envelope(size_t)>;

Envelope fill_frame(const RequestOf& make) {
  const size_t probe = 1000;
  auto body = ipc::encode_frame_body(make(probe));
  EXPECT_TRUE(body.has_value());
  return make(probe + (ipc::MAX_FRAME_LEN - body->size()));
}

// A value far past the cut gets its error, cut, in every request that quotes one; the connection goes on.
// One kind is also sent filling a whole frame, where the value quoted whole would not fit in the reply: the
// cut is the same for every length past it, so the others need not pay for parsing 16 MiB each.
TEST_F(ErrorEchoTest, HugeValuesInBadRequestsStillGetTheirError) {
  auto a = [](size_t n) { return std::string(n, 'a'); };
  const RequestOf unknown_kind = [&](size_t n) { return ipc::envelope_new(a(n), Value(nullptr)); };
  struct Case {
    RequestOf make;
    std::string prefix;
  } cases[] = {
      {[&](size_t n) { return ipc::envelope_new("kill", Value({{"session_id", a(n)}})); },
       "bad kill payload: invalid type: string \"aaaa"},
      {[&](size_t n) {
         return ipc::envelope_new("subscribe", Value({{"session_id", 1}, {"from_seq", 0}, {"intent", a(n)}}));
       },
       "bad subscribe payload: unknown variant `aaaa"},
      {unknown_kind, "unknown command kind aaaa"},
      {[&](size_t n) {
         Value v = spawn_payload("true");
         v["program"] = std::string("/").append(a(n));
         return ipc::envelope_new("spawn", v);
       },
       "spawn failed: failed to spawn a child under the pty: exec /aaaa"},
  };
  auto c = client();
  auto expect_cut_error = [&](const Envelope& request, const std::string& prefix) {
    c->send(request);
    // Generous: parsing a 16 MiB frame under ThreadSanitizer on a loaded machine took over a minute.
    const std::string text = c->error_text(200s);
    EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 300);
    EXPECT_TRUE(text.ends_with("\u2026")) << text.substr(0, 300);
    EXPECT_LT(text.size(), 1024u) << prefix;
  };
  // 256 times the cut: an uncut quote would show in the reply's length.
  for (const auto& k : cases) expect_cut_error(k.make(size_t{64} << 10), k.prefix);
  expect_cut_error(fill_frame(unknown_kind), "unknown command kind aaaa");
  EXPECT_TRUE(sessions(*c).is_array()) << "the connection goes on";
}

}  // namespace
}  // namespace kiv::broker::testing
