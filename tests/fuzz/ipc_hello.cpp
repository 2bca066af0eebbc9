// The hello check: a hello read from a client's first frame passes check_hello exactly when its version is
// at least the minimum and its role is the one expected, and a refusal always has its message.
#include "fuzz_check.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/json/record.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hello = json::from_text<ipc::Hello>(fuzz::as_text(data, size));
  if (!hello) return 0;
  for (auto expected : {ipc::Role::Broker, ipc::Role::Brain}) {
    auto checked = ipc::check_hello(*hello, expected);
    const bool should_pass = hello->protocol_version >= ipc::MIN_PROTOCOL_VERSION && hello->role == expected;
    FUZZ_CHECK(checked.has_value() == should_pass);
    if (!checked) {
      FUZZ_CHECK(!checked.error().to_string().empty());
      FUZZ_CHECK(!checked.error().debug_string().empty());
      // Version is checked before role.
      if (hello->protocol_version < ipc::MIN_PROTOCOL_VERSION)
        FUZZ_CHECK(std::holds_alternative<ipc::IncompatibleVersion>(checked.error().error));
    }
  }
  return 0;
}
