/*
 * Moves HOME and the directory variables through a TestHome, then compares the exact strings the
 * path functions return. Nothing is cached between calls, so a t.Set or t.Write shows in the very
 * next call, and several tests rely on that by changing one thing at a time. Where the answer
 * depends on which file exists, the order of the writes is part of the test. The slug and lexical
 * tests work on plain strings and need no home.
 */
#include "internal/config/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/format.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;
using vusk::testing::TempDir;

// XDG_CACHE_HOME is shared by many programs, so "vusk" is appended to it; BRIMLOW_CACHE_HOME
// belongs to this program and is used as it stands.
TEST(Paths, DefaultLayoutUnderHome) {
  TestHome t;
  const std::string h = t.home();
  EXPECT_EQ(VUSKHomeDir(), h + "/.vusk");
  EXPECT_EQ(UserConfigPath(), h + "/.vusk/config.toml");
  EXPECT_EQ(UserCredentialsPath(), h + "/.vusk/.env");
  EXPECT_EQ(SessionDir(), h + "/.vusk/sessions");
  EXPECT_EQ(ArchiveDir(), h + "/.vusk/archive");
  EXPECT_EQ(CacheDir(), h + "/.cache/vusk");
  EXPECT_EQ(LegacyUserConfigPath(), h + "/.config/vusk/config.toml");
  EXPECT_EQ(userConfigDisplayPath(), "~/.vusk/config.toml");
  t.Set("XDG_CACHE_HOME", "/var/cache/x");
  EXPECT_EQ(CacheDir(), "/var/cache/x/vusk");
}

// Without a home the places are empty, not paths such as "/.vusk" built on an empty prefix. The
// display path is text for a reader, so it gives a placeholder instead.
TEST(Paths, NoHomeMeansNoPlaces) {
  TestHome t;
  t.Set("HOME", std::nullopt);
  EXPECT_EQ(VUSKHomeDir(), "");
  EXPECT_EQ(UserConfigPath(), "");
  EXPECT_EQ(UserCredentialsPath(), "");
  EXPECT_EQ(SessionDir(), "");
  EXPECT_EQ(CacheDir(), "");
  EXPECT_EQ(userConfigDisplayPath(), "<os-config-dir>/vusk/config.toml");
}

TEST(Paths, EnvironmentDirectoryRule) {
  TestHome t;
  // Expansion comes before the test for an absolute path: "${VUSK_TEST_UNSET_VAR:-/d}/x" turns
  // into "/d/x" and is accepted, while the same variable without a default turns into nothing and
  // falls back to ~/.vusk.
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"~/work/vh ", t.home() + "/work/vh"},
      // Never a folder inside the current one: a relative value counts as unset.
      {"rel/dir", t.home() + "/.vusk"},
      {"/a/b/../c/", "/a/c"},
      {"${VUSK_TEST_UNSET_VAR}", t.home() + "/.vusk"},
      {"${VUSK_TEST_UNSET_VAR:-/d}/x", "/d/x"},
      {"~", t.home()},
  };
  for (const Case& c : cases) {
    t.Set("BRIMLOW_HOME", c.value);
    EXPECT_EQ(VUSKHomeDir(), c.want) << c.value;
  }
  t.Set("BRIMLOW_HOME", "   ");
  EXPECT_EQ(VUSKHomeDir(), t.home() + "/.vusk");
  // A folder outside the home has no "~" form, so it is displayed in full.
  t.Set("BRIMLOW_HOME", "/elsewhere/vh");
  EXPECT_EQ(userConfigDisplayPath(), "/elsewhere/vh/config.toml");
}

