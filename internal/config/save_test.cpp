#include "internal/config/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "internal/config/edit.h"
#include "internal/config/paths.h"
#include "internal/config/save_internal.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

std::string ErrText(const Status& st) { return st.ok() ? "" : st.error().Text(); }

std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The values at dotted paths (numbers index arrays) as Python's tomllib reads the files, in
// compact JSON, one per (file, path) pair; "<absent>" when the path does not exist, "<invalid>"
// when the file does not parse. One interpreter serves all pairs.
std::vector<std::string> TomlLibMany(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* script =
      "import json,sys,tomllib\n"
      "a=sys.argv[1:]\n"
      "for f,key in zip(a[0::2],a[1::2]):\n"
      "  try:\n"
      "    d=tomllib.load(open(f,'rb'))\n"
      "  except Exception as e:\n"
      "    print('<invalid>'); continue\n"
      "  try:\n"
      "    for k in key.split('.'): d=d[int(k)] if isinstance(d,list) else d[k]\n"
      "    print(json.dumps(d,ensure_ascii=False,separators=(',',':')))\n"
      "  except (KeyError,IndexError,ValueError): print('<absent>')\n";
  static const vusk::testing::TempDir* dir = new vusk::testing::TempDir();  // lives for the process
  static const std::string script_path = dir->Write("tomlget.py", script).string();
  std::string cmd = "python3 '" + script_path + "'";
  for (const auto& [file, key] : pairs) cmd += " '" + file + "' '" + key + "'";
  std::string out = RunShell(cmd + " 2>&1");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  lines.resize(pairs.size(), "<no answer>");
  return lines;
}

std::string TomlLib(const std::string& file, const std::string& key) {
  return TomlLibMany({{file, key}})[0];
}

ProviderEntry LocalProvider() {
  ProviderEntry p;
  p.Name = "local";
  p.Kind = "openai";
  p.BaseURL = "http://127.0.0.1:9/v1";
  p.Model = "qwen";
  return p;
}

struct RoundTrip {
  const char* what;
  std::function<Status(Config*)> edit;
  const char* key;   // dotted path in the file
  const char* json;  // the value there, as tomllib reads it
  std::function<std::string(const Config&)> read;
  const char* want;  // what the reloaded document holds
};

