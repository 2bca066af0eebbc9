// The SPAKE2 inbound message: any bytes finish to a key or to one of the three refusals, never a fault; a
// message of the wrong length is "invalid length". A genuine message of the other side, with the fuzzed
// password, gives both sides the same key.
#include <array>

#include "fuzz_check.hpp"
#include "kiv/pairing/spake2.hpp"

using namespace kiv;
using namespace kiv::pairing;

namespace {

constexpr std::array<uint8_t, 2> kIdA = {'a', '1'};
constexpr std::array<uint8_t, 2> kIdB = {'b', '2'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto inbound = fuzz::as_bytes(data, size);
  for (auto side : {Spake2Side::A, Spake2Side::B}) {
    auto start = spake2_start(side, std::span<const uint8_t>(kIdA), kIdA, kIdB);
    FUZZ_CHECK(start.msg.size() == kSpake2MsgLen);
    auto key = spake2_finish(std::move(start.state), inbound);
    if (size != kSpake2MsgLen) FUZZ_CHECK(!key && key.error() == "invalid length");
    if (!key)
      FUZZ_CHECK(key.error() == "invalid length" || key.error() == "bad side" || key.error() == "corrupt message");
  }

  // The honest exchange with the input as the password.
  auto a = spake2_start(Spake2Side::A, inbound, kIdA, kIdB);
  auto b = spake2_start(Spake2Side::B, inbound, kIdA, kIdB);
  auto ka = spake2_finish(std::move(a.state), b.msg);
  auto kb = spake2_finish(std::move(b.state), a.msg);
  FUZZ_CHECK(ka.has_value() && kb.has_value());
  FUZZ_CHECK(ka->bytes() == kb->bytes());
  return 0;
}
