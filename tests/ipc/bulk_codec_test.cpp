#include <gtest/gtest.h>

#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/json/base64.hpp"
#include "ipc/support.hpp"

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

// Decodes `body` with the codec and with the generic reader: both read it or both refuse it, and read the same
// envelope; where the fast path applies, the text it lifts is the value the generic reader finds.
void expect_same_reading(const std::string& body) {
  const std::string shown = body.size() > 200 ? body.substr(0, 90) + "..." + body.substr(body.size() - 90) : body;
  auto generic = json::from_text<Envelope>(body);
  auto fast = decode_frame_body(body);
  ASSERT_EQ(fast.has_value(), generic.has_value()) << shown;
  if (!generic) return;
  EXPECT_EQ(*fast, *generic) << shown;
  if (auto span = bulk_data_span(body)) {
    ASSERT_TRUE(generic->payload.is_object()) << shown;
    EXPECT_EQ(body.substr(span->first, span->second - span->first), generic->payload.value("data_b64", "")) << shown;
  }
}

TEST(BulkCodec, CraftedBodiesReadAsTheGenericReaderReadsThem) {
  const std::string b64(2000, 'A');
  const std::string other(1500, 'B');
  const std::string env = R"("protocol_version":1,"kind":"k")";
  const std::string cases[] = {
      // the envelope's own unknown data_b64 first, the payload's key written with a space and holding the
      // escaped stand-in
      R"({"data_b64":")" + std::string(1024, 'A') + R"(",)" + env +
          R"(,"payload":{"data_b64" :"\u0001kiv\u002db64\u0001"}})",
      // the same with the payload's own key plain: two texts, only the payload's counts
      R"({"data_b64":")" + other + R"(",)" + env + R"(,"payload":{"data_b64":")" + b64 + R"("}})",
      R"({)" + env + R"(,"payload":{"data_b64":")" + b64 + R"("},"data_b64":")" + other + R"("})",
      // the key with an escape reads as data_b64
      "{" + env + R"(,"payload":{"data\u005fb64":")" + b64 + R"("}})",
      "{" + env + R"(,"payload":{"x":1,"data\u005fb64":"y","data_b64":")" + b64 + R"("}})",
      // "payload" with an escape
      "{" + env + R"(,"p\u0061yload":{"data_b64":")" + b64 + R"("}})",
      // the key twice in the payload, and the payload twice
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"(","data_b64":"x"}})",
      "{" + env + R"(,"payload":{"data_b64":"x","data_b64":")" + b64 + R"("}})",
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"("},"payload":{"data_b64":")" + other + R"("}})",
      // the key only nested, in an array, or inside a string
      "{" + env + R"(,"payload":{"inner":{"data_b64":")" + b64 + R"("}}})",
      "{" + env + R"(,"payload":[{"data_b64":")" + b64 + R"("}]})",
      "{" + env + R"(,"payload":{"note":"\"data_b64\":\")" + b64 + R"(\"","data_b64":")" + other + R"("}})",
      // nested keys and escaped quotes before the real one
      "{" + env + R"(,"payload":{"a":{"data_b64":")" + other + R"("},"b":["]\\",{"}":"\""}],"data_b64":")" + b64 +
          R"("}})",
      // the stand-in supplied by a peer, plain and escaped, beside the real text
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"(","note":"\u0001kiv-b64\u0001"}})",
      "{" + env + R"(,"payload":{"note":"\u0001kiv\u002db64\u0001","data_b64":")" + b64 + R"("}})",
      "{" + env + R"(,"payload":{"\u0001kiv-b64\u0001":"\u0001kiv-b64\u0001","data_b64":")" + b64 + R"("}})",
      // whitespace everywhere the grammar allows it
      " {\n\t" + env + " , \"payload\" : { \"data_b64\" :\r\n\"" + b64 + "\" } } \n",
      // an escape inside the value, a value too short, not base64, not a string
      "{" + env + R"(,"payload":{"data_b64":"\u0041)" + b64 + R"("}})",
      "{" + env + R"(,"payload":{"data_b64":")" + std::string(1023, 'A') + R"("}})",
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"(*"}})",
      "{" + env + R"(,"payload":{"data_b64":7}})",
      // not JSON, or not an Envelope
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"("}} x)",
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"(" "x":1}})",
      "{" + env + R"(,"payload":{"data_b64":")" + b64 + R"("})",
      "{" + env + R"(,"payload":{"data_b64":")" + b64,
      R"({"kind":"k","payload":{"data_b64":")" + b64 + R"("}})",
      "{" + env + R"(,"kind":"k2","payload":{"data_b64":")" + b64 + R"("}})",
      "[" + env + R"(,"payload":{"data_b64":")" + b64 + R"("}])",
  };
  for (const auto& body : cases) expect_same_reading(body);

  // The first body reads the escaped stand-in as its value, never the envelope key's base64.
  auto minimal = decode_frame_body(cases[0]);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->payload["data_b64"], "\x01kiv-b64\x01");
}

