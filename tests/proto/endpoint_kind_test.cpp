/*
 * Checks how the text of an endpoint kind is classified. Six fixed words get a tag of their own
 * and no payload, a "shell:" prefix gives Shell with the rest as payload, and other text is kept
 * whole under Other. Matching is exact in case and blanks.
 */
#include <gtest/gtest.h>

#include "kiv/proto/endpoint_kind.hpp"

namespace kiv::proto {
namespace {

TEST(EndpointKind, ParseAndGateway) {
  using Tag = EndpointKind::Tag;
  struct Case {
    const char* text;
    Tag tag;
    const char* payload;
    // Depends on tag and text together: "shell:gateway" also has the text "gateway" but is a
    // Shell, so it is not a gateway.
    bool gateway;
  } cases[] = {
      {"ready_agent", Tag::ReadyAgent, "", false},
      {"live_agent", Tag::LiveAgent, "", false},
      {"psyche", Tag::Psyche, "", false},
      {"worker", Tag::Worker, "", false},
      {"kiv_node", Tag::KivNode, "", false},
      {"presence_channel", Tag::PresenceChannel, "", false},
      {"gateway", Tag::Other, "gateway", true},
      {"Gateway", Tag::Other, "Gateway", false},
      {" gateway", Tag::Other, " gateway", false},
      {"gateway ", Tag::Other, "gateway ", false},
      {"shell:", Tag::Shell, "", false},
      {"shell:gateway", Tag::Shell, "gateway", false},
      {"shell:/bin/sh -l", Tag::Shell, "/bin/sh -l", false},
      {"Shell:x", Tag::Other, "Shell:x", false},
      {"worker-1", Tag::Other, "worker-1", false},
      {"Worker", Tag::Other, "Worker", false},
      {" worker", Tag::Other, " worker", false},
      {"", Tag::Other, "", false},
  };
  for (const auto& c : cases) {
    EndpointKind kind = EndpointKind::parse(c.text);
    EXPECT_EQ(kind.tag(), c.tag) << '"' << c.text << '"';
    EXPECT_EQ(kind.text(), c.payload) << '"' << c.text << '"';
    EXPECT_EQ(kind.is_gateway(), c.gateway) << '"' << c.text << '"';
  }
  // The factories must build the same value as parse, since equality would otherwise depend on how
  // a kind was made.
  EXPECT_EQ(EndpointKind::parse("shell:zsh"), EndpointKind::shell("zsh"));
  EXPECT_TRUE(EndpointKind::other("gateway").is_gateway());
}

}  // namespace
}  // namespace kiv::proto
