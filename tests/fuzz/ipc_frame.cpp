// The IPC frame reader and body decoder: the bulk path (data_b64 lifted out) must read exactly what the
// generic JSON reader reads, a decoded envelope must encode and decode back equal, and read_frame over a
// stream cut into arbitrary pieces must give the frames the bytes hold, then stop at the first fault.
#include <algorithm>
#include <vector>

#include "fuzz_check.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/json/record.hpp"

namespace {

using namespace kiv;

// A stream over the input that hands out at most `step` bytes per read.
struct PieceReader {
  std::span<const uint8_t> data;
  size_t step = 1;
  size_t pos = 0;
  IoResult<size_t> read_some(std::span<uint8_t> buf) {
    const size_t n = std::min({buf.size(), step, data.size() - pos});
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  }
};

void check_body(std::string_view body) {
  auto bulk = ipc::decode_frame_body(body);
  auto generic = json::from_text<ipc::Envelope>(body);
  FUZZ_CHECK(bulk.has_value() == generic.has_value());
  if (!bulk) return;
  FUZZ_CHECK(*bulk == *generic);
  if (auto span = ipc::bulk_data_span(body)) {
    FUZZ_CHECK(span->first <= span->second && span->second <= body.size());
    FUZZ_CHECK(span->second - span->first >= 1024);
  }
  auto encoded = ipc::encode_frame_body(*bulk);
  FUZZ_CHECK(encoded.has_value());
  auto again = ipc::decode_frame_body(*encoded);
  FUZZ_CHECK(again.has_value() && *again == *bulk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The whole input as one body.
  check_body(fuzz::as_text(data + 1, size - 1));

  // The input after the first byte as a stream of frames, read in pieces of 1..8 bytes.
  PieceReader reader{fuzz::as_bytes(data + 1, size - 1), static_cast<size_t>(data[0] % 8) + 1};
  size_t at = 0;
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = ipc::read_frame(reader);
    const auto rest = reader.data.subspan(at);
    if (!frame) {
      // A failed read is a short prefix, a short body, an oversized length or a body that does not decode.
      if (rest.size() >= 4) {
        const uint32_t n = uint32_t{rest[0]} << 24 | uint32_t{rest[1]} << 16 | uint32_t{rest[2]} << 8 | rest[3];
        if (n <= ipc::MAX_FRAME_LEN && rest.size() - 4 >= n)
          FUZZ_CHECK(!ipc::decode_frame_body(fuzz::as_text(rest.data() + 4, n)));
      }
      break;
    }
    FUZZ_CHECK(rest.size() >= 4);
    const uint32_t n = uint32_t{rest[0]} << 24 | uint32_t{rest[1]} << 16 | uint32_t{rest[2]} << 8 | rest[3];
    FUZZ_CHECK(rest.size() - 4 >= n);
    auto direct = ipc::decode_frame_body(fuzz::as_text(rest.data() + 4, n));
    FUZZ_CHECK(direct.has_value() && *direct == *frame);
    at += 4 + n;
    FUZZ_CHECK(reader.pos == at);
  }
  return 0;
}
