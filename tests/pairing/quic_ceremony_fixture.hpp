// The ceremony fixture with QUIC: loopback endpoints bound under the member's and the joiner's node keys, and
// a variant with a private data home and runtime directory for the pair host's own code (responder host,
// joiner, meet supervisor), which reads and writes the stores of KIV_HOME.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ceremony_fixture.hpp"
#include "kiv/base/env.hpp"
#include "kiv/pairing/labels.hpp"
#include "kiv/pairing/quic_link.hpp"
#include "support/loopback_quic.hpp"
#include "support/temp_dir.hpp"

namespace kiv::pairing::testing {

using testing_support::connect_loopback;
using testing_support::loopback_bind_options;

class QuicCeremonyTest : public CeremonyTest {
 protected:
  // Bound under the seed of the node key, so the transport authenticates the ceremony's identities:
  // 7 for the member, 8 for the joiner.
  quic::Endpoint bind(uint8_t seed_byte) {
    auto ex = rt_->executor();
    auto o = loopback_bind_options(quic::Seed{seed_byte}, {std::string(kPairAlpn)});
    auto ep = run<quic::Result<quic::Endpoint>>([=]() { return quic::Endpoint::bind(ex, o, {}); });
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message);
    return ep ? *ep : quic::Endpoint{};
  }
};

class PairHostTest : public QuicCeremonyTest {
 protected:
  void SetUp() override {
    QuicCeremonyTest::SetUp();
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    for (const char* name : {"KIV_HOME", "XDG_RUNTIME_DIR", "KIV_NTP_SERVER"}) saved_.emplace_back(name, env_get_os(name));
    env_set("KIV_HOME", (dir_ / "home").string());
    env_set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_set("KIV_NTP_SERVER", "off");
  }
  void TearDown() override {
    QuicCeremonyTest::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) env_set(name, *value);
      else env_unset(name);
    }
  }

  std::filesystem::path identity_dir() const { return dir_ / "home" / "identity"; }

  testing_support::TempDir tmp_{"kiv-pairhost"};
  std::filesystem::path dir_ = tmp_.path();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kiv::pairing::testing
