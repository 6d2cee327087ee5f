// The tool-server manager and /mcp as plain values: the add parser, the pages' keys, the action
// lists, the drawing's windows and widths, the status listing and how the editor is started.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/chat/box.h"
#include "internal/chat/mcp_add.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/skill_picker.h"
#include "internal/chat/theme.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Runs parseMCPAdd on a table of word lists. A row with an error text is checked for that text
// alone. The other rows are compared on six fields, so a field left out of a row is asserted to be
// empty, not ignored.
TEST(MCPAddParseTest, WordsBecomeAnEntryOrTheFirstError) {
  using SL = std::vector<std::string>;
  struct Case {
    SL words;
    std::string err;  // empty: parses
    std::string command, url, type;
    SL args;
    config::StringMap env, headers;
  } cases[] = {
      // After the command every word is an argument, flags included.
      {{"fs", "npx", "-y", "pkg", "--env", "A=1"}, "", "npx", "", "", {"-y", "pkg", "--env", "A=1"}},
      {{"gh", "--env", "GITHUB_TOKEN", "npx"}, "mcp add: --env expects KEY=VALUE, got \"GITHUB_TOKEN\""},
      {{"gh", "--env"}, "mcp add: --env needs a value"},
      {{"gh", "--env", "=x", "npx"}, "mcp add: --env expects KEY=VALUE, got \"=x\""},
      {{"api", "--http=https://h/x?a=1&b=2", "--header", "Authorization=Bearer ${K}"}, "", "", "https://h/x?a=1&b=2", "http",
       {}, {}, {{"Authorization", "Bearer ${K}"}}},
      {{"api", "--sse", "u1", "--streamable-http", "u2"}, "", "", "u2", "http"},  // the later transport wins
      {{"x", "-y", "npx"}, "mcp add: unknown flag \"-y\""},
      {{"x"}, "mcp add: need a command (stdio) or a --http/--sse URL"},
      {{"x", "--sse", "u", "cmd"}, "mcp add: specify a command OR a --http/--sse URL, not both"},
      {{}, "mcp add: missing server name"},
      {{" -x"}, "mcp add: first argument must be the server name, got \" -x\""},
      {{"  "}, "mcp add: first argument must be the server name, got \"  \""},
      {{"e", "--env", "A=1", "--env", "A=2=3", "run"}, "", "run", "", "", {}, {{"A", "2=3"}}},
  };
  for (const Case& c : cases) {
    mcpAddParse p = parseMCPAdd(c.words);
    // The rows share the same assertions, so the trace prints the words that a failure belongs to.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // An error row stops here: what the entry holds after a failed parse is left open by this
    // test.
    if (!c.err.empty()) {
      // This has to be an ASSERT, because the next line reads through the optional.
      ASSERT_TRUE(p.err.has_value());
      EXPECT_EQ(p.err->Text(), c.err);
      continue;
    }
    // The text after << is evaluated only when the assertion fails, and then err does hold a
    // value, so the dereference is valid.
    ASSERT_FALSE(p.err.has_value()) << p.err->Text();
    EXPECT_EQ(p.entry.Command, c.command);
    EXPECT_EQ(p.entry.URL, c.url);
    // --http and --streamable-http both give "http"; a plain command leaves the type empty.
    EXPECT_EQ(p.entry.Type, c.type);
    EXPECT_EQ(p.entry.Args, c.args);
    // Pairs split at the first "=" and a repeated key replaces the earlier one: "A=1" followed by
    // "A=2=3" leaves the single entry A with the value "2=3".
    EXPECT_EQ(p.entry.Env, c.env);
    // The header value still reads "Bearer ${K}": the parser stores the reference and does not
    // expand it.
    EXPECT_EQ(p.entry.Headers, c.headers);
  }
}

// Sets three fields and leaves the rest at their defaults. Tests add Configured, Tools, URL or
// Error themselves, because the offered actions depend on them.
mcpServerView Server(std::string name, std::string status, std::string transport = "stdio") {
  mcpServerView v;
  v.Name = std::move(name);
  v.Status = std::move(status);
  v.Transport = std::move(transport);
  return v;
}

