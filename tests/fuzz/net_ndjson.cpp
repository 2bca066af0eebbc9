// The NDJSON reader of node streams: however the stream is cut into chunks, it gives the same records in the
// same order and keeps the same partial line. The first bytes choose the cuts; the rest is the stream.
#include <vector>

#include "fuzz_check.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/wan/wan_message.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto cuts = fuzz::as_bytes(data, 4);
  const auto stream = fuzz::as_text(data + 4, size - 4);

  auto whole = net::ndjson_reader_new<wan::WanMessage>();
  const auto all = whole.push_chunk(stream);

  auto pieces = net::ndjson_reader_new<wan::WanMessage>();
  std::vector<wan::WanMessage> got;
  const bool progress = cuts[0] % 17 || cuts[1] % 17 || cuts[2] % 17 || cuts[3] % 17;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    // Empty chunks are part of the mix; with every cut empty, the stream goes one byte at a time.
    const size_t n = std::min<size_t>(stream.size() - at, progress ? cuts[i % 4] % 17 : 1);
    for (auto& record : pieces.push_chunk(stream.substr(at, n))) got.push_back(std::move(record));
    at += n;
  }
  FUZZ_CHECK(got == all);
  FUZZ_CHECK(pieces.buffered() == whole.buffered());
  // A record written by to_line reads back alone.
  for (const auto& record : all) {
    auto one = net::ndjson_reader_new<wan::WanMessage>();
    auto back = one.push_chunk(net::to_line(record));
    FUZZ_CHECK(back.size() == 1 && back[0] == record);
  }
  return 0;
}