// A relative home or program folder is an error at start, and no place lies inside the current
// folder meanwhile.
TEST(Paths, RelativeHomeOrFoldersAreErrors) {
  TestHome t;
  EXPECT_TRUE(CheckUserPlaces().ok());
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "BRIMLOW_STATE_HOME"}) {
    SCOPED_TRACE(name);
    // Copied before t.Set, because changing the environment may invalidate the pointer getenv
    // returned. An empty copy stands for "was unset", so the restore below removes the variable.
    const std::string saved = std::getenv(name) ? std::getenv(name) : "";
    t.Set(name, "rel");
    Status st = CheckUserPlaces();
    ASSERT_FALSE(st.ok());
    // rfind with position 0 matches only at the start, so the message must open with the
    // variable's name.
    EXPECT_EQ(st.error().Text().rfind(std::string(name) + " is a relative path (rel)", 0), 0u);
    // Empty is accepted because a relative HOME leaves no base for a default place.
    for (const std::string& place : {SessionDir(), CacheDir(), UserCredentialsPath(), userConfigPath()}) {
      EXPECT_TRUE(place.empty() || place.front() == '/') << place;
    }
    t.Set(name, saved.empty() ? std::nullopt : std::optional<std::string>(saved));
  }
  // "~/vh" is absolute once expanded, so it is no error.
  t.Set("BRIMLOW_HOME", "~/vh");
  EXPECT_TRUE(CheckUserPlaces().ok());
}

// The state folder takes credentials, sessions and archive with it, but the configuration file
// stays in the product home. Commands are looked for in both.
TEST(Paths, StateAndCacheHomesMoveTheirPlaces) {
  TestHome t;
  t.Set("BRIMLOW_STATE_HOME", "/state");
  t.Set("BRIMLOW_CACHE_HOME", "/tmp/c");
  EXPECT_EQ(UserConfigPath(), t.home() + "/.vusk/config.toml");
  EXPECT_EQ(UserCredentialsPath(), "/state/.env");
  EXPECT_EQ(SessionDir(), "/state/sessions");
  EXPECT_EQ(ArchiveDir(), "/state/archive");
  EXPECT_EQ(CacheDir(), "/tmp/c");
  // The root is trimmed and loses its last slash before the slug is made; otherwise the slug would
  // end in "-".
  EXPECT_EQ(ProjectSessionDir("  /Users/li/case/ "), "/state/projects/-Users-li-case/sessions");
  EXPECT_EQ(ProjectSessionDir("  "), "");
  const std::vector<std::string> dirs = CommandDirsForRoot(".");
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), t.home() + "/.vusk/commands"), dirs.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/state/commands"), dirs.end());
}

TEST(Paths, WorkspaceSlug) {
  EXPECT_EQ(WorkspaceSlug("/Users/li/案件/甲"), "-Users-li-案件-甲");
  // The colon and the backslash each give a dash, hence two in a row; the space is kept.
  EXPECT_EQ(WorkspaceSlug("C:\\A b"), "C--A b");
  // Exactly 255 bytes with the slash, the longest slug that is not cut.
  const std::string longest = "/" + std::string(254, 'a');
  EXPECT_EQ(WorkspaceSlug(longest), "-" + std::string(254, 'a'));
}

// A deep case folder's slug still names one folder: cut at a character boundary, and two
// folders that differ only past the cut get different names.
TEST(Paths, SlugOfADeepFolderFitsAFolderName) {
  std::string deep = "/home/li/案件";
  while (deep.size() < 400) deep += "/北京某某科技有限公司诉上海某某贸易有限公司买卖合同纠纷";
  // The third path has 256 bytes, the shortest length that is cut: at most 238 bytes, a dash and
  // 16 digits fit in 255.
  const std::vector<std::string> paths = {deep + "/一审", deep + "/二审", "/" + std::string(255, 'a'),
                                          "/" + std::string(5000, 'b')};
  TempDir dir;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    const std::string slug = WorkspaceSlug(path);
    SCOPED_TRACE(slug);
    EXPECT_LE(slug.size(), 255u);
    // The 100-byte start is too short to be cut, so its slug shows the plain replacement that the
    // long slug must begin with.
    EXPECT_EQ(slug.substr(0, 100), WorkspaceSlug(path.substr(0, 100)));
    EXPECT_TRUE(IsValidUtf8(slug));
    EXPECT_TRUE(seen.insert(slug).second);
    // Returns true only for a new folder, so the file system itself confirms that the name fits
    // and is not taken.
    EXPECT_TRUE(std::filesystem::create_directory(dir / slug));
  }
}

