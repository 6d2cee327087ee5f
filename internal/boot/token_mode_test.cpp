/*
 * Covers the mode words, the lean tool list, the registration helper and the connector tool. The
 * connector tests use fake enabling functions that write a label into a shared list, so a case can
 * check both the answer and which function ran, if one did. A last test calls one connector from
 * several threads and measures how many enabling functions were inside at once.
 */
#include "internal/boot/token_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/json.h"
#include "internal/tool/builtin/catalog.h"

namespace vusk::boot {
namespace {

using Strings = std::vector<std::string>;

TEST(TokenModeTest, NormalizeTokenMode) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first three differ in blanks, case and word but all mean economy. A word outside the list,
  // such as "cheap", is no error and falls back to full, as does the empty string.
  for (const Case& c : {Case{" ECO ", "economy"}, Case{"Saving", "economy"}, Case{"minimal", "economy"},
                        Case{"FULL", "full"}, Case{"", "full"}, Case{"cheap", "full"}}) {
    EXPECT_EQ(NormalizeTokenMode(c.in), c.want) << c.in;
  }
}

TEST(TokenModeTest, LeanBuiltins) {
  // Fills the built-in catalog that LookupBuiltin searches below. The loop then catches a lean
  // name that no registered tool answers to, such as one left behind by a rename.
  builtin::RegisterBuiltins();
  ASSERT_EQ(LeanBuiltins().size(), 17u);
  for (const std::string& name : LeanBuiltins()) {
    EXPECT_NE(tool::LookupBuiltin(name), nullptr) << name;
  }
  EXPECT_EQ(TokenEconomyBuiltins({}), LeanBuiltins());
  // One call shows three rules: "web_fetch" is dropped because it is not lean, " grep " is trimmed
  // and then dropped as a repeat, and the order of the input is kept.
  EXPECT_EQ(TokenEconomyBuiltins({"grep", "web_fetch", " grep ", "read_file"}),
            (Strings{"grep", "read_file"}));
  // A list without one lean name stays empty and does not fall back to the full lean set, unlike
  // the empty list above.
  EXPECT_TRUE(TokenEconomyBuiltins({"web_fetch", "search_statute"}).empty());
}

// A tool of which only the name matters; the other members return the least that the interface
// asks for.
struct Fake final : tool::Tool {
  explicit Fake(std::string n) : name(std::move(n)) {}
  std::string Description() const override { return "fake"; }
  tool::CallResult Execute(const tool::CallContext&, std::string_view) const override { return "ok"; }
  std::string Name() const override { return name; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  std::string name;
};

TEST(TokenModeTest, AddToolsReturnsSortedNamesKeepingRegistryOrder) {
  tool::Registry reg;
  // This "b" is there before AddTools brings another one. The later "b" keeps the first place in
  // the registry, so the order there is b, c, a, while the returned names are sorted and still
  // include "b".
  reg.Add(std::make_shared<Fake>("b"));
  auto names = AddTools(reg, {std::make_shared<Fake>("c"), std::make_shared<Fake>("a"),
                              std::make_shared<Fake>("b")});
  EXPECT_EQ(names, (Strings{"a", "b", "c"}));
  EXPECT_EQ(reg.Names(), (Strings{"b", "c", "a"}));
}

// Every source is present and records its label when run. The functions keep the bare pointer, so
// the list has to outlive any connector built from the result.
ToolSources AllSources(std::vector<std::string>* calls) {
  auto enable = [calls](std::string label) {
    // The label is captured by value because the parameter ends with the outer call, long before
    // the function runs.
    return [calls, label](const Context&) -> Result<std::string> {
      calls->push_back(label);
      return label + " enabled";
    };
  };
  ToolSources s;
  s.skills = enable("skills");
  s.task = enable("task");
  s.install = enable("install_source");
  s.web_fetch = enable("web_fetch");
  s.lsp = enable("lsp");
  s.mcp = [calls](const Context&, const std::string& name) -> Result<std::string> {
    calls->push_back("mcp:" + name);
    // One server name fails, so a case can show that the error text reaches the caller unchanged.
    if (name == "broken") return Error::New("start broken: no such command");
    return "connected " + name;
  };
  // Out of order on purpose: the listing has to show "a, b".
  s.mcp_names = {"b", "a"};
  return s;
}

TEST(ToolSourceConnectorTest, DeclaresItself) {
  // A connector without a single source can still be built and described; absence shows only when
  // a source is asked for.
  tool::ToolPtr t = NewToolSourceConnector({});
  EXPECT_EQ(t->Name(), "connect_tool_source");
  EXPECT_TRUE(t->ReadOnly());
  auto schema = json::Parse(t->Schema());
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(json::Write(schema->at("required")).value(), R"(["source"])");
}

TEST(ToolSourceConnectorTest, Execute) {
  // Declared before the connectors, whose functions write into it through a pointer.
  std::vector<std::string> calls;
  tool::ToolPtr all = NewToolSourceConnector(AllSources(&calls));
  ToolSources names_only;
  // A server name without a connecting function: listing it works, connecting to it fails.
  names_only.mcp_names = {"docs"};
  tool::ToolPtr listed = NewToolSourceConnector(names_only);
  tool::ToolPtr none = NewToolSourceConnector({});

  // At most one of text and error is filled. The calls list names the functions that must have
  // run, and an empty one proves that a listing, a refusal or bad input enabled nothing.
  struct Case {
    const char* name;
    const tool::ToolPtr* tool;
    std::string args;
    bool plan_mode;
    std::string text;
    std::string error;
    Strings calls;
  };
  // The cases also pin what counts as an error: a refusal in plan mode and a listing are text with
  // a successful result, whereas an unknown source, an absent function and bad arguments are
  // errors. The list of available sources is sorted and uses the fixed names, not the spellings a
  // caller may use.
  const Case cases[] = {
      {"alias any case", &all, R"({"source":" Language-Servers "})", false, "lsp enabled", "", {"lsp"}},
      {"singular with hyphen is unknown", &all, R"({"source":"language-server"})", false, "",
       "unknown tool source \"language-server\"; available: install_source, lsp, mcp, skills, task, web_fetch",
       {}},
      {"empty source", &all, R"({"source":""})", false, "",
       "unknown tool source \"\"; available: install_source, lsp, mcp, skills, task, web_fetch", {}},
      {"mcp without name lists, connects nothing", &all, R"({"source":"servers"})", false,
       "Configured MCP servers: a, b. Call connect_tool_source again with source=\"mcp\" and name set to connect one server.",
       "", {}},
      {"mcp with a name", &all, R"({"source":"mcp","name":" a "})", false, "connected a", "", {"mcp:a"}},
      {"mcp failure unchanged", &all, R"({"source":"mcp","name":"broken"})", false, "",
       "start broken: no such command", {"mcp:broken"}},
      {"task in plan mode", &all, R"({"source":"subagent"})", true,
       "task is unavailable in plan mode because it exposes a writer-capable sub-agent tool.", "", {}},
      {"installer in plan mode", &all, R"({"source":"installer"})", true,
       "install_source is unavailable in plan mode because it can install or remove tools.", "", {}},
      {"task outside plan mode", &all, R"({"source":"task"})", false, "task enabled", "", {"task"}},
      {"skills in plan mode still run", &all, R"({"source":"skill"})", true, "skills enabled", "",
       {"skills"}},
      {"web aliases", &all, R"({"source":"fetch"})", false, "web_fetch enabled", "", {"web_fetch"}},
      {"names without function", &listed, R"({"source":"mcp","name":"docs"})", false, "",
       "MCP source is unavailable in this session", {}},
      {"names listed without function", &listed, R"({"source":"mcp"})", false,
       "Configured MCP servers: docs. Call connect_tool_source again with source=\"mcp\" and name set to connect one server.",
       "", {}},
      {"no servers", &none, R"({"source":"mcp"})", false,
       "No configured MCP servers are available in this session.", "", {}},
      {"absent function", &none, R"({"source":"web_fetch"})", false, "",
       "web_fetch source is unavailable in this session", {}},
      {"nothing available", &none, R"({"source":"x"})", false, "",
       "unknown tool source \"x\"; available: ", {}},
      {"not JSON", &all, "{", false, "", "invalid args: ", {}},
      {"source not text", &all, R"({"source":3})", false, "", "invalid args: ", {}},
      {"unknown keys ignored", &all, R"({"source":"lsp","extra":1})", false, "lsp enabled", "", {"lsp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connectors are shared by all cases, so labels of an earlier case must not remain.
    calls.clear();
    tool::CallContext ctx;
    ctx.plan_mode = c.plan_mode;
    tool::CallResult r = (*c.tool)->Execute(ctx, c.args);
    EXPECT_EQ(r.Text, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.Err->Text();
    } else {
      ASSERT_FALSE(r.ok());
      // An expected error that ends in a space is only a prefix, as with "invalid args: ", where
      // the parser's own words follow. For the others the next line demands the whole text.
      EXPECT_EQ(r.Err->Text().substr(0, c.error.size()), c.error);
      if (c.error.back() != ' ') EXPECT_EQ(r.Err->Text(), c.error);
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// Enabling functions never run two at a time, even when the agent runs calls in parallel.
TEST(ToolSourceConnectorTest, SerialisesEnablingFunctions) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  ToolSources s;
  s.lsp = [&](const Context&) -> Result<std::string> {
    // Counts this call in and remembers the highest count seen. If two calls overlapped, the
    // second would read 2 here.
    int now = ++inside;
    most = std::max(most.load(), now);
    // Stretches the stay inside, so that calls which are not kept apart would very likely overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return std::string("ok");
  };
  tool::ToolPtr t = NewToolSourceConnector(s);
  {
    // The threads join when this block ends, so the maximum is read after all six calls are over.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] { t->Execute(tool::CallContext{}, R"({"source":"lsp"})"); });
    }
  }
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace vusk::boot
