#include <gtest/gtest.h>

#include <filesystem>

#include "internal/cli/entry.h"
#include "internal/config/load.h"
#include "tests/support/temp_dir.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;

// The start's configuration stands in for one load only, and only in the folder it was loaded
// in: a run that moved to another folder (--dir) reads that folder's, and any later load sees a
// change made meanwhile.
TEST(StartConfig, HandedOverOnceAndOnlyInItsFolder) {
  testing::TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  dir.Write("a/vusk.toml", "default_model = \"from-a\"\n");
  dir.Write("b/vusk.toml", "default_model = \"from-b\"\n");
  const fs::path saved = fs::current_path();
  auto model = [](const Result<config::Config>& c) { return c.ok() ? c->DefaultModel : c.error().Text(); };

  struct Case {
    const char* name;
    const char* load_in;
    const char* kept_in;  // nullptr: nothing kept
    const char* want_first;
    const char* want_second;
  } cases[] = {
      {"same folder: the kept load, then a fresh one", "a", "a", "from-a (kept)", "from-a (edited)"},
      {"another folder: that folder's", "b", "a", "from-b", "from-b"},
      {"nothing kept: loaded", "a", nullptr, "from-a (edited)", "from-a (edited)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("a/vusk.toml", "default_model = \"from-a (kept)\"\n");
    if (c.kept_in != nullptr) {
      fs::current_path(dir.path() / c.kept_in);
      keepStartConfig(config::LoadForRoot(".", false));
    }
    dir.Write("a/vusk.toml", "default_model = \"from-a (edited)\"\n");
    fs::current_path(dir.path() / c.load_in);
    const std::string first = model(loadStartConfigOnce());
    const std::string second = model(loadStartConfigOnce());
    fs::current_path(saved);
    EXPECT_EQ(first, c.want_first);
    EXPECT_EQ(second, c.want_second);
  }
}

}  // namespace
}  // namespace vusk::cli