// The convention directories appear in reverse of their declared order, user places before the
// workspace's, so the workspace's .vusk/commands comes last and wins.
TEST(Paths, CommandDirectoriesLowestPrecedenceFirst) {
  TestHome t;
  const std::string h = t.home();
  const std::vector<std::string> want = {
      h + "/.config/vusk/commands", h + "/.claude/commands", h + "/.agent/commands",
      h + "/.agents/commands",      h + "/.vusk/commands",   ".claude/commands",
      ".agent/commands",            ".agents/commands",      ".vusk/commands"};
  EXPECT_EQ(CommandDirsForRoot(""), want);
  EXPECT_EQ(CommandDirsForRoot("/w/../w/"),
            (std::vector<std::string>{want[0], want[1], want[2], want[3], want[4],
                                      "/w/.claude/commands", "/w/.agent/commands",
                                      "/w/.agents/commands", "/w/.vusk/commands"}));
}

// Files are created from the lowest rank to the highest, so each write must change the answer; in
// another order a higher file would hide the later ones.
TEST(Paths, WhichUserFileIsRead) {
  TestHome t;
  t.Set("XDG_CONFIG_HOME", t.root() + "/xdg");
  const std::string current = t.home() + "/.vusk/config.toml";
  const std::string platform = t.root() + "/xdg/vusk/config.toml";
  const std::string dot_config = t.home() + "/.config/vusk/config.toml";
  EXPECT_EQ(legacyXDGConfigPaths(), (std::vector<std::string>{platform, dot_config}));
  EXPECT_EQ(userConfigLoadPath(), current);  // nothing exists yet
  t.Write("home/.config/vusk/config.toml", "");
  EXPECT_EQ(userConfigLoadPath(), dot_config);
  t.Write("xdg/vusk/config.toml", "");
  EXPECT_EQ(userConfigLoadPath(), platform);
  t.Write("home/.vusk/config.toml", "");
  EXPECT_EQ(userConfigLoadPath(), current);
  EXPECT_TRUE(isUserConfigPath(dot_config));
  // A relative path is resolved against the working directory, here the work folder beside home.
  EXPECT_TRUE(isUserConfigPath("../home/.vusk/./config.toml"));
  EXPECT_FALSE(isUserConfigPath("vusk.toml"));
  EXPECT_FALSE(isUserConfigPath("  "));
  EXPECT_EQ(LegacyUserConfigPaths(), (std::vector<std::string>{platform, dot_config}));

  // Both legacy places now expand to the same file, which must be listed once.
  t.Set("XDG_CONFIG_HOME", "~/.config");
  EXPECT_EQ(legacyXDGConfigPaths(), (std::vector<std::string>{dot_config}));
}

// The three stages are no file at all, the user file alone, then a workspace file that takes over.
// An empty root means the working directory and gives a relative result.
TEST(Paths, SourcePathForRoot) {
  TestHome t;
  EXPECT_EQ(SourcePathForRoot(""), "");
  const std::string user = t.Write("home/.vusk/config.toml", "");
  EXPECT_EQ(SourcePathForRoot("/nonexistent/w"), user);
  t.Write("work/vusk.toml", "");
  EXPECT_EQ(SourcePathForRoot(""), "vusk.toml");
  EXPECT_EQ(SourcePath(), "vusk.toml");
  EXPECT_EQ(SourcePathForRoot(t.work() + "/"), t.work() + "/vusk.toml");
}

TEST(Paths, LexicalHelpers) {
  // Empty parts are dropped first, leaving "a/../b/", which cleans to "b".
  EXPECT_EQ(JoinPath({"", "a", "", "../b/"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({".", ".vusk", "commands"}), ".vusk/commands");
  EXPECT_EQ(AbsPath("x/../y"), std::filesystem::current_path().string() + "/y");
  EXPECT_TRUE(samePath("/a/b/../c", "/a/c"));
  // Two unavailable places do not count as the same file.
  EXPECT_FALSE(samePath("", ""));
  EXPECT_EQ(resolveRoot(""), ".");
  EXPECT_EQ(resolveRoot("a/./b/"), "a/b");
}

}  // namespace
}  // namespace vusk::config
