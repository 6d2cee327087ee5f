/*
 * Follows a command from template text to the model: Render fills in words, Load turns folders of
 * Markdown files into sorted commands, and the slash_command tool lists and expands them. The
 * rendering tests build a Command in memory, while the loading tests lay out real files, links and
 * a named pipe in a temporary folder. Load can return commands and an error together, so several
 * tests check both halves of one result. The tool test merges skills and commands into one entry
 * list and passes raw JSON text to Execute, as a caller would.
 */
#include "internal/command/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/config/paths.h"
#include "tests/support/temp_dir.h"

namespace vusk::command {
namespace {

namespace fs = std::filesystem;
using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

TEST(CommandRender, ReplacesPlaceholdersLeftToRightWithoutRescanning) {
  const std::vector<std::string> ab = {"a", "b"};
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("w" + std::to_string(i));
  struct Case {
    const char* body;
    std::vector<std::string> words;
    const char* out;
  };
  // All digits after "$" form one number, so "$12" is the twelfth word and not "$1" followed by 2,
  // and "$0001" is the first. "$0", a number past the last word and one too big for an integer
  // give nothing. "$ARGUMENTS" is matched as a prefix, leaving the X behind, and a "$" that starts
  // no placeholder stays. "$$" is consumed first, so "$$1" becomes "$1" and is not filled in.
  const Case cases[] = {
      {"Deploy $1 ($ARGUMENTS) $$5", ab, "Deploy a (a b) $5"},
      {"$1|$2|$3|$0", ab, "a|b||"},
      {"[$ARGUMENTS]", {}, "[]"},
      {"$12 $1", twelve, "w12 w1"},
      {"$0001", ab, "a"},
      {"$99999999999999999999999999 end", ab, " end"},
      {"$ARGUMENTSX $x $ $", ab, "a bX $x $ $"},
      {"$$ARGUMENTS $$1", ab, "$ARGUMENTS $1"},
      {"$1", {"$2", "x"}, "$2"},  // replacements are not scanned again
      {"费用 $1 元", {"100"}, "费用 100 元"},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.Body = c.body;
    EXPECT_EQ(cmd.Render(c.words), c.out) << c.body;
  }
}

class LoadTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& rel) { return (dir / rel).string(); }
  // The user's home and the product's folders inside the test's folder, while it lives.
  struct HomeInsideTheTest {
    // Points the lookup of user folders into the temporary folder, so commands of whoever runs the
    // tests cannot appear in the results. BRIMLOW_HOME gets no value, so the global folder is
    // found as .vusk under HOME, where the tests write it.
    explicit HomeInsideTheTest(LoadTest& t)
        : home("HOME", t.Dir("home")),
          product("BRIMLOW_HOME", std::nullopt),
          state("BRIMLOW_STATE_HOME", t.Dir("state")),
          xdg("XDG_CONFIG_HOME", t.Dir("xdg")) {}
    // Each override lasts as long as this object; as a local of the test body it ends before the
    // fixture's folder is removed.
    EnvOverride home, product, state, xdg;
  };
  TempDir dir;
};

// A template that repeats its placeholders cannot multiply long arguments without bound: the
// expansion stops at the cap and says so.
TEST(CommandRender, ExpansionIsCappedAndSaysSo) {
  Command cmd;
  std::string body;
  // Uncapped, each round would give 10000 + 1 + 10000 + 1 = 20002 bytes, about 2 GB over 100000
  // rounds. The cap of 4194304 is reached in round 210.
  for (int i = 0; i < 100000; ++i) body += "$ARGUMENTS $1 ";
  cmd.Body = body;
  const std::string out = cmd.Render({std::string(10000, 'x')});
  // The extra 100 bytes leave room for the closing notice, which is added on top of the cap.
  EXPECT_LE(out.size(), kMaxRenderedBytes + 100);
  EXPECT_TRUE(out.ends_with("\n[expansion cut at 4194304 bytes]")) << out.substr(out.size() - 80);
}

