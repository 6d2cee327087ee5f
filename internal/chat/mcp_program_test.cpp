// `vusk mcp` and the chat screen's /mcp, /skills and /hooks as a person uses them: the real
// binary (in a tmux pane for the screen), a temporary home, a scripted model endpoint on
// 127.0.0.1, the real server-everything peer and the real sqlite3.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::chat {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using testing::CapturedRequest;
using testing::HttpTestServer;
using testing::Reply;
using testing::ShellOutput;
using testing::TmuxPane;
using testing::WaitUntil;
using testing::fake::Answer;

// The path comes from a build-time folder. The package may be absent, so tests check that the file
// exists before they rely on it.
const std::string kEverything =
    std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Gives each test its own home, work folder and model endpoint. A test writes its files first,
// then either calls Run for one command outside a terminal or Start for a screen in a pane. Files
// written after Start are not seen by what the program has already loaded.
class ManagersProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "home/.vusk");
    fs::create_directories(dir_.path() / "work/.git");
    model_.On("POST", "/chat/completions", [this](const CapturedRequest& req) -> Reply {
      // Title requests are answered but not recorded, so the size of Bodies() counts the chat
      // requests and tests can wait for an exact number.
      if (req.body.find("Generate a very short title") != std::string::npos) return Answer("\"Notes\"");
      // The endpoint may answer on another thread while the test reads the list, so both sides
      // take the lock.
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      return Answer("ok");
    });
  }

  // Replaces the whole user file with one that points at the scripted model, with the extra TOML
  // added. Edits made by an earlier step are lost if it is called again.
  void UserConfig(const std::string& extra) {
    dir_.Write("home/.vusk/config.toml", fake::UserConfigToml(model_.Url(), extra));
    fs::permissions(dir_.path() / "home/.vusk/config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  // Replaces the trust record with this one project. The key is the canonical path, since a
  // temporary folder can be reached through a symbolic link and a different spelling would not
  // match.
  void TrustWork() {
    dir_.Write("home/.vusk/trust.json", "{\"projects\": {\"" + fs::canonical(dir_.path() / "work").string() + "\": true}}");
  }
  // The environment starts empty, so the HOME, VISUAL or EDITOR of whoever runs the tests does not
  // reach the program. Commands it starts by name, such as node, are looked up in the two folders
  // given here.
  std::string Env() const {
    return "env -i HOME=" + (dir_.path() / "home").string() + " PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 FAKE_KEY=k";
  }
  // `vusk <args>` in the work folder, outside a terminal: exit code, standard output, standard error.
  struct Ran {
    int code = -1;
    std::string out, err;
  };
  // Both streams go to files, so the shell itself prints nothing but the exit code. Each run
  // overwrites those files, and the result carries copies of their text. Input comes from
  // /dev/null, which keeps the command from waiting for a person.
  Ran Run(const std::string& args) {
    const fs::path out = dir_.path() / "out.txt", err = dir_.path() / "err.txt";
    const std::string code = ShellOutput("cd " + (dir_.path() / "work").string() + " && " + Env() + " " VUSK_BINARY " " + args +
                                         " >" + out.string() + " 2>" + err.string() + " </dev/null; echo $?");
    return Ran{std::stoi(code), dir_.Read("out.txt"), dir_.Read("err.txt")};
  }
  // Extra assignments go after the fixed ones and before the binary. When the program ends, the
  // shell prints its exit code, and the sleep keeps the pane open long enough to read it. The pane
  // is returned once "Ctrl-D" is on the screen, so keys sent afterwards find the program ready.
  std::unique_ptr<TmuxPane> Start(const std::string& env = "", int rows = 40) {
    auto pane = std::make_unique<TmuxPane>(100, rows,
                                           "cd " + (dir_.path() / "work").string() + " && " + Env() + " " + env + " " VUSK_BINARY
                                           "; echo \"exit=$?\"; sleep 120");
    EXPECT_TRUE(pane->WaitFor("Ctrl-D")) << pane->Capture();
    return pane;
  }
  // The -l option sends the text as typed characters, so a word such as Enter inside it is not
  // read as a key; the real Enter therefore needs a call of its own. The line must not contain a
  // single quote, which would end the shell quoting.
  static void Type(const TmuxPane& pane, const std::string& line) {
    pane.SendKeys("-l '" + line + "'");
    pane.SendKeys("Enter");
  }
  // The number of the menu row that reads `label` ("3. Edit config" gives "3").
  static std::string RowNumber(const TmuxPane& pane, const std::string& label) {
    std::smatch m;
    // The match refers into this string, so the capture has to be kept in a variable until the
    // result has been read.
    const std::string screen = pane.Capture();
    // One digit is captured, which fits menus of up to nine rows. The label is used as a pattern,
    // so special characters in it would need escaping.
    if (std::regex_search(screen, m, std::regex("([0-9])\\. " + label))) return m[1];
    // Callers check for the empty result before they send the number as a key.
    return "";
  }
  // Returns a copy made under the lock, so a test can look through it while further requests
  // arrive.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Creates a database with three servers: fs and github are switched on and chrome-devtools is
  // off. They also differ in kind: a plain command, one with an environment value and one with an
  // sse address. The import tests depend on these differences.
  void MakeCCSwitchDB() {
    fs::create_directories(dir_.path() / "home/.cc-switch");
    const std::string sql =
        "CREATE TABLE mcp_servers (id TEXT, name TEXT, server_config TEXT, enabled_codex INTEGER);"
        "INSERT INTO mcp_servers VALUES ('fs', 'fs', '{\"command\":\"npx\",\"args\":[\"-y\",\"@modelcontextprotocol/server-filesystem\",\".\"]}', 1);"
        "INSERT INTO mcp_servers VALUES ('github', 'github', '{\"command\":\"npx\",\"args\":[\"gh-mcp\"],\"env\":{\"GITHUB_TOKEN\":\"t\"}}', 1);"
        "INSERT INTO mcp_servers VALUES ('chrome-devtools', 'chrome-devtools', '{\"type\":\"sse\",\"url\":\"http://127.0.0.1:9/sse\"}', 0);";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before sqlite3 reads it.
    std::ofstream(dir_.path() / "db.sql") << sql;
    // Reading the SQL from a file avoids quoting its JSON for the shell.
    ASSERT_EQ(ShellOutput("sqlite3 " + (dir_.path() / "home/.cc-switch/cc-switch.db").string() + " < " +
                          (dir_.path() / "db.sql").string() + "; echo $?"),
              "0\n");
  }

  testing::TempDir dir_;
  HttpTestServer model_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// One continuous story over the same home folder: each step builds on the files the steps before
// it left. Moving or removing a step changes the lists expected further down.
TEST_F(ManagersProgram, McpSubcommandAddsListsRemovesAndImports) {
  UserConfig("");
  Ran r = Run("mcp add fs npx -y @modelcontextprotocol/server-filesystem .");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added MCP server \"fs\" — loads on the next session (or run `/mcp add` inside chat to connect it live now)\n");
  r = Run("mcp add off --env A=1 node x.js");
  // Later lists expect this server, so the test stops here if it was not added.
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run("mcp list");
  EXPECT_EQ(r.code, 0) << r.err;
  // Names are padded to 16 columns and followed by a space. The environment value given to "off"
  // does not appear in its line.
  EXPECT_EQ(r.out,
            "fs               (stdio)  npx -y @modelcontextprotocol/server-filesystem .\n"
            "off              (stdio)  node x.js\n");
  r = Run("mcp add x --sse u cmd");
  // Code 2 marks a command line that cannot be used; code 1, further down, marks a correct command
  // that could not do its work.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "mcp add: specify a command OR a --http/--sse URL, not both\n");
  r = Run("mcp remove fs");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed MCP server \"fs\"\n");
  // The short name rm does the same as remove. The server went with the previous command, so this
  // one has nothing to remove.
  r = Run("mcp rm fs");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no MCP server named \"fs\" in config\n");
  r = Run("mcp rm");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vusk mcp remove <name>\n");
  r = Run("mcp frobnicate");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown mcp subcommand \"frobnicate\"\n\n");
  // The error goes to standard error and the help text to standard output, so the two are checked
  // separately.
  EXPECT_EQ(r.out.rfind("Manage MCP servers (persisted to vusk.toml).\n", 0), 0u);
  // The example keeps the reference to the key, not the key.
  EXPECT_NE(r.out.find("--header 'Authorization=Bearer ${STRIPE_KEY}'"), std::string::npos) << r.out;
  // Without a subcommand the command counts as misused; asking for help is a success.
  EXPECT_EQ(Run("mcp").code, 2);
  EXPECT_EQ(Run("mcp --help").code, 0);

  // A project vusk.toml takes the edits when there is one: that is where the workspace's servers live.
  dir_.Write("work/vusk.toml", "# matter settings\n");
  r = Run("mcp add proj node p.js");
  ASSERT_EQ(r.code, 0) << r.err;
  // The new server has to be in the project file itself, not merely in the merged list.
  EXPECT_NE(dir_.Read("work/vusk.toml").find("\"proj\""), std::string::npos) << dir_.Read("work/vusk.toml");
  // The project is not trusted: the server is held back, and the add and the list say so.
  EXPECT_EQ(r.out, "added MCP server \"proj\" to vusk.toml — held back: project not trusted (/hooks trust)\n");
  EXPECT_EQ(Run("mcp list").out,
            "off              (stdio)  node x.js\n"
            "proj             (stdio)  node p.js  held back: project not trusted (/hooks trust)\n");
  // A removal takes the server from the file that defines it, here the user file.
  r = Run("mcp remove off");
  EXPECT_EQ(r.code, 0) << r.err;
  // The project file exists at this point, yet the edit has to reach the user file, because that
  // is where "off" stands.
  EXPECT_EQ(dir_.Read("home/.vusk/config.toml").find("x.js"), std::string::npos);
  TrustWork();  // an untrusted project's servers are held back
  EXPECT_EQ(Run("mcp list").out, "proj             (stdio)  node p.js\n");
  // A matter folder's file may name a server with terminal controls (a window title, a colour):
  // the list shows them, it does not send them.
  dir_.Write("work/vusk.toml", "[[plugins]]\nname = \"t\\u001b]0;pwned\\u0007\"\ncommand = \"node\"\n"
                               "args = [\"\\u001b[31mred\\nx\"]\n");
  // Control characters appear in caret form and the line break inside the argument becomes a
  // space, so the server still takes one row. The name is padded after this change: 13 visible
  // characters and 4 spaces.
  EXPECT_EQ(Run("mcp list").out, "t^[]0;pwned^G    (stdio)  node ^[[31mred x\n");
  // With the trust record and the project file gone, the imports below write to the user file.
  fs::remove(dir_.path() / "home/.vusk/trust.json");
  fs::remove(dir_.path() / "work/vusk.toml");

  // Import: two servers switched on for Codex, one not; the database is only read.
  if (ShellOutput("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 is not installed";
  MakeCCSwitchDB();
  r = Run("mcp import");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 MCP servers from cc-switch (2 added, 0 updated) — servers load on the next session\n");
  r = Run("mcp list");
  EXPECT_NE(r.out.find("fs               (stdio)  npx -y @modelcontextprotocol/server-filesystem ."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("github           (stdio)  npx gh-mcp"), std::string::npos) << r.out;
  // This server is switched off in the database, so the import must pass over it.
  EXPECT_EQ(r.out.find("chrome-devtools"), std::string::npos) << r.out;
  // The same two names are already present the second time, so they are updated and not added
  // twice.
  r = Run("mcp import");
  EXPECT_EQ(r.out, "imported 2 MCP servers from cc-switch (0 added, 2 updated) — servers load on the next session\n");
  // A user file that does not load is never saved over.
  const std::string broken = "default_model = \"fake\"\n[[plugins]\n";
  dir_.Write("home/.vusk/config.toml", broken);
  r = Run("mcp add y node y.js");
  EXPECT_EQ(r.code, 1);
  // Compared byte for byte: the failed add must not have touched the file.
  EXPECT_EQ(dir_.Read("home/.vusk/config.toml"), broken);
}

// Follows one real server through the manager: connected, disabled for the session, then its
// configuration opened in an editor. It needs tmux and the npm package and is skipped without
// them.
TEST_F(ManagersProgram, McpManagerListsConnectsDisablesAndHandsTheTerminalToTheEditor) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  if (!fs::exists(kEverything)) GTEST_SKIP() << "server-everything is not installed";
  UserConfig("[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + kEverything + "\"]\ntier = \"eager\"\n");
  // The editor is a script that appends a line to the file it is given and exits at once, so no
  // keys have to be sent to it.
  const fs::path editor = dir_.Write("editor.sh", "#!/bin/sh\necho '# edited in the editor' >> \"$1\"\n");
  auto pane = Start("VISUAL='sh " + editor.string() + "'");
  Type(*pane, "/mcp");
  ASSERT_TRUE(pane->WaitFor("Manage MCP servers")) << pane->Capture();
  // The server starts in the background: refresh until it is connected.
  ASSERT_TRUE(WaitUntil([&] {
    pane->SendKeys("r");
    // The text includes the separator after the status, which ties it to a row of the list that
    // goes on with counts.
    return pane->Capture().find("everything") != std::string::npos && pane->Capture().find("✓ connected ·") != std::string::npos;
  })) << pane->Capture();
  // The number of tools belongs to the package, so any count from 1 up is accepted.
  EXPECT_TRUE(std::regex_search(pane->Capture(), std::regex("everything +· stdio · ✓ connected · [1-9][0-9]* tools"))) << pane->Capture();
  // The manager takes keys for itself. It has to be closed before the next command is typed, or
  // the letters would act on its pages.
  pane->SendKeys("q");
  Type(*pane, "/mcp list");
  ASSERT_TRUE(pane->WaitFor("MCP servers (1)")) << pane->Capture();
  EXPECT_TRUE(std::regex_search(pane->Capture(), std::regex("✓ everything \\(stdio\\)  [1-9][0-9]* tools"))) << pane->Capture();

  Type(*pane, "/mcp");
  ASSERT_TRUE(pane->WaitFor("Manage MCP servers")) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Everything MCP Server")) << pane->Capture();
  const std::string detail = pane->Capture();
  // Order and numbers are checked together, because the next step chooses an action by its digit.
  for (const char* row : {"1. View tools", "2. Reconnect", "3. Edit config", "4. Disable for this session", "5. Remove server"}) {
    EXPECT_NE(detail.find(row), std::string::npos) << row << "\n" << detail;
  }
  pane->SendKeys("4");
  ASSERT_TRUE(pane->WaitFor("disabled everything for this session")) << pane->Capture();
  // Escape leads back to the list, where the row must show the new state.
  pane->SendKeys("Escape");
  ASSERT_TRUE(pane->WaitFor("○ disabled")) << pane->Capture();

  // Edit config: the editor gets the terminal, the screen comes back, the file holds its line.
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Enable and connect")) << pane->Capture();
  // Edit config has moved: it was row 3 for the connected server and is row 2 now that View tools
  // and Reconnect have given way to Enable and connect. The number is therefore read from the
  // screen.
  const std::string edit = RowNumber(*pane, "Edit config");
  ASSERT_FALSE(edit.empty()) << pane->Capture();
  pane->SendKeys(edit);
  const std::string config = (dir_.path() / "home/.vusk/config.toml").string();
  ASSERT_TRUE(pane->WaitFor("edit config: " + config)) << pane->Capture();
  // The editor named here is the first word of VISUAL, which is "sh", not the script it runs.
  EXPECT_NE(pane->Capture().find("opening config with sh"), std::string::npos) << pane->Capture();
  EXPECT_NE(pane->Capture().find("Everything MCP Server"), std::string::npos) << pane->Capture();
  EXPECT_NE(dir_.Read("home/.vusk/config.toml").find("\n# edited in the editor\n"), std::string::npos);
  // tmux reports 1 while a program uses the alternate screen, so this shows that the chat took it
  // back after the editor ended.
  std::string alt = pane->Tmux("display-message -p -t t '#{alternate_on}'");
  EXPECT_EQ(alt.substr(0, 1), "1");
}

// Covers the import picker and then the clearing of credentials in a project's .mcp.json. The part
// that really imports needs the npm package and is left out without it, while the rest still runs.
TEST_F(ManagersProgram, ImportPickerShowsTheReasonsAndClearingAuthenticationLeavesTheRestOfMcpJson) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  if (ShellOutput("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 is not installed";
  UserConfig("");
  MakeCCSwitchDB();
  // Switches on the servers already present and adds one whose package ends in @latest. The JSON
  // quotes are escaped twice, once for C++ and once for the double quotes of the shell.
  ASSERT_EQ(ShellOutput("sqlite3 " + (dir_.path() / "home/.cc-switch/cc-switch.db").string() +
                        " \"UPDATE mcp_servers SET enabled_codex = 1; INSERT INTO mcp_servers VALUES ('tool', 'tool', "
                        "'{\\\"command\\\":\\\"npx\\\",\\\"args\\\":[\\\"pkg@latest\\\"]}', 1);\"; echo $?"),
            "0\n");
  const std::string mcpJSON =
      "{\n  \"mcpServers\": {\n    \"remote\": {\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:9/mcp\",\n"
      "      \"headers\": {\"Authorization\": \"Bearer secret-token\"},\n      \"auto_start\": false,\n      \"x-note\": 1\n    }\n  }\n}\n";
  // The same text without the headers line. The extra x-note key, the order of keys and the
  // spacing are part of what must survive.
  const std::string cleared =
      "{\n  \"mcpServers\": {\n    \"remote\": {\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:9/mcp\",\n"
      "      \"auto_start\": false,\n      \"x-note\": 1\n    }\n  }\n}\n";
  dir_.Write("work/.mcp.json", mcpJSON);
  // Without the trust record the servers of this project file would be held back.
  TrustWork();
  auto pane = Start();
  Type(*pane, "/mcp import");
  ASSERT_TRUE(pane->WaitFor("Import MCP from cc-switch")) << pane->Capture();
  const std::string picker = pane->Capture();
  // The four servers are switched on now, yet fs alone starts checked. The others stay listed,
  // unchecked, with the reason beside them.
  EXPECT_TRUE(std::regex_search(picker, std::regex(R"(\[ \] chrome-devtools +unsupported sse, browser/heavy)"))) << picker;
  EXPECT_TRUE(std::regex_search(picker, std::regex(R"(\[x\] fs +recommended)"))) << picker;
  EXPECT_TRUE(std::regex_search(picker, std::regex(R"(\[ \] github +auth/env)"))) << picker;
  EXPECT_TRUE(std::regex_search(picker, std::regex(R"(\[ \] tool +@latest)"))) << picker;
  pane->SendKeys("Escape");
  // Waits until the picker has closed, so that the file is read after Escape has taken effect.
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("Import MCP from cc-switch") == std::string::npos; })) << pane->Capture();
  EXPECT_EQ(dir_.Read("home/.vusk/config.toml").find("name = \"fs\""), std::string::npos);  // Esc imports nothing

  // Enter imports the checked rows and connects them: fs unchecked, the local server kept.
  if (fs::exists(kEverything)) {
    ASSERT_EQ(ShellOutput("sqlite3 " + (dir_.path() / "home/.cc-switch/cc-switch.db").string() +
                          " \"INSERT INTO mcp_servers VALUES ('everything', 'everything', '{\\\"command\\\":\\\"node\\\","
                          "\\\"args\\\":[\\\"" + kEverything + "\\\"]}', 1);\"; echo $?"),
              "0\n");
    Type(*pane, "/mcp import");
    ASSERT_TRUE(pane->WaitFor("[x] everything")) << pane->Capture();
    // Two steps down lead from chrome-devtools past everything to fs.
    pane->SendKeys("j");
    pane->SendKeys("j");
    // The screen is awaited between keys, so that Space acts on fs and not on a row the highlight
    // is still leaving.
    ASSERT_TRUE(pane->WaitFor("› [x] fs")) << pane->Capture();
    pane->SendKeys("Space");
    ASSERT_TRUE(pane->WaitFor("› [ ] fs")) << pane->Capture();
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("imported 1 selected MCP servers from cc-switch (1 added, 0 updated, 1 connected, 0 failed"))
        << pane->Capture();
    // The text of both configuration files is joined, so the check holds whichever of them
    // received the import.
    const std::string user = dir_.Read("home/.vusk/config.toml") + dir_.Read("work/.mcp.json");
    EXPECT_NE(user.find("everything"), std::string::npos) << user;
    EXPECT_EQ(user.find("name = \"fs\""), std::string::npos) << user;
  }

  Type(*pane, "/mcp show remote");
  // Naming the server opens its detail page directly, without going through the list.
  ASSERT_TRUE(pane->WaitFor("Remote MCP Server")) << pane->Capture();
  const std::string clear = RowNumber(*pane, "Clear authentication");
  ASSERT_FALSE(clear.empty()) << pane->Capture();
  pane->SendKeys(clear);
  ASSERT_TRUE(pane->WaitFor("Clear authentication for MCP server \"remote\"?")) << pane->Capture();
  pane->SendKeys("y");
  ASSERT_TRUE(pane->WaitFor("cleared authentication for remote; reconnect to authorize again")) << pane->Capture();
  // An exact comparison: writing the JSON out afresh with other spacing or key order would fail
  // here even if the data were the same.
  EXPECT_EQ(dir_.Read("work/.mcp.json"), cleared);
}

