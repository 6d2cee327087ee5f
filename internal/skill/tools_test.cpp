/*
 * Drives the skill tools against real stores in a temporary directory, with a recording runner in
 * place of subagent runs. The fixture shares the directory, the warning stream and the call log
 * among the stores and tools of one test, so a skill file written midway is visible to tools built
 * earlier. The failed-write check needs two processes: the fixture test starts the child job,
 * which limits its own file size, attempts the write and reports the outcome through its exit
 * code.
 */
#include "internal/skill/tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/base/json.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::skill {
namespace {

namespace fs = std::filesystem;
using vusk::testing::TempDir;

// The description is derived from the name, so commit gets "built-in commit", which the read_skill
// test expects back in the rendered text.
struct Skill Builtin(std::string name, std::string run_as, std::string body) {
  struct Skill s;
  s.Name = std::move(name);
  s.Description = "built-in " + s.Name;
  s.RunAs = std::move(run_as);
  s.Body = std::move(body);
  return s;
}

// Four subagent skills and one inline skill, so both kinds can be tested without files on disk.
// The order matters: one test erases the second entry to make research disappear. The skill
// security-review has a hyphen while its dedicated tool is named security_review.
std::vector<struct Skill> FakeBuiltins() {
  return {Builtin("explore", kRunSubagent, "Explore."),
          Builtin("research", kRunSubagent, "Research."),
          Builtin("review", kRunSubagent, "Review the diff."),
          Builtin("security-review", kRunSubagent, "Security."),
          Builtin("commit", kRunInline, "Write a commit message.")};
}

// What the runner was asked, and what it answers.
struct RunnerLog {
  std::mutex mu;
  // Absent options leave their slots empty: review with the task "check auth" and no references is
  // logged as "review|check auth||".
  std::vector<std::string> calls;  // "<skill>|<task>|<continue>|<fork>"
};

// The returned runner shares ownership of the log with the fixture. The task "fail" is the one
// that gives an error, and it is logged first, so a test can tell a run that failed from a call
// that was refused before reaching the runner.
SubagentRunner Recording(std::shared_ptr<RunnerLog> log) {
  return [log](const tool::CallContext&, const struct Skill& s, const std::string& task,
               const SubagentRunOptions& o) -> Result<std::string> {
    std::lock_guard lock(log->mu);
    log->calls.push_back(s.Name + "|" + task + "|" + o.ContinueFrom + "|" + o.ForkFrom);
    if (task == "fail") return Error::New("continue_from and fork_from are mutually exclusive");
    return "answer of " + s.Name;
  };
}

class SkillToolsTest : public ::testing::Test {
 protected:
  // With project false the project root stays unset, which gives a store without a workspace.
  // Home, project root and warning stream always come from the fixture, but built-ins supplied by
  // the caller are kept. Stores made in one test share the same folders and therefore see each
  // other's files.
  StorePtr Make(Options o = {}, bool project = true) {
    o.HomeDir = (dir / "home").string();
    if (project) o.ProjectRoot = (dir / "proj").string();
    o.Stderr = &warnings;
    if (!o.Builtins) o.Builtins = FakeBuiltins;
    return std::make_shared<const Store>(std::move(o));
  }

  static tool::CallResult Call(const tool::ToolPtr& t, std::string_view args) {
    return t->Execute(tool::CallContext{}, args);
  }
  // A success comes back marked "(no error)", so a comparison with an expected error fails and
  // shows the unexpected text instead of reading an error that is not there.
  static std::string ErrorText(const tool::CallResult& r) {
    return r.ok() ? "(no error) " + r.Text : r.Err->Text();
  }

