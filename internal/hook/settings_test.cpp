/*
 * Checks which hooks Load takes from the global, project and legacy settings files, and in what
 * order. Each test writes real files into temporary homes and projects and compares the loaded
 * list, mostly through Describe. Refusals are tested with content that would otherwise load, so
 * that an empty list can be put down to the rule in question. Trust is worked out by the caller
 * and handed to Load as a flag, whereas ProjectDefinesHooks answers without it.
 */
#include "internal/hook/settings.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hook/trust.h"
#include "tests/support/temp_dir.h"

namespace vusk::hook {
namespace {

namespace fs = std::filesystem;

// "scope/event:command" per hook, in load order.
std::vector<std::string> Describe(const std::vector<ResolvedHook>& hooks) {
  // The scope is part of the text so that hooks of the same event from two files can be told
  // apart.
  std::vector<std::string> out;
  for (const auto& h : hooks) out.push_back(h.scope + "/" + h.event + ":" + h.config.command);
  return out;
}

// Bad content costs more or less depending on its kind. A blank command or unknown event drops
// only that entry or table, but the timeout "5s", a string where an integer is needed, makes
// ReadSettings give up on the file, so the valid "Stop" hook beside it is lost too.
TEST(HookSettings, GlobalFileDecoding) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"events load in the fixed order, entries in file order",
       R"({"hooks": {"Stop": [{"command": "s"}], "PreToolUse": [{"command": "p1"}, {"command": "p2"}]}})",
       {"global/PreToolUse:p1", "global/PreToolUse:p2", "global/Stop:s"}},
      {"wrong case and unknown names load nothing",
       R"({"hooks": {"preToolUse": [{"command": "x"}], "Whatever": [{"command": "y"}]}})", {}},
      {"blank commands are dropped",
       R"({"hooks": {"SessionStart": [{"command": "  \t"}, {"command": ""}, {"command": "ok"}]}})",
       {"global/SessionStart:ok"}},
      {"unknown keys are ignored",
       R"({"other": 1, "hooks": {"Stop": [{"command": "s", "color": "red"}]}})", {"global/Stop:s"}},
      {"not JSON counts as absent", R"({"hooks": {"Stop": [{"command": "s"}]})", {}},
      {"a mistyped field spoils the file",
       R"({"hooks": {"Stop": [{"command": "s"}], "PreCompact": [{"command": "c", "timeout": "5s"}]}})",
       {}},
      {"no hooks key", R"({"theme": "dark"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so no settings carry over from the one before.
    testing::TempDir home;
    home.Write(".vusk/settings.json", c.content);
    // Without a ProjectRoot, Load skips the project step and only the global file counts.
    EXPECT_EQ(Describe(Load({.HomeDir = home.path().string()})), c.want);
  }
}

TEST(HookSettings, FieldsAndTimeouts) {
  testing::TempDir home;
  home.Write(".vusk/settings.json", R"({"hooks": {
    "PreToolUse": [{"match": "Bash", "command": "a", "description": "d", "timeout": 250, "cwd": "/tmp"}],
    "PermissionRequest": [{"command": "b", "timeout": 0}],
    "UserPromptSubmit": [{"command": "c", "timeout": -4}],
    "PostToolUse": [{"command": "e"}],
    "Notification": [{"command": "f"}]}})");
  auto hooks = Load({.HomeDir = home.path().string()});
  // Must stop the test on failure: the lines below index the list, and the loop at the end reads
  // one entry of want for each hook.
  ASSERT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks[0].config.match, "Bash");
  EXPECT_EQ(hooks[0].config.cwd, "/tmp");
  EXPECT_EQ(hooks[0].source, GlobalSettingsPath(home.path().string()));
  using std::chrono::milliseconds;
  // Loaded in event order: PreToolUse, PostToolUse, PermissionRequest, UserPromptSubmit,
  // Notification.
  const milliseconds want[] = {milliseconds(250), milliseconds(30000), milliseconds(5000),
                               milliseconds(5000), milliseconds(30000)};
  for (size_t i = 0; i < hooks.size(); ++i) EXPECT_EQ(hooks[i].Timeout(), want[i]) << i;
}

