// Concurrent load-modify-save cycles of one store file within a process: none may lose another's entry.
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

}  // namespace
}  // namespace kiv::store::testing
