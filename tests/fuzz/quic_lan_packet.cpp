// The reader of local-network discovery packets (anyone on the link may send them): it never reads past the
// input, and what it accepts is exactly what the writer makes of it, so nothing outside the format slips in;
// the signature check takes whatever parsed.
#include <vector>

#include "fuzz_check.hpp"
#include "kiv/quic/lan_packet.hpp"

using namespace kiv::quic::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = parse_lan_packet(kiv::fuzz::as_bytes(data, size));
  if (!packet) return 0;
  FUZZ_CHECK(size <= kMaxLanPacket);
  FUZZ_CHECK(packet->entries.size() <= kMaxLanEntries);
  const auto written = write_lan_packet(*packet);
  FUZZ_CHECK(written == std::vector<uint8_t>(data, data + size));
  if (packet->kind != LanPacket::Kind::Query) (void)lan_verified(kiv::fuzz::as_bytes(data, size), packet->id);
  return 0;
}