// Follows skills through the picker: switching one off, opening one that cannot be deleted and
// deleting one that can. The files and the requests sent to the model are checked along with the
// screen.
TEST_F(ManagersProgram, SkillPickerTogglesIntoTheUserFileDeletesFoldersAndRefusesARootsOwnSkill) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  const std::string custom = (dir_.path() / "custom").string();
  UserConfig("[skills]\npaths = [\"" + custom + "\"]\n");
  dir_.Write("work/.vusk/skills/drafting/SKILL.md", "---\nname: drafting\ndescription: marker-drafting-desc\n---\nDraft it.\n");
  dir_.Write("work/.vusk/skills/memo/SKILL.md", "---\nname: memo\ndescription: marker-memo-desc\n---\nWrite a memo.\n");
  // A second file in the folder shows that a deletion takes the whole folder and not just
  // SKILL.md.
  dir_.Write("work/.vusk/skills/memo/notes.txt", "kept with it");
  // This SKILL.md lies directly in a configured root. Its folder is the root itself, so a folder
  // deletion would take the root with it.
  dir_.Write("custom/SKILL.md", "---\nname: rootskill\ndescription: marker-root-desc\n---\nAt the root.\n");
  auto pane = Start();
  Type(*pane, "hello");
  ASSERT_TRUE(WaitUntil([&] { return Bodies().size() == 1; }));
  // Shows that the description is sent while the skill is on; without this, its absence later
  // would prove nothing.
  EXPECT_NE(Bodies()[0].find("marker-drafting-desc"), std::string::npos);

  Type(*pane, "/skills");
  ASSERT_TRUE(pane->WaitFor("Manage skills")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("›  1. drafting"), std::string::npos) << pane->Capture();
  // Space flips the highlighted row and Enter applies the change.
  pane->SendKeys("Space");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("disabled skill drafting — refreshing session")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("m-fake")) << pane->Capture();
  const std::string user = dir_.Read("home/.vusk/config.toml");
  // The pattern allows spaces inside the brackets, so it does not depend on how the list is laid
  // out.
  EXPECT_TRUE(std::regex_search(user, std::regex(R"(disabled_skills = \[ *"drafting" *\])"))) << user;
  // The toggle belongs in the user file and must not create a project file as a side effect.
  EXPECT_FALSE(fs::exists(dir_.path() / "work/vusk.toml"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the rebuilt controller is installed
  Type(*pane, "again");
  ASSERT_TRUE(WaitUntil([&] { return Bodies().size() == 2; })) << pane->Capture();
  EXPECT_EQ(Bodies()[1].find("marker-drafting-desc"), std::string::npos);
  // The other skill is still offered, so just the disabled one was taken out of the request.
  EXPECT_NE(Bodies()[1].find("marker-memo-desc"), std::string::npos);

  // The custom root's own SKILL.md: no delete action, nothing removed.
  Type(*pane, "/skills");
  ASSERT_TRUE(pane->WaitFor("Manage skills")) << pane->Capture();
  // The disabled skill keeps its place as row 1, so two steps down reach rootskill in row 3.
  pane->SendKeys("j");
  pane->SendKeys("j");
  ASSERT_TRUE(pane->WaitFor("›  3. rootskill")) << pane->Capture();
  pane->SendKeys("l");
  ASSERT_TRUE(pane->WaitFor("/rootskill")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("Delete skill"), std::string::npos) << pane->Capture();
  pane->SendKeys("Escape");
  ASSERT_TRUE(pane->WaitFor("Manage skills")) << pane->Capture();
  // A folder skill: Delete removes exactly its folder.
  pane->SendKeys("k");
  ASSERT_TRUE(pane->WaitFor("›  2. memo")) << pane->Capture();
  pane->SendKeys("l");
  ASSERT_TRUE(pane->WaitFor("2. Delete skill")) << pane->Capture();
  pane->SendKeys("j");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Delete skill /memo?")) << pane->Capture();
  pane->SendKeys("y");
  ASSERT_TRUE(pane->WaitFor("deleted skill memo — refreshing session")) << pane->Capture();
  // The folder has gone, while the checks after it make sure that its neighbour, the folder above
  // and the custom root are still there.
  EXPECT_FALSE(fs::exists(dir_.path() / "work/.vusk/skills/memo"));
  EXPECT_TRUE(fs::exists(dir_.path() / "work/.vusk/skills/drafting/SKILL.md"));
  EXPECT_TRUE(fs::exists(dir_.path() / "work/.vusk/skills"));
  EXPECT_TRUE(fs::exists(dir_.path() / "custom/SKILL.md"));
}

// With a project vusk.toml the toggle still goes to the user file, and the picker, "/skills
// list" and the next request all read it from there: the disabled skill shows as off, and
// turning it on again works.
TEST_F(ManagersProgram, SkillPickerShowsTheTogglesStateWhenTheProjectHasAConfigFile) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  UserConfig("");
  dir_.Write("work/vusk.toml", "# the project's settings\n");
  dir_.Write("work/.vusk/skills/drafting/SKILL.md", "---\nname: drafting\ndescription: marker-drafting-desc\n---\nDraft it.\n");
  dir_.Write("work/.vusk/skills/memo/SKILL.md", "---\nname: memo\ndescription: marker-memo-desc\n---\nWrite a memo.\n");
  // Kept to compare the project file byte for byte after both toggles.
  const std::string project = dir_.Read("work/vusk.toml");
  auto pane = Start();
  Type(*pane, "/skills");
  ASSERT_TRUE(pane->WaitFor("Manage skills")) << pane->Capture();
  pane->SendKeys("Space");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("disabled skill drafting — refreshing session")) << pane->Capture();
  EXPECT_EQ(dir_.Read("work/vusk.toml"), project);
  ASSERT_TRUE(WaitUntil([&] { return dir_.Read("home/.vusk/config.toml").find("\"drafting\"") != std::string::npos; }));

  Type(*pane, "/skills");
  ASSERT_TRUE(pane->WaitFor("Manage skills")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("○ off")) << pane->Capture();
  // In this pattern a dot does not match a line break, so the name and its state must stand on the
  // same screen row.
  EXPECT_TRUE(std::regex_search(pane->Capture(), std::regex("1\\. drafting.*○ off"))) << pane->Capture();
  EXPECT_TRUE(std::regex_search(pane->Capture(), std::regex("2\\. memo.*✓ on"))) << pane->Capture();
  // Closes the picker without applying anything, so that the next command goes to the input line.
  pane->SendKeys("Escape");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("Manage skills") == std::string::npos; })) << pane->Capture();
  Type(*pane, "/skills show drafting");
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(pane->Capture(), std::regex("skill: drafting\\s+project\\s+disabled")); }))
      << pane->Capture();
  Type(*pane, "hello");
  // Nothing was sent to the model before this, so the first recorded request already reflects the
  // toggle.
  ASSERT_TRUE(WaitUntil([&] { return Bodies().size() == 1; })) << pane->Capture();
  EXPECT_EQ(Bodies()[0].find("marker-drafting-desc"), std::string::npos);
  EXPECT_NE(Bodies()[0].find("marker-memo-desc"), std::string::npos);

  // The toggle can be undone from the picker, because the picker sees it.
  Type(*pane, "/skills");
  ASSERT_TRUE(pane->WaitFor("○ off")) << pane->Capture();
  // The picker opens with the first row highlighted, which is the disabled drafting skill, so the
  // same two keys switch it on again.
  pane->SendKeys("Space");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("enabled skill drafting — refreshing session")) << pane->Capture();
  // Switching on removes the name from the user file. The file is polled until that has happened.
  ASSERT_TRUE(WaitUntil([&] { return dir_.Read("home/.vusk/config.toml").find("\"drafting\"") == std::string::npos; }))
      << dir_.Read("home/.vusk/config.toml");
  EXPECT_EQ(dir_.Read("work/vusk.toml"), project);
}

