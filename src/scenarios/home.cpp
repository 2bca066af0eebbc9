/*
 * Creates the scenario data home on first demand and supplies unique names and self-removing
 * directories. ensure_home reads an atomic flag first, so once the home is there a call takes no
 * lock; before that, callers queue on the mutex and one of them runs init_home. The home starts as
 * a TempDir whose cleanup is then cancelled.
 */
#include "scenarios/home.hpp"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/platform/process.hpp"
#include "scenarios/check.hpp"

namespace kiv::scenarios {

namespace {

std::atomic<uint32_t> NAME_SEQ{0};

struct HomeSlot {
  std::mutex mu;
  std::atomic<bool> filled{false};
  std::optional<std::filesystem::path> dir;
};

HomeSlot& home_slot() {
  static HomeSlot slot;
  return slot;
}

// Under the slot's lock: a fresh home, named by KIV_HOME, fills the slot. A failure fails the calling scenario
// and leaves the slot empty, for the next caller to try again.
void init_home(HomeSlot& slot) {
  auto dir = expect(TempDir::create("kiv-scenarios-home"), "temp dir");
  // Without keep, the destructor of dir would delete the home as this function returns.
  auto path = dir.keep();
  env_set("KIV_HOME", path.string());
  slot.dir = std::move(path);
  // Stored last and with release order: a thread whose acquire load sees true also sees KIV_HOME
  // set.
  slot.filled.store(true, std::memory_order_release);
}

}  // namespace

void ensure_home() {
  auto& slot = home_slot();
  if (slot.filled.load(std::memory_order_acquire)) return;
  std::lock_guard lock(slot.mu);
  if (slot.filled.load(std::memory_order_relaxed)) return;
  init_home(slot);
}

uint32_t next_name_seq() { return NAME_SEQ.fetch_add(1, std::memory_order_relaxed); }

std::string uniq_name(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, platform::current_pid(), next_name_seq());
}

IoResult<TempDir> TempDir::create(std::string_view prefix) {
  std::filesystem::path base = env_get_nonempty("TMPDIR").value_or("/tmp");
  std::string templ = (base / fmt::format("{}-XXXXXX", prefix)).string();
  // mkdtemp writes the chosen name over the X characters in templ, so the path is built only
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return last_os_error(fmt::format("mkdtemp {}", templ));
  return TempDir(std::filesystem::path(templ));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::keep() {
  auto out = std::move(path_);
  // A moved-from path has no guaranteed value; clearing it makes the destructor's empty check
  // hold.
  path_.clear();
  return out;
}

}  // namespace kiv::scenarios
