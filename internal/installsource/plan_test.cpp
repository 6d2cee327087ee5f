// Planning from local sources and package names; nothing may be written by a plan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/installsource/test_fixture.h"

namespace vusk::installsource {
namespace {

using testing::Call;
using testing::SkillText;
using testing::Workspace;
using json = nlohmann::json;

// Collects one key from each action in order. A missing key gives "", so the result has one
// element per action and a comparison shows which one lacks it.
std::vector<std::string> Field(const json& actions, const char* key) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.value(key, ""));
  return out;
}

TEST(InstallPlan, ToolContract) {
  Workspace ws;
  auto t = NewTool(ws.Base());
  EXPECT_EQ(t->Name(), "install_source");
  EXPECT_FALSE(t->ReadOnly());
  json schema = json::parse(t->Schema());
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  // Sorted so that this comparison checks the set of names alone; their declared order is checked
  // on the schema text below.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"apply", "args", "command", "env", "headers", "kind",
                                            "mode", "name", "op", "planId", "replace", "scope",
                                            "source", "strict", "tier", "transport"}));
  // The schema itself requires nothing, because install needs a source while uninstall needs a
  // name. Those demands are made when the call runs, as ArgumentErrors checks.
  EXPECT_EQ(schema["required"], json::array());
  EXPECT_EQ(schema["properties"]["args"]["items"]["type"], "string");
  EXPECT_EQ(schema["properties"]["env"]["additionalProperties"]["type"], "string");
  // The schema keeps the declared order of its properties.
  EXPECT_LT(t->Schema().find("\"op\""), t->Schema().find("\"planId\""));
}

TEST(InstallPlan, ArgumentErrors) {
  Workspace ws;
  auto t = NewTool(ws.Base());
  struct Case {
    json args;
    std::string want;
  };
  // The cases pin down that op is matched with its case, that a name of blanks counts as empty,
  // that a source does not stand in for the name of an uninstall, and that kind "skill" keeps a
  // bare word from being planned as a package.
  const Case cases[] = {
      {json::object(), "install_source requires a non-empty source"},
      {{{"op", "Install"}, {"source", "x"}},
       "install_source: op \"Install\" is not supported (want install|uninstall)"},
      {{{"op", "uninstall"}, {"name", "  "}, {"source", "ignored"}},
       "install_source: op=uninstall requires a non-empty name"},
      {{{"source", 5}}, "install_source: invalid args: field \"source\" must be a string"},
      {{{"source", "server-everything"}, {"kind", "skill"}},
       "install_source: source is not readable: source \"server-everything\" is not a readable "
       "local path, URL, or supported package name"},
  };
  for (const Case& c : cases) {
    auto o = Call(t, c.args);
    EXPECT_FALSE(o.ok) << c.args.dump();
    EXPECT_EQ(o.error, c.want) << c.args.dump();
  }
}

// Without a mode, a folder that holds one SKILL.md is copied. Registering it names the parent
// instead, because a skill root is the folder that contains skill folders: for src/review that is
// src.
TEST(InstallPlan, SkillFolderCopiesOrRegistersItsParent) {
  Workspace ws;
  ws.Write("src/review/SKILL.md", SkillText("Review a contract"));
  auto t = NewTool(ws.Base());
  const std::string folder = ws.Path("src/review");

  auto copy = Call(t, {{"source", folder}});
  ASSERT_TRUE(copy.ok) << copy.error;
  EXPECT_EQ(copy.result["status"], "planned");
  ASSERT_EQ(copy.result["actions"].size(), 1u);
  const json& a = copy.result["actions"][0];
  EXPECT_EQ(a["action"], "copy_skill");
  EXPECT_EQ(a["source"], folder);
  // The risk comes from copying a whole directory; SingleSkillFiles expects "low" for a lone file.
  EXPECT_EQ(a["riskLevel"], "medium");
  EXPECT_EQ(a["riskReasons"], json::array({"copy of a directory"}));
  EXPECT_EQ(a["scope"], "project");
  EXPECT_EQ(a["target"], ws.work + "/.vusk/skills/review/SKILL.md");
  EXPECT_EQ(copy.result["kinds"], (json{{"skill", 1}, {"mcp", 0}}));

  auto reg = Call(t, {{"source", folder}, {"mode", "register"}});
  ASSERT_TRUE(reg.ok) << reg.error;
  EXPECT_EQ(reg.result["actions"][0]["action"], "register_skill_root");
  EXPECT_EQ(reg.result["actions"][0]["target"], ws.Path("src"));
  // Both calls were plans, so not even the parent of the target folder may exist afterwards.
  EXPECT_FALSE(testing::ExistsNoFollow(ws.work + "/.vusk"));
}