// Every arrangement of a few members around the payload's data_b64, each one read both ways.
TEST(BulkCodec, ArrangementsOfMembersReadAsTheGenericReaderReadsThem) {
  const std::string b64(1200, 'Q');
  const std::string outer[] = {
      "",
      R"("data_b64":")" + std::string(1100, 'Z') + R"(",)",
      R"("data_b64" : "\u0001kiv-b64\u0001",)",
      R"("x":{"payload":{"data_b64":")" + std::string(1100, 'Y') + R"("}},)",
  };
  const std::string members[] = {
      R"("data_b64":")" + b64 + R"(")",
      R"("data_b64" :")" + b64 + R"(")",
      R"("data_b64":"\u0001kiv\u002db64\u0001")",
      R"("data\u005fb64":"\u0001kiv-b64\u0001")",
      R"("s":"\\\"data_b64\":\")",
      R"("n":{"data_b64":")" + std::string(1100, 'W') + R"("})",
      R"("k":[1,-2.5e3,true,null,"]"])",
  };
  size_t fast = 0, total = 0;
  for (const auto& o : outer)
    for (const auto& a : members)
      for (const auto& b : members)
        for (const auto& tail : {std::string(), std::string(R"(,"payload":null)")}) {
          const std::string body =
              "{" + o + R"("protocol_version":1,"kind":"k","payload":{)" + a + "," + b + "}" + tail + "}";
          expect_same_reading(body);
          fast += bulk_data_span(body).has_value();
          ++total;
        }
  // The fast path still serves the plain arrangements.
  EXPECT_GT(fast, 0u);
  EXPECT_LT(fast, total);
}

// What the codec writes is what its fast path reads.
TEST(BulkCodec, WrittenBulkFramesTakeTheFastPath) {
  std::vector<uint8_t> data(5000, 0x5a);
  auto body = encode_frame_body(net_stream_data_envelope(1, 2, data));
  ASSERT_TRUE(body);
  auto span = bulk_data_span(*body);
  ASSERT_TRUE(span);
  EXPECT_EQ(body->substr(span->first, span->second - span->first), json::b64_encode(data));
}

// One buffer written and read again and again, through sizes that grow and shrink (the tails of 0, 1 and 2
// bytes, both sides of the bulk path's threshold, a frame past what a reader keeps): every body is the one
// a fresh encoding writes, and every frame reads back as the envelope it was made from.
TEST(BulkCodec, ReusedBuffersWriteAndReadEveryFrameAsAFreshOne) {
  const size_t sizes[] = {70000, 1, 65536, 0, 2, 3, size_t{2} << 20, 767, 768, 769, 65535, 4, 5};
  std::string out;
  test::MemWriter w;
  std::vector<Envelope> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> data(sizes[i]);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 131 + i);
    ASSERT_TRUE(net_stream_data_body_into(out, 7, i, data)) << sizes[i];
    auto fresh = net_stream_data_body(7, i, data);
    ASSERT_TRUE(fresh) << sizes[i];
    EXPECT_EQ(out, *fresh) << sizes[i];
    sent.push_back(net_stream_data_envelope(7, i, data));
    EXPECT_EQ(out, test::body_of(sent.back())) << sizes[i];
    ASSERT_TRUE(write_frame_body(w, out));
  }
  test::MemReader r{w.data};
  std::string body;
  for (const auto& want : sent) {
    auto got = read_frame_into(r, body);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want) << want.payload.value("seq", 0);
    EXPECT_LE(body.capacity(), kKeptReadBuffer);
  }
  EXPECT_FALSE(read_frame_into(r, body));
}

}  // namespace
}  // namespace kiv::ipc
