// The fixture of the end-to-end tests: a temporary directory holding the nodes' homes, their stderr files and
// the runtime directory they share with this process (broker sockets, local discovery records).
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "support/node_broker.hpp"
#include "support/node_process.hpp"
#include "support/temp_dir.hpp"

namespace kiv::pairnet_test {

using testing_support::NodeProcess;
using testing_support::read_text;
using testing_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PairnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.private_subdir("run");
    saved_runtime_dir_ = env_get_os("XDG_RUNTIME_DIR");
    env_set("XDG_RUNTIME_DIR", runtime_dir().string());
  }
  void TearDown() override {
    for (auto& n : nodes_) n->stop();
    nodes_.clear();
    if (saved_runtime_dir_) env_set("XDG_RUNTIME_DIR", *saved_runtime_dir_);
    else env_unset("XDG_RUNTIME_DIR");
    if (HasFailure()) {
      tmp_.keep();
      std::fprintf(stderr, "kept %s for inspection\n", dir_.c_str());
    }
  }

  fs::path runtime_dir() const { return dir_ / "run"; }
  fs::path home_of(std::string_view name) const { return dir_ / name; }

  // A node named `name` (its home directory and machine name); nullptr (with a test failure) when it did not
  // come up. `prepare` may write files into the home before the node starts.
  NodeProcess* start_node(std::string_view name, bool discovery) {
    return start_node(name, NodeProcess::Options{KIV_TEST_NODE_BIN, home_of(name), runtime_dir(),
                                                 fmt::format("{}-box", name), discovery});
  }
  NodeProcess* start_node(std::string_view name, NodeProcess::Options o) {
    auto node = std::make_unique<NodeProcess>();
    if (!node->start(o)) {
      ADD_FAILURE() << name << ": " << node->error();
      return nullptr;
    }
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
  }

  static ipc::BrainClient brain(const NodeProcess& node) { return testing_support::broker_client(node); }

  testing_support::TempDir tmp_{"kiv-pairnet"};
  const fs::path dir_ = tmp_.path();

 private:
  std::optional<std::string> saved_runtime_dir_;
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

}  // namespace kiv::pairnet_test