  TempDir dir;
  std::ostringstream warnings;
  std::shared_ptr<RunnerLog> log = std::make_shared<RunnerLog>();
};

TEST_F(SkillToolsTest, RunSkillInlinesOrRunsAndRefusesWhatDoesNotFit) {
  dir.Write("proj/.vusk/skills/deploy/SKILL.md",
            "---\ndescription: Ship it\n---\nDeploy carefully.\n");
  StorePtr store = Make();
  tool::ToolPtr run = NewRunSkillTool(store, Recording(log));
  const std::string deploy_path = (dir / "proj/.vusk/skills/deploy/SKILL.md").string();

  // Exactly one of text and error is set in each case; a null text selects the failure branch of
  // the loop.
  struct Case {
    const char* args;
    const char* text;   // expected text on success
    const char* error;  // expected error (prefix) on failure
  };
  // Built at run time because the text contains the path inside the temporary directory. The table
  // keeps c_str() pointers into this string and the next, so both must outlive it unchanged.
  const std::string pinned =
      "<skill-pin name=\"deploy\">\n# Skill: deploy\n> Ship it\n(scope: "
      "project · " +
      deploy_path + ")\n\nDeploy carefully.\n\nArguments: to staging\n</skill-pin>";
  const std::string unknown_explore =
      "unknown skill \"explore,\" — available: commit, deploy, explore, research, review, "
      "security-review";
  // A bracketed tag before the name is dropped, so "[🧬 subagent] review" runs review. A trailing
  // comma is not repaired: "explore," stays unknown and the error lists what is available. A name
  // wholly in backticks is refused as a mere marker, although a skill called deploy exists.
  const Case cases[] = {
      {R"({"name":"deploy","arguments":"  to staging "})", pinned.c_str(), nullptr},
      {R"({"name":"[🧬 subagent] review","arguments":"check auth"})", "answer of review",
       nullptr},
      {R"({"name":"explore,","arguments":"x"})", nullptr, unknown_explore.c_str()},
      {R"({"name":"`deploy`"})", nullptr,
       "run_skill requires a 'name' argument (got \"`deploy`\", which is just a marker/tag)"},
      {R"({"name":"review","arguments":"  ","continue_from":"sa_1"})", nullptr,
       "run_skill: skill \"review\" is a subagent and requires 'arguments' — the subagent has no "
       "other context, so describe the concrete task"},
      {R"({"name":"deploy","fork_from":"sa_2"})", nullptr,
       "run_skill: continue_from/fork_from are only valid for runAs=subagent skills"},
      {R"({"name":"review","arguments":"fail"})", nullptr,
       "continue_from and fork_from are mutually exclusive"},
      {R"({"name":7})", nullptr, "invalid args: "},
      {"not json", nullptr, "invalid args: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tool::CallResult r = Call(run, c.args);
    if (c.text != nullptr) {
      ASSERT_TRUE(r.ok()) << ErrorText(r);
      EXPECT_EQ(r.Text, c.text);
    } else {
      ASSERT_FALSE(r.ok());
      // Only the start is compared, because the text after "invalid args: " is the detail of the
      // particular decoding failure.
      EXPECT_TRUE(r.Err->Text().starts_with(c.error)) << r.Err->Text();
    }
  }
  // Of the nine calls two reached the runner. The inline deploy ran without it, and the refused
  // calls, such as review with blank arguments, stopped earlier.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"review|check auth||", "review|fail||"}));

  Call(run, R"({"name":"explore","arguments":" a task ","continue_from":" sa_9 ","fork_from":""})");
  // Blanks around the task and the reference are gone, and the empty fork_from leaves the last
  // slot empty.
  EXPECT_EQ(log->calls.back(), "explore|a task|sa_9|");

  tool::ToolPtr no_runner = NewRunSkillTool(store, nullptr);
  EXPECT_EQ(ErrorText(Call(no_runner, R"({"name":"review","arguments":"x"})")),
            "run_skill: skill \"review\" is runAs=subagent but no subagent runner is configured "
            "in this session");
  // The inline commit needs no runner, so a null one does not matter here.
  EXPECT_TRUE(Call(no_runner, R"({"name":"commit"})").ok());
}

TEST_F(SkillToolsTest, ReadSkillReadsInlinePlaybooksOnly) {
  StorePtr store = Make();
  tool::ToolPtr read = NewReadSkillTool(store);
  EXPECT_TRUE(read->ReadOnly());
  tool::CallResult r = Call(read, R"({"name":"commit","arguments":" now "})");
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  // A built-in has no file, so "(builtin)" stands where a project skill shows its path. The
  // arguments are trimmed from " now " to "now".
  EXPECT_EQ(r.Text,
            "<skill-pin name=\"commit\">\n# Skill: commit\n> built-in commit\n(scope: builtin · "
            "(builtin))\n\nWrite a commit message.\n\nArguments: now\n</skill-pin>");
  // Reading a subagent skill would put its instructions into the caller's own conversation, so the
  // error points to the tools that execute it.
  EXPECT_EQ(ErrorText(Call(read, R"({"name":"review"})")),
            "read_skill: skill \"review\" is a subagent and must be executed, not read — use "
            "run_skill (or the dedicated review tool)");
  EXPECT_TRUE(ErrorText(Call(read, R"({"name":"nope"})")).starts_with("unknown skill \"nope\""));
  EXPECT_EQ(ErrorText(Call(read, R"({"name":"[x]"})")),
            "read_skill requires a 'name' argument (got \"[x]\", which is just a marker/tag)");
}

TEST_F(SkillToolsTest, DedicatedToolsFollowTheStoreAtCallTime) {
  std::vector<std::string> names;
  for (const auto& t : BuiltinSubagentTools(Make(), Recording(log))) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"explore", "research", "review", "security_review"}));

  names.clear();
  // Disabling one built-in shortens the list from four tools to three and keeps the order of the
  // rest. The null runner does not prevent the tools from being built.
  for (const auto& t :
       BuiltinSubagentTools(Make({.DisabledNames = {"security-review"}}), nullptr)) {
    names.push_back(t->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"explore", "research", "review"}));

  StorePtr store = Make();
  auto tools = BuiltinSubagentTools(store, Recording(log));
  // The fixed indexes in this test depend on the tool order checked above: 0 is explore, 1
  // research, 2 review and 3 security_review.
  const tool::ToolPtr& security = tools[3];
  tool::CallResult r = Call(security, R"({"task":" full ","fork_from":" sa_3 "})");
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  EXPECT_EQ(r.Text, "answer of security-review");
  // The runner sees the skill's hyphenated name, not the tool's, with both the task and the
  // reference trimmed.
  EXPECT_EQ(log->calls.back(), "security-review|full||sa_3");
  EXPECT_EQ(
      ErrorText(Call(security, R"({"task":"  "})")),
      "security_review requires a non-empty 'task' argument — describe the concrete question");
  auto schema = json::Parse(security->Schema());
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)["required"], json::Value::array({"task"}));
  // The schema text has to stay on one line.
  EXPECT_EQ(security->Schema().find('\n'), std::string::npos);

  // A project skill named review, marked inline, replaces the built-in after the tools were built.
  dir.Write("proj/.vusk/skills/review/SKILL.md", "---\ndescription: ours\n---\nOur review.\n");
  // The tool object is older than the file, so this error shows that the skill is looked up at
  // call time. The file has no runAs key, which makes the skill inline, and a dedicated tool
  // refuses to run an inline skill.
  EXPECT_EQ(ErrorText(Call(tools[2], R"({"task":"general"})")),
            "review: skill \"review\" is overridden as inline; invoke it via run_skill instead");
  tool::CallResult inline_run = Call(NewRunSkillTool(store, nullptr), R"({"name":"review"})");
  ASSERT_TRUE(inline_run.ok());
  EXPECT_NE(inline_run.Text.find("Our review."), std::string::npos);

  EXPECT_EQ(ErrorText(Call(BuiltinSubagentTools(store, nullptr)[0], R"({"task":"x"})")),
            "explore: no subagent runner is configured in this session");
  // The skill is gone after the tool was built.
  auto gone = std::make_shared<bool>(false);
  // The flag is shared with the callback, so the same store can lose a skill after a tool for it
  // was built. The erased entry is the second one of FakeBuiltins.
  StorePtr shrinking = Make({.Builtins = [gone] {
    auto all = FakeBuiltins();
    if (*gone) all.erase(all.begin() + 1);  // research
    return all;
  }});
  // This must come before the flag is set; afterwards the list would have no research tool and
  // index 1 would be review.
  auto research = BuiltinSubagentTools(shrinking, Recording(log))[1];
  *gone = true;
  EXPECT_EQ(ErrorText(Call(research, R"({"task":"x"})")),
            "research: built-in skill \"research\" is not registered");
}

