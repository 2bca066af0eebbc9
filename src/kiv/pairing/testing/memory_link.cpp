/*
 * Stands in for a network connection by wrapping each end of a duplex pipe. A PipeConn gives its
 * end to a PipeStream at the first open_bi or accept_bi, and the stream then turns pipe reads and
 * writes into the link's results. Pipe errors become LinkErrors with the same message and no
 * second value.
 */
#include "kiv/pairing/testing/memory_link.hpp"

#include "kiv/runtime/pipe.hpp"

namespace kiv::pairing::testing {
namespace {

class PipeStream final : public PairingStream {
 public:
  explicit PipeStream(runtime::PipeEnd end) : end_(std::move(end)) {}

  // A pipe read may return fewer bytes than asked for, so this loops: 33 wanted bytes may come as
  // 20 and then 13. Zero bytes before the buffer is full counts as an error; an empty buffer
  // succeeds without reading.
  Task<LinkResult<void>> read_exact(std::span<uint8_t> buf) override {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await end_.reader.read(buf.subspan(got));
      if (!n) co_return std::unexpected(LinkError{n.error().message, std::nullopt});
      if (*n == 0) co_return std::unexpected(LinkError{"stream ended early", std::nullopt});
      got += *n;
    }
    co_return LinkResult<void>{};
  }
  Task<LinkResult<void>> write_all(std::span<const uint8_t> data) override {
    auto r = co_await end_.writer.write_all(data);
    if (!r) co_return std::unexpected(LinkError{r.error().message, std::nullopt});
    co_return LinkResult<void>{};
  }
  // Shuts down the writer only; the reader is left as it is.
  Task<LinkResult<void>> finish() override {
    end_.writer.shutdown();
    co_return LinkResult<void>{};
  }

 private:
  runtime::PipeEnd end_;
};

// Hands out its one pipe end once, to open_bi or accept_bi alike.
class PipeConn final : public PairingConn {
 public:
  PipeConn(runtime::PipeEnd end, const std::array<uint8_t, 32>& remote) : end_(std::move(end)), remote_(remote) {}

  Task<LinkResult<std::unique_ptr<PairingStream>>> open_bi() override { co_return take(); }
  Task<LinkResult<std::unique_ptr<PairingStream>>> accept_bi() override { co_return take(); }
  std::array<uint8_t, 32> remote_key() const override { return remote_; }

 private:
  LinkResult<std::unique_ptr<PairingStream>> take() {
    // The end is moved out by the first call, so a second one, of either kind, must be refused.
    if (taken_) return std::unexpected(LinkError{"connection carries a single stream", std::nullopt});
    taken_ = true;
    return std::make_unique<PipeStream>(std::move(end_));
  }

  runtime::PipeEnd end_;
  std::array<uint8_t, 32> remote_;
  bool taken_ = false;
};

}  // namespace

std::pair<std::unique_ptr<PairingConn>, std::unique_ptr<PairingConn>> memory_pairing_link(
    runtime::Executor ex, const std::array<uint8_t, 32>& initiator_key, const std::array<uint8_t, 32>& responder_key) {
  auto [a, b] = runtime::duplex_pipe(ex);
  return {std::make_unique<PipeConn>(std::move(a), responder_key),
          std::make_unique<PipeConn>(std::move(b), initiator_key)};
}

}  // namespace kiv::pairing::testing
