/*
 * Checks how configuration files are loaded, edited and saved, each test working in its own
 * TestHome. A typical test puts a file in place, changes a Config through a setter, saves it with
 * SaveTo or EditFile, and then looks at the result from several sides: LoadForEdit reads it back,
 * Python's tomllib reads it as a second parser, and raw bytes, mode or inode are compared where
 * the layout matters. The two EverySetter tests walk the shared RoundTrips table and gather their
 * questions, so that one interpreter run answers them all at the end. The home is made before any
 * path is asked for.
 */
#include "internal/config/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "internal/config/edit.h"
#include "internal/config/paths.h"
#include "internal/config/save_internal.h"
#include "internal/config/setter_cases.h"
#include "internal/config/test_home.h"
#include "tests/support/child_job.h"

namespace vusk::config {
namespace {

using testing_support::LocalProvider;
using testing_support::RoundTrip;
using testing_support::RoundTrips;
using testing_support::TestHome;

// Gives success and failure one comparable form: success is the empty string, and error() is
// touched only on a failed status.
std::string ErrText(const Status& st) { return st.ok() ? "" : st.error().Text(); }

// Returns what the command wrote to standard output. The exit status from pclose is dropped, so a
// failing command shows only through its text, and a caller that wants standard error adds 2>&1.
// The marker for a failed popen matches none of the expected outputs.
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
  // Each pair prints one line, which is what ties answers to questions by position. json.dumps
  // escapes a newline inside a value, so even a multi-line string stays on its line.
  // ensure_ascii=False leaves Chinese text as plain UTF-8, and the separators drop the blanks,
  // giving ["cost","model"].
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
  // Both statics are set on the first call, so the script is written once per process and later
  // calls reuse it.
  static const vusk::testing::TempDir dir;  // removed when the process ends
  static const std::string script_path = dir.Write("tomlget.py", script).string();
  // The single quotes keep blanks in a path or key from splitting the argument. Nothing is escaped
  // inside them, so neither may hold a single quote itself.
  std::string cmd = "python3 '" + script_path + "'";
  for (const auto& [file, key] : pairs) cmd += " '" + file + "' '" + key + "'";
  // Standard error is merged in so that a Python traceback, or a missing interpreter, turns up in
  // the failed comparison instead of vanishing.
  std::string out = RunShell(cmd + " 2>&1");
  std::vector<std::string> lines;
  size_t start = 0;
  // A last line without a newline still counts. For "1\n2" the first round takes "1" and moves
  // start to 2; the second finds no newline, takes "2" and moves start to 4, past the end.
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  // Fixes the length to one answer per pair: missing answers become the marker and surplus lines
  // are cut off. Callers can therefore index the result without checking its size, even when
  // Python did not run.
  lines.resize(pairs.size(), "<no answer>");
  return lines;
}

// Starts an interpreter per call, so loops should gather pairs for TomlLibMany instead. Index 0
// exists even on failure because the answer list is padded.
std::string TomlLib(const std::string& file, const std::string& key) {
  return TomlLibMany({{file, key}})[0];
}

// Every case gets a fresh home, so no edit builds on an earlier one. An ASSERT leaves the whole
// test, which keeps queries in step with the table: when the final loop is reached, answer i
// belongs to case i.
TEST(SaveTo, EverySetterSurvivesTheUserFile) {
  vusk::testing::TempDir saved;  // copies of every saved file, read by tomllib at the end
  std::vector<std::pair<std::string, std::string>> queries;
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.what);
    TestHome home;
    const std::string path = UserConfigPath();
    Result<Config> cfg = LoadForEdit(path);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    // The streamed part is evaluated only when the assertion fails, so the edit runs a second time
    // just to obtain its message.
    ASSERT_TRUE(c.edit(&*cfg).ok()) << ErrText(c.edit(&*cfg));
    ASSERT_TRUE(SaveTo(*cfg, path).ok());
    Result<Config> again = LoadForEdit(path);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(c.read(*again), c.want);
    // The home goes out of scope with this round while tomllib reads after the loop, hence the
    // copy. The size is taken before the new element goes in, so the copies are named 0.toml,
    // 1.toml and so on.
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
  // None of the edits in the table writes here, so this text must come through each save
  // unchanged.
  const std::string notes = "[custom_notes]\nowner = \"wang\"\n";
  vusk::testing::TempDir saved;
  std::vector<std::pair<std::string, std::string>> queries;
  // Pointers into the table stay valid because RoundTrips() returns a reference to one static
  // vector. They are needed because a skipped case shifts the positions, so i no longer indexes
  // the table itself.
  std::vector<const RoundTrip*> checked;
  StringList reloaded;
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.what);
    TestHome home;
    const std::string path = home.Write("work/vusk.toml", comment + "\n" + notes);
    Status st = EditFile(path, c.edit);
    // The key is a const char*, so it is made a string to compare contents and not addresses. The
    // refused case must leave the same bytes behind, and it continues before anything is pushed,
    // which keeps checked and reloaded aligned with each other.
    if (std::string(c.key) == "agent.auto_plan") {
      EXPECT_EQ(ErrText(st), "save " + path + ": agent.auto_plan is a user setting; a project file does not hold it");
      EXPECT_EQ(home.Read("work/vusk.toml"), comment + "\n" + notes);
      continue;
    }
    ASSERT_TRUE(st.ok()) << ErrText(st);
    const std::string text = home.Read("work/vusk.toml");
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the comment.
    EXPECT_EQ(text.rfind(comment + "\n", 0), 0u) << text;
    EXPECT_NE(text.find(notes), std::string::npos) << text;
    Result<Config> again = LoadForEdit(path);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    reloaded.push_back(c.read(*again));
    const std::string copy = saved.Write(std::to_string(checked.size()) + ".toml", text).string();
    // Two questions go in per checked case, so case i finds its answers at 2 * i and 2 * i + 1;
    // case 3 reads 6 and 7. Pushing another query here means changing that arithmetic below.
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
  // The mask strips the file type bits that st_mode also carries. The user file must be readable
  // by its owner alone, and the folder checked next needs the owner's execute bit as well, hence
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(VUSKHomeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A legacy place of the user file is rendered whole too.
  const std::string legacy = home.home() + "/.config/vusk/config.toml";
  ASSERT_TRUE(SaveTo(Default(), legacy).ok());
  ASSERT_EQ(::stat(legacy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Equal bytes show that the place of the file does not alter what is rendered for the same
  // Config.
  EXPECT_EQ(home.Read("home/.config/vusk/config.toml"), home.Read("home/.vusk/config.toml"));
}

// Map keys with broken UTF-8 (a language server named from a file) stay distinct in the file.
TEST(SaveTo, KeysWithBrokenUTF8StayDistinct) {
  TestHome home;
  const std::string path = UserConfigPath();
  Config cfg = Default();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Replacing each with the same substitute
  // character would turn both names into one key, and a table defined twice is invalid TOML.
  cfg.LSP.Servers["go\xff"].Command = "gopls";
  cfg.LSP.Servers["go\xfe"].Command = "gopls2";
  cfg.LSP.Servers["go\xfe"].Env["K\xff"] = "1";
  cfg.LSP.Servers["go\xfe"].Env["K\xfe"] = "2";
  ASSERT_TRUE(SaveTo(cfg, path).ok());
  // A bad byte is written as U+FFFD followed by x and its two hex digits, so 0xff ends up as the
  // replacement character and "xff". In the C++ literal the escape \xbd stops at the x, which is
  // no hex digit.
  EXPECT_EQ(TomlLib(path, "lsp.servers.go\xef\xbf\xbdxff.command"), "\"gopls\"");
  // The same rule holds one level deeper, for the names in Env.
  EXPECT_EQ(TomlLib(path, "lsp.servers.go\xef\xbf\xbdxfe.env.K\xef\xbf\xbdxfe"), "\"2\"");
}

// A configuration file kept elsewhere and linked in place: the save changes the file the link
// names, and the link stays.
TEST(EditFile, WritesThroughALinkedFile) {
  TestHome home;
  namespace fs = std::filesystem;
  const std::string path = UserConfigPath();
  // fopen creates no folders, so both the link's folder and the target's have to exist beforehand.
  fs::create_directories(fs::path(path).parent_path());
  fs::create_directories(home.home() + "/dotfiles");
  {
    std::FILE* f = std::fopen((home.home() + "/dotfiles/vusk.toml").c_str(), "w");
    std::fputs("# kept in my dotfiles\n[agent]\nauto_plan = \"off\"\n", f);
    std::fclose(f);
  }
  // A relative target is resolved from the folder that holds the link, here .vusk under the home,
  // so it leads to dotfiles beside it.
  fs::create_symlink("../dotfiles/vusk.toml", path);
  ASSERT_TRUE(EditFile(path, [](Config* c) { return SetAutoPlan(c, "on"); }).ok());
  // is_symlink looks at the path itself without following it. A save that renamed a new file over
  // this path would leave a regular file here and the linked one unchanged.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(TomlLib(home.home() + "/dotfiles/vusk.toml", "agent.auto_plan"), "\"on\"");
  EXPECT_NE(home.Read("home/dotfiles/vusk.toml").find("# kept in my dotfiles"), std::string::npos);
}

TEST(SaveTo, NewOrEmptyProjectFileIsWrittenWhole) {
  TestHome home;
  const std::string missing = home.work() + "/vusk.toml";
  Config cfg = Default();
  ASSERT_TRUE(SetPermissionMode(&cfg, "deny").ok());
  ASSERT_TRUE(SaveTo(cfg, missing).ok());
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  // A project file is created readable for everyone, unlike the user file with its 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(TomlLib(missing, "permissions.mode"), "\"deny\"");
  const std::string empty = home.Write("other/vusk.toml", "");
  ASSERT_TRUE(SaveTo(cfg, empty).ok());
  // An existing file without content is treated like a missing one: both end up with the same full
  // text.
  EXPECT_EQ(home.Read("other/vusk.toml"), home.Read("work/vusk.toml"));
}

// Each part sets a trap for an editor that works on text. The prompt holds a line starting with a
// bracket that looks like a table header, the bash line has a comment after its value, and
// custom_notes is a table the edits do not know. The file has 14 lines, and the diff outputs
// expected below count from that.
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

// Saves three times into the same file and compares with an untouched copy or with single lines,
// so that a later save also has to cope with what an earlier one wrote.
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
  // TOML drops the newline right after the opening quotes, so the value starts with the bracket.
  // The newline before the closing quotes belongs to the value, and JSON shows it as an escape.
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
  // Only the value between the quotes is exchanged; the three blanks and the comment behind it
  // stay as they were.
  EXPECT_NE(text.find("bash = \"enforce\"   # the shared VM has no sandbox\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[permissions]\nmode = \"ask\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# Team settings for the Zhang v. Li matter.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[注意] 只引用现行有效的法律。\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[custom_notes]\nowner = \"wang\"\n"), std::string::npos) << text;
  EXPECT_EQ(TomlLib(path, "custom_notes.owner"), "\"wang\"");
}

// A rewrite could produce the same bytes, so comparing the contents would prove nothing; the inode
// number is compared instead.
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
  // The blank line that set the block apart goes with it, so the file ends right after the bash
  // line.
  EXPECT_EQ(home.Read("work/vusk.toml"), "# servers\n[sandbox]\nbash = \"off\"\n");
}