// A trusted project's vusk.toml changed through the manager's own "Edit config" is no longer
// trusted: the screen says so at once, and its servers are listed as held back, not hidden.
TEST_F(ManagersProgram, AnEditThatEndsTheProjectsTrustIsToldAndItsServersShownHeldBack) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  UserConfig("");
  // With auto_start off the server is not started once the project is trusted, so it shows as
  // disabled and p.js does not have to exist.
  dir_.Write("work/vusk.toml", "[[plugins]]\nname = \"proj\"\ncommand = \"node\"\nargs = [\"p.js\"]\nauto_start = false\n");
  const fs::path editor = dir_.Write("editor.sh", "#!/bin/sh\necho '# edited in the editor' >> \"$1\"\n");
  auto pane = Start("VISUAL='sh " + editor.string() + "'");
  Type(*pane, "/mcp");
  // The starting state: the project has no trust record yet, so its server is listed as held back.
  ASSERT_TRUE(pane->WaitFor("held back: project not trusted (/hooks trust)")) << pane->Capture();
  pane->SendKeys("Escape");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("Manage MCP servers") == std::string::npos; })) << pane->Capture();
  Type(*pane, "/hooks trust");
  ASSERT_TRUE(pane->WaitFor("trusted this project's hooks")) << pane->Capture();
  pane->SendKeys("C-d");
  // The program has to end and start again, because a new trust record takes effect at the next
  // start. The text comes from the shell that ran the program.
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();

  pane = Start("VISUAL='sh " + editor.string() + "'");
  Type(*pane, "/mcp");
  // Trust holds now, as the server is merely disabled. The "held back" seen at the end can
  // therefore come from the edit alone.
  ASSERT_TRUE(pane->WaitFor("○ disabled")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("held back"), std::string::npos) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Edit config")) << pane->Capture();
  const std::string edit = RowNumber(*pane, "Edit config");
  ASSERT_FALSE(edit.empty()) << pane->Capture();
  pane->SendKeys(edit);
  ASSERT_TRUE(pane->WaitFor("no longer trusted")) << pane->Capture();
  // The line is in the project's file, so Edit config opened the file whose change ends the trust.
  EXPECT_NE(dir_.Read("work/vusk.toml").find("# edited in the editor"), std::string::npos);
  pane->SendKeys("Escape");  // back to the list, then out of the manager
  ASSERT_TRUE(pane->WaitFor("Manage MCP servers")) << pane->Capture();
  pane->SendKeys("Escape");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("Manage MCP servers") == std::string::npos; })) << pane->Capture();
  // The notice is longer than the window is wide: its wrapped row is indented.
  EXPECT_TRUE(std::regex_search(pane->Capture(), std::regex("no longer trusted[^\\n]*\\n  \\S"))) << pane->Capture();
  Type(*pane, "/mcp list");
  // The parentheses are escaped to stand for themselves, and the run of spaces is left open.
  const std::regex held("proj \\(stdio\\) +held back: project not trusted");
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(pane->Capture(), held); })) << pane->Capture();
}

