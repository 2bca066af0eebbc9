// "net-stream-send" decodes its base64 where it lies in the payload instead of reading it into the request
// first; every payload must still be refused, or pass, exactly as the record reader alone would have it. A
// broker without a network host decodes the payload and its base64 before it answers "net disabled".
#include "broker/test_client.hpp"
#include "kiv/broker/echo.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/json/base64.hpp"

namespace kiv::broker::testing {
namespace {

class StreamSendPayloadTest : public BrokerFixture {};

// A "net-stream-send" frame around the payload's text as it stands (a repeated key stays repeated).
std::string body_of(std::string_view payload) {
  return R"({"protocol_version":1,"kind":"net-stream-send","payload":)" + std::string(payload) + "}";
}

// The text the broker answered before the base64 was lifted out: the reader's refusal, else the base64's.
std::string reader_answer(const Value& payload) {
  auto req = json::from_value<ipc::NetStreamSendReq>(payload);
  if (!req) return "bad net-stream-send payload: " + cut_echo(req.error());
  auto bytes = json::b64_decode(req->data_b64);
  if (!bytes) return "bad net-stream-send base64: " + cut_echo(bytes.error().to_string());
  return "net disabled";
}

TEST_F(StreamSendPayloadTest, PayloadsAreAnsweredAsTheRecordReaderReadsThem) {
  const std::string bulk = json::b64_encode(std::string(3000, 'x'));  // long enough for the codec's bulk path
  const std::string cases[] = {
      R"({"stream_id":1,"data_b64":"AAAA"})",
      R"({"stream_id":1,"data_b64":")" + bulk + R"("})",
      R"({"data_b64":")" + bulk + R"(","stream_id":1,"finish":true})",
      R"({"stream_id":1,"data_b64":""})",
      R"({"stream_id":1,"data_b64":"AAAA","data_b64":"AAAA"})",       // the key twice
      R"({"stream_id":1,"data_b64":"AAAA","stream_id":2})",           // another key twice
      R"({"stream_id":1,"data_b64":5})",                              // not a string
      R"({"stream_id":1,"data_b64":5,"data_b64":"AAAA"})",            // twice, once not a string
      R"({"stream_id":1})",                                           // missing
      R"({"stream_id":"one","data_b64":"AAAA"})",                     // another member of the wrong type
      R"({"stream_id":1,"data_b64":"AAA"})",                          // base64 of a bad length
      R"({"stream_id":1,"data_b64":"AA=A"})",                         // bad padding
      R"({"stream_id":1,"data_b64":")" + bulk.substr(1) + R"("})",   // bulk text that is not base64
      R"([1,"AAAA",null,true])",                                      // the positional form
      R"("AAAA")",
  };
  auto c = client();
  for (const auto& text : cases) {
    auto read = ipc::decode_frame_body(body_of(text));  // the payload as the handler is given it
    ASSERT_TRUE(read) << text;
    c->send_raw(framed(body_of(text)));
    EXPECT_EQ(c->error_text(60s), reader_answer(read->payload)) << text.substr(0, 120);
  }
}

}  // namespace
}  // namespace kiv::broker::testing