TEST(LoadForEdit, BrokenFileFailsAndIsNeverSavedOver) {
  TestHome home;
  const std::string path = UserConfigPath();
  // The second line lacks a closing bracket, so the file does not parse even though its first line
  // is fine.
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
  // LoadForEdit hands back a normalized document, so the plain defaults need the same treatment
  // before the two can be equal.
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
  // No save is called in this test: loading alone has written the file. The line with the default
  // model remains, and the entry it needs is now the third provider, at index 2.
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
  // The providers in a file replace the built-in list instead of joining it, so the single table
  // gives a single entry. Its missing balance address stays empty and is not filled in.
  ASSERT_EQ(cfg->Providers.size(), 1u);
  EXPECT_EQ(cfg->Providers[0].BalanceURL, "");
}

TEST(EditFile, SavesOnlyAfterSuccess) {
  TestHome home;
  const std::string path = UserConfigPath();
  ASSERT_TRUE(EditFile(path, [](Config* c) { return SetPermissionMode(c, "deny"); }).ok());
  EXPECT_EQ(TomlLib(path, "permissions.mode"), "\"deny\"");
  // The edit itself fails here, so nothing is saved and the earlier "deny" is still in the file.
  Status refused = EditFile(path, [](Config* c) { return SetPermissionMode(c, "maybe"); });
  EXPECT_EQ(ErrText(refused), "permission mode \"maybe\": must be ask|allow|deny");
  EXPECT_EQ(TomlLib(path, "permissions.mode"), "\"deny\"");
  // A path of blanks counts as empty. The callback would succeed, so the error can come only from
  // the path.
  EXPECT_EQ(ErrText(EditFile(" ", [](Config*) { return Ok(); })), "save: empty config path");
}

