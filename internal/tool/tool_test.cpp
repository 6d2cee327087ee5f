/*
 * Exercises a tool registry, the helper functions that question a single tool, and the list of
 * built-in tools. The tools are fakes: FakeTool gives fixed answers, PreviewTool adds previews and
 * artifact paths that can also be errors, and ChangingTool lets its description change behind a
 * lock. Each registry test fills its own Registry, changes it, and compares Names, which keeps
 * insertion order, with Schemas, which is sorted by name. The built-in test instead registers into
 * state that outlives the test body.
 */
#include "internal/tool/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "internal/tool/tool.h"

namespace vusk::tool {
namespace {

// A tool whose every answer is set by the test.
class FakeTool : public Tool {
 public:
  // The default schema is already in the form the registry hands out, so tests can compare it with
  // Parameters as it stands.
  FakeTool(std::string name, std::string schema = R"({"type":"object"})", bool read_only = false)
      : name_(std::move(name)), schema_(std::move(schema)), read_only_(read_only) {}
  std::string Description() const override { return "about " + name_; }
  CallResult Execute(const CallContext&, std::string_view) const override { return "ran"; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, schema_;
  bool read_only_;
};

std::vector<std::string> SchemaNames(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Schemas()) out.push_back(s.Name);
  return out;
}

TEST(ToolRegistry, NamesKeepInsertionOrderSchemasSortByName) {
  Registry r;
  for (const char* n : {"b", "a", "c"}) r.Add(std::make_shared<FakeTool>(n));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(SchemaNames(r), (std::vector<std::string>{"a", "b", "c"}));
  // The suffix keeps both sides unsigned, which avoids a signed and unsigned comparison inside the
  // macro.
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Schemas()[0].Description, "about a");
  EXPECT_EQ(r.Get("x"), nullptr);
}

TEST(ToolRegistry, ReplacingKeepsPlaceAndRefreshesCanonicalSchema) {
  Registry r;
  r.Add(std::make_shared<FakeTool>("b"));
  r.Add(std::make_shared<FakeTool>("a"));
  auto replacement = std::make_shared<FakeTool>(
      "b", R"({"type":"object", "required":["z","a"], "properties":{}})");
  r.Add(replacement);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r.Get("b"), replacement);
  // Index 1 is "b" because Schemas sorts by name, although "b" comes first in Names. The canonical
  // form has sorted keys, no spaces and a sorted "required" list, so ["z","a"] comes back as
  // ["a","z"].
  EXPECT_EQ(r.Schemas()[1].Parameters, R"({"properties":{},"required":["a","z"],"type":"object"})");
}

TEST(ToolRegistry, SuspendedPrefixRefusesAddsUntilResumedExactly) {
  Registry r;
  r.Add(std::make_shared<FakeTool>("mcp__docs__search"));
  r.Add(std::make_shared<FakeTool>("mcp__docs__read"));
  r.Add(std::make_shared<FakeTool>("read_file"));
  // The result is the number of tools taken out: both docs tools go and read_file stays.
  EXPECT_EQ(r.SuspendPrefix("mcp__docs__"), 2);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"read_file"}));
  // An Add under a suspended prefix is dropped without an error, so the length is the only sign of
  // it.
  r.Add(std::make_shared<FakeTool>("mcp__docs__search"));
  EXPECT_EQ(r.Len(), 1u);
  r.ResumePrefix("mcp__");  // a shorter prefix does not lift the suspension
  r.Add(std::make_shared<FakeTool>("mcp__docs__search"));
  EXPECT_EQ(r.Len(), 1u);
  // Resuming brings nothing back by itself. Only the search tool added afterwards appears, at the
  // end of the order, and the read tool stays gone.
  r.ResumePrefix("mcp__docs__");
  r.Add(std::make_shared<FakeTool>("mcp__docs__search"));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"read_file", "mcp__docs__search"}));
}

// Exactly the named tools go, never a tool that merely shares their beginning.
TEST(ToolRegistry, RemoveNames) {
  Registry r;
  for (const char* n : {"mcp__a__x", "bash", "mcp__a__y", "mcp__a__xy", "mcp__ab__z"}) {
    r.Add(std::make_shared<FakeTool>(n));
  }
  // Unknown names are passed over and not counted: three names are given, two exist, so the result
  // is 2.
  EXPECT_EQ(r.RemoveNames({"mcp__a__x", "mcp__a__y", "mcp__a__gone"}), 2);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"bash", "mcp__a__xy", "mcp__ab__z"}));
  EXPECT_EQ(r.Schemas().size(), 3u);
  EXPECT_EQ(r.RemoveNames({}), 0);
  EXPECT_EQ(r.RemoveNames({"bash", "mcp__a__xy", "mcp__ab__z"}), 3);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.Schemas().empty());
}

