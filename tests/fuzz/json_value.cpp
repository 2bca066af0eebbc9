// The strict JSON reader and writers: the raw and the generic reader accept the same texts, whatever reads
// writes back (compact and pretty) to text that reads to the same value, and the writers never refuse a value
// the reader made (it only makes valid UTF-8).
#include "fuzz_check.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto raw = json::parse_raw(text);
  auto value = json::parse(text);
  FUZZ_CHECK(raw.has_value() == value.has_value());
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  json::Value deduped = *raw;
  json::dedupe_keys(deduped);
  FUZZ_CHECK(deduped == *value);

  auto compact = json::write_compact(*value);
  FUZZ_CHECK(compact.has_value());
  FUZZ_CHECK(is_valid_utf8(*compact));
  auto back = json::parse(*compact);
  FUZZ_CHECK(back.has_value() && *back == *value);
  FUZZ_CHECK(json::equal_unordered(*back, *value));

  auto pretty = json::write_pretty(*value);
  FUZZ_CHECK(pretty.has_value());
  auto back_pretty = json::parse(*pretty);
  FUZZ_CHECK(back_pretty.has_value() && *back_pretty == *value);
  // Written once, the text is a fixed point.
  FUZZ_CHECK(json::write_compact(*back) == compact);
  FUZZ_CHECK(!json::describe(*value).empty());
  return 0;
}
