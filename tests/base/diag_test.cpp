// Diagnostic lines on a stderr that takes nothing: the caller goes on, and what was not shown is counted.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "support/undrained_stderr.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Lines short and past PIPE_BUF, far more than a pipe holds: every call returns, the pipe holds whole lines
// only, and once it drains the next line says how many were not shown.
TEST(Diag, AStderrThatTakesNothingStallsNoCallerAndCountsWhatItMissed) {
  testing_support::UndrainedStderr err;
  constexpr int kLines = 400;
  auto line = [](int i) { return fmt::format("LINE {} {}", i, std::string(i % 3 == 0 ? 9000 : 100, 'x')); };
  auto wrote = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) diag_line(line(i));
  });
  const bool returned = wrote.wait_for(60s) == std::future_status::ready;
  std::string held = err.drain();
  if (!returned) {
    // Let a blocked writer go before failing, so the process can end.
    while (wrote.wait_for(10ms) != std::future_status::ready) held += err.drain();
  }
  ASSERT_TRUE(returned) << "diag_line waited on a full stderr";

  // A long line the pipe took part of is finished before the next one starts.
  diag_line("after the drain");
  held += err.drain();
  int shown = 0;
  size_t at = 0;
  for (;;) {
    const size_t lf = held.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "a line cut short at byte " << at;
    const std::string got = held.substr(at, lf - at);
    at = lf + 1;
    if (got.starts_with("after the drain")) {
      EXPECT_EQ(got, fmt::format("after the drain ({} more not shown)", kLines - shown));
      break;
    }
    ASSERT_EQ(got, line(shown)) << "line " << shown << " is not whole or out of order";
    ++shown;
  }
  EXPECT_EQ(at, held.size());
  EXPECT_LT(shown, kLines) << "the pipe took every line";
  diag_line("next");
  EXPECT_EQ(err.drain(), "next\n");
}

}  // namespace
}  // namespace kiv
