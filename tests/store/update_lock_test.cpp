// Concurrent load-modify-save cycles of one store file, in one process and in several: none may lose another's
// entry.
#include <unistd.h>

#include <optional>
#include <thread>

#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/update_lock.hpp"
#include "store_fixture.hpp"

namespace kiv::store::testing {
namespace {

class StoreUpdateLock : public TempHomeTest {};

constexpr int kThreads = 4;
constexpr int kPerThread = 25;

template <class Body>
void run_writers(Body body) {
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) writers.emplace_back([t, &body] {
    for (int i = 0; i < kPerThread; ++i) body(fmt::format("{}-{}", t, i));
  });
  for (auto& w : writers) w.join();
}

TEST_F(StoreUpdateLock, ConcurrentPeerAddressRecordsAllLand) {
  run_writers([](const std::string& key) {
    ASSERT_TRUE(record_peer_addr(peer_addrs_path(), key, json::Value(key)).has_value());
  });
  EXPECT_EQ(PeerAddrStore::load_from(peer_addrs_path()).addrs.size(), size_t{kThreads * kPerThread});
}

TEST_F(StoreUpdateLock, ConcurrentRosterUpdatesAllLand) {
  run_writers([](const std::string& key) {
    auto saved = update_store_file<RosterStore>(roster_path(), [&](RosterStore& roster) {
      roster.add_or_update("lab", key, "", "", std::nullopt, "1", 0);
      return roster.save_to(roster_path());
    });
    ASSERT_TRUE(saved.has_value());
  });
  EXPECT_EQ(RosterStore::load_from(roster_path()).members.size(), size_t{kThreads * kPerThread});
}

// Two processes of one home (two nodes pairing) updating one store: the lock spans the load and the save in
// both, so no acknowledged entry is lost.
TEST_F(StoreUpdateLock, TwoProcessesAddingEntriesLoseNone) {
  constexpr int kProcesses = 2;
  constexpr int kEach = 800;
  // In memory where the machine has it: what is tested is the lock, not how fast the disk syncs 1600 saves.
  std::optional<testing_support::TempDir> memory;
  if (::access("/dev/shm", W_OK) == 0) {
    EnvGuard tmp({"TMPDIR"});
    env_set("TMPDIR", "/dev/shm");
    memory.emplace("kiv-store-lock");
    env_set("KIV_HOME", memory->path().string());
  }
  auto results = run_forked(kProcesses, [](int p) {
    int acknowledged = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string key = fmt::format("{}-{}", p, i);
      auto saved = update_store_file<RosterStore>(roster_path(), [&](RosterStore& roster) {
        roster.add_or_update("lab", key, "", "", std::nullopt, "1", 0);
        return roster.save();
      });
      if (!saved) return saved.error().to_string();
      if (i % 8 == 0) {
        auto recorded = record_peer_addr(peer_addrs_path(), key, json::Value(i));
        if (!recorded) return recorded.error().message;
      }
      ++acknowledged;
    }
    return fmt::format("{}", acknowledged);
  });
  EXPECT_EQ(results, std::vector<std::string>(kProcesses, fmt::format("{}", kEach)));
  EXPECT_EQ(RosterStore::load_from(roster_path()).members.size(), size_t{kProcesses * kEach});
  EXPECT_EQ(PeerAddrStore::load_from(peer_addrs_path()).addrs.size(), size_t{kProcesses * kEach / 8});
}

}  // namespace
}  // namespace kiv::store::testing
