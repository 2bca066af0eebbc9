// The SPAKE2 exchange of the ceremony and its key confirmation. Both sides assemble a PairingContext from
// what they saw on the connection; the SPAKE2 identities and both confirmation tags cover it, so the
// exchange only succeeds when they agree on subnet, epoch, step and both node identities.
//
//   identity(role) = identity label (22) | u32 9, role name | u32 len, subnet | u32 8, epoch | u32 8, step
//                    | u32 32, initiator key | u32 32, responder key                (135 + subnet bytes)
//   tag(role)      = HMAC-SHA256(shared key, confirm label (27) | role name (9) | u32 len, m1 | u32 len, m2
//                    | u32 len, subnet | epoch u64 | step u64 | initiator key | responder key)
//
// Tags are compared in constant time. The shared key leaves these operations only inside their results.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/pairing/error.hpp"
#include "kiv/pairing/frame.hpp"
#include "kiv/pairing/spake2.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::pairing {

struct PairingContext {
  std::string subnet;
  uint64_t epoch = 0;
  uint64_t step = 0;
  proto::NodeIdentity initiator;
  proto::NodeIdentity responder;
};

enum class PairingRole { Initiator, Responder };

std::string_view role_name(PairingRole role);
std::vector<uint8_t> spake_identity(const PairingContext& ctx, PairingRole role);
Tag confirm_tag(const PairingContext& ctx, const SecretKey32& key, PairingRole sender, std::span<const uint8_t> m1,
                std::span<const uint8_t> m2);
// A received tag of another length than 32 never matches.
bool verify_confirm_tag(const Tag& expected, std::span<const uint8_t> received);

struct InitiatorState {
  PairingContext ctx;
  Spake2State spake;
  std::vector<uint8_t> m1;
};

struct InitiatorStart {
  InitiatorState state;
  std::vector<uint8_t> m1;
};

struct InitiatorFinish {
  proto::NodeIdentity responder;
  SecretKey32 key;
  Tag initiator_tag;
};

struct ResponderState {
  PairingContext ctx;
  SecretKey32 key;
  std::vector<uint8_t> m1;
  std::vector<uint8_t> m2;
};

struct ResponderExchange {
  ResponderState state;
  std::vector<uint8_t> m2;
  Tag responder_tag;
};

struct ResponderVerified {
  SecretKey32 key;
  proto::NodeIdentity initiator;
};

// Side A with the code bytes as password; m1 goes out in Spake1.
InitiatorStart initiator_start(const PairingContext& ctx, std::string_view code);
// Finishes side A with m2, checks the responder's tag and makes the initiator's (for Confirm).
std::expected<InitiatorFinish, SpakeError> initiator_finish(InitiatorState state, std::span<const uint8_t> m2,
                                                            std::span<const uint8_t> responder_tag);
// Side B, finished at once with m1; m2 and the responder's tag go out in Spake2.
std::expected<ResponderExchange, SpakeError> responder_exchange(const PairingContext& ctx, std::string_view code,
                                                                std::span<const uint8_t> m1);
std::expected<ResponderVerified, SpakeError> responder_verify(const ResponderState& state,
                                                              std::span<const uint8_t> initiator_tag);

}  // namespace kiv::pairing