// Has the fixed name "writer". An empty change makes Preview fail, and paths may hold a list or an
// error, so one class covers both the working and the failing cases.
class PreviewTool : public FakeTool, public Previewer, public ArtifactReporter {
 public:
  PreviewTool(bool read_only, std::optional<diff::Change> change,
              Result<std::vector<std::string>> paths)
      : FakeTool("writer", "{}", read_only), change_(std::move(change)), paths_(std::move(paths)) {}
  Result<diff::Change> Preview(std::string_view) const override {
    if (!change_) return Error::New("no preview");
    return *change_;
  }
  Result<std::vector<std::string>> ArtifactPaths(std::string_view) const override {
    return paths_;
  }

 private:
  std::optional<diff::Change> change_;
  Result<std::vector<std::string>> paths_;
};

TEST(ToolContract, PreviewChangeOnlyForWritersWithTextPreviews) {
  diff::Change text = diff::Build("a.txt", "x\n", "y\n", diff::kKindModify);
  // A copy that differs from the text change only in its flag, so a refusal can come from nothing
  // else.
  diff::Change binary = text;
  binary.Binary = true;
  struct Case {
    const char* what;
    ToolPtr tool;
    bool want;
  };
  const std::vector<Case> cases = {
      {"writer", std::make_shared<PreviewTool>(false, text, std::vector<std::string>{}), true},
      {"read-only", std::make_shared<PreviewTool>(true, text, std::vector<std::string>{}), false},
      {"no previewer", std::make_shared<FakeTool>("plain"), false},
      {"failing", std::make_shared<PreviewTool>(false, std::nullopt, std::vector<std::string>{}),
       false},
      {"binary", std::make_shared<PreviewTool>(false, binary, std::vector<std::string>{}), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    auto got = PreviewChange(c.tool, "{}");
    EXPECT_EQ(got.has_value(), c.want) << c.what;
    // The diff is compared only when there is a change, since most cases expect an empty optional
    // that must not be dereferenced.
    if (got) {
      EXPECT_EQ(got->Diff, text.Diff);
    }
  }
}

TEST(ToolContract, ReportedArtifactPathsTrimsDropsEmptiesAndRepeats) {
  // Trimming has to come before the check for repeats: " a.txt" and "a.txt" count as one path only
  // once the space is gone. The empty entry is dropped and the first-seen order is kept.
  auto tool = std::make_shared<PreviewTool>(
      false, std::nullopt, std::vector<std::string>{" a.txt", "", "a.txt", "b.txt "});
  EXPECT_EQ(ReportedArtifactPaths(tool, "{}"), (std::vector<std::string>{"a.txt", "b.txt"}));
  auto failing = std::make_shared<PreviewTool>(false, std::nullopt, Error::New("bad args"));
  EXPECT_TRUE(ReportedArtifactPaths(failing, "{}").empty());
  // This tool does have a path to report, so the empty result comes from its being read-only.
  auto read_only = std::make_shared<PreviewTool>(true, std::nullopt,
                                                 std::vector<std::string>{"a"});
  EXPECT_TRUE(ReportedArtifactPaths(read_only, "{}").empty());
  EXPECT_TRUE(ReportedArtifactPaths(std::make_shared<FakeTool>("x"), "{}").empty());
}

TEST(ToolContract, ProgressAndSessionTravelInTheCallContext) {
  CallContext ctx;
  EXPECT_FALSE(ProgressFrom(ctx).second);
  std::string seen;
  // The callback holds a reference to seen, which therefore has to outlive both the context and
  // the function taken from it.
  CallContext with = WithProgress(ctx, [&](std::string_view chunk) { seen += chunk; });
  auto [fn, ok] = ProgressFrom(with);
  // An assertion that ends the test here keeps fn from being called when the context carried no
  // callback.
  ASSERT_TRUE(ok);
  fn("out");
  EXPECT_EQ(seen, "out");
  EXPECT_FALSE(ProgressFrom(ctx).second);  // the original is unchanged
  with.session_id = "  s1 ";
  EXPECT_EQ(SessionFromContext(with), "s1");
}

TEST(ToolCatalogue, SortedLookupAndDuplicateStopsStartup) {
  // Registered in reverse order, so that a sorted result cannot be mere insertion order.
  RegisterBuiltin(std::make_shared<FakeTool>("zz_test_tool"));
  RegisterBuiltin(std::make_shared<FakeTool>("aa_test_tool"));
  auto all = Builtins();
  // A lower bound rather than an exact count leaves room for other built-ins in the same program.
  ASSERT_GE(all.size(), 2u);
  // The strict comparison proves that names are unique as well as sorted.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]->Name(), all[i]->Name());
  EXPECT_EQ(LookupBuiltin("zz_test_tool")->Name(), "zz_test_tool");
  EXPECT_EQ(LookupBuiltin("missing"), nullptr);
  // The duplicate ends the process, so googletest runs this statement in a child process and
  // checks its exit code and error output while the test itself carries on.
  EXPECT_EXIT(RegisterBuiltin(std::make_shared<FakeTool>("aa_test_tool")),
              ::testing::ExitedWithCode(1), "tool: duplicate built-in aa_test_tool");
}

TEST(ToolContract, FileMutationGroup) {
  // The group is decided from the name alone; no tool has to be registered for the question to be
  // answered.
  for (const char* name : {"edit_file", "fill_pleading_template", "knowledge_base_delete"}) {
    EXPECT_TRUE(IsFileMutationTool(name)) << name;
  }
  for (const char* name : {"bash", "read_file", "Edit", ""}) {
    EXPECT_FALSE(IsFileMutationTool(name)) << name;
  }
}

// A tool whose description the test changes while it is registered, as a tool listing what
// it can reach does.
class ChangingTool : public FakeTool {
 public:
  using FakeTool::FakeTool;
  std::string Description() const override {
    std::lock_guard lock(mu_);
    return description_;
  }
  void SetDescription(std::string d) {
    std::lock_guard lock(mu_);
    description_ = std::move(d);
  }

 private:
  // Mutable because Description is const and still has to take the lock.
  mutable std::mutex mu_;
  std::string description_ = "first";
};

// The shared list stands while nothing changed and is made again after any change to the tool
// set, a replaced tool's schema or a tool's description.
TEST(ToolRegistry, SharedListFollowsEveryChange) {
  // One change and the list expected after it. An empty b_parameters means that "b" is no longer
  // listed.
  struct Case {
    const char* change;
    std::function<void(Registry&, ChangingTool&)> apply;
    std::vector<std::string> names;  // of the list after the change
    std::string changing_description, b_parameters;
  };
  const std::string object = R"({"type":"object"})";
  const Case cases[] = {
      {"nothing", [](Registry&, ChangingTool&) {}, {"a", "b", "mcp__s__x"}, "first", object},
      {"a tool added", [](Registry& r, ChangingTool&) { r.Add(std::make_shared<FakeTool>("c")); },
       {"a", "b", "c", "mcp__s__x"}, "first", object},
      {"a tool replaced with another schema",
       [](Registry& r, ChangingTool&) { r.Add(std::make_shared<FakeTool>("b", R"({"type":"object", "required":["z","a"]})")); },
       {"a", "b", "mcp__s__x"}, "first", R"({"required":["a","z"],"type":"object"})"},
      {"a description changed", [](Registry&, ChangingTool& t) { t.SetDescription("second"); },
       {"a", "b", "mcp__s__x"}, "second", object},
      {"a tool removed", [](Registry& r, ChangingTool&) { r.RemoveNames({"b"}); }, {"a", "mcp__s__x"}, "first", ""},
      {"a server suspended", [](Registry& r, ChangingTool&) { r.SuspendPrefix("mcp__s__"); }, {"a", "b"}, "first", object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Registry r;
    auto changing = std::make_shared<ChangingTool>("a");
    r.Add(changing);
    r.Add(std::make_shared<FakeTool>("mcp__s__x"));
    r.Add(std::make_shared<FakeTool>("b"));
    // The result is dereferenced further down, so comparing two of them asks whether they are the
    // same list object, not whether their contents agree.
    const auto before = r.SchemaList();
    ASSERT_EQ(r.SchemaList(), before);
    c.apply(r, *changing);
    const auto after = r.SchemaList();
    // Only the "nothing" case may keep the old list. The conversion to std::string makes this a
    // comparison of text; two plain character pointers would compare addresses.
    EXPECT_EQ(after == before, std::string(c.change) == "nothing");
    std::vector<std::string> names;
    std::string b_parameters;
    for (const auto& s : *after) {
      names.push_back(s.Name);
      if (s.Name == "b") b_parameters = s.Parameters;
    }
    EXPECT_EQ(names, c.names);
    // "a" sorts first in every case, so the front entry is always the changing tool.
    EXPECT_EQ(after->front().Description, c.changing_description);
    EXPECT_EQ(b_parameters, c.b_parameters);
    EXPECT_EQ(*after, r.Schemas());
  }
}

TEST(ToolRegistry, ConcurrentReadersSeeConsistentSnapshots) {
  Registry r;
  r.Add(std::make_shared<FakeTool>("stable"));
  // Declared after the registry, so the threads are destroyed, and thereby joined, before the
  // registry they read.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&r] {
      for (int n = 0; n < 300; ++n) {
        auto names = r.Names();
        auto schemas = r.Schemas();
        // "stable" is never removed, so a reader must find at least one name at whatever moment it
        // looks.
        EXPECT_FALSE(names.empty());
        EXPECT_NE(r.Get("stable"), nullptr);
        for (const auto& s : schemas) EXPECT_FALSE(s.Parameters.empty());
      }
    });
  }
  for (int n = 0; n < 300; ++n) {
    // Seven names in rotation make later rounds replace tools: n = 8 adds t1 again after n = 1.
    // Every fifth round also removes two, so readers meet additions, replacements and removals.
    r.Add(std::make_shared<FakeTool>("mcp__srv__t" + std::to_string(n % 7)));
    if (n % 5 == 0) r.RemoveNames({"mcp__srv__t0", "mcp__srv__t3"});
  }
  // Destroying the jthreads joins them, so the last check runs with no reader left.
  readers.clear();
  EXPECT_EQ(r.Names().front(), "stable");
}

}  // namespace
}  // namespace vusk::tool