TEST_F(LoadTest, NamesFormatAndLinks) {
  // The blank line and the spaces around the body are there to be trimmed; the quotes inside it
  // must stay.
  dir.Write("cmds/git/commit.md",
            "---\ndescription: Commit staged work\nargument-hint: <msg>\n---\n"
            "\n  git commit -m \"$1\"  \n");
  // A byte order mark and CRLF line ends must not hide the front matter. The ">" folds the two
  // indented lines into one, joined by a space: "Deep review".
  dir.Write("cmds/review/deep.md",
            "\xEF\xBB\xBF---\r\ndescription: >\r\n  Deep\r\n  review\r\n"
            "---\r\nLook at $ARGUMENTS\r\n");
  // The extension is recognised in any case, but just a lower-case ".md" is cut from the name, so
  // this command is called "Deploy.MD".
  dir.Write("cmds/Deploy.MD", "Ship it.");
  dir.Write("cmds/.hidden/secret.md", "from a dot folder");
  dir.Write("cmds/notes.txt", "not a command");
  dir.Write("elsewhere/shared.md", "shared body");
  // This link leads back to the folder being walked. Following it again would never end, or would
  // list each command twice under a longer name.
  fs::create_directory_symlink(dir / "cmds", dir / "cmds/review/loop");
  fs::create_symlink(dir / "elsewhere/shared.md", dir / "cmds/linked.md");
  // A link without a target is passed over without an error, unlike a file that exists but cannot
  // be loaded.
  fs::create_symlink(dir / "missing.md", dir / "cmds/broken.md");
  // Opening a named pipe for reading blocks until a writer appears, so Load has to notice that
  // this is no regular file before it opens it; otherwise the test would hang.
  ASSERT_EQ(::mkfifo(Dir("cmds/fifo.md").c_str(), 0600), 0);

  Loaded got = Load({Dir("cmds")});
  EXPECT_FALSE(got.err) << got.err->Text();
  std::vector<std::string> names;
  for (const auto& c : got.commands) names.push_back(c.Name);
  // The order is by byte value: "." comes before capitals, and capitals before small letters. The
  // indexes used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden:secret", "Deploy.MD", "git:commit", "linked",
                                             "review:deep"}));
  const Command& commit = got.commands[2];
  EXPECT_EQ(commit.Description, "Commit staged work");
  EXPECT_EQ(commit.ArgHint, "<msg>");
  EXPECT_EQ(commit.Body, "git commit -m \"$1\"");
  EXPECT_EQ(commit.Source, Dir("cmds/git/commit.md"));
  const Command& deep = got.commands[4];
  EXPECT_EQ(deep.Description, "Deep review");
  EXPECT_EQ(deep.Body, "Look at $ARGUMENTS");
  EXPECT_EQ(got.commands[3].Body, "shared body");
  EXPECT_EQ(got.commands[1].Description, "");
}

TEST_F(LoadTest, UnreadableFileIsReportedWhileTheRestLoad) {
  dir.Write("cmds/ok.md", "fine");
  {
    // The inner block closes the stream, so the whole file is on disk before Load looks at its
    // size.
    std::ofstream big(dir / "cmds/huge.md");
    // One byte more than kMaxCommandFileBytes, the smallest size that must be refused.
    big << std::string((1 << 20) + 1, 'x');
  }
  // A name with control characters would drive the terminal of whoever lists the commands.
  dir.Write("cmds/clear\x1b[2J.md", "x");
  dir.Write("cmds/two\nlines.md", "x");
  // A missing folder and an empty path add no commands and do not stop the others from loading.
  Loaded got = Load({Dir("cmds"), Dir("absent"), ""});
  ASSERT_EQ(got.commands.size(), 1u);
  EXPECT_EQ(got.commands[0].Name, "ok");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Text().starts_with("command load: ")) << got.err->Text();
  EXPECT_NE(got.err->Text().find("huge.md"), std::string::npos) << got.err->Text();
  EXPECT_NE(got.err->Text().find(": the name holds control characters"), std::string::npos);
  // The message names the refused file, yet must not repeat its escape character, since the
  // message itself may be printed to a terminal.
  EXPECT_EQ(got.err->Text().find('\x1b'), std::string::npos);
}

// Many links to one big file cannot make the commands hold more than the cap in all: what
// would pass it is reported, not loaded.
TEST_F(LoadTest, CommandsHoldAtMostTheTotalCap) {
  dir.Write("cmds/big.md", std::string(kMaxCommandFileBytes, 'b'));
  for (int i = 0; i < 40; ++i) {
    // The target is relative, so it resolves in the folder of the link.
    fs::create_symlink("big.md", dir / ("cmds/l" + std::to_string(i) + ".md"));
  }
  Loaded got = Load({Dir("cmds")});
  size_t total = 0;
  for (const auto& c : got.commands) total += c.Body.size();
  EXPECT_LE(total, kMaxLoadedCommandBytes);
  // The total has room for 16777216 / 1048576 = 16 bodies. Of the 41 names, one file and 40 links,
  // the other 25 are left out, though each is within the limit for a single file.
  EXPECT_EQ(got.commands.size(), kMaxLoadedCommandBytes / kMaxCommandFileBytes);
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->Text().find(": left out, the commands are past 16777216 bytes"),
            std::string::npos)
      << got.err->Text().substr(0, 300);
}

