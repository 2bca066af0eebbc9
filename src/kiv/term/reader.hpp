// The console output reader: one thread per session reads the console in chunks of up to 8192 bytes, answers
// the cursor-position queries (ESC [6n) of each chunk with ESC [1;1R through the console's writer before the
// chunk goes on, and hands every chunk unchanged to the session's sink. It never waits for the console's
// input: answers the console cannot take yet stay queued in the writer and are written from this thread once
// the console has room. The thread ends at the end of output (EIO on the master once the child side closed)
// or on a read error; nothing joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kiv/term/pty.hpp"

namespace kiv::term {

using OutputSink = std::function<void(std::span<const uint8_t>)>;

// Matches ESC [ 6 n across chunk boundaries; `state` is how many bytes of the query are matched so far.
struct DsrMatcher {
  unsigned state = 0;
};
// The number of queries `chunk` completes, going on from where `matcher` stood.
uint64_t count_dsr_queries(DsrMatcher& matcher, std::span<const uint8_t> chunk);

class OutputReader {
 public:
  OutputReader() = default;
  OutputReader(OutputReader&&) = default;
  OutputReader& operator=(OutputReader&&) = default;

  // The reader's thread is detached: it ends with the console's output, or at `stop`.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> dsr_replies;
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;
};

std::expected<OutputReader, PtyError> start_output_reader(PtySession& session, OutputSink sink);

// The reader loop on any readable descriptor; start_output_reader runs it on its own thread.
void run_output_reader(PtyReader reader, std::shared_ptr<PtyWriter> writer, OutputSink sink,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<uint64_t>> dsr_replies,
                       std::shared_ptr<std::atomic<uint64_t>> bytes_read);

}  // namespace kiv::term