const std::vector<RoundTrip>& RoundTrips() {
  static const std::vector<RoundTrip> cases = {
      {"auto_plan", [](Config* c) { return SetAutoPlan(c, "ask"); }, "agent.auto_plan", "\"on\"",
       [](const Config& c) { return c.Agent.AutoPlan; }, "on"},
      {"shortcut", [](Config* c) { return SetUIShortcutLayout(c, "dual"); }, "ui.shortcut_layout",
       "\"desktop\"", [](const Config& c) { return c.UI.ShortcutLayout; }, "desktop"},
      {"language", [](Config* c) { return SetLanguage(c, "zh"); }, "language", "\"zh\"",
       [](const Config& c) { return c.Language; }, "zh"},
      {"desktop language", [](Config* c) { return SetDesktopLanguage(c, "en"); }, "desktop.language",
       "\"en\"", [](const Config& c) { return c.Desktop.Language; }, "en"},
      {"reasoning", [](Config* c) { return SetReasoningLanguage(c, "chinese"); },
       "agent.reasoning_language", "\"zh\"", [](const Config& c) { return c.Agent.ReasoningLanguage; }, "zh"},
      {"layout", [](Config* c) { return SetDesktopLayoutStyle(c, "creation"); }, "desktop.layout_style",
       "\"creation\"", [](const Config& c) { return c.Desktop.LayoutStyle; }, "creation"},
      {"close", [](Config* c) { return SetUICloseBehavior(c, "quit"); }, "desktop.close_behavior",
       "\"quit\"", [](const Config& c) { return c.Desktop.CloseBehavior; }, "quit"},
      {"display", [](Config* c) { return SetDesktopDisplayMode(c, "compact"); }, "desktop.display_mode",
       "\"compact\"", [](const Config& c) { return c.Desktop.DisplayMode; }, "compact"},
      {"status style", [](Config* c) { return SetDesktopStatusBarStyle(c, "icon"); },
       "desktop.status_bar_style", "\"icon\"", [](const Config& c) { return c.Desktop.StatusBarStyle; }, "icon"},
      {"permission mode", [](Config* c) { return SetPermissionMode(c, "deny"); }, "permissions.mode",
       "\"deny\"", [](const Config& c) { return c.Permissions.Mode; }, "deny"},
      {"theme", [](Config* c) { return SetDesktopAppearance(c, "dark", "slate"); }, "desktop.theme_style",
       "\"slate\"", [](const Config& c) { return c.Desktop.Theme + "/" + c.Desktop.ThemeStyle; }, "dark/slate"},
      {"status items", [](Config* c) { return SetDesktopStatusBarItems(c, {"cost", "model"}); },
       "desktop.status_bar_items", "[\"cost\",\"model\"]",
       [](const Config& c) {
         std::string joined;
         for (const std::string& item : c.DesktopStatusBarItems()) joined += (joined.empty() ? "" : ",") + item;
         return joined;
       },
       "cost,model"},
      {"check updates", [](Config* c) { return SetDesktopCheckUpdates(c, true); }, "desktop.check_updates",
       "true", [](const Config& c) { return c.DesktopCheckUpdates() ? "on" : "off"; }, "on"},
      {"cold resume", [](Config* c) { return SetColdResumePrune(c, false); }, "agent.cold_resume_prune",
       "false", [](const Config& c) { return c.ColdResumePruneEnabled() ? "on" : "off"; }, "off"},
      {"telemetry", [](Config* c) { return SetDesktopTelemetry(c, false); }, "desktop.telemetry", "false",
       [](const Config& c) { return c.DesktopTelemetry() ? "on" : "off"; }, "off"},
      {"metrics", [](Config* c) { return SetDesktopMetrics(c, false); }, "desktop.metrics", "false",
       [](const Config& c) { return c.DesktopMetrics() ? "on" : "off"; }, "off"},
      {"expand thinking", [](Config* c) { return SetExpandThinking(c, true); }, "desktop.expand_thinking",
       "true", [](const Config& c) { return c.Desktop.ExpandThinking ? "on" : "off"; }, "on"},
      {"show reasoning", [](Config* c) { return SetShowReasoning(c, true); }, "ui.show_reasoning", "true",
       [](const Config& c) { return c.UI.ShowReasoning ? "on" : "off"; }, "on"},
      {"default model", [](Config* c) { return SetDefaultModel(c, "deepseek-pro"); }, "default_model",
       "\"deepseek-pro\"", [](const Config& c) { return c.DefaultModel; }, "deepseek-pro"},
      {"planner", [](Config* c) { return SetPlannerModel(c, "deepseek-pro"); }, "agent.planner_model",
       "\"deepseek-pro\"", [](const Config& c) { return c.Agent.PlannerModel; }, "deepseek-pro"},
      {"effort", [](Config* c) { return SetProviderEffort(c, "deepseek-pro", "high"); },
       "providers.1.effort", "\"high\"", [](const Config& c) { return c.Provider("deepseek-pro")->Effort; },
       "high"},
      {"thinking", [](Config* c) { return SetProviderThinking(c, "deepseek-flash", "disabled"); },
       "providers.0.thinking", "\"disabled\"",
       [](const Config& c) { return c.Provider("deepseek-flash")->Thinking; }, "disabled"},
      {"upsert provider", [](Config* c) { return UpsertProvider(c, LocalProvider()); }, "providers.2.base_url",
       "\"http://127.0.0.1:9/v1\"", [](const Config& c) { return c.Provider("local") ? c.Provider("local")->Model : ""; },
       "qwen"},
      {"remove provider",
       [](Config* c) -> Status {
         VUSK_TRY(UpsertProvider(c, LocalProvider()));
         return RemoveProvider(c, "local");
       },
       "providers.2", "<absent>", [](const Config& c) { return c.Provider("local") ? "there" : "gone"; }, "gone"},
      {"allow rule", [](Config* c) { return AddPermissionRule(c, "allow", "Bash(git status:*)"); },
       "permissions.allow", "[\"Bash(git status:*)\"]",
       [](const Config& c) { return c.Permissions.Allow.empty() ? "" : c.Permissions.Allow[0]; },
       "Bash(git status:*)"},
      {"deny rule", [](Config* c) { return AddPermissionRule(c, "deny", "bash=rm -rf \"/\""); },
       "permissions.deny", "[\"bash=rm -rf \\\"/\\\"\"]",
       [](const Config& c) { return c.Permissions.Deny.empty() ? "" : c.Permissions.Deny[0]; },
       "bash=rm -rf \"/\""},
      {"skill path", [](Config* c) { return AddSkillPath(c, "~/skills"); }, "skills.paths", "[\"~/skills\"]",
       [](const Config& c) { return c.Skills.Paths.empty() ? "" : c.Skills.Paths[0]; }, "~/skills"},
      {"exclude skill path", [](Config* c) { return ExcludeSkillPath(c, "/opt/skills"); },
       "skills.excluded_paths", "[\"/opt/skills\"]",
       [](const Config& c) { return c.Skills.ExcludedPaths.empty() ? "" : c.Skills.ExcludedPaths[0]; },
       "/opt/skills"},
      {"disable skill", [](Config* c) { return SetSkillEnabled(c, "drafts", false); },
       "skills.disabled_skills", "[\"drafts\"]",
       [](const Config& c) { return c.IsSkillDisabled("drafts") ? "off" : "on"; }, "off"},
      {"plugin",
       [](Config* c) {
         PluginEntry p;
         p.Name = "files";
         p.Command = "npx -y @modelcontextprotocol/server-filesystem /srv/cases";
         return UpsertPlugin(c, p);
       },
       "plugins.0.args", "[\"-y\",\"@modelcontextprotocol/server-filesystem\",\"/srv/cases\"]",
       [](const Config& c) { return c.Plugins.empty() ? "" : c.Plugins[0].Command; }, "npx"},
      {"network",
       [](Config* c) {
         NetworkConfig n;
         n.ProxyMode = "custom";
         n.Proxy.Server = "127.0.0.1";
         n.Proxy.Port = 3128;
         return SetNetwork(c, n);
       },
       "network.proxy.port", "3128",
       [](const Config& c) { return c.Network.ProxyMode + " " + c.Network.Proxy.Server; }, "custom 127.0.0.1"},
  };
  return cases;
}

