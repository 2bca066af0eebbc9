// The seed-push decoder: decoding is exact (no byte after the last entry, UTF-8 subnets), so whatever decodes
// encodes back to the very same bytes.
#include "fuzz_check.hpp"
#include "kiv/mesh/gossip.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto push = mesh::decode_seed_push(fuzz::as_bytes(data, size));
  if (!push) return 0;
  FUZZ_CHECK(mesh::encode_seed_push(*push) == std::vector<uint8_t>(data, data + size));
  return 0;
}
