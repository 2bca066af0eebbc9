/*
 * Drives the agent registry against a real SQLite file in a temporary home. Rows are inserted with
 * raw SQL through the same database handle the registry opens, then read back through the prune,
 * lookup and single-field calls. Whether a row survives a prune depends on two sources together:
 * the stored pid, and the status in an info.json placed under the same root. The last tests cover
 * roots and registry files that cannot be opened.
 */
#include "kiv/store/registry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kiv/platform/process.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

// A pid that named a process a moment ago: a child that has exited and been reaped.
uint32_t dead_pid() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an exited child remains a zombie whose pid still exists to a liveness
  // probe.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

class Registry : public testing::TempHomeTest {
 protected:
  fs::path root() const { return home() / "owlery"; }

  // `pid_sql` goes into the statement unquoted, so a case can store text or an out-of-range
  // integer. `id` and `address` are quoted here and must not contain a single quote.
  void add_agent(const std::string& id, const std::string& pid_sql, const std::string& address = "127.0.0.1:9") {
    auto db = agents_open(root());
    ASSERT_TRUE(db);
    auto r = db->exec(fmt::format("INSERT INTO agents (id, address, pid, started) VALUES ('{}', '{}', {}, 'now')",
                                  id, address, pid_sql)
                          .c_str());
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void set_info(const std::string& id, const std::string& text) { write_file(root() / id / "info.json", text); }
};

TEST_F(Registry, PruneDropsAgentsThatAreNotAlive) {
  const std::string me = fmt::format("{}", platform::current_pid());
  const std::string dead = fmt::format("{}", dead_pid());
  // An empty `info` means no info.json is written. A status in that file outranks the pid: online
  // keeps a dead one, offline drops a live one. Without the file the pid decides, and a value that
  // does not fit a pid keeps its row.
  struct Case {
    std::string id;
    std::optional<std::string> info;
    std::string pid;
    bool kept;
  } cases[] = {
      {"online-pid0", R"({"status":"online"})", "0", true},
      {"online-dead", R"({"status":"online"})", dead, true},
      {"offline-live", R"({"status":"offline"})", me, false},
      {"noinfo-live", {}, me, true},
      {"noinfo-dead", {}, dead, false},
      {"noinfo-pid0", {}, "0", false},
      {"negative-pid", {}, "-1", true},
      {"wide-pid", {}, "4294967296", true},
      {"text-pid", {}, "'abc'", true},
      {"nested-w1", R"({"status":"offline"})", me, false},
  };
  for (const auto& c : cases) {
    add_agent(c.id, c.pid);
    // nested-w1 has its info two directories down. Its pid is live, so it would be kept like
    // noinfo-live if the offline status there were not found.
    if (c.info) set_info(c.id == "nested-w1" ? "nested/nested/nested-w1" : c.id, *c.info);
  }
  ASSERT_TRUE(agents_prune_dead(root()));
  for (const auto& c : cases) EXPECT_EQ(agents_address_of(c.id, root()).has_value(), c.kept) << c.id;
  // -1 and 4294967296, one past the 32-bit maximum, read as no pid, while a stored 0 is a real
  // value.
  EXPECT_FALSE(agents_pid_of("negative-pid", root()).has_value());
  EXPECT_FALSE(agents_pid_of("wide-pid", root()).has_value());
  EXPECT_EQ(agents_pid_of("online-pid0", root()), 0u);
}

TEST_F(Registry, LookupPrunesThenAnswersTheStoredText) {
  add_agent("live", fmt::format("{}", platform::current_pid()), "not an address");
  add_agent("gone", fmt::format("{}", dead_pid()));
  // The address comes back as stored, with no check of its form.
  EXPECT_EQ(agents_lookup_address("live", root()), "not an address");
  EXPECT_FALSE(agents_lookup_address("gone", root()).has_value());
  EXPECT_FALSE(agents_lookup_address("nobody", root()).has_value());
  EXPECT_EQ(agents_pid_of("live", root()), platform::current_pid());
}

TEST_F(Registry, RemoveAndAFreshDirectory) {
  const fs::path fresh = home() / "new" / "root";
  // Even a read creates the missing directories and the registry, and removing an unknown id
  // succeeds.
  EXPECT_FALSE(agents_pid_of("x", fresh).has_value());
  EXPECT_TRUE(fs::exists(fresh / ".registry"));
  EXPECT_TRUE(agents_remove("x", fresh));
  add_agent("a", "0");
  ASSERT_TRUE(agents_remove("a", root()));
  EXPECT_FALSE(agents_address_of("a", root()).has_value());
}

TEST_F(Registry, AddressOfANonTextValueIsAbsent) {
  add_agent("blob", fmt::format("{}", platform::current_pid()));
  auto db = agents_open(root());
  ASSERT_TRUE(db);
  // X'3132' holds the bytes of "12" but is a blob, so the value's type makes it absent, not its
  // content.
  ASSERT_TRUE(db->exec("UPDATE agents SET address = X'3132' WHERE id = 'blob'"));
  EXPECT_FALSE(agents_address_of("blob", root()).has_value());
}

TEST_F(Registry, FailuresReadAsAbsent) {
  write_file(home() / "file", "");
  EXPECT_FALSE(agents_pid_of("a", home() / "file").has_value());
  EXPECT_FALSE(agents_prune_dead(home() / "file"));
}

// A registry overwritten by garbage hides every agent in it: said, with the file, at most once a second.
TEST_F(Registry, ARegistryThatCannotBeReadIsSaid) {
  add_agent("ling", fmt::format("{}", platform::current_pid()));
  write_file(root() / ".registry", std::string(4096, 'x'));
  testing::StderrCapture err;
  EXPECT_EQ(agents_lookup_address("ling", root()), std::nullopt);
  EXPECT_EQ(agents_lookup_address("ling", root()), std::nullopt);
  const auto lines = testing::lines_with(err.text(), "AGENT_REGISTRY_UNREADABLE:");
  ASSERT_GE(lines.size(), 1u) << err.text();
  // Both lookups normally fall within one second and give one line; a slow run may give two.
  EXPECT_LE(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("AGENT_REGISTRY_UNREADABLE: {} cannot be read; no agent in it is reached over TCP "
                                  "('ling' looked up): file is not a database",
                                  (root() / ".registry").string()));
}

}  // namespace
}  // namespace kiv::store