// A hand-written file with blank lines and comments between its provider tables, as the set-up
// wizard finds it: dropping any of them, or adding one, saves and reads back.
TEST(EditFile, ProviderTablesAmongBlankLinesAndComments) {
  // The gaps differ on purpose: one blank line, then two and a comment that stands above a table,
  // then a comment after the last table. Removing a block must cope with each kind of neighbour.
  const std::string file =
      "# my settings\n"
      "\n"
      "[[providers]]\nname = \"a\"\ntype = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"
      "\n"
      "[[providers]]\nname = \"b\"\ntype = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"
      "\n\n"
      "# my own entry\n"
      "[[providers]]\nname = \"c\"\ntype = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"
      "\n"
      "# notes at the end\n";
  // keep names the providers that survive the edit, add tells whether LocalProvider() is put in
  // afterwards, and want lists the names expected in file order.
  struct Case {
    const char* name;
    std::vector<std::string> keep;
    bool add;
    std::vector<std::string> want;
  } cases[] = {
      {"drop the last", {"a", "b"}, false, {"a", "b"}},
      {"drop the last two", {"a"}, false, {"a"}},
      {"drop the middle", {"a", "c"}, false, {"a", "c"}},
      {"drop the first", {"b", "c"}, false, {"b", "c"}},
      {"add after the comment", {"a", "b", "c"}, true, {"a", "b", "c", "local"}},
      {"drop two and add", {"a"}, true, {"a", "local"}},
  };
  for (const Case& c : cases) {
    TestHome home;
    const std::string path = UserConfigPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      std::fputs(file.c_str(), f);
      std::fclose(f);
    }
    // Removing and adding happen inside one edit, so the file is saved once with both changes.
    Status st = EditFile(path, [&](Config* cfg) {
      std::erase_if(cfg->Providers, [&](const ProviderEntry& p) {
        return std::find(c.keep.begin(), c.keep.end(), p.Name) == c.keep.end();
      });
      return c.add ? UpsertProvider(cfg, LocalProvider()) : Ok();
    });
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    std::vector<std::pair<std::string, std::string>> keys;
    // Asks for one index more than is wanted. For "drop the last two" that is providers.0.name,
    // which must be "a", and providers.1.name, which must be absent; a block left behind would
    // show up there.
    for (size_t i = 0; i <= c.want.size(); ++i) keys.emplace_back(path, "providers." + std::to_string(i) + ".name");
    std::vector<std::string> got = TomlLibMany(keys);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(got[i], "\"" + c.want[i] + "\"") << c.name << " " << i;
    EXPECT_TRUE(got.back() == "<absent>") << c.name << ": " << got.back();
    std::string saved = RunShell("cat '" + path + "'");
    EXPECT_NE(saved.find("# my settings"), std::string::npos) << c.name;
  }
}