TEST_F(LoadTest, LinkToAHugeTreeIsCutAtTheEntryLimit) {
  dir.Write("cmds/a.md", "first");
  for (int i = 0; i < 5; ++i) dir.Write("tree/d" + std::to_string(i) + "/x.md", "deep");
  fs::create_directory_symlink(dir / "tree", dir / "cmds/b-tree");
  dir.Write("other/c.md", "other folder");

  // The limit of 6 counts folders and links as well as files, so it allows fewer commands than
  // entries.
  Loaded got = Load({Dir("cmds"), Dir("other")}, 6);
  std::vector<std::string> names;
  for (const auto& c : got.commands) names.push_back(c.Name);
  // a.md, b-tree, d0, d0/x.md, d1, d1/x.md: the budget of six is spent; the next folder has its
  // own.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b-tree:d0:x", "b-tree:d1:x", "c"}));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Text(),
            "command load: " + Dir("cmds") + ": more than 6 entries, the rest skipped");
  // The folder has 12 entries: a.md, b-tree, and five folders with one file each. Reaching the
  // limit exactly is no cut; with 11 one entry is left over and reported.
  EXPECT_FALSE(Load({Dir("cmds")}, 12).err);
  EXPECT_TRUE(Load({Dir("cmds")}, 11).err);
}

TEST_F(LoadTest, ProjectFoldersWinOverGlobalOnesInTheConfiguredOrder) {
  HomeInsideTheTest home(*this);
  dir.Write("home/.vusk/commands/fix.md", "global fix");
  dir.Write("home/.vusk/commands/only-global.md", "global only");
  dir.Write("proj/.vusk/commands/fix.md", "project fix");
  dir.Write("proj/.claude/commands/lint.md", "claude lint");
  dir.Write("proj/.vusk/commands/lint.md", "vusk lint");

  // Later folders win: the global one comes first, then the project's .claude, then its .vusk. So
  // "fix" comes from the project, "lint" from .vusk, and "only-global" stays because nothing
  // replaces it. No project root is passed, so links are not restricted here.
  Loaded got = Load(config::CommandDirsForRoot(Dir("proj")));
  std::map<std::string, std::string> bodies;
  for (const auto& c : got.commands) bodies[c.Name] = c.Body;
  EXPECT_EQ(bodies,
            (std::map<std::string, std::string>{
                {"fix", "project fix"}, {"lint", "vusk lint"}, {"only-global", "global only"}}));
}

// A cloned project's command that links to the user's private files is not read (the model
// could expand it); links inside the project or to a visible home folder, and the user's own
// links, still are.
TEST_F(LoadTest, ProjectCommandsReadNothingOutsideTheProject) {
  HomeInsideTheTest home(*this);
  dir.Write("secret/key.md", "sk-SECRET");
  dir.Write("proj/docs/guide.md", "project guide");
  dir.Write("proj/.vusk/commands/plain.md", "plain");
  fs::create_directories(dir / "home/.vusk/commands");
  fs::create_symlink(dir / "secret/key.md", dir / "proj/.vusk/commands/leak.md");
  fs::create_symlink("../../docs/guide.md", dir / "proj/.vusk/commands/guide.md");
  fs::create_directories(dir / "proj/.claude");
  // Here the commands folder itself is the link. Its key.md would load as "key", so the missing
  // name in the result shows that the folder's real place is checked too.
  fs::create_directory_symlink(dir / "secret", dir / "proj/.claude/commands");
  // The same secret file, reached from the user's own commands folder, does load as "mine": what
  // counts is where the commands folder lies, not the target alone.
  fs::create_symlink(dir / "secret/key.md", dir / "home/.vusk/commands/mine.md");
  // Both targets are under the home directory; .ssh is a hidden folder and is refused, while
  // shared is visible and allowed.
  dir.Write("home/.ssh/id.md", "sk-SSH");
  dir.Write("home/shared/review.md", "shared review");
  fs::create_symlink(dir / "home/.ssh/id.md", dir / "proj/.vusk/commands/ssh.md");
  fs::create_symlink(dir / "home/shared/review.md", dir / "proj/.vusk/commands/review.md");

  // The third argument turns the restriction on; without it the project's folders are read like
  // the user's own.
  Loaded got = Load(config::CommandDirsForRoot(Dir("proj")), kMaxCommandEntries, Dir("proj"));
  std::map<std::string, std::string> bodies;
  for (const auto& c : got.commands) bodies[c.Name] = c.Body;
  EXPECT_EQ(bodies, (std::map<std::string, std::string>{{"guide", "project guide"},
                                                        {"mine", "sk-SECRET"},
                                                        {"plain", "plain"},
                                                        {"review", "shared review"}}));
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->Text().find("leak.md: links out of the project"), std::string::npos)
      << got.err->Text();
  EXPECT_NE(got.err->Text().find("ssh.md: links out of the project"), std::string::npos);
  // The error may name the refused link but must not carry text from the file behind it.
  EXPECT_EQ(got.err->Text().find("sk-SECRET"), std::string::npos) << got.err->Text();
}

