/*
 * Checks how the data home is picked from the environment and how the paths below it are built,
 * down to the directory of a single perch. A perch's name gives its kind and default parent, and
 * these decide whether its directory sits directly in the owlery or in the nested directory of
 * that parent. The tests create no files; they set environment variables and compare paths.
 */
#include "kiv/store/perch.hpp"

#include "kiv/base/invariant.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::EnvGuard;

// No value means the variable is unset, while an empty string means it is set but empty, a
// difference the cases depend on.
struct HomeCase {
  const char* what;
  std::optional<std::string> kiv_home, local, profile, xdg, home;
  std::optional<std::string> expect;  // none: the fatal error
};

TEST(DataHome, ResolvesFromTheEnvironmentInOrder) {
  EnvGuard guard({"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"});
  const std::string bad_utf8 = "/h\xff";
  // Only KIV_HOME is taken as it is; the other variables get kiv-core added, after a fixed
  // subdirectory for USERPROFILE and HOME. Empty values are passed over except in USERPROFILE,
  // where the result is the relative path AppData/Local/kiv-core even though HOME is set.
  const HomeCase cases[] = {
      {"KIV_HOME wins", "/k", "/l", "/u", "/x", "/h", "/k"},
      {"relative KIV_HOME unchanged", "rel/home", {}, {}, {}, "/h", "rel/home"},
      {"KIV_HOME not trimmed", " /k ", {}, {}, {}, "/h", " /k "},
      {"empty KIV_HOME is unset", "", "/l", {}, {}, {}, "/l/kiv-core"},
      {"non-UTF-8 KIV_HOME is unset", bad_utf8, "/l", {}, {}, {}, "/l/kiv-core"},
      {"empty LOCALAPPDATA falls to USERPROFILE", {}, "", "/Users/u", {}, {}, "/Users/u/AppData/Local/kiv-core"},
      {"empty USERPROFILE is relative", {}, {}, "", {}, "/h", "AppData/Local/kiv-core"},
      {"XDG_DATA_HOME after the Windows variables", {}, {}, {}, "/x", "/h", "/x/kiv-core"},
      {"HOME last", {}, {}, {}, "", "/h", "/h/.local/share/kiv-core"},
      {"nothing usable", {}, {}, {}, {}, {}, {}},
      {"empty HOME is not usable", {}, "", {}, {}, "", {}},
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    // Unsetting matters as much as setting: a variable left from the case before could win over
    // the one under test.
    if (v) env_set(name, *v);
    else env_unset(name);
  };
  for (const auto& c : cases) {
    set("KIV_HOME", c.kiv_home);
    set("LOCALAPPDATA", c.local);
    set("USERPROFILE", c.profile);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    if (c.expect) {
      EXPECT_EQ(home_dir(), std::filesystem::path(*c.expect)) << c.what;
      continue;
    }
    try {
      (void)home_dir();
      ADD_FAILURE() << c.what << ": no fatal error";
    } catch (const BrokenInvariant& e) {
      EXPECT_TRUE(e.message().starts_with("LOCALAPPDATA, USERPROFILE or HOME must be set: ")) << e.message();
    }
  }
}

TEST(DataHome, PathsFollowAChangedHomeAtOnce) {
  EnvGuard guard({"KIV_HOME"});
  env_set("KIV_HOME", "/first");
  EXPECT_EQ(owlery_dir(), "/first/owlery");
  env_set("KIV_HOME", "H");
  // The paths are computed while this array is built, so KIV_HOME must be changed before it.
  // Getting H and not /first shows that the home is not remembered from the earlier call.
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {owlery_dir(), "H/owlery"},
      {identity_dir(), "H/identity"},
      {trust_dir(), "H/identity/trust"},
      {epoch_path(), "H/identity/epoch"},
      {node_key_path(), "H/identity/node.key"},
      {roster_path(), "H/identity/roster.json"},
      {subnet_path(), "H/identity/subnet.json"},
      {peer_addrs_path(), "H/identity/peer-addrs.json"},
      {attachment_path(), "H/identity/attachment.json"},
      {access_path(), "H/identity/trust/access.json"},
      {recent_outbound_path(), "H/identity/trust/recent-outbound.json"},
      {machine_id_path(), "H/identity/machine-id"},
      {registry_dir(), "H/identity/registry"},
      {*perch_info_path("b-agent"), "H/owlery/b-agent/info.json"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, std::filesystem::path(want));
}