// Adds eight allow rules "<prefix>0".."<prefix>7" to `path`, one edit each.
bool AddRules(const std::string& path, const std::string& prefix) {
  // Every rule is a complete load, change and save, which gives a second process many chances to
  // come in between. The first failure ends the run.
  for (int i = 0; i < 8; ++i) {
    Status st = EditFile(path, [&](Config* c) {
      return AddPermissionRule(c, "allow", prefix + std::to_string(i));
    });
    if (!st.ok()) return false;
  }
  return true;
}

// The other process of TwoProcessesNeverLoseAnEdit.
TEST(EditFile, ChildJobAddRules) {
  // An ordinary test run has no job arguments and skips this. As a child it takes the file's path
  // from the first argument, and _exit ends the process without running static destructors, with
  // the status the parent checks.
  auto args = vusk::testing::ChildJobArgs("add-rules");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  vusk::testing::ChildJobAtStartLine();
  ::_exit(AddRules(args->at(0), "Child") ? 0 : 1);
}

TEST(EditFile, TwoProcessesNeverLoseAnEdit) {
  TestHome home;
  const std::string path = UserConfigPath();
  // The first string must match the name of the test above and the second the job name it asks
  // for, so a rename has to be made in both places.
  vusk::testing::StartedChildJob child({"EditFile.ChildJobAddRules", "add-rules", {path}});
  ASSERT_TRUE(child.Ready());
  child.Go();
  const bool parent_ok = AddRules(path, "Parent");
  int status = 0;
  // The child is waited for before the parent's own result is asserted, so a failure on this side
  // does not leave the test while the child is still writing.
  ASSERT_TRUE(child.Wait(&status));
  ASSERT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok());
  // Eight rules from each side, kept distinct by their prefixes, make 16. If one process saved
  // over a document it had read before the other's save, the count would be lower.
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
  // The old list ran over several lines and is replaced as a whole by a single line, while the
  // neighbouring keys and the comment on mode keep their bytes.
  ASSERT_TRUE(WritePermissionsSection(path, {"Read"}).ok());
  EXPECT_EQ(home.Read("work/b.toml"),
            "[permissions]\nmode = \"deny\"  # careful\nallow = [\"Read\"]\n"
            "deny = [\"Bash(rm:*)\"]\n\n[sandbox]\nbash = \"off\"\n");

  const std::string no_allow = home.Write("work/c.toml", "[permissions]\nmode = \"ask\"\n");
  ASSERT_TRUE(WritePermissionsSection(no_allow, {"Read"}).ok());
  EXPECT_EQ(home.Read("work/c.toml"), "[permissions]\nmode = \"ask\"\nallow = [\"Read\"]\n");

  const std::string no_table = home.Write("work/d.toml", "[sandbox]\nbash = \"off\"\n");
  // An empty list is still written out as allow = [], and a file without the table gets it at its
  // end after a blank line.
  ASSERT_TRUE(WritePermissionsSection(no_table, {}).ok());
  EXPECT_EQ(home.Read("work/d.toml"), "[sandbox]\nbash = \"off\"\n\n[permissions]\nallow = []\n");

  // Every form the table may take; a form whose allow is no list fails and is kept.
  struct Form {
    const char* file;
    const char* want;  // nullptr: the call fails
  } forms[] = {
      {"permissions = { mode = \"deny\" }\n",
       "permissions = { mode = \"deny\", allow = [\"Bash(ls:*)\"] }\n"},
      {"permissions.mode = \"deny\"\n[sandbox]\nbash = \"off\"\n",
       "permissions.mode = \"deny\"\npermissions.allow = [\"Bash(ls:*)\"]\n[sandbox]\nbash = \"off\"\n"},
      {"[\"permissions\"]\nmode = \"deny\"\n", "[\"permissions\"]\nmode = \"deny\"\nallow = [\"Bash(ls:*)\"]\n"},
      {"[permissions]\n\"allow\" = [\"Old\"]  # kept comment\n",
       "[permissions]\n\"allow\" = [\"Bash(ls:*)\"]  # kept comment\n"},
      {"[permissions]\nallow.x = 1\n", nullptr},
  };
  // In the dotted form the new key has to go above [sandbox], because below that header it would
  // belong to the sandbox table. Quoted names mean the same as bare ones, so they must be found
  // and not added twice. The last form makes allow a table, and its file must keep its bytes.
  for (const Form& f : forms) {
    const std::string form_path = home.Write("work/form.toml", f.file);
    Status st = WritePermissionsSection(form_path, {"Bash(ls:*)"});
    EXPECT_EQ(st.ok(), f.want != nullptr) << f.file << ErrText(st);
    EXPECT_EQ(home.Read("work/form.toml"), f.want ? f.want : f.file);
  }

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
  // The empty path is refused even though a scope is given, and writeConfigFile refuses a path of
  // blanks with the same message.
  EXPECT_EQ(ErrText(SaveToScope(Default(), "", "user")), "save: empty config path");
  EXPECT_EQ(ErrText(writeConfigFile(" ", "x")), "save: empty config path");
}

