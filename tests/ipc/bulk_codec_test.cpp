#include <gtest/gtest.h>

#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/net_payloads.hpp"

namespace kiv::ipc {
namespace {

// Large base64 payloads take the codec's fast path; the bytes written and the values read must be exactly
// those of the generic JSON path, and anything unusual must still read as the generic reader reads it.
TEST(BulkCodec, SameBytesAndValuesAsTheGenericPath) {
  std::vector<uint8_t> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Envelope env = net_stream_data_envelope(3, 9, data);
  auto body = encode_frame_body(env);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, *json::write_compact(json::to_value(env)));
  auto back = decode_frame_body(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
}

TEST(BulkCodec, UnusualBodiesFallBackToTheGenericReader) {
  const std::string b64(2000, 'A');
  struct Case {
    std::string body;
    bool reads;
  } cases[] = {
      // the key twice in the payload: a repeated known key would fail the record, here it is a generic value
      {R"({"protocol_version":1,"kind":"k","payload":{"data_b64":")" + b64 + R"(","data_b64":"x"}})", true},
      // the key in a nested object only
      {R"({"protocol_version":1,"kind":"k","payload":{"inner":{"data_b64":")" + b64 + R"("}}})", true},
      // the stand-in text supplied by a peer
      {R"({"protocol_version":1,"kind":"k","payload":{"data_b64":")" + b64 + R"(","note":"\u0001kiv-b64\u0001"}})", true},
      // an escape inside the value
      {R"({"protocol_version":1,"kind":"k","payload":{"data_b64":"\u0041)" + b64 + R"("}})", true},
      // not JSON after the value
      {R"({"protocol_version":1,"kind":"k","payload":{"data_b64":")" + b64 + R"("} x)", false},
  };
  for (const auto& c : cases) {
    auto generic = json::from_text<Envelope>(c.body);
    auto fast = decode_frame_body(c.body);
    ASSERT_EQ(fast.has_value(), c.reads) << c.body.substr(0, 80);
    ASSERT_EQ(generic.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*fast, *generic) << c.body.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace kiv::ipc