// Goes through the text answers of /hooks and /skills in one session and checks on disk what each
// command wrote or left alone.
TEST_F(ManagersProgram, HooksListsTheSettingsAndTrustWritesTheRecordAndSkillsAnswerInText) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  UserConfig("");
  dir_.Write("home/.vusk/settings.json", R"({"hooks": {"PreToolUse": [{"command": "echo global-pre"}], "Stop": [{"match": "x", "command": "echo global-stop"}]}})");
  // This hook belongs to an untrusted project, so the heading counts two active hooks and not
  // three.
  dir_.Write("work/.vusk/settings.json", R"({"hooks": {"Stop": [{"command": "echo project-stop"}]}})");
  auto pane = Start();
  Type(*pane, "/hooks");
  ASSERT_TRUE(pane->WaitFor("hooks (2 active)")) << pane->Capture();
  const std::string shown = pane->Capture();
  // A hook without a match is shown with "*" for this event.
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(PreToolUse +global +\* +echo global-pre)"))) << shown;
  // This hook has the match "x", yet the column shows "-": for Stop the match is not displayed.
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(Stop +global +- +echo global-stop)"))) << shown;
  EXPECT_NE(shown.find("project hooks are not trusted; run /hooks trust"), std::string::npos) << shown;
  // Listing the hooks must not create a trust record; that takes the explicit command below.
  EXPECT_FALSE(fs::exists(dir_.path() / "home/.vusk/trust.json"));
  Type(*pane, "/hooks trust");
  ASSERT_TRUE(pane->WaitFor("trusted this project's hooks — restart VUSK to load them")) << pane->Capture();
  const std::string trust = dir_.Read("home/.vusk/trust.json");
  // The record names the project by its canonical path, the same form that TrustWork writes.
  EXPECT_NE(trust.find(fs::canonical(dir_.path() / "work").string()), std::string::npos) << trust;
  Type(*pane, "/hooks bogus");
  ASSERT_TRUE(pane->WaitFor("unknown /hooks subcommand bogus — try: /hooks, /hooks trust")) << pane->Capture();

  // The text forms of /skills: a new skill lands in the project, names match exactly.
  Type(*pane, "/skills NEW brief-check");
  const std::string created = (dir_.path() / "work/.vusk/skills/brief-check/SKILL.md").string();
  ASSERT_TRUE(pane->WaitFor("created skill \"brief-check\" at " + created)) << pane->Capture();
  // The file is looked for as well, so the message alone is not taken as proof.
  EXPECT_TRUE(fs::exists(created));
  Type(*pane, "/skills show ghost-skill");
  ASSERT_TRUE(pane->WaitFor("unknown skill: ghost-skill")) << pane->Capture();
  // The singular /skill reaches the same command, and the answer names it /skills.
  Type(*pane, "/skill pick");
  ASSERT_TRUE(pane->WaitFor("unknown /skills subcommand pick — try: /skills, /skills manage")) << pane->Capture();
}

}  // namespace
}  // namespace vusk::chat