// One folder mixes skills that must be found with entries that must be passed over. Left without a
// mode it gives a single action that registers the folder itself, while mode "copy" gives one
// action per skill.
TEST(InstallPlan, FolderOfManySkills) {
  Workspace ws;
  ws.Write("kit/a/SKILL.md", SkillText("A"));
  ws.Write("kit/b/SKILL.md", SkillText("B"));
  ws.Write("kit/notes.md", SkillText("Notes"));
  // Four folders below the root, this file lies beyond the depth of the scan, and the expected
  // names leave it out.
  ws.Write("kit/w/x/y/z/SKILL.md", SkillText("too deep"));
  ws.Write("kit/.git/hooks/SKILL.md", SkillText("never read"));
  // The link must not be followed out of the folder, and the pipe, despite its .md name, must not
  // be opened in a way that waits for a writer.
  ASSERT_EQ(::symlink("/etc", ws.Path("kit/linked").c_str()), 0);
  ASSERT_EQ(::mkfifo(ws.Path("kit/pipe.md").c_str(), 0600), 0);
  auto t = NewTool(ws.Base());

  auto reg = Call(t, {{"source", ws.Path("kit")}});
  ASSERT_TRUE(reg.ok) << reg.error;
  ASSERT_EQ(reg.result["actions"].size(), 1u);
  EXPECT_EQ(reg.result["actions"][0]["action"], "register_skill_root");
  EXPECT_EQ(reg.result["actions"][0]["target"], ws.Path("kit"));
  // The names are expected in sorted order, with the loose file notes.md listed beside the two
  // folders.
  EXPECT_EQ(reg.result["actions"][0]["skills"], json::array({"a", "b", "notes"}));

  auto copy = Call(t, {{"source", ws.Path("kit")}, {"mode", "copy"}});
  ASSERT_TRUE(copy.ok) << copy.error;
  EXPECT_EQ(Field(copy.result["actions"], "name"), (std::vector<std::string>{"a", "b", "notes"}));
  EXPECT_EQ(Field(copy.result["actions"], "action"), (std::vector<std::string>(3, "copy_skill")));
}

TEST(InstallPlan, ScanStopsAtTwoHundredSkills) {
  // The two counts sit on either side of the limit: 200 skills still plan and one more fails the
  // whole scan instead of cutting the list short.
  for (int count : {200, 201}) {
    SCOPED_TRACE(count);
    Workspace ws;
    // Starting at 1000 gives each name four digits, from s1000 to s1200, so that the names are
    // distinct and sort in numeric order.
    for (int i = 0; i < count; ++i)
      ws.Write("many/s" + std::to_string(1000 + i) + ".md", SkillText("d"));
    auto o = Call(NewTool(ws.Base()), {{"source", ws.Path("many")}, {"kind", "skill"}});
    if (count == 200) {
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.result["actions"][0]["skillCount"], 200);
    } else {
      EXPECT_EQ(o.error, "install_source: manifest did not validate: too many skills under " +
                             ws.Path("many") + "; limit is 200");
    }
  }
}

TEST(InstallPlan, SingleSkillFiles) {
  Workspace ws;
  const std::string no_desc = ws.Write("f/plain.md", "Just text.\n");
  // Has a description but a body of blanks, so it gets past the description check and reaches the
  // one for an empty body.
  const std::string blank = ws.Write("f/blank.md", "---\ndescription: d\n---\n  \n");
  const std::string txt = ws.Write("f/notes.txt", SkillText("d"));
  const std::string bad_name = ws.Write("f/x.md", "---\nname: bad name\ndescription: d\n---\nb\n");
  const std::string fifo = ws.Path("f/pipe.md");
  // A plain open of a pipe for reading blocks until a writer appears. This case can end only if
  // the reader opens without blocking and then refuses what is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto t = NewTool(ws.Base());
  struct Case {
    json args;
    std::string error;  // empty: planned
  };
  // The first two files fail because strict is on unless the call turns it off; the same two files
  // then plan with strict set to false. The invalid name is reported as it stands in the
  // frontmatter, not as the file's stem "x".
  const Case cases[] = {
      {{{"source", no_desc}, {"kind", "skill"}},
       "install_source: manifest did not validate: skill \"plain\" at " + no_desc +
           " is missing description frontmatter"},
      {{{"source", blank}, {"kind", "skill"}},
       "install_source: manifest did not validate: skill \"blank\" at " + blank +
           " has an empty body"},
      {{{"source", no_desc}, {"kind", "skill"}, {"strict", false}}, ""},
      {{{"source", blank}, {"kind", "skill"}, {"strict", false}}, ""},
      {{{"source", txt}, {"kind", "skill"}},
       "install_source: kind does not match source: not a markdown skill file: " + txt},
      {{{"source", bad_name}, {"kind", "skill"}},
       "install_source: manifest did not validate: skill \"bad name\" at " + bad_name +
           " has an invalid name"},
      {{{"source", fifo}, {"kind", "skill"}}, "read " + fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    auto o = Call(t, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok) << c.args.dump() << " " << o.error;
      // Guarded because a failed call may have no actions to index; the expectation above has
      // already recorded the failure.
      if (o.ok) EXPECT_EQ(o.result["actions"][0]["riskLevel"], "low");
    } else {
      EXPECT_EQ(o.error, c.error) << c.args.dump();
    }
  }
}

