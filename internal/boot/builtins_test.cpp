/*
 * Checks which tools end up in the registry, in which order and as which instances, with and
 * without a workspace directory, and then the two string switches. The registry cases run the real
 * catalogue through a fresh registry and a captured warning stream, so names and warnings can be
 * compared exactly. One case goes further and executes a rebound writer against real temporary
 * folders.
 */
#include "internal/boot/builtins.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/tool/builtin/catalog.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using Strings = std::vector<std::string>;

TEST(AddBuiltinsTest, EnabledListSelectsToolsWithAndWithoutWorkspace) {
  vusk::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string work_dir;
    Strings enabled;
    Strings want;
    std::string warning;
  };
  const Case cases[] = {
      {"workspace: exact names, others ignored silently", dir.path().string(),
       {"read_file", "Bash"}, {"read_file"}, ""},
      {"workspace: name order whatever the list order", dir.path().string(),
       {"ls", "bash", "grep"}, {"bash", "grep", "ls"}, ""},
      {"no workspace: list order, unknown names warned", "", {"read_file", "Bash", "grep"},
       {"read_file", "grep"}, "warning: unknown built-in tool \"Bash\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::Registry reg;
    std::ostringstream warn;
    // The work directory alone picks the route: an empty string in the last case leads to the walk
    // over the enabled list.
    builtin::Workspace ws{.Dir = c.work_dir};
    AddBuiltins(reg, c.enabled, ws, warn);
    EXPECT_EQ(reg.Names(), c.want);
    EXPECT_EQ(warn.str(), c.warning);
  }
}

TEST(AddBuiltinsTest, EmptyListRegistersEveryBuiltinInNameOrder) {
  // Registration has to come before the expected names are read, since AddBuiltins, which also
  // registers, runs only later in the loop.
  builtin::RegisterBuiltins();
  Strings all;
  for (const tool::ToolPtr& t : tool::Builtins()) all.push_back(t->Name());
  // Adding or removing a built-in tool means changing this number.
  ASSERT_EQ(all.size(), 27u);
  vusk::testing::TempDir dir;
  for (const std::string& work_dir : {dir.path().string(), std::string()}) {
    tool::Registry reg;
    std::ostringstream warn;
    AddBuiltins(reg, {}, builtin::Workspace{.Dir = work_dir}, warn);
    EXPECT_EQ(reg.Names(), all) << work_dir;
    EXPECT_EQ(warn.str(), "");
  }
}

// Without a workspace the settings-bound tools replace the catalogue instances in place, and
// the replacement pass adds nothing the list left out.
TEST(AddBuiltinsTest, WithoutWorkspaceRebindsInPlaceAndAddsNothing) {
  vusk::testing::TempDir dir;
  tool::Registry reg;
  std::ostringstream warn;
  builtin::Workspace ws{.WriteRoots = {dir.path().string()}};
  AddBuiltins(reg, {"bash", "write_file", "ls"}, ws, warn);
  EXPECT_EQ(reg.Names(), (Strings{"bash", "write_file", "ls"}));
  // Comparing instances, not names, shows the swap: the bound `bash` and `write_file` differ from
  // the catalogue's, while `ls`, which is not rebound, is still the catalogue's own.
  EXPECT_NE(reg.Get("bash"), tool::LookupBuiltin("bash"));
  EXPECT_NE(reg.Get("write_file"), tool::LookupBuiltin("write_file"));
  EXPECT_EQ(reg.Get("ls"), tool::LookupBuiltin("ls"));
  // `web_fetch` is a rebinding candidate that the list omits, so it must not slip in through the
  // second pass.
  EXPECT_EQ(reg.Get("web_fetch"), nullptr);

  // The rebound writer is confined to the write roots: outside them it refuses.
  tool::CallContext ctx;
  auto inside = reg.Get("write_file")->Execute(
      ctx, R"({"path":")" + (dir.path() / "a.txt").string() + R"(","content":"x"})");
  EXPECT_TRUE(inside.ok()) << inside.Text;
  vusk::testing::TempDir other;
  auto outside = reg.Get("write_file")->Execute(
      ctx, R"({"path":")" + (other.path() / "b.txt").string() + R"(","content":"x"})");
  EXPECT_FALSE(outside.ok());
  // A refusal reported after the file was already written would pass the check above, so the disk
  // is examined too.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "b.txt"));
}

TEST(BuiltinSwitchesTest, EnabledAndShellPreference) {
  EXPECT_TRUE(BuiltinToolEnabled({" web_fetch "}, "web_fetch"));
  EXPECT_FALSE(BuiltinToolEnabled({"grep"}, "web_fetch"));
  EXPECT_TRUE(BuiltinToolEnabled({}, "web_fetch"));
  // Letter case counts for tool names, unlike for the shell preference below.
  EXPECT_FALSE(BuiltinToolEnabled({"Web_Fetch"}, "web_fetch"));
  struct Case {
    const char* prefer;
    bool want;
  };
  for (const Case& c : {Case{" AUTO ", true}, Case{"", true}, Case{"bash", false},
                        Case{"zsh", false}}) {
    EXPECT_EQ(AutoShellPrefer(c.prefer), c.want) << c.prefer;
  }
}

}  // namespace
}  // namespace vusk::boot
