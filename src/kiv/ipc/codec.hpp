// Frame codec: one `Envelope` per frame on any blocking byte stream. Layout, frames back to back:
//
//   offset  size  field
//   0       4     body length N, unsigned 32-bit big-endian, N <= MAX_FRAME_LEN (16 MiB)
//   4       N     the envelope as compact JSON (keys protocol_version, kind, payload)
//
// The length is checked before the body is allocated. A frame is written in two writes (length, body), so
// writers sharing one stream must hold one lock around each whole write_frame (see ClientWriter).
// Errors of the codec's own making are "invalid data"; stream errors pass through unchanged.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/io_error.hpp"
#include "kiv/ipc/frame.hpp"

namespace kiv::ipc {

// A blocking byte source: read_some returns 0 at the end of the stream.
template <class R>
concept ByteReader = requires(R& r, std::span<uint8_t> buf) {
  { r.read_some(buf) } -> std::same_as<IoResult<size_t>>;
};

// A blocking byte sink.
template <class W>
concept ByteWriter = requires(W& w, std::span<const uint8_t> buf) {
  { w.write_some(buf) } -> std::same_as<IoResult<size_t>>;
  { w.flush() } -> std::same_as<IoResult<void>>;
};

// "frame too large: {} bytes"
IoError frame_too_large(uint64_t length);
// The end of the stream inside a read that needed more bytes.
IoError unexpected_eof();

// Parses one frame body as an Envelope (a repeated envelope key fails); "invalid data" with the reader's text.
IoResult<Envelope> decode_frame_body(std::string_view body);
// Where the text of the payload's own "data_b64" lies in `body` when decode_frame_body lifts it out instead of
// reading it character by character: a value of 1024 or more base64 symbols, the key once, no key written with
// an escape on the way to it. Nullopt where the generic reader reads the body alone.
std::optional<std::pair<size_t, size_t>> bulk_data_span(std::string_view body);
// The compact body of an envelope, refused above MAX_FRAME_LEN.
IoResult<std::string> encode_frame_body(const Envelope& envelope);
// The body of `shell` with the base64 of `data` as its payload's "data_b64" (which the shell holds as a
// string): the text encode_frame_body writes for that envelope, with the base64 written straight into it.
IoResult<std::string> encode_frame_body_with_data(Envelope shell, std::span<const uint8_t> data);
// The same written into `out`, whose storage is reused: a writer of many pieces keeps one buffer.
IoResult<void> encode_frame_body_with_data_into(std::string& out, Envelope shell, std::span<const uint8_t> data);

template <ByteReader R>
IoResult<void> read_exact(R& reader, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = reader.read_some(buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(unexpected_eof());
    done += *n;
  }
  return {};
}

template <ByteWriter W>
IoResult<void> write_all(W& writer, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = writer.write_some(buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    done += *n;
  }
  return {};
}

// Reads one frame's body into `body`, whose storage is reused: a reader of many frames keeps one buffer (let go
// of past kKeptReadBuffer, so one huge frame does not pin its size for the life of the connection).
inline constexpr size_t kKeptReadBuffer = size_t{1} << 20;
template <ByteReader R>
IoResult<Envelope> read_frame_into(R& reader, std::string& body) {
  uint8_t prefix[4];
  if (auto r = read_exact(reader, std::span<uint8_t>(prefix, 4)); !r) return std::unexpected(r.error());
  const uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
                     uint32_t{prefix[3]};
  if (n > MAX_FRAME_LEN) return std::unexpected(frame_too_large(n));
  IoResult<void> r;
  // Read straight into the body's storage (GCC 12 hands the operation the capacity, so n is used).
  body.resize_and_overwrite(n, [&](char* p, size_t) {
    r = read_exact(reader, std::span<uint8_t>(reinterpret_cast<uint8_t*>(p), n));
    return r ? size_t{n} : size_t{0};
  });
  if (!r) return std::unexpected(r.error());
  auto envelope = decode_frame_body(body);
  if (body.capacity() > kKeptReadBuffer) std::string().swap(body);
  return envelope;
}

template <ByteReader R>
IoResult<Envelope> read_frame(R& reader) {
  std::string body;
  return read_frame_into(reader, body);
}

// Writes one encoded body with its length prefix.
template <ByteWriter W>
IoResult<void> write_frame_body(W& writer, std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::span<const uint8_t> head(prefix, 4);
  std::span<const uint8_t> tail(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if constexpr (requires { writer.write_some_pair(head, tail); }) {
    // Prefix and body in one write where the stream can, so a reader wakes once per frame.
    auto n = writer.write_some_pair(head, tail);
    if (!n) return std::unexpected(n.error());
    const size_t into_head = std::min(*n, head.size());
    head = head.subspan(into_head);
    tail = tail.subspan(*n - into_head);
  }
  if (auto r = write_all(writer, head); !r) return std::unexpected(r.error());
  if (auto r = write_all(writer, tail); !r) return std::unexpected(r.error());
  return writer.flush();
}

template <ByteWriter W>
IoResult<void> write_frame(W& writer, const Envelope& envelope) {
  auto body = encode_frame_body(envelope);
  if (!body) return std::unexpected(body.error());
  return write_frame_body(writer, *body);
}

}  // namespace kiv::ipc