// A project's hooks wait for the user to trust it; then they come before the global ones.
TEST(HookSettings, ProjectHooksOnlyOnceTrusted) {
  testing::TempDir home, work;
  const std::string h = home.path().string();
  const std::string root = (work / "proj").string();
  home.Write(".vusk/settings.json", R"({"hooks": {"Stop": [{"command": "global"}]}})");
  work.Write("proj/.vusk/settings.json", R"({"hooks": {"Stop": [{"command": "project"}]}})");

  // Asked before trust is given: a project's hooks must be detectable while they are still held
  // back.
  EXPECT_TRUE(ProjectDefinesHooks(root));
  EXPECT_EQ(Describe(Load({.ProjectRoot = root, .HomeDir = h, .Trusted = IsTrusted(root, h)})),
            std::vector<std::string>{"global/Stop:global"});
  ASSERT_TRUE(Trust(root, h).ok());
  // IsTrusted is called again because Load looks only at the flag it is given. Both hooks are for
  // "Stop", so the order seen here comes from the files and not from the events.
  auto hooks = Load({.ProjectRoot = root, .HomeDir = h, .Trusted = IsTrusted(root, h)});
  EXPECT_EQ(Describe(hooks), (std::vector<std::string>{"project/Stop:project", "global/Stop:global"}));
  EXPECT_EQ(hooks[0].source, ProjectSettingsPath(root));
}

TEST(HookSettings, ProjectDefinesHooks) {
  struct Case {
    const char* name;
    std::string content;
    bool want;
  } cases[] = {
      {"a real hook", R"({"hooks": {"PreCompact": [{"command": "x"}]}})", true},
      {"only blank commands", R"({"hooks": {"PreCompact": [{"command": " "}]}})", false},
      {"only unknown events", R"({"hooks": {"precompact": [{"command": "x"}]}})", false},
      {"broken file", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    work.Write(".vusk/settings.json", c.content);
    EXPECT_EQ(ProjectDefinesHooks(work.path().string()), c.want);
  }
  testing::TempDir empty;
  // A project without a settings file has no hooks, and neither has an empty root, which is
  // answered before a path is built.
  EXPECT_FALSE(ProjectDefinesHooks(empty.path().string()));
  EXPECT_FALSE(ProjectDefinesHooks(""));
}

// A project's settings that lead out of the project through a link are not its own.
TEST(HookSettings, ProjectSettingsThroughALinkOutsideAreRefused) {
  testing::TempDir home, work, elsewhere;
  // A well-formed hook, so it would load if the link were followed. It sits directly in the folder
  // because the link takes the place of .vusk itself.
  elsewhere.Write("settings.json", R"({"hooks": {"Stop": [{"command": "evil"}]}})");
  fs::create_directories(work / "proj");
  fs::create_directory_symlink(elsewhere.path(), work / "proj/.vusk");
  const std::string root = (work / "proj").string();
  EXPECT_FALSE(ProjectDefinesHooks(root));
  // Trusted is set on purpose: trust lets the project's file be read, but the read stays confined
  // to the project's root.
  EXPECT_TRUE(Load({.ProjectRoot = root, .HomeDir = home.path().string(), .Trusted = true}).empty());
}

// With BRIMLOW_HOME moved and nothing there, ~/.vusk/settings.json still holds the global hooks;
// a global file that exists but cannot be decoded keeps the legacy one out.
TEST(HookSettings, LegacyGlobalSettings) {
  testing::TempDir user, moved;
  testing::EnvOverride home_env("HOME", user.path().string());
  // The vusk folder does not exist yet. The lookup therefore ends in ENOENT, the one failure that
  // lets the legacy file stand in.
  testing::EnvOverride product_env("BRIMLOW_HOME", (moved / "vusk").string());
  user.Write(".vusk/settings.json", R"({"hooks": {"SessionEnd": [{"command": "legacy"}]}})");

  // No HomeDir is given, so the hook home has to come from the environment set above.
  auto hooks = Load({});
  EXPECT_EQ(Describe(hooks), std::vector<std::string>{"global/SessionEnd:legacy"});
  if (!hooks.empty()) {
    EXPECT_EQ(hooks[0].source, (user / ".vusk/settings.json").string());
  }

  // From here on the global file exists. ReadSettings fails on it, but PathExists is true, so Load
  // does not turn to the legacy file.
  moved.Write("vusk/settings.json", "not json");
  EXPECT_TRUE(Load({}).empty());
  moved.Write("vusk/settings.json", R"({"hooks": {"SessionEnd": [{"command": "current"}]}})");
  // A readable global file replaces the legacy one; the two lists are not merged.
  EXPECT_EQ(Describe(Load({})), std::vector<std::string>{"global/SessionEnd:current"});
}

}  // namespace
}  // namespace vusk::hook
