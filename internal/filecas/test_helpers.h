// A temporary folder with a session tracker, shared by the guard's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/filecas/filecas.h"
#include "tests/support/temp_dir.h"

namespace vusk::filecas {

class GuardFixture : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  std::string Write(const std::string& rel, const std::string& content) const {
    return dir_.Write(rel, content).string();
  }
  std::string Read(const std::string& rel) const { return dir_.Read(rel); }

  // What the read tool does after reading a file.
  void Read(const GuardContext& ctx, const std::string& path) const {
    auto state = Snapshot(path);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    Observe(ctx, *state);
  }

  static uint32_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  // Names in the folder that start with `prefix` (left-over temporary or quarantine files).
  int CountWithPrefix(const std::string& prefix) const {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  testing::TempDir dir_;
  std::shared_ptr<Tracker> tracker_ = NewTracker();
  GuardContext ctx_ = WithTracker({}, tracker_);
};

// Replaces the content of `path` the way another program would (same inode).
inline void Overwrite(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The full text of a failed status, or "ok".
inline std::string TextOf(const Status& status) {
  return status.ok() ? "ok" : status.error().Text();
}

}  // namespace vusk::filecas
