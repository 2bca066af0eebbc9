// The fixed ASCII labels of pairing, mixed into hashes, HMACs and the SPAKE2 identities. They are part of the
// protocol: every node must use these exact bytes, and each differs from every other label of the system.
#pragma once

#include <string_view>

namespace kiv::pairing {

// Opens the input of every rendezvous token.
inline constexpr std::string_view kRendezvousTokenLabel = "kiv-core/pair/rendezvous-token";
// Opens the input of the rendezvous key derived from a token.
inline constexpr std::string_view kRendezvousIdLabel = "kiv-core/pair/rendezvous-id-key/0";
// Opens both SPAKE2 identities.
inline constexpr std::string_view kSpakeIdentityLabel = "kiv-core/pair/spake-id";
// Opens the input of both confirmation tags.
inline constexpr std::string_view kConfirmTagLabel = "kiv-core/pair/confirm-tag/0";
// The ALPN of every ceremony and meet connection.
inline constexpr std::string_view kPairAlpn = "kiv-core/pair/0";
// The role names of the two ceremony sides.
inline constexpr std::string_view kInitiatorRoleName = "initiator";
inline constexpr std::string_view kResponderRoleName = "responder";

static_assert(kRendezvousTokenLabel.size() == 30);
static_assert(kRendezvousIdLabel.size() == 33);
static_assert(kSpakeIdentityLabel.size() == 22);
static_assert(kConfirmTagLabel.size() == 27);
static_assert(kInitiatorRoleName.size() == 9 && kResponderRoleName.size() == 9);
static_assert(kInitiatorRoleName != kResponderRoleName);

}  // namespace kiv::pairing
