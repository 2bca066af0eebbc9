// A translation binary that writes without end between injects: commands until the command channel is full,
// blank or bad lines beyond their pace, and the broker stops reading it; the binary waits in its write, the flood
// costs the broker no core and no client its answers, and "kill" still ends the session and the binary.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include "broker/test_client.hpp"

namespace kiv::broker::testing {
namespace {

using testing_support::eventually;

// CPU time of every thread this process has run (the broker's and the test's).
std::chrono::microseconds process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(u.ru_utime) + of(u.ru_stime);
}

// The pid the fake binary says it has.
pid_t translator_pid(const std::string& err) {
  const auto at = err.find("FAKE_TRANSLATOR pid=");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(err.substr(at + 20)));
}

using TranslatorFloodTest = BrokerFixture;

TEST_F(TranslatorFloodTest, ABinaryThatOnlyTalksIsHeldInItsWriteAndCostsNoCore) {
  struct Case {
    const char* name;
    const char* line;  // what the binary writes without end
  } cases[] = {
      {"commands", R"({"text":"x"})"},
      {"blank_lines", ""},
      {"bad_lines", "junk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t err_from = captured_stderr().size();
    auto typist = client();
    Value p = spawn_payload("stty raw -echo; echo READY; exec cat >/dev/null", 24, 80, "agent-flood");
    p["translation_binary"] = std::string(KIV_FAKE_TRANSLATOR);
    const uint64_t sid = spawn(*typist, p);
    ASSERT_TRUE(typist->output_until(sid, "READY")) << typist->text();
    // The inject commits at once; from then on the binary writes lines that no inject takes.
    const std::string script = std::string("{\"commit\":true}\n!flood ") + c.line;
    typist->send("endpoint-input", Value({{"endpoint", "agent-flood"}, {"data_b64", json::b64_encode(script)}}));
    ASSERT_TRUE(typist->wait_for("endpoint-injected").has_value());
    ASSERT_TRUE(
        eventually([&] { return captured_stderr().find("FAKE_TRANSLATOR flooding", err_from) != std::string::npos; }));
    const pid_t flooder = translator_pid(captured_stderr().substr(err_from));
    ASSERT_GT(flooder, 0);

    // A few seconds of the flood, another client asking at a person's pace all along: every request answered,
    // and the process (the broker's threads and this test's) far below one core.
    auto other = client();
    const auto cpu_before = process_cpu();
    const auto start = Clock::now();
    for (int i = 0; i < 30; ++i) {
      other->send("sessions");
      ASSERT_TRUE(other->wait_for("sessions-reply").has_value()) << "another client's request got no answer";
      std::this_thread::sleep_for(100ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cores = std::chrono::duration<double>(process_cpu() - cpu_before).count() / wall;
    RecordProperty(fmt::format("{}_cores", c.name), std::to_string(cores));
    EXPECT_LT(cores, 0.25) << "the broker kept reading the flood";
    // The broker took no more than its channel, the pipe and the paced lines come to: far less than a MiB.
    const std::string err = captured_stderr().substr(err_from);
    size_t mib = 0;
    for (size_t at = 0; (at = err.find("FAKE_TRANSLATOR flooded ", at)) != std::string::npos; ++at) ++mib;
    RecordProperty(fmt::format("{}_mib_read", c.name), std::to_string(mib));
    EXPECT_EQ(mib, 0u) << "MiB of the flood the broker read";
    if (c.line == std::string_view("junk")) {
      EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: "), std::string::npos) << "bad lines are still said";
    }

    const auto kill_sent = Clock::now();
    typist->send("kill", Value({{"session_id", sid}}));
    EXPECT_TRUE(typist->wait_for("exit").has_value()) << "kill did not end the session";
    EXPECT_TRUE(session_gone(*other, sid));
    EXPECT_TRUE(eventually([&] { return ::kill(flooder, 0) != 0 && errno == ESRCH; })) << "the binary outlived it";
    RecordProperty(
        fmt::format("{}_kill_to_gone_ms", c.name),
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kill_sent).count()));
  }
}

}  // namespace
}  // namespace kiv::broker::testing
