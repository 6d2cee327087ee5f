/*
 * Runs WriteSettingsHooks on real files in temporary folders and checks what is left on disk. The
 * first test compares the resulting text byte for byte and reads one result back through Load. The
 * second makes the write fail at different stages, from an empty path to the last step before the
 * replace, and checks that the old content survives and no temporary file stays behind.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hook/settings.h"
#include "tests/support/temp_dir.h"

namespace vusk::hook {
namespace {

namespace fs = std::filesystem;

// Gives 0 when the file cannot be read by stat, so a missing file cannot pass for one with mode
// 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(HookSettingsWrite, OnlyTheHooksMemberChangesAndTheWrittenFileLoadsBack) {
  struct Case {
    const char* name;
    std::string before;  // empty: no file
    std::vector<EventHooks> hooks;
    // The exact bytes, with members in key order whatever their order in `before`: theme, hooks, a
    // comes out as a, hooks, theme.
    std::string after;
  } cases[] = {
      {"one Stop hook beside other members",
       "{\"theme\": \"dark\", \"hooks\": {\"PreToolUse\": [{\"command\": \"old\"}]}, \"a\": [1, 2]}\n",
       {{"Stop", {{.command = "echo done"}}}},
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"echo done\"\n"
       "      }\n    ]\n  },\n  \"theme\": \"dark\"\n}\n"},
      {"no hooks at all leave an empty table", "{\"theme\": \"dark\"}", {{"Stop", {}}},
       "{\n  \"hooks\": {},\n  \"theme\": \"dark\"\n}\n"},
      {"a file holding null is an empty object", "null", {}, "{\n  \"hooks\": {}\n}\n"},
      {"a new file, every field", "",
       {{"PreToolUse", {{.match = "Bash", .command = "check", .description = "d", .timeout = 900, .cwd = "/w"}}}},
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"command\": \"check\",\n        \"cwd\": \"/w\",\n"
       "        \"description\": \"d\",\n        \"match\": \"Bash\",\n        \"timeout\": 900\n      }\n    ]\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path file = home.path() / ".vusk" / "settings.json";
    // With no `before`, nothing here creates .vusk, so the writer has to make the folder too.
    if (!c.before.empty()) home.Write(".vusk/settings.json", c.before);
    ASSERT_TRUE(WriteSettingsHooks(file.string(), c.hooks).ok());
    EXPECT_EQ(home.Read(".vusk/settings.json"), c.after);
    // An empty folder would let the loop below pass without looking at a single name.
    EXPECT_EQ(fs::directory_iterator(file.parent_path()) == fs::directory_iterator(), false);
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
  // What it writes is what the sessions load.
  testing::TempDir home;
  ASSERT_TRUE(WriteSettingsHooks((home.path() / ".vusk/settings.json").string(), {{"Stop", {{.command = "s"}}}}).ok());
  auto loaded = Load({.HomeDir = home.path().string()});
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].event, "Stop");
}

TEST(HookSettingsWrite, AFailureBeforeTheReplaceOrAnUnreadableFileLeavesTheOldFileWhole) {
  testing::TempDir home;
  const std::string old = "{\"theme\": \"dark\", \"hooks\": {\"PreToolUse\": [{\"command\": \"guard\"}]}}";
  const fs::path file = home.Write(".vusk/settings.json", old);
  ::chmod(file.c_str(), 0600);
  // beforeReplace runs once the temporary file is fully written and synced, so this failure also
  // exercises its removal.
  auto st = WriteSettingsHooks(file.string(), {{"Stop", {{.command = "x"}}}},
                               {.beforeReplace = [] { return Status(Error::New("disk full")); }});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_EQ(home.Read(".vusk/settings.json"), old);
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  // The mode the user gave the file stays.
  ASSERT_TRUE(WriteSettingsHooks(file.string(), {{"Stop", {{.command = "x"}}}}).ok());
  // A new file would get 0644, so 0600 here can only come from the mode read off the old file.
  EXPECT_EQ(ModeOf(file), 0600u);

  // The first text does not parse; the other two are valid JSON but not objects, which is a
  // separate check.
  for (const std::string& bad : {std::string("{\"hooks\": "), std::string("[1, 2]"), std::string("\"text\"")}) {
    home.Write(".vusk/settings.json", bad);
    EXPECT_FALSE(WriteSettingsHooks(file.string(), {}).ok()) << bad;
    EXPECT_EQ(home.Read(".vusk/settings.json"), bad);
  }
  EXPECT_EQ(WriteSettingsHooks("", {}).error().Text(), "empty hooks settings path");
  // A project folder whose .vusk leads elsewhere is not written through.
  testing::TempDir project, elsewhere;
  fs::create_symlink(elsewhere.path(), project.path() / ".vusk");
  // The folder's link check applies only when `beneath` is set, and it comes before the lock and
  // the temporary file are made.
  EXPECT_FALSE(WriteSettingsHooks((project.path() / ".vusk/settings.json").string(), {},
                                  {.beneath = project.path().string()})
                   .ok());
  EXPECT_FALSE(fs::exists(elsewhere.path() / "settings.json"));
}

}  // namespace
}  // namespace vusk::hook