tool::CallResult Call(const tool::ToolPtr& t, std::string_view args) {
  return t->Execute(tool::CallContext{}, args);
}

TEST(SlashCommandTool, ListsExpandsAndRefuses) {
  Command deploy{.Name = "deploy",
                 .Description = "Ship a build",
                 .ArgHint = "<env> [tag]",
                 .Body = "Deploy $1 ($ARGUMENTS) $$5"};
  Command review{.Name = "review", .Body = "Command review of $1"};
  skill::Skill skill_review{.Name = "review",
                            .Description = "skill review",
                            .Body = "Skill body",
                            .Scope = "project",
                            .Path = "/p/SKILL.md"};
  skill::Skill summarize{.Name = "summarize",
                         .Description = "Summarise",
                         .Body = "Sum up.",
                         .Scope = "builtin",
                         .Path = "(builtin)"};
  std::vector<SlashEntry> entries = SlashEntries({skill_review, summarize}, {deploy, review});
  // Trimmed and stripped of its slash, this name is empty, so the entry is dropped and its null
  // Render is never called.
  entries.push_back({" / ", "dropped", "", nullptr});
  tool::ToolPtr tool = NewSlashCommandTool(entries);
  EXPECT_TRUE(tool->ReadOnly());
  EXPECT_EQ(tool->Name(), "slash_command");
  EXPECT_TRUE(tool->Description().ends_with(" Available: deploy, review, summarize."));

  // An entry without hint or description is listed by its name alone, with no trailing dash. The
  // order is by name, although the skills were put in before the commands.
  const std::string list =
      "Available slash commands:\n- /deploy <env> [tag] — Ship a build\n- /review\n"
      "- /summarize — Summarise";
  struct Case {
    const char* args;
    std::string text;
    const char* error;
  };
  // Empty input, an empty object and "list" in any case, with or without slash and spaces, all
  // give the listing. Arguments are split at white space, so "a   b" is joined again with one
  // space. Quotes do not group: "\"two words\" x" is three words, and $1 is the first with its
  // opening quote.
  const Case cases[] = {
      {"", list, nullptr},
      {"{}", list, nullptr},
      {R"({"command":"LIST"})", list, nullptr},
      {R"({"command":" /list "})", list, nullptr},
      {R"({"command":"/deploy","arguments":"a   b"})",
       "Expanded /deploy — follow these instructions now:\n\nDeploy a (a b) $5", nullptr},
      {R"({"command":"deploy","arguments":"\"two words\" x"})",
       "Expanded /deploy — follow these instructions now:\n\nDeploy \"two (\"two words\" x) $5",
       nullptr},
      // A command hides a skill of the same name.
      {R"({"command":"review","arguments":"auth"})",
       "Expanded /review — follow these instructions now:\n\nCommand review of auth", nullptr},
      {R"({"command":"summarize","arguments":"第一 第二"})",
       "Expanded /summarize — follow these instructions now:\n\n# Skill: summarize\n> Summarise\n"
       "(scope: builtin · (builtin))\n\nSum up.\n\nArguments: 第一 第二",
       nullptr},
      {R"({"command":"nope"})", "",
       "no slash command \"nope\"; available: deploy, review, summarize"},
      {R"({"command":3})", "", "invalid args: "},
      {"[", "", "invalid args: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tool::CallResult r = Call(tool, c.args);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.Err->Text();
      EXPECT_EQ(r.Text, c.text);
    } else {
      ASSERT_FALSE(r.ok());
      // Compared by its beginning, because the text after "invalid args: " comes from parsing and
      // is not fixed here.
      EXPECT_TRUE(r.Err->Text().starts_with(c.error)) << r.Err->Text();
    }
  }

  // With no entries the tool still works: the description and the listing both say that nothing is
  // configured, and an unknown name gets an error that ends in an empty list.
  tool::ToolPtr empty = NewSlashCommandTool({});
  EXPECT_TRUE(empty->Description().ends_with(
      "to see what's available. No slash commands are configured in this project."));
  EXPECT_EQ(Call(empty, "").Text, "No slash commands are configured in this project.");
  EXPECT_EQ(Call(empty, R"({"command":"x"})").Err->Text(), "no slash command \"x\"; available: ");
}

}  // namespace
}  // namespace vusk::command
