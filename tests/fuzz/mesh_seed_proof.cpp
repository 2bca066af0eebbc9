// The seed-proof message decoder: decoding is exact (a short or long body, bad UTF-8, more than two proofs or
// an unknown tag is nothing), so whatever decodes encodes back to the very same bytes.
#include "fuzz_check.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/mesh/seed_proof_msg.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = mesh::decode_seed_proof_msg(fuzz::as_bytes(data, size));
  if (!msg) return 0;
  if (const auto* offer = std::get_if<mesh::Offer>(&*msg))
    for (const auto& s : offer->subnets) FUZZ_CHECK(is_valid_utf8(s));
  if (const auto* proofs = std::get_if<mesh::Proofs>(&*msg)) FUZZ_CHECK(proofs->entries.size() <= mesh::kMaxProofEntries);
  const auto bytes = mesh::encode_seed_proof_msg(*msg);
  FUZZ_CHECK(bytes == std::vector<uint8_t>(data, data + size));
  return 0;
}
