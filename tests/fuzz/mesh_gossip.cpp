// The roster gossip decoder: what decodes encodes again (addresses rewritten as compact JSON) to bytes that
// decode to the same roster, and that encoding is a fixed point.
#include "fuzz_check.hpp"
#include "kiv/mesh/gossip.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto gossip = mesh::decode_roster_gossip(fuzz::as_bytes(data, size));
  if (!gossip) return 0;
  const auto bytes = mesh::encode_roster_gossip(gossip->members, gossip->tombstones);
  auto again = mesh::decode_roster_gossip(bytes);
  FUZZ_CHECK(again.has_value() && *again == *gossip);
  FUZZ_CHECK(mesh::encode_roster_gossip(again->members, again->tombstones) == bytes);
  return 0;
}
