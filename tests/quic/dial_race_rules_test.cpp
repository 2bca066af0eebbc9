// The rules of one dial's race, on a clock of the test's own and without sockets: when attempts start, when
// the link is asked, what its answers add and in which order, when silent attempts are given up, and when the
// dial ends with which report.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "kiv/quic/dial_race.hpp"

namespace kiv::quic::testing {
namespace race_rules {
namespace {

using namespace std::chrono_literals;
using detail::Clock;
using detail::DialRace;
using Rank = detail::ConnImpl::DialFailure;
using Kind = DialRace::Step::Kind;

SocketAddr at(uint16_t port) { return SocketAddr(asio::ip::address_v4({10, 77, 0, 2}), port); }
std::vector<SocketAddr> ports(std::initializer_list<uint16_t> ps) {
  std::vector<SocketAddr> out;
  for (auto p : ps) out.push_back(at(p));
  return out;
}

// What happens to the dial from outside, at a time after its start.
struct Event {
  std::chrono::milliseconds when;
  enum { Fails, Refuses, WrongKey, Hints } what;
  uint16_t port = 0;                  // the attempt that ends
  std::vector<SocketAddr> answered;   // Hints: the holder's answer to this dial
  std::vector<SocketAddr> heard;      // Hints: anything else
};

struct Outcome {
  std::vector<std::string> log;  // "<ms> start <port>", "<ms> query", "<ms> give up", "<ms> end"
  std::optional<QuicError> error;
  std::vector<SocketAddr> targets;  // in the order tried, at the end
};

// Drives a race as the dial does, with every attempt silent unless an event ends it. Hints once given stay
// given (the dial takes them again on every round, as it reads them from discovery).
Outcome run(std::vector<SocketAddr> targets, bool asking, std::vector<Event> events, bool close_at_200 = false) {
  const Clock::time_point t0{};
  DialRace race(std::move(targets), asking, t0);
  Outcome out;
  std::set<uint16_t> running;
  std::vector<SocketAddr> answered, heard;
  auto now = t0;
  const auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count(); };
  for (int rounds = 0; rounds < 1000; ++rounds) {
    // What is due by now.
    for (auto it = events.begin(); it != events.end();) {
      if (t0 + it->when > now) {
        ++it;
        continue;
      }
      if (it->what == Event::Hints) {
        answered = it->answered;
        for (const auto& h : it->heard) heard.push_back(h);
      } else if (running.erase(it->port)) {
        const auto rank = it->what == Event::Refuses ? Rank::PeerAnswered : it->what == Event::WrongKey ? Rank::WrongKey : Rank::UnprovenAnswer;
        race.lost(at(it->port), QuicError{ErrorKind::Connect, fmt::format("failed {}", it->port), 0, {}}, rank, false);
      }
      it = events.erase(it);
    }
    if (close_at_200 && now >= t0 + 200ms) race.close();
    if (race.listening(now)) race.take_hints(answered, heard);
    const auto step = race.step(now);
    if (step.kind == Kind::End) {
      out.log.push_back(fmt::format("{} end", ms()));
      out.error = race.error();
      out.targets = race.targets();
      return out;
    }
    if (step.kind == Kind::Start) {
      out.log.push_back(fmt::format("{} start {}", ms(), step.target.port()));
      running.insert(step.target.port());
    } else if (step.kind == Kind::Query) {
      out.log.push_back(fmt::format("{} query", ms()));
    } else if (step.kind == Kind::GiveUpSilent) {
      out.log.push_back(fmt::format("{} give up", ms()));
      for (uint16_t p : running) race.lost(at(p), QuicError{ErrorKind::Connect, "handshake timed out", 0, {}}, Rank::NoAnswer, true);
      running.clear();
    } else {
      auto next = step.wake.value_or(Clock::time_point::max());
      for (const auto& e : events) next = std::min(next, t0 + e.when);
      if (next == Clock::time_point::max()) {
        out.log.push_back(fmt::format("{} stuck", ms()));
        return out;
      }
      now = std::max(now, next);
    }
  }
  out.log.push_back("no end");
  return out;
}

TEST(DialRaceRules, StartsWaitsAsksTakesAndGivesUp) {
  struct Case {
    const char* name;
    std::vector<SocketAddr> targets;
    bool asking;
    std::vector<Event> events;
    std::vector<std::string> log;
    std::string error;  // empty: none (no address was tried)
    bool close_at_200 = false;
    std::vector<SocketAddr> order;  // when given, the targets at the end in the order tried, instead of the log
  };
  const std::vector<Case> cases = {
      {"silent addresses start a stagger apart and are given up at the answer bound",
       ports({1, 2, 3}), false, {},
       {"0 start 1", "100 start 2", "200 start 3", "3000 give up", "3000 end"},
       "handshake timed out: no answer from 10.77.0.2:1, 10.77.0.2:2, 10.77.0.2:3"},
      {"the next starts at once when every started one has failed",
       ports({1, 2, 3}), false, {{10ms, Event::Fails, 1}, {20ms, Event::Fails, 2}, {30ms, Event::Fails, 3}},
       {"0 start 1", "10 start 2", "20 start 3", "30 end"},
       "failed 1 (10.77.0.2:1, before the key was proven)"},
      {"a refusal after the proof ends the race at once, with later addresses untried",
       ports({1, 2, 3}), false, {{50ms, Event::Refuses, 1}},
       {"0 start 1", "50 end"}, "failed 1"},
      {"a wrong key is reported beside the silent ones",
       ports({1, 2}), false, {{150ms, Event::WrongKey, 2}},
       {"0 start 1", "100 start 2", "3000 give up", "3000 end"},
       "failed 2 (10.77.0.2:2); no answer from 10.77.0.2:1"},
      {"an id alone asks at its times and ends with the window when nothing answered",
       {}, true, {},
       {"0 query", "300 query", "1000 query", "2000 query", "3000 end"}, ""},
      {"an id alone takes what the link answers and tries it at once",
       {}, true, {{40ms, Event::Hints, 0, {}, ports({7})}, {45ms, Event::Refuses, 7}},
       {"0 query", "40 start 7", "45 end"}, "failed 7"},
      {"the holder's answer to this dial goes ahead of what else was heard",
       {}, true, {{10ms, Event::Hints, 0, {}, ports({1, 2, 3})}, {20ms, Event::Hints, 0, ports({9}), {}}, {120ms, Event::Refuses, 9}},
       {"0 query", "10 start 1", "110 start 9", "120 end"}, "failed 9"},
      {"what else was heard adds at most 16 addresses; the holder's answer still gets in",
       {}, true,
       {{10ms, Event::Hints, 0, {}, ports({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18})},
        {150ms, Event::Hints, 0, ports({99}), {}}, {250ms, Event::Refuses, 99}},
       {"0 query", "10 start 1", "110 start 2", "210 start 99", "250 end"}, "failed 99"},
      {"at the bound the holder's answer takes the places of the last untried addresses heard otherwise",
       {}, true,
       {{10ms, Event::Hints, 0, {}, ports({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
        {150ms, Event::Hints, 0, ports({97, 98}), ports({17})}},
       {}, "handshake timed out: no answer from 10.77.0.2:1, 10.77.0.2:2, 10.77.0.2:3 and 13 more", false,
       ports({1, 2, 97, 98, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
      {"a closed endpoint starts nothing new",
       ports({1, 2, 3}), false, {},
       {"0 start 1", "100 start 2", "3000 give up", "3000 end"},
       "handshake timed out: no answer from 10.77.0.2:1, 10.77.0.2:2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.targets, c.asking, c.events, c.close_at_200);
    if (c.order.empty()) EXPECT_EQ(o.log, c.log);
    else EXPECT_EQ(o.targets, c.order);
    if (c.error.empty()) {
      EXPECT_FALSE(o.error.has_value()) << o.error->message;
    } else {
      ASSERT_TRUE(o.error.has_value());
      EXPECT_EQ(o.error->message, c.error);
    }
  }
}

}  // namespace
}  // namespace race_rules
}  // namespace kiv::quic::testing
