/*
 * Turns a seed-proof message into a tag and its fields, and back. The tag is the index in the
 * variant, so reordering the alternatives of SeedProofMsg changes the wire format and breaks the
 * decoder's switch. Each decode helper starts just past the tag and must use up the rest of the
 * body.
 */
#include "kiv/mesh/seed_proof_msg.hpp"

#include <algorithm>

#include "kiv/base/byte_codec.hpp"

namespace kiv::mesh {

namespace {

// A count read from the peer reserves no more than this many names ahead of reading them.
constexpr size_t kOfferReserve = 64;

template <class Fixed>
std::optional<SeedProofMsg> decode_fixed(ByteReader& r) {
  if (r.remaining() != 32) return std::nullopt;
  Fixed out;
  auto b = r.raw(32);
  std::copy(b->begin(), b->end(), out.value.begin());
  return out;
}

std::optional<SeedProofMsg> decode_offer(ByteReader& r) {
  // 36 is the nonce (32) and the count (4), so neither dereference below can meet an empty
  // optional.
  if (r.remaining() < 36) return std::nullopt;
  Offer offer;
  auto nonce = r.raw(32);
  std::copy(nonce->begin(), nonce->end(), offer.nonce.begin());
  const uint32_t n = *r.u32();
  // A claimed count of 4,000,000,000 reserves 64 names; the loop then ends at the first name that
  // does not read.
  offer.subnets.reserve(std::min<size_t>(n, kOfferReserve));
  for (uint32_t i = 0; i < n; ++i) {
    auto name = r.text();
    if (!name) return std::nullopt;
    offer.subnets.push_back(std::move(*name));
  }
  if (!r.at_end()) return std::nullopt;
  return offer;
}

std::optional<SeedProofMsg> decode_proofs(ByteReader& r) {
  auto n = r.u32();
  // Checked before the loop, so a peer's count cannot drive it past two rounds; 0 passes and gives
  // empty Proofs. Two entries take 4 + 2 x 40 = 84 bytes after the tag.
  if (!n || *n > kMaxProofEntries) return std::nullopt;
  Proofs proofs;
  for (uint32_t i = 0; i < *n; ++i) {
    auto epoch = r.u64();
    auto proof = r.raw(32);
    if (!epoch || !proof) return std::nullopt;
    ProofEntry e{*epoch, {}};
    std::copy(proof->begin(), proof->end(), e.proof.begin());
    proofs.entries.push_back(e);
  }
  if (!r.at_end()) return std::nullopt;
  return proofs;
}

}  // namespace

std::vector<uint8_t> encode_seed_proof_msg(const SeedProofMsg& msg) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(msg.index()));
  if (auto* b = std::get_if<Bytes0>(&msg)) put_raw(out, b->value);
  if (auto* b = std::get_if<Bytes1>(&msg)) put_raw(out, b->value);
  if (auto* o = std::get_if<Offer>(&msg)) {
    put_raw(out, o->nonce);
    put_u32(out, static_cast<uint32_t>(o->subnets.size()));
    for (const auto& name : o->subnets) append_field(out, name);
  }
  if (auto* p = std::get_if<Proofs>(&msg)) {
    put_u32(out, static_cast<uint32_t>(p->entries.size()));
    for (const auto& e : p->entries) {
      put_u64(out, e.epoch);
      put_raw(out, e.proof);
    }
  }
  return out;
}

std::optional<SeedProofMsg> decode_seed_proof_msg(std::span<const uint8_t> body) {
  // Both subspan(1) and body[0] need at least one byte.
  if (body.empty()) return std::nullopt;
  ByteReader r(body.subspan(1));
  switch (body[0]) {
    case 0: return decode_fixed<Bytes0>(r);
    case 1: return decode_fixed<Bytes1>(r);
    case 2: return decode_offer(r);
    case 3: return decode_proofs(r);
    default: return std::nullopt;
  }
}

}  // namespace kiv::mesh
