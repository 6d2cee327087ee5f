/*
 * Pins down command splitting, runner names and validation messages. The first and last tests run
 * tables through one loop and print the input on a mismatch, so a new case needs only a new row.
 * Expected values are written out in full, which makes the exact wording of error messages part of
 * what is tested.
 */
#include "internal/config/mcp_command.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

// Rows cover both answers: lines that split, and lines that must stay whole because of given
// arguments, a path with blanks, an unclosed quote or a remote type. Unsplit rows still expect the
// outer blanks trimmed.
TEST(PluginCommandLine, Normalisation) {
  struct Case {
    const char* type;
    const char* command;
    StringList args;
    const char* want_command;
    StringList want_args;
    bool split;
  } cases[] = {
      {"", "  npx -y @scope/server  ", {}, "npx", {"-y", "@scope/server"}, true},
      {"STDIO", "npx -y pkg", {}, "npx", {"-y", "pkg"}, true},
      {"", " npx -y pkg ", {"x"}, "npx -y pkg", {"x"}, false},
      {"", "/opt/My Tools/server --flag", {}, "/opt/My Tools/server --flag", {}, false},
      {"", "\"/opt/My Tools/server\" --flag", {}, "/opt/My Tools/server", {"--flag"}, true},
      {"", "\"/opt/My Tools/server\"", {}, "\"/opt/My Tools/server\"", {}, false},
      {"", "C:\\bin\\uvx.EXE tool", {}, "C:\\bin\\uvx.EXE", {"tool"}, true},
      {"", "node 'unclosed", {}, "node 'unclosed", {}, false},
      {"", "tool '' a\\b", {}, "tool", {"", "a\\b"}, true},
      {"", "tool a'b c'd", {}, "tool", {"ab cd"}, true},
      {"", "tool\u3000arg", {}, "tool\u3000arg", {}, false},  // no plain blank: kept whole
      {"", "tool a\u3000b", {}, "tool", {"a", "b"}, true},
      {"sse", " npx -y pkg ", {}, "npx -y pkg", {}, false},
  };
  for (const Case& c : cases) {
    PluginEntry in;
    in.Name = "n";
    in.Type = c.type;
    in.Command = c.command;
    in.Args = c.args;
    auto [out, split] = NormalizePluginCommandLine(in);
    EXPECT_EQ(out.Command, c.want_command) << c.command;
    EXPECT_EQ(out.Args, c.want_args) << c.command;
    EXPECT_EQ(split, c.split) << c.command;
    // Normalising reads the type without rewriting it, so "STDIO" keeps its capitals.
    EXPECT_EQ(out.Type, c.type);
  }
}

TEST(PluginCommandLine, RunnerNames) {
  EXPECT_EQ(commandBase("C:\\Tools\\Python3.EXE"), "python3");
  EXPECT_EQ(commandBase("/usr/bin/npx.cmd.exe"), "npx");  // .exe, then .cmd
  EXPECT_EQ(commandBase("run.exe.exe"), "run.exe");    // each ending at most once
  EXPECT_TRUE(knownMCPCommandRunner("/usr/local/bin/uvx"));
  // The whole base name must match; a runner's name as a mere prefix is not enough.
  EXPECT_FALSE(knownMCPCommandRunner("npxx"));
}

// The first row has both a blank name and an unknown type, which fixes the order of checks: the
// name is reported first. The "SSE" row shows that messages repeat the type as typed.
TEST(PluginValidation, Messages) {
  struct Case {
    const char* name;
    const char* type;
    const char* command;
    const char* url;
    const char* want;  // empty: valid
  } cases[] = {
      {" ", "websocket", "", "", "plugin: name is required"},
      {"fs", "", " ", "", "plugin \"fs\": command is required for a stdio server"},
      {"fs", " Stdio ", "npx", "", ""},
      {"r", "SSE", "", "", "plugin \"r\": url is required for a SSE server"},
      {"r", "streamable-http", "", " ", "plugin \"r\": url is required for a streamable-http server"},
      {"r", "http", "", "https://x", ""},
      {"w", "websocket", "", "wss://x", "plugin \"w\": unknown type \"websocket\" (want stdio|http|sse)"},
  };
  for (const Case& c : cases) {
    PluginEntry e;
    e.Name = c.name;
    e.Type = c.type;
    e.Command = c.command;
    e.URL = c.url;
    Status st = validatePlugin(e);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.ok()) << c.name << " " << c.type;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  PluginEntry remote;
  // Blanks and letter case are ignored before "streamable-http" is mapped to "http".
  remote.Type = " Streamable-HTTP ";
  EXPECT_EQ(pluginEntryTransport(remote), "http");
}

}  // namespace
}  // namespace vusk::config