// Reduces the action list to its labels and keeps the order. The order matters: the detail page
// numbers its rows by it, so a moved label also changes which digit runs it.
std::vector<std::string> Labels(const mcpServerView& v) {
  std::vector<std::string> out;
  for (const mcpActionItem& a : mcpActionsFor(v, "vusk.toml")) out.push_back(a.label);
  return out;
}

// Pins the exact list and order of actions for five server states, then the address used for
// authentication. Edit config appears for the servers marked Configured and is absent for the two
// that are not.
TEST(MCPManagerTest, ActionsFollowStatusConfigurationAndAuthentication) {
  mcpServerView connected = Server("fs", "connected");
  connected.Tools = 3;
  connected.Configured = true;
  mcpServerView remoteFailed = Server("api", "failed", "http");
  remoteFailed.Configured = true;
  remoteFailed.URL = "https://api.example.com/mcp";
  // This error text turns a failure into an authentication case: the server gets Authenticate and
  // Clear authentication where the blank failure below gets Retry.
  remoteFailed.Error = "HTTP 401 Unauthorized";
  mcpServerView blankFailure = Server("x", "failed");
  // An error of spaces counts as none, so View logs is not offered for this server.
  blankFailure.Error = "  ";
  mcpServerView connecting = Server("y", "initializing", "");
  mcpServerView off = Server("z", "disabled");
  off.Configured = true;
  mcpServerView stdioUnauthorized = Server("w", "failed");
  stdioUnauthorized.Error = "unauthorized";
  // The rows point at the locals above and are used within the same scope, so those locals must
  // stay alive and unmoved until the loop ends.
  struct Case {
    const mcpServerView* v;
    std::vector<std::string> labels;
  } cases[] = {
      {&connected, {"View tools", "Reconnect", "Edit config", "Disable for this session", "Remove server"}},
      {&remoteFailed, {"Authenticate", "Clear authentication", "View logs", "Edit config", "Disable for this session", "Remove server"}},
      {&blankFailure, {"Retry", "Disable for this session", "Remove server"}},
      {&connecting, {"Disable for this session", "Remove server"}},
      {&off, {"Enable and connect", "Edit config", "Remove server"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Labels(*c.v), c.labels) << c.v->Name;
  // An unauthorized stdio server has no address to open.
  EXPECT_EQ(mcpAuthURL(stdioUnauthorized), "");
  EXPECT_EQ(mcpAuthURL(remoteFailed), "https://api.example.com/mcp");
}

// Builds a manager with servers s1 to sN, connected and configured. Stage, sel and name stay as
// constructed, so a test that wants another page sets them itself. Zero rows gives the empty list.
mcpManager Manager(int rows) {
  mcpManager m;
  m.snapshot.configPath = "/home/u/.vusk/config.toml";
  for (int i = 0; i < rows; ++i) {
    mcpServerView v = Server("s" + std::to_string(i + 1), "connected");
    v.Configured = true;
    m.snapshot.servers.push_back(v);
  }
  return m;
}

// Drives mcpManagerKey one key at a time. A key changes the manager in place, and the returned
// value tells the caller what to carry out: close, rebuild, remove or a named action. The test
// carries out none of them, so the state seen after a key is the work of the key alone.
TEST(MCPManagerTest, KeysMoveBetweenPagesAndAskForActions) {
  mcpManager empty = Manager(0);
  // With no rows there is nothing to open, so the three opening keys must neither close the
  // manager nor leave the list page.
  for (const char* k : {"l", "right", "enter"}) {
    EXPECT_FALSE(mcpManagerKey(empty, k).close);
    EXPECT_EQ(empty.stage, mcpStageList);
  }
  EXPECT_TRUE(mcpManagerKey(empty, "esc").close);

  mcpManager two = Manager(2);
  mcpManagerKey(two, "j");
  // The second "j" meets the last row of two: the selection stops at index 1 and does not wrap
  // round to 0.
  mcpManagerKey(two, "j");
  EXPECT_EQ(two.sel, 1);
  mcpManagerKey(two, "k");
  mcpManagerKey(two, "k");
  EXPECT_EQ(two.sel, 0);
  EXPECT_TRUE(mcpManagerKey(two, "r").rebuild);

  // Detail of a configured, disabled server: Enable and connect, Edit config, Remove server.
  mcpManager m = Manager(1);
  // The status is changed before the page opens because the action list, and with it the meaning
  // of the digits, follows the status.
  m.snapshot.servers[0].Status = "disabled";
  mcpManagerKey(m, "enter");
  EXPECT_EQ(m.stage, mcpStageDetail);
  EXPECT_EQ(m.name, "s1");
  EXPECT_EQ(mcpManagerKey(m, "4").apply, "");  // three actions: 4 is nothing
  EXPECT_EQ(m.action, 0);
  // A digit both moves the highlight and runs the row: "2" returns "edit" and leaves action at
  // index 1.
  EXPECT_EQ(mcpManagerKey(m, "2").apply, "edit");
  EXPECT_EQ(m.action, 1);
  EXPECT_EQ(mcpManagerKey(m, "r").rebuild, false);  // "r" does nothing on the detail page
  // Remove opens its confirmation with Cancel highlighted; Enter there goes back.
  EXPECT_EQ(mcpManagerKey(m, "3").apply, "");
  // Remove asks for nothing yet: the "3" above returned an empty action and changed the page
  // instead.
  EXPECT_EQ(m.stage, mcpStageConfirmRemove);
  // Row 0 confirms and row 1 cancels. Starting at 1 means that an Enter pressed too quickly leads
  // back to the detail page and removes nothing.
  EXPECT_EQ(m.confirm, 1);
  mcpManagerKey(m, "enter");
  EXPECT_EQ(m.stage, mcpStageDetail);
  mcpManagerKey(m, "3");
  mcpManagerKey(m, "k");
  EXPECT_EQ(m.confirm, 0);
  EXPECT_TRUE(mcpManagerKey(m, "enter").remove);
  // The manager is still on the confirmation page after the Enter above, which is why "y" can be
  // tried on the same state.
  EXPECT_TRUE(mcpManagerKey(m, "y").remove);
  // Back from a confirmation is the detail page; q closes everything.
  mcpManagerKey(m, "esc");
  EXPECT_EQ(m.stage, mcpStageDetail);
  mcpManagerKey(m, "3");
  EXPECT_TRUE(mcpManagerKey(m, "q").close);

  // The tools page of a server opened by name goes back to its detail page.
  mcpManager t = Manager(3);
  // The server is chosen by name and the stage is set directly, so no list or detail page was
  // visited before. Escape must still step back through detail to the list, one page at a time.
  t.selectName("s2");
  t.stage = mcpStageTools;
  mcpManagerKey(t, "esc");
  EXPECT_EQ(t.stage, mcpStageDetail);
  mcpManagerKey(t, "esc");
  EXPECT_EQ(t.stage, mcpStageList);
  EXPECT_EQ(t.name, "s2");  // kept, so a refresh re-selects it

  // A detail page whose server has gone: the next key returns to the list.
  mcpManager gone = Manager(1);
  gone.stage = mcpStageDetail;
  gone.name = "missing";
  // The row index is out of range as well, since there is one server. Neither the name nor the
  // index leads to a server here.
  gone.sel = 5;
  mcpManagerKey(gone, "j");
  EXPECT_EQ(gone.stage, mcpStageList);
}

// titleText raises the first character and leaves the others as they are, so "fS" becomes "FS". An
// empty name gives "MCP".
TEST(MCPManagerTest, TitleAndFallback) {
  EXPECT_EQ(titleText(""), "MCP");
  EXPECT_EQ(titleText("github"), "Github");
  // "é" takes two bytes in UTF-8, so changing the case of the first byte alone could not produce
  // this result.
  EXPECT_EQ(titleText("éclair-mcp"), "Éclair-mcp");
  EXPECT_EQ(titleText("fS"), "FS");
  EXPECT_EQ(fallbackText("  ", "stdio"), "stdio");
  // Blankness is judged on the trimmed text, but the value comes back untrimmed: the leading space
  // of " http" is kept.
  EXPECT_EQ(fallbackText(" http", "stdio"), " http");
}

// Counts occurrences that do not overlap, which equals the number of lines when the text stands
// once on a line. The part must not be empty, since the search moves on by its length.
int CountLines(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = s.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(MCPManagerViewTest, ListWindowNameColumnAndDetailLines) {
  // With colours off the pages hold no escape sequences, so whole phrases can be searched for.
  setColorEnabled(false);
  // The list shows ten rows with the selection near the middle. For 25 rows and sel 12 the window
  // starts at 12 - 5 = 7 and ends before 17, which shows s8 to s17 with 7 above and 8 below. For
  // 11 rows and sel 10 the start 5 is held back to 11 - 10 = 1.
  struct Window {
    int rows, sel;
    int above, below;  // 0: no such line
    // The trailing space in "s1 " keeps s10 to s19 from matching in its place.
    const char* first;
    const char* last;
  } windows[] = {
      {11, 10, 1, 0, "s2 ", "s11"},
      {25, 12, 7, 8, "s8 ", "s17"},
      {25, 0, 0, 15, "s1 ", "s10"},
  };
  for (const Window& w : windows) {
    mcpManager m = Manager(w.rows);
    m.sel = w.sel;
    const std::string out = m.render(100);
    SCOPED_TRACE(out);
    EXPECT_EQ(out.find("more above") != std::string::npos, w.above > 0);
    if (w.above) EXPECT_NE(out.find("↑ " + std::to_string(w.above) + " more above"), std::string::npos);
    EXPECT_EQ(out.find("more below") != std::string::npos, w.below > 0);
    if (w.below) EXPECT_NE(out.find("↓ " + std::to_string(w.below) + " more below"), std::string::npos);
    EXPECT_EQ(CountLines(out, " · ✓ connected"), 10);
    EXPECT_NE(out.find(std::string(" ") + w.first), std::string::npos);
    EXPECT_NE(out.find(std::string(" ") + w.last), std::string::npos);
  }
  // The name column: a third of the width within 12 to 28; widths below 40 draw at 40.
  for (auto [width, column] : {std::pair{40, 13}, {60, 20}, {120, 28}, {30, 13}, {0, 26}}) {
    // A third of 40 is 13 and of 60 is 20; a third of 120 is 40, held to 28. Width 30 is raised to
    // 40 and gives 13, and width 0 counts as 80 and gives 26.
    mcpManager m = Manager(1);
    m.snapshot.servers[0].Tools = 3;
    m.snapshot.servers[0].Prompts = 2;
    const std::string out = m.render(width);
    const size_t row = out.find("  › s1");
    ASSERT_NE(row, std::string::npos) << out;
    const std::string line = out.substr(row, out.find('\n', row) - row);
    // Offsets are bytes. The prefix "  › " takes 6, since the arrow alone takes 3, and the
    // separator " · " takes 4, hence column + 4.
    EXPECT_EQ(line.substr(6, static_cast<size_t>(column) + 4), "s1" + std::string(static_cast<size_t>(column) - 2, ' ') + " · ") << width;
    // In narrower lists the text after the name may be shortened, so the full wording is expected
    // from 80 columns up; width 0 draws at 80.
    if (width == 0 || width >= 80) EXPECT_NE(line.find("stdio · ✓ connected · 3 tools · 2 prompts"), std::string::npos) << line;
  }
  // Detail: a connected server is authenticated, one tool is singular.
  mcpManager d = Manager(1);
  d.snapshot.servers[0].Tools = 1;
  d.stage = mcpStageDetail;
  std::string out = d.render(80);
  EXPECT_NE(out.find("S1 MCP Server"), std::string::npos) << out;
  // Rebuilds the layout of a detail field: the label with its colon padded to 16 columns, a space,
  // then the value.
  auto field = [](const std::string& label, const std::string& value) { return padRight(label + ":", 16) + " " + value; };
  EXPECT_NE(out.find(field("Auth", "✓ authenticated")), std::string::npos) << out;
  EXPECT_NE(out.find(field("Capabilities", "tools")), std::string::npos) << out;
  EXPECT_NE(out.find(field("Tools", "1 tool")), std::string::npos) << out;
  // A deferred http server without credentials may need authorization; over stdio no Auth line.
  mcpServerView deferred = Server("api", "deferred", "http");
  deferred.Configured = true;
  deferred.URL = "https://api.example.com/mcp";
  deferred.AuthStatus = mcpAuthStatus(deferred);
  d.snapshot.servers = {deferred};
  d.name = "api";
  EXPECT_NE(d.render(80).find("may need authorization"), std::string::npos) << d.render(80);
  deferred.Transport = "stdio";
  // The stored status was worked out for http. It is cleared so that it does not carry over to the
  // stdio form of the server.
  deferred.AuthStatus.clear();
  d.snapshot.servers = {deferred};
  EXPECT_EQ(d.render(80).find("Auth:"), std::string::npos) << d.render(80);
  // Twenty tools: fourteen lines and the rest counted.
  mcpManager tools = Manager(1);
  // The ToolList alone is filled and the Tools count is left as it was: the tools page draws and
  // counts from the list.
  for (int i = 0; i < 20; ++i) tools.snapshot.servers[0].ToolList.push_back({"tool" + std::to_string(i), "does things"});
  tools.stage = mcpStageTools;
  out = tools.render(80);
  EXPECT_EQ(CountLines(out, "does things"), 14);
  EXPECT_NE(out.find("+6 more tools"), std::string::npos);
  EXPECT_EQ(tools.footerHint(), "Esc to back");
}

TEST(MCPStatusTest, ServersPromptsResourcesAndFailures) {
  setColorEnabled(false);
  // The counts after the transport are 1, 0, 0, yet 8 prompts and 2 resources are expected below.
  // Those two numbers come from the lists passed in, while the tool count comes from here.
  plugin::ServerStatus fs{"fs", "stdio", 1, 0, 0, {}};
  plugin::ServerStatus web{"web", "", 0, 0, 0, {}};
  std::vector<plugin::Prompt> prompts;
  for (int i = 0; i < 8; ++i) prompts.push_back({"p" + std::to_string(i), "fs", "", "a prompt"});
  // Its owner zeta is not among the servers passed in, so the listing has to add an entry for it.
  prompts.push_back({"orphan", "zeta", "", ""});
  std::vector<plugin::Resource> resources = {{"fs", "file:///a", "", "Docs", "text/markdown"},
                                             {"fs", "file:///b", "", "", "text/markdown"},
                                             {"alpha", "file:///c", "C", "", ""}};
  std::vector<plugin::Failure> failures = {{"bad", "http", "HTTP 500\nbody"}};
  const std::string out = renderMCPStatus(80, {fs, web}, prompts, resources, failures);
  SCOPED_TRACE(out);
  EXPECT_EQ(out.substr(0, out.find('\n')), "MCP servers (2)");  // failures are not counted
  EXPECT_NE(out.find("✓ fs (stdio)  1 tool · 8 prompts · 2 resources"), std::string::npos);
  EXPECT_NE(out.find("✓ web (unknown)  0 tools · 0 prompts · 0 resources"), std::string::npos);
  EXPECT_EQ(CountLines(out, "a prompt"), 6);
  EXPECT_NE(out.find("+2 more prompts"), std::string::npos);
  EXPECT_NE(out.find("@fs:file:///a"), std::string::npos);
  EXPECT_NE(out.find("Docs [text/markdown]"), std::string::npos);
  // Owners of prompts or resources that are not listed come after, in name order.
  EXPECT_LT(out.find("✓ alpha (unknown)"), out.find("✓ zeta (unknown)"));
  EXPECT_LT(out.find("✓ web"), out.find("✓ alpha"));
  EXPECT_NE(out.find("! bad (http)  HTTP 500 body"), std::string::npos);
  // The text ends without a line break.
  EXPECT_NE(out.back(), '\n');
  EXPECT_EQ(countText(0, "tool"), "0 tools");
  EXPECT_EQ(countText(1, "tool"), "1 tool");
}

// Names, descriptions, errors and commands come from tool servers, project files and skill
// files: none of them may put a control sequence on the terminal.
TEST(MCPStatusTest, TextsFromServersAndProjectFilesCannotDriveTheTerminal) {
  setColorEnabled(false);
  // Holds a window title sequence closed by a bell, a clear-screen sequence and the one-character
  // control U+009B in its two UTF-8 bytes. The literal is split before "31m" because a hex escape
  // would otherwise take the digits as part of itself.
  const std::string evil = "x\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m";
  plugin::ServerStatus server{evil, evil, 1, 0, 0, {}};
  std::vector<plugin::Prompt> prompts = {{evil, evil, "", evil}};
  std::vector<plugin::Resource> resources = {{evil, evil, evil, evil, evil}};
  std::vector<plugin::Failure> failures = {{evil, evil, evil}};
  hook::ResolvedHook hook;
  hook.event = "PreToolUse";
  hook.scope = "project";
  hook.config.match = evil;
  hook.config.command = evil;
  skill::Skill skill;
  skill.Name = evil;
  skill.Description = evil;
  skill.Scope = "project";
  // Four views are drawn from the same text, so one loop checks them alike.
  const std::string views[] = {
      renderMCPStatus(80, {server}, prompts, resources, failures),
      renderHooks(80, {hook}, true, true),
      renderSkillList(80, {skill}, {}),
      renderSkillShow(80, false, skill),
  };
  for (const std::string& out : views) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    // The text must still be there in visible caret form. Without this check a view that dropped
    // the text would pass the three searches above.
    EXPECT_NE(out.find("x^[]0;owned^G"), std::string::npos) << out;
  }
}

TEST(MCPEditConfigTest, EditorFromTheEnvironmentOrTheFirstFoundOrTheOpener) {
  const char* visual = std::getenv("VISUAL");
  const char* editor = std::getenv("EDITOR");
  // The values are copied because setenv and unsetenv may invalidate what getenv returned. Later
  // the two pointers serve just to tell whether a variable was set.
  const std::string savedVisual = visual ? visual : "", savedEditor = editor ? editor : "";
  setenv("VISUAL", "  code --wait ", 1);
  Result<mcpEditConfigLaunch> l = mcpEditConfigLaunchCommand("/tmp/it's.toml");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->program, "sh");
  // The trimmed VISUAL text goes to the shell unquoted so that its flags split into words. The
  // path is quoted: the apostrophe in it's.toml closes the quote, stands escaped and opens it
  // again.
  EXPECT_EQ(l->args, (std::vector<std::string>{"-lc", "code --wait '/tmp/it'\\''s.toml'"}));
  EXPECT_EQ(l->editor, "code");
  unsetenv("VISUAL");
  setenv("EDITOR", "nano -w", 1);
  EXPECT_EQ(mcpEditConfigLaunchCommand("a.toml")->args[1], "nano -w 'a.toml'");
  // With both variables gone the launch command depends on which editors the lookup finds.
  unsetenv("EDITOR");
  // Makes a lookup that finds a single program, so the result does not depend on what this machine
  // has installed. The name is captured by copy because it has to outlive the call that made the
  // lookup.
  auto only = [](std::string have) {
    return [have](const std::string& name) { return name == have ? "/usr/bin/" + name : std::string(); };
  };
  l = mcpEditConfigLaunchCommand("a.toml", only("vi"));
  EXPECT_EQ(l->program, "/usr/bin/vi");
  // An editor found by lookup is run directly, with the path as one argument, so no shell quoting
  // appears.
  EXPECT_EQ(l->args, std::vector<std::string>{"a.toml"});
  EXPECT_EQ(l->editor, "vi");
  // No editor is found by this lookup, which leads to the system opener and an empty editor name.
  l = mcpEditConfigLaunchCommand("a.toml", only("none"));
  EXPECT_TRUE(l->systemDefault);
  EXPECT_EQ(l->program, "xdg-open");
  EXPECT_EQ(l->editor, "");
  EXPECT_EQ(mcpEditConfigLaunchCommand("  ").error().Text(), "no config path available");
  EXPECT_EQ(mcpOpenCommand(" ").error().Text(), "empty target");
  // A variable that was not set before stays unset; one that was set gets its copied value back.
  if (visual) setenv("VISUAL", savedVisual.c_str(), 1);
  if (editor) setenv("EDITOR", savedEditor.c_str(), 1);
}

}  // namespace
}  // namespace vusk::chat
