// The translation binary's stdout: parse_key_cmd on any line (a refusal always says why), key_bytes and
// ctrl_byte on any key name, and utf8_lossy, whose output is always valid UTF-8 and equals valid input.
#include "fuzz_check.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/broker/translation.hpp"
#include "kiv/json/record.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto cmd = broker::parse_key_cmd(text);
  if (!cmd) {
    FUZZ_CHECK(!cmd.error().empty());
  } else {
    // A command reads back from its own text as the same command.
    const auto line = std::visit([](const auto& c) { return json::to_compact(c); }, *cmd);
    auto again = broker::parse_key_cmd(line);
    FUZZ_CHECK(again.has_value() && *again == *cmd);
    (void)broker::channel_weight(*cmd);
  }

  if (auto bytes = broker::key_bytes(text)) FUZZ_CHECK(!bytes->empty());
  if (auto b = broker::ctrl_byte(text)) FUZZ_CHECK(*b < 0x20 || *b == 0x7F);

  const std::string lossy = utf8_lossy(text);
  FUZZ_CHECK(is_valid_utf8(lossy));
  if (is_valid_utf8(text)) FUZZ_CHECK(lossy == text);
  return 0;
}
