// info.json: text that info_from_text takes (object or positional array) writes back compact, as write_info
// does, to text that reads to the same record.
#include "fuzz_check.hpp"
#include "kiv/json/record.hpp"
#include "kiv/store/info.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = store::info_from_text(fuzz::as_text(data, size));
  if (!info) return 0;
  const json::Value written = json::to_value(*info);
  auto text = json::write_compact(written);
  FUZZ_CHECK(text.has_value());
  auto again = store::info_from_text(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_value(*again) == written);
  return 0;
}
