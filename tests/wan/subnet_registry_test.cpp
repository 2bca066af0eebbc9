/*
 * Pins down how a subnet registry is written to and read from JSON, and how nodes are removed from
 * it. The table-driven cases feed literal JSON through from_text and compare the outcome, while
 * the writing cases compare exact text, so key order and omitted fields count as part of the
 * format. Each test builds its own registry, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"
#include "kiv/wan/subnet_registry.hpp"

namespace kiv::wan {
namespace {

std::string pretty(const SubnetRegistry& r) { return *kiv::json::write_pretty(kiv::json::to_value(r)); }

TEST(SubnetRegistry, EmptyObjectReadsAndWritesBothMaps) {
  auto r = kiv::json::from_text<SubnetRegistry>("{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->by_id.empty());
  EXPECT_TRUE(r->node_labels.empty());
  EXPECT_EQ(pretty(*r), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

// Fields left unset must vanish from the output instead of appearing as null or an empty array.
// Each case is checked both ways: the instance must give exactly this text, and the text must read
// back to an equal instance.
TEST(SubnetRegistry, InstanceWritesOnlyWhatIsPresent) {
  struct Case {
    const char* name;
    Instance instance;
    const char* json;
  };
  // Sets every field, so a dropped or reordered key shows up in the compared text.
  Instance full{"n1", Status::Dormant, 7, "cpu", 12, {"bash"}, "desk", "m1", "gateway"};
  const Case cases[] = {
      {"three required", Instance{"n1", Status::Active, 3}, R"({"node":"n1","status":"Active","epoch":3})"},
      {"everything",
       full,
       R"({"node":"n1","status":"Dormant","epoch":7,"resources":"cpu","last_active_ms":12,"shell_adapters":["bash"],)"
       R"("node_label":"desk","machine_id":"m1","endpoint_type":"gateway"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*kiv::json::write_compact(kiv::json::to_value(c.instance)), c.json) << c.name;
    auto back = kiv::json::from_text<Instance>(c.json);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.instance) << c.name;
  }
}

TEST(SubnetRegistry, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // One bad instance fails the whole read; it is not skipped. Records may also come as arrays
  // matched by position: ["n","Offline",2] fills the three required fields, while two elements
  // leave epoch without a value. An empty array is a valid registry because both maps may be
  // absent.
  const Case cases[] = {
      {"lower-case status spoils the whole registry", R"({"by_id":{"a":[{"node":"n","status":"active","epoch":1}]}})",
       false},
      {"shell_adapters null", R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":1,"shell_adapters":null}]}})",
       false},
      {"optional null is absent", R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":1,"resources":null}]}})",
       true},
      {"negative epoch", R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":-1}]}})", false},
      {"repeated field", R"({"by_id":{"a":[{"node":"n","node":"m","status":"Active","epoch":1}]}})", false},
      {"unknown keys skipped", R"({"extra":1,"by_id":{"a":[{"node":"n","status":"Active","epoch":1,"x":[]}]}})",
       true},
      {"instance as array of three", R"({"by_id":{"a":[["n","Offline",2]]}})", true},
      {"instance as array of two", R"({"by_id":{"a":[["n","Offline"]]}})", false},
      {"node label array of two", R"({"node_labels":{"k":["desk",4]}})", true},
      {"node label array of one", R"({"node_labels":{"k":["desk"]}})", false},
      {"registry as empty array", R"([])", true},
  };
  for (const auto& c : cases) {
    auto r = kiv::json::from_text<SubnetRegistry>(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
  }
}

// A repeated map key replaces the earlier entry, whereas a repeated record field is an error. Here
// "zed" appears twice, so three keys give two entries and n3 survives, not n1.
TEST(SubnetRegistry, MapsAreSortedAndARepeatedKeyKeepsTheLaterEntry) {
  auto r = kiv::json::from_text<SubnetRegistry>(
      R"({"by_id":{"zed":[["n1","Active",1]],"alpha":[["n2","Active",1]],"zed":[["n3","Active",1]]}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->by_id.size(), 2u);
  EXPECT_EQ(r->by_id.begin()->first, "alpha");
  EXPECT_EQ(r->by_id.at("zed").front().node, "n3");
  auto text = pretty(*r);
  EXPECT_LT(text.find("alpha"), text.find("zed"));
}

TEST(SubnetRegistry, RemoveNodes) {
  SubnetRegistry r;
  r.by_id["a"] = {Instance{"n1", Status::Active, 1}, Instance{"n2", Status::Active, 1},
                  Instance{"n1", Status::Offline, 2}};
  r.by_id["b"] = {Instance{"n1", Status::Active, 1}};
  r.by_id["empty"] = {};
  r.node_labels["k"] = NodeLabel{"desk", 1};

  const std::vector<std::string> none{"zz"};
  // Removing an unknown node counts zero instances but still drops subnets whose list is empty,
  // leaving "a" and "b".
  EXPECT_EQ(r.remove_nodes(none), 0u);
  EXPECT_FALSE(r.by_id.contains("empty"));
  EXPECT_EQ(r.by_id.size(), 2u);

  const std::vector<std::string> n1{"n1"};
  // The count is of instances, not of ids or subnets: two n1 entries in "a" plus one in "b" make
  // 3. "b" is then empty and goes too, while node labels stay untouched.
  EXPECT_EQ(r.remove_nodes(n1), 3u);
  EXPECT_FALSE(r.by_id.contains("b"));
  ASSERT_EQ(r.by_id.at("a").size(), 1u);
  EXPECT_EQ(r.by_id.at("a").front().node, "n2");
  EXPECT_EQ(r.node_labels.size(), 1u);
  EXPECT_EQ(subnet_instances(r, "a").size(), 1u);
  // Looking up a subnet that is gone yields an empty result, not a failure.
  EXPECT_TRUE(subnet_instances(r, "b").empty());
}

}  // namespace
}  // namespace kiv::wan
