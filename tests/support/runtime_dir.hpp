// A fixture that points XDG_RUNTIME_DIR at a fresh temporary directory for the test's local sockets, and puts
// the variable back and removes the directory afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"

namespace kiv::testing_support {

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = env_get_os("XDG_RUNTIME_DIR");
    char tmpl[] = "/tmp/kiv-rundir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_set("XDG_RUNTIME_DIR", dir_);
  }
  void TearDown() override {
    if (saved_)
      env_set("XDG_RUNTIME_DIR", *saved_);
    else
      env_unset("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kiv::testing_support
