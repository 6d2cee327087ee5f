// Test fixture: the real bubblewrap with a temporary workspace as the only write root; skipped
// where no sandbox can start.
#pragma once

#include <gtest/gtest.h>

#include "internal/sandbox/sandbox.h"
#include "tests/support/temp_dir.h"

namespace vusk::sandbox {

class BwrapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "bubblewrap cannot start a sandbox here";
    spec_.Mode = "enforce";
    spec_.WriteRoots = {workspace_.path().string()};
  }
  testing::TempDir workspace_;
  Spec spec_;
};

}  // namespace vusk::sandbox