TEST(SaveTo, EverySetterSurvivesTheUserFile) {
  vusk::testing::TempDir saved;  // copies of every saved file, read by tomllib at the end
  std::vector<std::pair<std::string, std::string>> queries;
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.what);
    TestHome home;
    const std::string path = UserConfigPath();
    Result<Config> cfg = LoadForEdit(path);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    ASSERT_TRUE(c.edit(&*cfg).ok()) << ErrText(c.edit(&*cfg));
    ASSERT_TRUE(SaveTo(*cfg, path).ok());
    Result<Config> again = LoadForEdit(path);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(c.read(*again), c.want);
    queries.emplace_back(saved.Write(std::to_string(queries.size()) + ".toml", vusk::testing::ReadFile(path)).string(), c.key);
  }
  std::vector<std::string> got = TomlLibMany(queries);
  for (size_t i = 0; i < RoundTrips().size(); ++i) {
    EXPECT_EQ(got[i], RoundTrips()[i].json) << RoundTrips()[i].what;
  }
}

// The same edits into an existing project file: every key reads back from it (a project file
// may hold any setting but the user-only ones, whose edit fails and leaves the file alone), every
// line a person wrote stays, and the file stays valid TOML.
TEST(SaveTo, EverySetterIntoAnExistingProjectFile) {
  const std::string comment = "# case team settings\n";
  const std::string notes = "[custom_notes]\nowner = \"wang\"\n";
  vusk::testing::TempDir saved;
  std::vector<std::pair<std::string, std::string>> queries;
  std::vector<const RoundTrip*> checked;
  StringList reloaded;
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.what);
    TestHome home;
    const std::string path = home.Write("work/vusk.toml", comment + "\n" + notes);
    Status st = EditFile(path, c.edit);
    if (std::string(c.key) == "agent.auto_plan") {
      EXPECT_EQ(ErrText(st), "save " + path + ": agent.auto_plan is a user setting; a project file does not hold it");
      EXPECT_EQ(home.Read("work/vusk.toml"), comment + "\n" + notes);
      continue;
    }
    ASSERT_TRUE(st.ok()) << ErrText(st);
    const std::string text = home.Read("work/vusk.toml");
    EXPECT_EQ(text.rfind(comment + "\n", 0), 0u) << text;
    EXPECT_NE(text.find(notes), std::string::npos) << text;
    Result<Config> again = LoadForEdit(path);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    reloaded.push_back(c.read(*again));
    const std::string copy = saved.Write(std::to_string(checked.size()) + ".toml", text).string();
    queries.emplace_back(copy, "custom_notes.owner");
    queries.emplace_back(copy, c.key);
    checked.push_back(&c);
  }
  std::vector<std::string> got = TomlLibMany(queries);
  for (size_t i = 0; i < checked.size(); ++i) {
    EXPECT_EQ(got[2 * i], "\"wang\"") << checked[i]->what;
    EXPECT_EQ(got[2 * i + 1], checked[i]->json) << checked[i]->what;
    EXPECT_EQ(reloaded[i], checked[i]->want) << checked[i]->what;
  }
}