// A worker name is a non-empty parent, then -w and nothing but ASCII digits up to the end. The
// last suffix decides: x-psyche-w3 is a worker whose parent is x-psyche, and a-w1-wx is plain
// although -w1 occurs in it. Suffixes match by exact case, and a plain name has no parent.
TEST(PerchKind, ClassifiesNamesAndDerivesParents) {
  struct Case {
    const char* name;
    PerchKind::Value kind;
    std::optional<std::string> parent;
  } cases[] = {
      {"a-w1", PerchKind::Worker, "a"},
      {"a-w", PerchKind::Plain, {}},
      {"-w1", PerchKind::Plain, {}},
      {"a-wx1", PerchKind::Plain, {}},
      {"a-w1x", PerchKind::Plain, {}},
      {"a-W1", PerchKind::Plain, {}},
      {"a-w1-wx", PerchKind::Plain, {}},
      {"a-w\xd9\xa1", PerchKind::Plain, {}},  // an Arabic-Indic digit is not ASCII
      {"x-psyche", PerchKind::Psyche, "x"},
      {"-psyche", PerchKind::Plain, {}},
      {"x-Psyche", PerchKind::Plain, {}},
      {"x-psyche-w3", PerchKind::Worker, "x-psyche"},
      {"b-agent", PerchKind::Plain, {}},
  };
  for (const auto& c : cases) {
    PerchKind kind = perch_kind(c.name);
    EXPECT_EQ(static_cast<PerchKind::Value>(kind), c.kind) << c.name;
    EXPECT_EQ(kind.is_nested(), c.kind != PerchKind::Plain) << c.name;
    EXPECT_EQ(is_worker_name(c.name), c.kind == PerchKind::Worker) << c.name;
    EXPECT_EQ(perch_parent(c.name, kind), c.parent) << c.name;
  }
}

// A nested perch lies under its direct parent, without the levels above: a-w1-w2 goes to
// B/a-w1/nested, not below B/a. A parent passed in replaces the one derived from the name, but is
// ignored for a plain name. Parents too are held to one path component, which is why ..-psyche is
// refused: its derived parent is .. and would lead out of B.
TEST(PerchDir, MapsNamesToOneComponentPaths) {
  struct Case {
    // A std::string because one name contains a NUL byte; that one is built with an explicit
    // length of 3, as a C string would end after the a.
    std::string name;
    std::optional<std::string> parent;
    std::optional<std::string> expect;
  } cases[] = {
      {"b-agent", {}, "B/b-agent"},
      {"b-w2", {}, "B/b/nested/b-w2"},
      {"b-w2", "z", "B/z/nested/b-w2"},
      {"b-agent", "z", "B/b-agent"},
      {"a-w1-w2", {}, "B/a-w1/nested/a-w1-w2"},
      {"a-w1", {}, "B/a/nested/a-w1"},
      {"x-psyche", {}, "B/x/nested/x-psyche"},
      {"b-w2", "..", {}},
      {"b-w2", "p/q", {}},
      {"..", {}, {}},
      {".", {}, {}},
      {"a\\b", {}, {}},
      {"a/b", {}, {}},
      {"C:x", {}, {}},
      {"", {}, {}},
      {"..-psyche", {}, {}},
      {std::string("a\0x", 3), {}, {}},
      {"a\nb", {}, {}},
      {"a\x1b[0m", {}, {}},
      {"a\x7f", {}, {}},
      {"caf\xc3\xa9", {}, "B/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> parent;
    if (c.parent) parent = *c.parent;
    auto got = perch_dir_in("B", c.name, parent);
    if (c.expect) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, std::filesystem::path(*c.expect)) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
    }
  }
}

TEST(PerchDir, UsesTheOwleryOfTheCurrentHome) {
  EnvGuard guard({"KIV_HOME"});
  env_set("KIV_HOME", "/H");
  EXPECT_EQ(perch_dir("b-w2"), std::filesystem::path("/H/owlery/b/nested/b-w2"));
  // A name refused as a directory gives no info path either.
  EXPECT_FALSE(perch_info_path("a/b").has_value());
  EXPECT_EQ(info_path("/d"), std::filesystem::path("/d/info.json"));
}

}  // namespace
}  // namespace kiv::store