TEST(EditForRoot, UserFileUnlessTheRootHasItsOwn) {
  TestHome home;
  auto deny = [](Config* cfg) { return SetPermissionMode(cfg, "deny"); };
  ASSERT_TRUE(EditForRoot(home.work(), deny).ok());
  EXPECT_EQ(TomlLib(UserConfigPath(), "permissions.mode"), "\"deny\"");
  // The project is edited over the user file: what the user file says already stays out of it.
  const std::string project = home.Write("work/vusk.toml", "# mine\n");
  // The user file already says "deny", so the project would only repeat an inherited value and its
  // file stays as it was.
  ASSERT_TRUE(EditForRoot(home.work(), deny).ok());
  EXPECT_EQ(home.Read("work/vusk.toml"), "# mine\n");
  // "ask" differs from the inherited "deny", so it has to be written, although it is also the
  // built-in default. The comparison is made with the user file and not with the defaults alone.
  ASSERT_TRUE(EditForRoot(home.work(), [](Config* cfg) { return SetPermissionMode(cfg, "ask"); }).ok());
  EXPECT_EQ(home.Read("work/vusk.toml"), "# mine\n\n[permissions]\nmode = \"ask\"\n");
  EXPECT_EQ(TomlLib(project, "permissions.mode"), "\"ask\"");
}

}  // namespace
}  // namespace vusk::config