// The identifier must stay the same for the same request and change with an argument or a file
// that alters what would be installed.
TEST(InstallPlan, PlanIdentifierFollowsWhatMatters) {
  Workspace ws;
  const std::string file = ws.Write("s/one.md", SkillText("One"));
  auto t = NewTool(ws.Base());
  // Gives "" on failure after recording it, so the remaining comparisons still run.
  auto id = [&](json args) {
    auto o = Call(t, args);
    EXPECT_TRUE(o.ok) << o.error;
    return o.ok ? o.result["planId"].get<std::string>() : std::string();
  };
  const json base = {{"source", file}};
  const std::string first = id(base);
  EXPECT_EQ(first.rfind("sha256:", 0), 0u);
  // Seven characters for the prefix "sha256:" and 32 for the digest text, 39 in all.
  EXPECT_EQ(first.size(), 7u + 32u);
  EXPECT_EQ(id(base), first);
  json with_plan_id = base;
  with_plan_id["planId"] = "sha256:whatever";
  // The planId argument must not feed into the identifier, or a caller that sends back the id it
  // was given would get a different one.
  EXPECT_EQ(id(with_plan_id), first);
  for (auto [key, value] :
       {std::pair<const char*, json>{"strict", false}, {"replace", true}, {"tier", "eager"}}) {
    // Each round starts again from base, so exactly one argument differs and a failure names the
    // one that was ignored.
    json changed = base;
    changed[key] = value;
    EXPECT_NE(id(changed), first) << key;
  }
  // Path and arguments stay the same here, so the difference can come only from the content of the
  // file.
  ws.Write("s/one.md", SkillText("One, edited"));
  EXPECT_NE(id(base), first);
}

TEST(InstallPlan, PackagesArePinnedToThePublishedVersion) {
  Workspace ws;
  testing::FakeNpm npm(ws, testing::kEverythingNpm);
  auto t = NewTool(ws.Base());
  auto o = Call(t, {{"source", "@modelcontextprotocol/server-everything"}});
  ASSERT_TRUE(o.ok) << o.error;
  const json& a = o.result["actions"][0];
  EXPECT_EQ(a["action"], "install_mcp_server");
  // The server name is the package name without its "@" and with the slash turned into a dash.
  EXPECT_EQ(a["name"], "modelcontextprotocol-server-everything");
  EXPECT_EQ(a["command"], "npx");
  // The version is written into the package argument, so running the server later does not pick up
  // whatever is newest by then.
  EXPECT_EQ(a["args"], json::array({"-y", "@modelcontextprotocol/server-everything@2026.8.31"}));
  EXPECT_EQ(a["scope"], "global");
  EXPECT_EQ(a["transport"], "stdio");

  auto missing = Call(t, {{"source", "no-such-package"}});
  EXPECT_FALSE(missing.ok);
  // Checked as a part of the message, so the text around the failed command may vary.
  EXPECT_NE(missing.error.find("npm view no-such-package version: exit status 1"),
            std::string::npos)
      << missing.error;

  // A command and args given by the caller are planned as they are, in place of npx and a pinned
  // package.
  auto given = Call(t, {{"source", "tool-x"}, {"command", "/opt/tool-x"}, {"args", {"--stdio"}}});
  ASSERT_TRUE(given.ok) << given.error;
  EXPECT_EQ(given.result["actions"][0]["command"], "/opt/tool-x");
  EXPECT_EQ(given.result["actions"][0]["args"], json::array({"--stdio"}));
}

TEST(InstallPlan, PackageLookupIsBoundedInTime) {
  // A client that never answers, and one that answers but does not end.
  for (const std::string script : {"exec sleep 60\n", "echo 1.0.0; exec >&-; exec sleep 60\n"}) {
    // The second script prints a version and closes its output, so a reader sees the end of the
    // stream while the process lives on. Limiting the read alone would not be enough; the wait for
    // the exit has to obey the deadline as well.
    SCOPED_TRACE(script);
    Workspace ws;
    testing::FakeNpm npm(ws, script);
    auto t = NewTool(ws.Base());
    // The deadline of 300 ms is far below the 60 seconds the scripts sleep, so the expected "timed
    // out" must come from the context and not from the script ending.
    auto [ctx, cancel] =
        Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    tool::CallContext call;
    call.ctx = ctx;
    tool::CallResult r = t->Execute(call, R"({"source":"slow-package"})");
    // Called before the assertions, since a failing ASSERT returns from the test at once and would
    // skip it.
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.Err->Text().find("npm view slow-package version: timed out"), std::string::npos)
        << r.Err->Text();
  }
}

}  // namespace
}  // namespace vusk::installsource
