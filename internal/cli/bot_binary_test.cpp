// `vusk bot` as a user runs it: the program itself, a temporary home, no terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::cli {
namespace {

using testing::ShellOutput;

// A group entry is not a user id, so this config, which lists just qq_groups, is still refused.
TEST(BotBinary, RefusesWithoutAllowlistAndReportsAsJson) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home/.vusk");
  dir.Write("home/.vusk/config.toml",
            "[bot]\nenabled = true\n[bot.qq]\nenabled = true\n[bot.allowlist]\nenabled = true\n"
            "qq_groups = [\"g1\"]\n");
  // env -i drops the caller's variables, and the fresh HOME and directory keep real settings out
  // of the run.
  const std::string env = "cd " + dir.path().string() + " && env -i HOME=" + (dir.path() / "home").string() +
                          " PATH=/usr/bin:/bin " VUSK_BINARY " bot ";
  EXPECT_EQ(ShellOutput(env + "start 2>&1; echo \"exit=$?\""),
            "error: bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform "
            "user ids, or set allow_all = true intentionally\nexit=1\n");
  EXPECT_EQ(ShellOutput(env + "doctor --json | python3 -m json.tool >/dev/null && echo valid"), "valid\n");
  // Redirect order matters: stderr goes to the captured pipe before stdout is discarded, so the
  // bare "exit=2" also proves that nothing was written to stderr.
  EXPECT_EQ(ShellOutput(env + "2>&1 >/dev/null; echo \"exit=$?\""), "exit=2\n");
}

}  // namespace
}  // namespace vusk::cli