TEST(SaveTo, UserFileModeAndFolder) {
  TestHome home;
  const std::string path = UserConfigPath();
  ASSERT_TRUE(SaveTo(Default(), path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(VUSKHomeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A legacy place of the user file is rendered whole too.
  const std::string legacy = home.home() + "/.config/vusk/config.toml";
  ASSERT_TRUE(SaveTo(Default(), legacy).ok());
  ASSERT_EQ(::stat(legacy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(home.Read("home/.config/vusk/config.toml"), home.Read("home/.vusk/config.toml"));
}

TEST(SaveTo, NewOrEmptyProjectFileIsWrittenWhole) {
  TestHome home;
  const std::string missing = home.work() + "/vusk.toml";
  Config cfg = Default();
  ASSERT_TRUE(SetPermissionMode(&cfg, "deny").ok());
  ASSERT_TRUE(SaveTo(cfg, missing).ok());
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(TomlLib(missing, "permissions.mode"), "\"deny\"");
  const std::string empty = home.Write("other/vusk.toml", "");
  ASSERT_TRUE(SaveTo(cfg, empty).ok());
  EXPECT_EQ(home.Read("other/vusk.toml"), home.Read("work/vusk.toml"));
}

const char kProjectFile[] =
    "# Team settings for the Zhang v. Li matter.\n"
    "config_version = 2\n"
    "\n"
    "[agent]\n"
    "# keep the planner on the strong model\n"
    "system_prompt = \"\"\"\n"
    "[注意] 只引用现行有效的法律。\n"
    "\"\"\"\n"
    "\n"
    "[sandbox]\n"
    "bash = \"off\"   # the shared VM has no sandbox\n"
    "\n"
    "[custom_notes]\n"
    "owner = \"wang\"\n";

TEST(SaveTo, ProjectFileKeepsWhatAPersonWrote) {
  TestHome home;
  const std::string path = home.Write("work/vusk.toml", kProjectFile);
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->BashMode(), "off");
  ASSERT_TRUE(SetPermissionMode(&*cfg, "deny").ok());
  ASSERT_TRUE(SaveTo(*cfg, path).ok());
  // The new table is appended; everything else keeps its bytes.
  const std::string before = home.Write("before.toml", kProjectFile);
  std::string diff = RunShell("diff '" + before + "' '" + path + "'");
  EXPECT_EQ(diff, "14a15,17\n> \n> [permissions]\n> mode = \"deny\"\n") << diff;

  // A document of the current version brings the version line up to date where it stands.
  cfg->ConfigVersion = 3;
  ASSERT_TRUE(SaveTo(*cfg, path).ok());
  diff = RunShell("diff '" + before + "' '" + path + "'");
  EXPECT_EQ(diff,
            "2c2\n< config_version = 2\n---\n> config_version = 3\n"
            "14a15,17\n> \n> [permissions]\n> mode = \"deny\"\n")
      << diff;
  EXPECT_EQ(TomlLib(path, "agent.system_prompt"), "\"[注意] 只引用现行有效的法律。\\n\"");

  // Back to the default: the keys stay and hold the defaults, the other lines stay.
  cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(SetPermissionMode(&*cfg, "ask").ok());
  cfg->Sandbox.Bash = "enforce";
  ASSERT_TRUE(SaveTo(*cfg, path).ok());
  Result<Config> again = LoadForEdit(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Permissions.Mode, "ask");
  EXPECT_EQ(again->BashMode(), "enforce");
  const std::string text = home.Read("work/vusk.toml");
  EXPECT_NE(text.find("bash = \"enforce\"   # the shared VM has no sandbox\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[permissions]\nmode = \"ask\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# Team settings for the Zhang v. Li matter.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[注意] 只引用现行有效的法律。\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[custom_notes]\nowner = \"wang\"\n"), std::string::npos) << text;
  EXPECT_EQ(TomlLib(path, "custom_notes.owner"), "\"wang\"");
}

TEST(SaveTo, UnchangedProjectFileIsNotRewritten) {
  TestHome home;
  const std::string path = home.Write("work/vusk.toml", "# nothing but a note\n[sandbox]\nbash = \"off\"\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(SaveTo(*cfg, path).ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic write would have replaced the inode
}

TEST(SaveTo, ProjectPluginsGoWithTheLastServer) {
  TestHome home;
  const std::string path = home.Write(
      "work/vusk.toml",
      "# servers\n[sandbox]\nbash = \"off\"\n\n[[plugins]]\nname = \"files\"\ncommand = \"npx\"\n");
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(RemovePlugin(&*cfg, "files"));
  ASSERT_TRUE(SaveTo(*cfg, path).ok());
  EXPECT_EQ(home.Read("work/vusk.toml"), "# servers\n[sandbox]\nbash = \"off\"\n");
}

TEST(LoadForEdit, BrokenFileFailsAndIsNeverSavedOver) {
  TestHome home;
  const std::string path = UserConfigPath();
  const std::string broken = "default_model = \"deepseek-pro\"\n[[providers]\nname = \n";
  home.Write("home/.vusk/config.toml", broken);
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text().rfind("config " + path + ": ", 0), 0u) << cfg.error().Text();
  Status edited = EditFile(path, [](Config* c) { return SetPermissionMode(c, "deny"); });
  EXPECT_FALSE(edited.ok());
  EXPECT_EQ(home.Read("home/.vusk/config.toml"), broken);

  // A missing file loads as the defaults.
  Result<Config> fresh = LoadForEdit(home.work() + "/vusk.toml");
  ASSERT_TRUE(fresh.ok());
  Config defaults = Default();
  normalizeConfigForEdit(&defaults);
  EXPECT_TRUE(*fresh == defaults);
}

TEST(LoadForEdit, MigratedMimoEntriesAreSavedBack) {
  TestHome home;
  const std::string path = UserConfigPath();
  home.Write("home/.vusk/config.toml", "default_model = \"mimo-flash\"\n");
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  ASSERT_NE(cfg->Provider("mimo-flash"), nullptr);
  EXPECT_EQ(TomlLib(path, "default_model"), "\"mimo-flash\"");
  EXPECT_EQ(TomlLib(path, "providers.2.name"), "\"mimo-flash\"");
  // Without the file nothing is written.
  Result<Config> none = LoadForEdit(home.work() + "/vusk.toml");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(std::filesystem::exists(home.work() + "/vusk.toml"));
}

TEST(LoadForEdit, ProviderWithoutBalanceURL) {
  TestHome home;
  const std::string path = home.Write(
      "work/vusk.toml",
      "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"m\"\n");
  Result<Config> cfg = LoadForEditWithoutCredentials(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  ASSERT_EQ(cfg->Providers.size(), 1u);
  EXPECT_EQ(cfg->Providers[0].BalanceURL, "");
}

TEST(EditFile, SavesOnlyAfterSuccess) {
  TestHome home;
  const std::string path = UserConfigPath();
  ASSERT_TRUE(EditFile(path, [](Config* c) { return SetPermissionMode(c, "deny"); }).ok());
  EXPECT_EQ(TomlLib(path, "permissions.mode"), "\"deny\"");
  Status refused = EditFile(path, [](Config* c) { return SetPermissionMode(c, "maybe"); });
  EXPECT_EQ(ErrText(refused), "permission mode \"maybe\": must be ask|allow|deny");
  EXPECT_EQ(TomlLib(path, "permissions.mode"), "\"deny\"");
  EXPECT_EQ(ErrText(EditFile(" ", [](Config*) { return Ok(); })), "save: empty config path");
}

TEST(EditFile, TwoProcessesNeverLoseAnEdit) {
  TestHome home;
  const std::string path = UserConfigPath();
  auto add_rules = [&path](const std::string& prefix) {
    for (int i = 0; i < 8; ++i) {
      Status st = EditFile(path, [&](Config* c) {
        return AddPermissionRule(c, "allow", prefix + std::to_string(i));
      });
      if (!st.ok()) return false;
    }
    return true;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(add_rules("Child") ? 0 : 1);
  const bool parent_ok = add_rules("Parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Permissions.Allow.size(), 16u);
}

TEST(WritePermissionsSection, ChangesOnlyTheAllowList) {
  TestHome home;
  const std::string missing = home.work() + "/a.toml";
  ASSERT_TRUE(WritePermissionsSection(missing, {"Read", "Bash(ls:*)"}).ok());
  EXPECT_EQ(home.Read("work/a.toml"), "[permissions]\nallow = [\"Read\", \"Bash(ls:*)\"]\n");

  const std::string path = home.Write(
      "work/b.toml",
      "[permissions]\nmode = \"deny\"  # careful\nallow = [\n  \"Old\",\n  \"Older\",\n]\n"
      "deny = [\"Bash(rm:*)\"]\n\n[sandbox]\nbash = \"off\"\n");
  ASSERT_TRUE(WritePermissionsSection(path, {"Read"}).ok());
  EXPECT_EQ(home.Read("work/b.toml"),
            "[permissions]\nmode = \"deny\"  # careful\nallow = [\"Read\"]\n"
            "deny = [\"Bash(rm:*)\"]\n\n[sandbox]\nbash = \"off\"\n");

  const std::string no_allow = home.Write("work/c.toml", "[permissions]\nmode = \"ask\"\n");
  ASSERT_TRUE(WritePermissionsSection(no_allow, {"Read"}).ok());
  EXPECT_EQ(home.Read("work/c.toml"), "[permissions]\nmode = \"ask\"\nallow = [\"Read\"]\n");

  const std::string no_table = home.Write("work/d.toml", "[sandbox]\nbash = \"off\"\n");
  ASSERT_TRUE(WritePermissionsSection(no_table, {}).ok());
  EXPECT_EQ(home.Read("work/d.toml"), "[sandbox]\nbash = \"off\"\n\n[permissions]\nallow = []\n");

  const std::string broken = home.Write("work/e.toml", "[permissions\nallow = [\n");
  EXPECT_FALSE(WritePermissionsSection(broken, {"Read"}).ok());
  EXPECT_EQ(home.Read("work/e.toml"), "[permissions\nallow = [\n");
  EXPECT_EQ(ErrText(WritePermissionsSection("  ", {})), "write permissions: empty config path");

  // The user file keeps its mode.
  ASSERT_TRUE(WritePermissionsSection(UserConfigPath(), {"Read"}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(UserConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Save, WithoutFilesCreatesTheProjectFile) {
  TestHome home;
  ASSERT_TRUE(Save(Default()).ok());
  struct stat st {};
  EXPECT_EQ(::stat((home.work() + "/vusk.toml").c_str(), &st), 0);
  EXPECT_EQ(ErrText(SaveToScope(Default(), "", "user")), "save: empty config path");
  EXPECT_EQ(ErrText(writeConfigFile(" ", "x")), "save: empty config path");
}

TEST(EditForRoot, UserFileUnlessTheRootHasItsOwn) {
  TestHome home;
  auto deny = [](Config* cfg) { return SetPermissionMode(cfg, "deny"); };
  ASSERT_TRUE(EditForRoot(home.work(), deny).ok());
  EXPECT_EQ(TomlLib(UserConfigPath(), "permissions.mode"), "\"deny\"");
  const std::string project = home.Write("work/vusk.toml", "# mine\n");
  ASSERT_TRUE(EditForRoot(home.work(), deny).ok());
  EXPECT_EQ(TomlLib(project, "permissions.mode"), "\"deny\"");
  EXPECT_EQ(home.Read("work/vusk.toml"), "# mine\n\n[permissions]\nmode = \"deny\"\n");
}

}  // namespace
}  // namespace vusk::config
