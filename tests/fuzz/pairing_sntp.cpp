// The SNTP reply parser: any datagram gives a time or nothing, a reply under 44 bytes or before the Unix era
// nothing, and the time is the transmit timestamp's seconds less the era offset.
#include "fuzz_check.hpp"
#include "kiv/pairing/ntp.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto secs = pairing::sntp_parse(fuzz::as_bytes(data, size));
  if (size < 44) {
    FUZZ_CHECK(!secs);
    return 0;
  }
  const uint64_t stamp = uint64_t{data[40]} << 24 | uint64_t{data[41]} << 16 | uint64_t{data[42]} << 8 | data[43];
  FUZZ_CHECK(secs.has_value() == (stamp >= pairing::kNtpEraOffset));
  if (secs) FUZZ_CHECK(*secs + pairing::kNtpEraOffset == stamp);
  return 0;
}
