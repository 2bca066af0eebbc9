// The seed-proof messages, the body of one seed-proof frame. Integers big-endian, counts and lengths u32:
//
//   tag  kind     bytes after the tag
//   0    Bytes0   value (32)
//   1    Bytes1   value (32)
//   2    Offer    nonce (32); count N; N x (length L; L bytes of UTF-8)
//   3    Proofs   count N (0..2); N x (epoch u64; proof (32))
//
// Decoding has one outcome for every fault (nullopt): short or long bodies, bad UTF-8, N above 2, other tags.
// The exchange sends only Offer and Proofs; Bytes0 and Bytes1 exist in the codec alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kiv/mesh/seed_proof.hpp"

namespace kiv::mesh {

struct Bytes0 {
  std::array<uint8_t, 32> value{};
  bool operator==(const Bytes0&) const = default;
};

struct Bytes1 {
  std::array<uint8_t, 32> value{};
  bool operator==(const Bytes1&) const = default;
};

struct Offer {
  Nonce nonce{};
  std::vector<std::string> subnets;
  bool operator==(const Offer&) const = default;
};

struct ProofEntry {
  uint64_t epoch = 0;
  Proof proof{};
  bool operator==(const ProofEntry&) const = default;
};

inline constexpr size_t kMaxProofEntries = 2;

struct Proofs {
  std::vector<ProofEntry> entries;  // at most kMaxProofEntries
  bool operator==(const Proofs&) const = default;
};

using SeedProofMsg = std::variant<Bytes0, Bytes1, Offer, Proofs>;

std::vector<uint8_t> encode_seed_proof_msg(const SeedProofMsg& msg);
std::optional<SeedProofMsg> decode_seed_proof_msg(std::span<const uint8_t> body);

}  // namespace kiv::mesh
