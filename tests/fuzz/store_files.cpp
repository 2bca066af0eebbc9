// The JSON stores' loaders: the first byte picks the store, the rest is its file text as load_store_file
// reads it. A file that loads must save (pretty, as the stores write) to text that loads to the same store.
#include "fuzz_check.hpp"
#include "kiv/json/record.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace {

using namespace kiv;

template <class T>
void load(std::string_view text) {
  auto store = json::from_text<T>(text);
  if (!store) return;
  const json::Value written = json::to_value(*store);
  auto saved = json::write_pretty(written);
  FUZZ_CHECK(saved.has_value());
  auto again = json::from_text<T>(*saved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_value(*again) == written);
}

using Loader = void (*)(std::string_view);
constexpr Loader kLoaders[] = {load<store::AccessStore>, load<store::RecentOutbound>, load<store::AttachmentStore>,
                               load<store::PeerAddrStore>, load<store::RosterStore>, load<store::SubnetStore>};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = sizeof(kLoaders) / sizeof(kLoaders[0]);
  kLoaders[data[0] % n](fuzz::as_text(data + 1, size - 1));
  return 0;
}
