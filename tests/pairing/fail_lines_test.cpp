// Lines about failed attempts: a burst, then a steady rate, the held-back ones counted in the next line; and
// the failure's text cut and escaped.
#include <gtest/gtest.h>

#include "kiv/pairing/fail_lines.hpp"
#include "support/stderr_capture.hpp"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;

TEST(FailLines, ABurstThenASteadyRateTheRestCounted) {
  const auto t0 = FailLines::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    int lines;        // written one after another at `at`
    int written;      // of them, how many were written
  };
  const Step steps[] = {{0ms, 12, 10}, {100ms, 1, 0}, {300ms, 2, 1}, {2100ms, 20, 9}};
  FailLines fail;
  testing_support::StderrCapture capture;
  int n = 0;
  for (const Step& s : steps) {
    int written = 0;
    for (int i = 0; i < s.lines; ++i) written += fail.write("LINE " + std::to_string(n++), t0 + s.at);
    EXPECT_EQ(written, s.written) << s.at.count();
  }
  const std::string text = capture.text();
  EXPECT_NE(text.find("LINE 9\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("LINE 10"), std::string::npos) << text;
  // 10 and 11 held at 0 ms, 12 at 100 ms: 13 is written at 300 ms with them counted; 14 held.
  EXPECT_NE(text.find("LINE 13 (3 more not shown)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LINE 15 (1 more not shown)\n"), std::string::npos) << text;
}

TEST(FailLines, TextIsCutThenEscaped) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"short", "short"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "\u2026"},
      {std::string(60000, '\n'), [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x0a";
         return s + "\u2026";
       }()},
      {std::string(300, 'x') + "\u00e9", std::string(256, 'x') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(fail_text(c.text), c.want) << c.text.size();
}

}  // namespace
}  // namespace kiv::pairing