// Covers the order of sources: the resolver's answer first, then the skill's own model and effort,
// then none. Names that are missing or of the wrong type give none rather than an error.
TEST_F(SkillToolsTest, ProfilesComeFromTheResolverOrTheSkillItself) {
  dir.Write("proj/.vusk/skills/deep/SKILL.md",
            "---\ndescription: d\nrunAs: subagent\nmodel:  m-1 \neffort: high\n---\nGo.\n");
  dir.Write("proj/.vusk/skills/plain/SKILL.md", "---\ndescription: d\nmodel: ignored\n---\nGo.\n");
  StorePtr store = Make();
  // Answers for review alone, so every other skill shows what happens when a resolver is present
  // but has nothing to say.
  ProfileResolver only_review = [](const struct Skill& s) -> std::optional<event::Profile> {
    if (s.Name == "review") return event::Profile{"reviewer", "max"};
    return std::nullopt;
  };
  // The factory returns a plain tool pointer, so profile support has to be discovered by a cast,
  // which gives null for a tool without it.
  auto run = std::dynamic_pointer_cast<const tool::ProfileResolver>(
      NewRunSkillTool(store, Recording(log), only_review));
  ASSERT_TRUE(run);
  struct Case {
    const char* args;
    std::optional<std::pair<std::string, std::string>> profile;
  };
  // The tag is also dropped when it follows the name. For deep the resolver gives none and the
  // file's "model:  m-1 " is used trimmed, while plain names a model that is disregarded because
  // the skill is inline.
  const Case cases[] = {
      {R"({"name":"review [🧬 subagent]"})", std::make_pair("reviewer", "max")},
      {R"({"name":"deep"})", std::make_pair("m-1", "high")},
      {R"({"name":"explore"})", std::nullopt},  // neither resolver nor skill gives one
      {R"({"name":"plain"})", std::nullopt},    // inline
      {R"({"name":"missing"})", std::nullopt},
      {R"({"name":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto p = run->ResolveProfile(c.args);
    ASSERT_EQ(p.has_value(), c.profile.has_value());
    if (p) EXPECT_EQ(std::make_pair(p->Model, p->Effort), *c.profile);
  }
  auto tools = BuiltinSubagentTools(store, nullptr, only_review);
  auto review = std::dynamic_pointer_cast<const tool::ProfileResolver>(tools[2]);
  ASSERT_TRUE(review);
  // A dedicated tool already knows its skill, so its profile does not depend on arguments that can
  // be parsed.
  EXPECT_EQ(review->ResolveProfile("garbage")->Model, "reviewer");
}

// Each case installs a skill, runs it from the same store without reopening it, and then installs
// it again to see the duplicate refused.
TEST_F(SkillToolsTest, InstallSkillWritesWhereTheScopeSaysAndRunsAtOnce) {
  struct Case {
    const char* what;
    bool project;
    const char* scope;
    const char* written_under;  // relative to the temp dir; empty: fails
    const char* error;
  };
  // An unknown scope word falls back to the default, which is the project when there is a
  // workspace and the home folder when there is none. Asking for the project by name without a
  // workspace is the one combination that fails.
  const Case cases[] = {
      {"default in a workspace", true, "", "proj/.vusk/skills", nullptr},
      {"unknown word in a workspace", true, "team", "proj/.vusk/skills", nullptr},
      {"global in a workspace", true, " global ", "home/.vusk/skills", nullptr},
      {"unknown word without workspace", false, "team", "home/.vusk/skills", nullptr},
      {"project without workspace", false, "project", "",
       "install_skill: scope='project' requires a workspace — use scope='global'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorePtr store = Make({}, c.project);
    std::vector<std::string> hooked;
    tool::ToolPtr install = NewInstallSkillTool(
        store, [&](const std::string& name, const std::string& path, const std::string& scope) {
          hooked.push_back(name + "|" + path + "|" + scope);
        });
    // The cases share one temporary directory, so each needs a name of its own, s0 to s4; a
    // repeated name would be refused as already existing.
    const std::string name = "s" + std::to_string(n++);
    // The untidy input checks the normalising: blanks around the name go, the line break and
    // double blanks in the description become single blanks, and the blank lines ending the body
    // shrink to one line end.
    json::Value args = {{"name", " " + name + " "},
                        {"description", "Check\n  <dates>  &  more"},
                        {"body", "Step one.\n\n  \n"},
                        {"scope", c.scope},
                        {"model", "m"},
                        {"allowedTools", {"grep"}}};
    tool::CallResult r = Call(install, args.dump());
    if (c.error != nullptr) {
      EXPECT_EQ(ErrorText(r), c.error);
      // The hook must stay silent when nothing was written.
      EXPECT_TRUE(hooked.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << ErrorText(r);
    const std::string path = (dir / c.written_under / name / "SKILL.md").string();
    // The expected scope follows from where the file went, not from the word asked for: "team" in
    // a workspace is reported as "project".
    const std::string scope =
        std::string(c.written_under).starts_with("proj") ? "project" : "global";
    // The "{name}" in the note is literal text; only the slash form carries the real name.
    EXPECT_EQ(r.Text, "{\"name\":\"" + name +
                          "\",\"note\":\"Callable now via run_skill({name}) or /" + name +
                          ". Appears in the pinned Skills index on the next launch.\","
                          "\"ok\":true,\"path\":\"" +
                          path + "\",\"runAs\":\"inline\",\"scope\":\"" + scope + "\"}");
    // An inline skill gets neither model nor tools.
    EXPECT_EQ(dir.Read(std::string(c.written_under) + "/" + name + "/SKILL.md"),
              "---\nname: " + name + "\ndescription: Check <dates> & more\n---\n\nStep one.\n");
    EXPECT_EQ(hooked, (std::vector<std::string>{name + "|" + path + "|" + scope}));
    tool::CallResult again = Call(NewRunSkillTool(store, nullptr), "{\"name\":\"" + name + "\"}");
    ASSERT_TRUE(again.ok()) << ErrorText(again);
    EXPECT_NE(again.Text.find("Step one."), std::string::npos);
    // The same arguments now meet the file written above, and the error gives its path.
    EXPECT_EQ(ErrorText(Call(install, args.dump())),
              "skill \"" + name + "\" already exists at " + path);
  }
}

TEST_F(SkillToolsTest, InstallSkillValidatesAndWritesSubagentKeys) {
  StorePtr store = Make();
  tool::ToolPtr install = NewInstallSkillTool(store);
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"  ","description":"d","body":"b"})",
       "install_skill requires a non-empty 'name'"},
      {R"({"name":"a","description":" \n ","body":"b"})",
       "install_skill requires a non-empty 'description' — it is what appears in the Skills index"},
      {R"({"name":"a","description":"d","body":" \n"})",
       "install_skill requires a non-empty 'body' — the playbook the skill executes"},
      {R"({"name":"bad name","description":"d","body":"b"})",
       "invalid skill name \"bad name\" — use letters, digits, '_', '-', '.'"},
      {R"({"name":"a","description":"d","body":"b","allowedTools":"grep"})", "invalid args: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The call is repeated only to print the failure message, which is harmless because each of
    // these inputs should be refused before anything is written.
    EXPECT_TRUE(ErrorText(Call(install, c.args)).starts_with(c.error))
        << ErrorText(Call(install, c.args));
  }
  // Several refused cases used the name "a", so a folder here would mean that something was
  // created before validation finished.
  EXPECT_FALSE(fs::exists(dir / "proj/.vusk/skills/a"));

  // The raw string leaves \n and \t for the JSON parser to decode. A line break inside the model
  // would otherwise start a separate "agent" key in the file's header, so it must be folded to
  // "big agent: x" on one line. The empty tool name is dropped and the others are trimmed.
  tool::CallResult r = Call(install, R"({"name":"auditor","description":"Audit","body":"Rules.\t\n",
      "runAs":" subagent ","model":" big\nagent: x ","effort":"high",
      "allowedTools":[" read_file ","","grep"]})");
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  EXPECT_EQ(dir.Read("proj/.vusk/skills/auditor/SKILL.md"),
            "---\nname: auditor\ndescription: Audit\nrunAs: subagent\nmodel: big agent: x\n"
            "effort: high\nallowed-tools: read_file, grep\n---\n\nRules.\n");
  // Reading the file back through the store proves that the written keys parse to the same run
  // mode and tool list.
  std::optional<struct Skill> s = store->Read("auditor");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RunAs, kRunSubagent);
  EXPECT_EQ(s->AllowedTools, (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_NE(r.Text.find("\"runAs\":\"subagent\""), std::string::npos);
  EXPECT_NE(install->Description().find("'project' (default)"), std::string::npos);
  // The tool's description depends on the store: without a workspace it offers the global scope as
  // the only option.
  EXPECT_NE(NewInstallSkillTool(Make({}, false))->Description().find("'global' (only option"),
            std::string::npos);
}

// The writer of FailedWriteLeavesNoPartialSkill, for the store of <home> and <project>: with a
// tiny file-size limit its write fails with EFBIG half-way.
TEST(SkillToolsJob, ChildJobCreateUnderAFileSizeLimit) {
  // A normal run of the test binary has no child-job arguments and skips here, before the limits
  // below could affect other tests.
  auto args = vusk::testing::ChildJobArgs("create-under-limit");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  Options o;
  // The order, home and then project, must match the list the parent passes.
  o.HomeDir = args->at(0);
  o.ProjectRoot = args->at(1);
  std::ostringstream warnings;
  o.Stderr = &warnings;
  o.Builtins = FakeBuiltins;
  const Store store(std::move(o));
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first, because its default action would kill the process before the write
  // could return an error. The limit of 4096 bytes is far below the 1048576 bytes written next, so
  // the write starts and then fails.
  rlimit lim{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = store.CreateWithContent("big", "project", std::string(1 << 20, 'x'));
  ::_exit(r.ok() ? 0 : 3);
}

TEST_F(SkillToolsTest, FailedWriteLeavesNoPartialSkill) {
  StorePtr store = Make();
  // The child gets the parent's own folders, so whatever it leaves behind can be checked from
  // here.
  const pid_t pid = vusk::testing::StartChildJob(
      {"SkillToolsJob.ChildJobCreateUnderAFileSizeLimit", "create-under-limit",
       {(dir / "home").string(), (dir / "proj").string()}});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(pid, &status));
  // A child killed by a signal stops the test here, before its exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  // Code 3 means that the store reported the failure. Zero would mean that the write succeeded
  // despite the limit, or that the job was skipped.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(fs::exists(dir / "proj/.vusk/skills/big"));
  // The content is 4194305 bytes, one more than the limit named in the message.
  EXPECT_EQ(
      store->CreateWithContent("huge", "project", std::string((4 << 20) + 1, 'x')).error().Text(),
      "skill \"huge\" is larger than 4194304 bytes");
  EXPECT_FALSE(fs::exists(dir / "proj/.vusk/skills/huge"));
  // The retry is not blocked.
  EXPECT_TRUE(store->CreateWithContent("big", "project", "---\ndescription: d\n---\nok\n").ok());
  // The name "big" that failed in the child is usable again and the skill can be read.
  EXPECT_TRUE(store->Read("big"));
}

}  // namespace
}  // namespace vusk::skill
