// A fixture that points XDG_RUNTIME_DIR at a fresh temporary directory for the test's local sockets, and puts
// the variable back and removes the directory afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "support/temp_dir.hpp"

namespace kiv::testing_support {

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = env_get_os("XDG_RUNTIME_DIR");
    env_set("XDG_RUNTIME_DIR", dir_);
  }
  void TearDown() override {
    if (saved_)
      env_set("XDG_RUNTIME_DIR", *saved_);
    else
      env_unset("XDG_RUNTIME_DIR");
  }
  TempDir tmp_{"kiv-rundir-test"};
  std::string dir_ = tmp_.path().string();

 private:
  std::optional<std::string> saved_;
};

}  // namespace kiv::testing_support
