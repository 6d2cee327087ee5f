// The extensions a build wires: the prompt's output style, legal policy and skill index, the
// optional tools in both token modes, the planner and the classifier, and install_source's
// confirmation of a server command.
#include "internal/boot/assembly_extensions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/attachment/attachment.h"
#include "internal/boot/assembly.h"
#include "internal/boot/provider_build.h"
#include "internal/legalrouting/legalrouting.h"
#include "internal/plugin/naming.h"
#include "internal/provider/openai/client.h"
#include "internal/skill/render.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "internal/boot/build_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

namespace fake = testing::fake;

using Collect = buildtest::CollectSink;

// Three entries the planner and classifier cases tell apart: "other" shares the gateway of "fake"
// but runs m2, while "same" runs m1 like "fake" but at another base_url. Changing a model name
// here changes the labels those cases expect. The text opens with a newline so that it can follow
// whatever Configure puts before it.
constexpr char kProviders[] =
    "\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"https://gateway.example/v1\"\n"
    "model = \"m1\"\napi_key_env = \"EXT_TEST_KEY\"\n"
    "[[providers]]\nname = \"other\"\nkind = \"openai\"\nbase_url = \"https://gateway.example/v1\"\n"
    "model = \"m2\"\napi_key_env = \"EXT_TEST_KEY\"\n"
    "[[providers]]\nname = \"same\"\nkind = \"openai\"\nbase_url = \"https://other.example/v1\"\n"
    "model = \"m1\"\napi_key_env = \"EXT_TEST_KEY\"\n";

// Builds real controllers from a config file under a temporary HOME. A test calls Configure when
// it needs other settings, takes Base, adjusts the options and passes them to MustBuild; the file
// is read during the build, so Configure has to come first.
class ExtensionsBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.vusk");
    std::filesystem::create_directories(dir_ / "work/.git");
    // The overrides are members, not locals of SetUp, because they have to last through the builds
    // in the test body.
    home_ = std::make_unique<testing::EnvOverride>("HOME", (dir_ / "home").string());
    key_ = std::make_unique<testing::EnvOverride>("EXT_TEST_KEY", "k");
    Configure("");
  }
  // The user file: `top` before the providers (top-level keys and tables).
  void Configure(const std::string& top) {
    // In TOML a bare key belongs to the table opened last, so default_model must stand before
    // `top`, which may open a table such as [agent], and the providers must come after it.
    dir_.Write("home/.vusk/config.toml", "default_model = \"fake\"\n" + top + kProviders);
  }
  Options Base() { return buildtest::BuildOptions(dir_, sink_, &warn_); }
  // A failed build is recorded and gives nullptr, since a fatal assertion cannot be used in a
  // function that returns a value. Callers therefore check for null before touching the
  // controller. Taking the options by value lets a test reuse its own copy for a second build.
  std::shared_ptr<control::Controller> MustBuild(Options o) {
    auto r = Build(Context::Background(), std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }
  // The first history entry holds the system prompt; at() throws on an empty history instead of
  // reading past its end.
  static std::string Prompt(const std::shared_ptr<control::Controller>& c) { return c->History().at(0).Content; }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  testing::TempDir dir_;
  std::unique_ptr<testing::EnvOverride> home_, key_;
  std::shared_ptr<Collect> sink_ = std::make_shared<Collect>();
  std::ostringstream warn_;
};

// The names after `ask`, and those between the built-ins and `history`.
std::pair<std::vector<std::string>, std::vector<std::string>> AroundSessionTools(std::vector<std::string> names) {
  auto history = std::find(names.begin(), names.end(), "history");
  auto ask = std::find(names.begin(), names.end(), "ask");
  EXPECT_NE(ask, names.end());
  std::vector<std::string> before;
  // Walks back from "history" over the two task tools and stops at the first other name, so
  // built-ins ahead of them are left out. Inserting at the front restores registry order: task,
  // parallel_tasks, history gives {task, parallel_tasks}, and a built-in directly before history
  // gives an empty list.
  for (auto it = history; it != names.begin() && (*(it - 1) == "task" || *(it - 1) == "parallel_tasks");) {
    --it;
    before.insert(before.begin(), *it);
  }
  return {before, std::vector<std::string>(ask + 1, names.end())};
}

// Compares whole lists, so both the set of optional tools and their order are fixed. A tool added
// to the build after "ask" has to be added to the expected list too.
TEST_F(ExtensionsBuildTest, TokenModeDecidesWhichOptionalToolsAreRegistered) {
  // The body covers each kind of placeholder. With arguments "a b", $1 becomes a, $3 has no
  // argument and becomes empty, $$ becomes a single $, and $ARGUMENTS becomes the whole "a b".
  dir_.Write("home/.vusk/commands/brief.md", "---\ndescription: a brief\n---\nBrief on $1 then $3, $$ and $ARGUMENTS.\n");
  struct Case {
    const char* mode;
    std::vector<std::string> before_history, after_ask;
    bool skill_index;
  };
  // Economy mode, spelled "eco" here and "economy" in other tests, swaps the install and skill
  // tools for connect_tool_source, which can add them later.
  const Case cases[] = {
      {"full",
       {"task", "parallel_tasks"},
       {"install_source", "run_skill", "read_skill", "install_skill", "explore", "research", "review",
        "security_review", "slash_command"},
       true},
      {"eco", {}, {"slash_command", "connect_tool_source"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Options o = Base();
    o.TokenMode = c.mode;
    auto ctl = MustBuild(o);
    ASSERT_NE(ctl, nullptr);
    auto tools = ctl->Executor()->Tools();
    auto [before, after] = AroundSessionTools(tools->Names());
    EXPECT_EQ(before, c.before_history);
    EXPECT_EQ(after, c.after_ask);
    // The skill index names the built-in skills only in full mode.
    EXPECT_EQ(Prompt(ctl).find("explore") != std::string::npos, c.skill_index) << Prompt(ctl);
    // Economy mode still loads the skills; it only leaves them out of the prompt and the tool
    // list.
    EXPECT_FALSE(ctl->Skills().empty());

    // The custom command expands in both modes; arguments a and b.
    tool::CallResult got = tools->Get("slash_command")->Execute(tool::CallContext{}, R"({"command":"brief","arguments":"a b"})");
    ASSERT_FALSE(got.Err) << got.Err->Text();
    EXPECT_NE(got.Text.find("Brief on a then , $ and a b."), std::string::npos) << got.Text;
    // A skill expands with its own text in full mode only: the build's listing reaches the tool.
    tool::CallResult skill = tools->Get("slash_command")->Execute(tool::CallContext{}, R"({"command":"research"})");
    // Both an error and a text without the skill heading count as "not expanded", so the economy
    // case does not depend on how slash_command turns the request down.
    EXPECT_EQ(!skill.Err && skill.Text.find("# Skill: research\n") != std::string::npos, c.skill_index)
        << (skill.Err ? skill.Err->Text() : skill.Text);
    ctl->Close();
  }
}

// A disabled skill is neither offered nor indexed, yet the full listing still shows it.
TEST_F(ExtensionsBuildTest, DisabledSkillsStayListedOnly) {
  Configure("[skills]\ndisabled_skills = [\"explore\"]\n");
  auto ctl = MustBuild(Base());
  ASSERT_NE(ctl, nullptr);
  auto named = [](const std::vector<skill::Skill>& skills, const std::string& name) {
    return std::any_of(skills.begin(), skills.end(), [&](const skill::Skill& s) { return s.Name == name; });
  };
  // Skills holds what the session can use and AllSkills what exists, so a disabled skill must be
  // missing from the first and present in the second. The checks on "research" show that the
  // setting removes one skill and not the whole set.
  EXPECT_FALSE(named(ctl->Skills(), "explore"));
  EXPECT_TRUE(named(ctl->AllSkills(), "explore"));
  EXPECT_TRUE(named(ctl->Skills(), "research"));
  EXPECT_EQ(ctl->Executor()->Tools()->Get("explore"), nullptr);
  EXPECT_NE(ctl->Executor()->Tools()->Get("research"), nullptr);
  // The newline and dash match an index entry, so the word "explore" elsewhere in the prompt does
  // not fail the test.
  EXPECT_EQ(Prompt(ctl).find("\n- explore"), std::string::npos);
  EXPECT_NE(Prompt(ctl).find("\n- research"), std::string::npos);
  ctl->Close();
}

// One controller serves all cases, because the connector's answer depends on what the session has
// enabled so far: the first call for a source registers its tools and the second only reports that
// they are there.
TEST_F(ExtensionsBuildTest, EconomyConnectorEnablesEachSourceOnce) {
  Options o = Base();
  o.TokenMode = "economy";
  auto ctl = MustBuild(o);
  ASSERT_NE(ctl, nullptr);
  auto tools = ctl->Executor()->Tools();
  auto connect = tools->Get(kConnectToolSourceName);
  ASSERT_NE(connect, nullptr);
  struct Case {
    const char* source;
    std::string first, again;
    const char* registers;
  };
  // `registers` names one tool that stands for its source; the task source, for instance, is
  // checked through parallel_tasks.
  const Case cases[] = {
      {"task", "enabled task.", "task tool is already enabled.", "parallel_tasks"},
      {"install", "enabled install_source.", "install_source is already enabled.", "install_source"},
      {"skills", "enabled skills. Use run_skill/read_skill or the dedicated skill tools on the next model request.\n\n",
       "skills are already enabled.\n\n", "run_skill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Absent before the call, so its presence afterwards can only come from the connector.
    EXPECT_EQ(tools->Get(c.registers), nullptr);
    const std::string args = std::string(R"({"source":")") + c.source + "\"}";
    tool::CallResult first = connect->Execute(tool::CallContext{}, args);
    ASSERT_FALSE(first.Err) << first.Err->Text();
    // rfind from position 0 can match only at the start, which makes this a prefix test. The
    // skills answer needs that, as the index follows the fixed sentence.
    EXPECT_EQ(first.Text.rfind(c.first, 0), 0u) << first.Text;
    EXPECT_NE(tools->Get(c.registers), nullptr);
    tool::CallResult again = connect->Execute(tool::CallContext{}, args);
    EXPECT_EQ(again.Text.rfind(c.again, 0), 0u) << again.Text;
  }
  // The skills answer carries the index; slash_command now lists skills too.
  tool::CallResult listed = tools->Get("slash_command")->Execute(tool::CallContext{}, R"({"command":"list"})");
  EXPECT_NE(listed.Text.find("explore"), std::string::npos) << listed.Text;
  ctl->Close();
}

// Checks the order of the prompt from front to back: base text, host context, output style,
// built-in rules, memory, skill index.
TEST_F(ExtensionsBuildTest, OutputStyleShapesTheBase) {
  struct Case {
    const char* name;
    std::string keep;
    bool base_kept;
  };
  // With keep-coding-instructions false the style takes the place of both the configured system
  // prompt and the host context; with true it is added after them.
  const Case cases[] = {{"replaces", "false", false}, {"adds", "true", true}};
  dir_.Write("work/AGENTS.md", "引用法条时注明条号。\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("home/.vusk/output-styles/terse.md",
               "---\nname: Terse\ndescription: one line\nkeep-coding-instructions: " + c.keep +
                   "\n---\nAnswer in one line.\n");
    // The spaces around the name are deliberate: " terse " still has to find the style.
    Configure("[agent]\noutput_style = \" terse \"\nsystem_prompt = \"BASE PROMPT\"\n");
    Options o = Base();
    o.HostContextPrompt = "案件背景";
    auto ctl = MustBuild(o);
    ASSERT_NE(ctl, nullptr);
    const std::string prompt = Prompt(ctl);
    const std::string want = c.base_kept ? "BASE PROMPT\n\n案件背景\n\nAnswer in one line.\n\nUser-owned choices"
                                         : "Answer in one line.\n\nUser-owned choices";
    EXPECT_EQ(prompt.rfind(want, 0), 0u) << prompt;
    EXPECT_EQ(prompt.find("BASE PROMPT") != std::string::npos, c.base_kept);
    // Then the memory block, and the skill index last.
    const std::string index = skill::IndexBlock(ctl->Skills());
    ASSERT_FALSE(index.empty());
    // The 2 counts the blank line before the index: the prompt must end with "\n\n" and then the
    // index. The index was checked to be non-empty above, since an empty one would make this
    // comparison say little.
    EXPECT_EQ(prompt.substr(prompt.size() - index.size() - 2), "\n\n" + index);
    EXPECT_LT(prompt.find("Reply in the same language"), prompt.find("引用法条时注明条号。"));
    // Also proves that the memory text is there at all. If it were missing, find would give npos,
    // which passes as the larger side of the comparison above but cannot be less than a position
    // inside the prompt.
    EXPECT_LT(prompt.find("引用法条时注明条号。"), prompt.size() - index.size());
    ctl->Close();
  }
}

TEST_F(ExtensionsBuildTest, LegalPolicyFollowsTheMemoryBlock) {
  dir_.Write("work/AGENTS.md", "引用法条时注明条号。\n");
  // The second server has auto_start off, so it must not count as a legal source although it is
  // configured.
  Configure("[[plugins]]\nname = \"fabao\"\nurl = \"https://mcp.pkulaw.com/mcp\"\n"
            "[[plugins]]\nname = \"off\"\nurl = \"https://mcp.wkinfo.com.cn/mcp\"\nauto_start = false\n");
  Options o = Base();
  o.TokenMode = "economy";  // no server is started
  auto ctl = MustBuild(o);
  ASSERT_NE(ctl, nullptr);
  // The expected policy is computed from the same name and address as the configured server, so
  // rewording the policy text does not break this test.
  auto route = legalrouting::Resolve("pkulaw", {{"fabao", "https://mcp.pkulaw.com/mcp", true}});
  ASSERT_TRUE(route);
  const std::string policy = legalrouting::BuildPolicy(*route, true);
  const std::string prompt = Prompt(ctl);
  ASSERT_GE(prompt.size(), policy.size());
  // The policy can be checked as the very end of the prompt because economy mode puts no skill
  // index after it.
  EXPECT_EQ(prompt.substr(prompt.size() - policy.size()), policy) << prompt;
  EXPECT_LT(prompt.find("引用法条时注明条号。"), prompt.find(policy));
  EXPECT_EQ(prompt.find("威科"), std::string::npos);  // a server that does not start is no source
  ctl->Close();

  // Disabled for this controller (the name trimmed), the server is no source either.
  o.DisabledPlugins = {" fabao "};
  auto without = MustBuild(o);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(Prompt(without).find(policy), std::string::npos);
  // Stronger than the check before it: a policy worded differently from `policy` would still name
  // the source.
  EXPECT_EQ(Prompt(without).find("北大法宝"), std::string::npos);
  without->Close();
}

// A wrong planner or classifier name must stop the build, but only in a configuration that would
// use it.
TEST_F(ExtensionsBuildTest, PlannerAndClassifierSettings) {
  struct Case {
    const char* name;
    std::string agent;
    const char* mode;
    std::string error;  // empty: builds
    std::string label;
  };
  // The skipped cases name a provider that does not exist, so a build that succeeds proves the
  // name was never looked up. "  OFF " also shows that the setting is trimmed and its case
  // ignored. "same" is another provider with the default's model m1, and the label then mentions
  // no planner.
  const Case cases[] = {
      {"unknown classifier", "auto_plan = \"on\"\nauto_plan_classifier = \"nosuch\"\n", "full",
       "auto_plan_classifier \"nosuch\" is not a configured provider", ""},
      {"auto plan off skips the classifier", "auto_plan = \"  OFF \"\nauto_plan_classifier = \"nosuch\"\n", "full", "", "m1"},
      {"economy skips the classifier", "auto_plan = \"on\"\nauto_plan_classifier = \"nosuch\"\n", "economy", "", "m1"},
      {"known classifier", "auto_plan = \"on\"\nauto_plan_classifier = \"other\"\n", "full", "", "m1"},
      {"unknown planner", "planner_model = \"nosuch\"\n", "full", "planner_model \"nosuch\" is not a configured provider", ""},
      {"planner", "planner_model = \"other\"\n", "full", "", "m1 + planner m2"},
      {"planner of the same model", "planner_model = \"same\"\n", "full", "", "m1"},
      {"economy has no planner", "planner_model = \"other\"\n", "economy", "", "m1"},
  };
  std::filesystem::create_directories(dir_ / "tmp");
  // Temporary files go to a folder of the test's own, which makes the emptiness check after a
  // failed build meaningful. It has to be set before the first build.
  testing::EnvOverride tmp("TMPDIR", (dir_ / "tmp").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("[agent]\n" + c.agent);
    sink_->events.clear();
    Options o = Base();
    o.TokenMode = c.mode;
    auto r = Build(Context::Background(), o);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp")) << "a failed build leaves no job folder";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->Label(), c.label);
    (*r)->Close();
  }
}

// A tool server that answers the handshake and lists one tool, "lookup".
constexpr const char* kLawServer = R"PY(
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    meth, mid = m.get("method"), m.get("id")
    if meth == "initialize":
        r = {"capabilities": {"tools": {}}}
    elif meth == "tools/list":
        r = {"tools": [{"name": "lookup", "description": "lookup"}]}
    else:
        continue
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid, "result": r}) + "\n"); sys.stdout.flush()
)PY";

// Starting a tool server's command needs a person's yes: nobody there means no, and with
// interactive approval the controller asks under the pseudo-tool install_mcp_server; a yes
// connects the server into the session.
TEST_F(ExtensionsBuildTest, InstallSourceAsksBeforeAServerCommandRuns) {
  // The script's path becomes part of the configured command, so it is needed before the .mcp.json
  // can be written.
  const std::string script = dir_.Write("law_server.py", kLawServer).string();
  dir_.Write("work/tools/.mcp.json",
             R"({"mcpServers":{"lawdb":{"command":"python3","args":[")" + script + R"("]}}})");
  // The command and its argument joined by a space, the form in which the approval subject and the
  // refusal warning show it.
  const std::string command = "python3 " + script;
  auto ctl = MustBuild(Base());
  ASSERT_NE(ctl, nullptr);
  auto tools = ctl->Executor()->Tools();
  auto install = tools->Get("install_source");
  ASSERT_NE(install, nullptr);
  // Installing takes two calls: the first only plans and returns a planId, the second sends that
  // id back with apply set. Each use plans afresh, so no attempt depends on the plan of an earlier
  // one.
  auto apply = [&] {
    tool::CallResult planned = install->Execute(tool::CallContext{}, R"({"source":"tools/.mcp.json","kind":"mcp"})");
    EXPECT_FALSE(planned.Err) << planned.Err->Text();
    auto plan = json::Value::parse(planned.Text, nullptr, false);
    json::Value args = {{"source", "tools/.mcp.json"}, {"kind", "mcp"}, {"apply", true}, {"planId", plan.value("planId", "")}};
    tool::CallResult applied = install->Execute(tool::CallContext{}, args.dump());
    EXPECT_FALSE(applied.Err) << applied.Err->Text();
    return json::Value::parse(applied.Text, nullptr, false);
  };
  // Answers the one approval request that `call` makes with `allow`, and returns what it asked.
  auto answer = [&](bool allow, std::function<void()> call) {
    {
      // Events may arrive from another thread, hence the lock. Clearing them first keeps WaitFor
      // from returning a request that was already answered.
      std::lock_guard lock(sink_->mu);
      sink_->events.clear();
    }
    // The call blocks until its request is answered, so it runs on its own thread while this one
    // waits for the request and replies.
    std::thread t(std::move(call));
    std::vector<event::Event> asked = sink_->WaitFor(event::Kind::ApprovalRequest);
    if (!asked.empty()) ctl->Approve(asked[0].Approval.ID, allow, false, false);
    // The thread writes its result into a variable of the test; joining here makes that variable
    // ready to read when `answer` returns.
    t.join();
    return asked;
  };

  // Without interactive approval the refusal comes at once, so this call can run on the test's own
  // thread.
  json::Value refused = apply();
  EXPECT_EQ(refused.value("status", ""), "denied") << refused.dump();
  EXPECT_EQ(refused["warnings"].back(),
            "host approval was denied: nobody is there to approve install_mcp_server in this session");

  ctl->EnableInteractiveApproval();
  json::Value declined;
  auto asked = answer(false, [&] { declined = apply(); });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Approval.Tool, "install_mcp_server");
  EXPECT_NE(asked[0].Approval.Subject.find(command), std::string::npos) << asked[0].Approval.Subject;
  EXPECT_EQ(declined.value("status", ""), "denied") << declined.dump();
  EXPECT_EQ(declined["warnings"].back(), "host approval was denied: the user declined the command " + command);
  // A refusal must leave no trace: no tool in the session and no entry in the user's config file.
  EXPECT_EQ(tools->Get(plugin::ToolName("lawdb", "lookup")), nullptr);
  EXPECT_EQ(dir_.Read("home/.vusk/config.toml").find("lawdb"), std::string::npos);

  json::Value done;
  // The earlier refusals must not stick. The same source is asked about again, and a yes now
  // starts the python3 script and registers its tool under the server's name.
  ASSERT_EQ(answer(true, [&] { done = apply(); }).size(), 1u);
  EXPECT_EQ(done.value("status", ""), "done") << done.dump();
  EXPECT_NE(tools->Get(plugin::ToolName("lawdb", "lookup")), nullptr);
  ctl->Close();
}

// The planner's gate: refused, naming the rule that would allow the call, while nobody can
// answer; asked through the controller once approval is interactive.
TEST_F(ExtensionsBuildTest, FollowingGateAsksOnlyOnceApprovalIsInteractive) {
  auto ctl = MustBuild(Base());
  ASSERT_NE(ctl, nullptr);
  auto approver = std::make_shared<ControllerApprover>();
  approver->Bind(ctl);
  // read_file is on the ask list, which is the rule the refusal below has to name.
  auto gate = FollowingGate(permission::New("ask", {}, {"read_file"}, {}), approver);
  const std::string args = R"({"path":"notes.txt"})";
  tool::GateDecision refused = gate->Check(Context::Background(), "read_file", args, true, false);
  EXPECT_FALSE(refused.allowed);
  EXPECT_NE(refused.reason.find("approval required by the ask rule read_file"), std::string::npos) << refused.reason;
  // The refusal must come without an approval event, because nobody could answer one.
  EXPECT_TRUE(sink_->Of(event::Kind::ApprovalRequest).empty());

  // The same gate object is used again, so it has to look at the controller's approval state on
  // each check and not keep what it saw when it was made.
  ctl->EnableInteractiveApproval();
  tool::GateDecision asked;
  // Check waits for the answer, so it needs a thread of its own; `asked` may be read only after
  // the join.
  std::thread call([&] { asked = gate->Check(Context::Background(), "read_file", args, true, false); });
  std::vector<event::Event> requests = sink_->WaitFor(event::Kind::ApprovalRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Approval.Tool, "read_file");
  ctl->Approve(requests[0].Approval.ID, true, false, false);
  call.join();
  EXPECT_TRUE(asked.allowed) << asked.reason;
  ctl->Close();
}

// A stored image of an earlier message is sent as its data URL, read back from the workspace.
TEST_F(ExtensionsBuildTest, StoredImagesReachTheModelAsDataURLs) {
  testing::HttpTestServer server;
  server.On("POST", "/chat/completions",
            fake::SseReply({fake::ChatContent("A seal."), fake::ChatDelta("{}", "stop"), std::string(fake::kDone)}));
  // Configure does not fit here: the base_url is known only once the local server runs, and the
  // provider needs vision = true.
  dir_.Write("home/.vusk/config.toml",
             "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"" +
                 server.Url() + "\"\nmodel = \"m1\"\napi_key_env = \"EXT_TEST_KEY\"\nvision = true\n");
  auto ctl = MustBuild(Base());
  ASSERT_NE(ctl, nullptr);
  // The length is passed explicitly because the bytes contain zeros, and without it the string
  // would end at the first one.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  png += std::string(16, '\0');
  auto saved = attachment::SaveImage((dir_ / "work").string(), png, "image/png", "seal.png");
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  provider::Message shown{.Role = provider::kRoleUser, .Content = "看这个印章"};
  // The message carries only the reference returned by SaveImage, not the bytes, so the data URL
  // in the request has to be made from the stored file.
  shown.ImageAttachments.push_back(saved->Ref);
  auto history = ctl->History();
  history.push_back(shown);
  // The reply closes the turn with the image, so the question asked below belongs to a later turn
  // that has no image of its own.
  history.push_back(provider::Message{.Role = provider::kRoleAssistant, .Content = "好的。"});
  ASSERT_TRUE(ctl->Resume(std::make_shared<sessionfile::Session>(history), "").ok());
  Status st = ctl->Run(Context::Background(), "它是什么？");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(server.RequestCount(), 1u);
  // Only the start of the data URL is compared; the encoded bytes are not.
  EXPECT_NE(server.Requests()[0].body.find("data:image/png;base64,"), std::string::npos);
  ctl->Close();
}

// Zero and negative limits pass through unchanged. Others are halved with the fraction dropped and
// raised to 5 if lower: 9 gives 4 and so 5, 10 gives 5, 30 gives 15.
TEST(SkillSubagentStepsTest, HalfTheBuildsLimitButAtLeastFive) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {-1, -1}, {3, 5}, {9, 5}, {10, 5}, {30, 15}};
  for (auto [build, want] : cases) EXPECT_EQ(SkillSubagentSteps(build), want) << build;
}

// The classifier and the planner gate against a scripted model on 127.0.0.1.
class ClassifierTest : public ::testing::Test {
 protected:
  // The openai kind is registered here because this fixture makes its provider directly, without a
  // Build. A failed assertion in SetUp skips the test body, so tests can rely on provider_.
  void SetUp() override {
    openai::Register();
    config::ProviderEntry e;
    e.Name = "cls";
    e.Kind = "openai";
    e.BaseURL = server_.Url();
    e.Model = "small";
    e.APIKeyEnv = "";
    auto p = NewProviderWithProxy(e, {}, "");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    provider_ = *p;
  }
  // The usage chunk comes after the text, so a reader that gives up in the middle of the text
  // never sees it. Its total is 40 + 9 = 49, the number the tests compare.
  void Reply(const std::string& text) {
    server_.On("POST", "/chat/completions",
               fake::SseReply({fake::ChatContent(text), fake::ChatDelta("{}", "stop"),
                               fake::ChatUsage(R"({"prompt_tokens":40,"completion_tokens":9,"total_tokens":49})"),
                               std::string(fake::kDone)}));
  }
  testing::HttpTestServer server_;
  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<Collect> sink_ = std::make_shared<Collect>();
};

TEST_F(ClassifierTest, RepliesAreDecodedAndBilled) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok, needs_plan;
    std::string error;
  };
  // Text around the JSON object is ignored, but an object without needs_plan is an error and is
  // not taken as "no plan". The last reply, 70000 bytes, passes the limit of 65536.
  const Case cases[] = {
      {"words around the object", "Sure: {\"needs_plan\": true, \"reason\": \" many files \"} done", true, true, ""},
      {"no plan", "{\"needs_plan\":false,\"reason\":\"question\"}", true, false, ""},
      {"no verdict", "{\"reason\":\"x\"}", false, false, "decode classifier response: missing needs_plan"},
      {"a reply that does not stop", std::string(70000, 'x'), false, false,
       "classifier reply longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    // Requests and events are cleared for each case, so the first request and the usage count
    // below belong to this case alone.
    server_.ClearRequests();
    sink_->events.clear();
    auto cls = control::NewBillableProviderAutoPlanClassifier(provider_, provider::Pricing{}, sink_);
    auto got = cls->NeedsPlan(Context::Background(), "重构登录模块", 2);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->needs_plan, c.needs_plan);
      ASSERT_TRUE(got->usage);
      EXPECT_EQ(got->usage->TotalTokens, 49);
    } else {
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // Billed whenever the usage arrived (a reply cut off early never got that far).
    auto usage = sink_->Of(event::Kind::Usage);
    // Billing follows the usage chunk and not the verdict: the reply without needs_plan fails yet
    // gives one event, while the 70000-byte reply is cut off before its usage and gives none.
    ASSERT_EQ(usage.size(), c.reply.size() < 65536 ? 1u : 0u);
    if (!usage.empty()) EXPECT_EQ(usage[0].UsageSource, "classifier");
    auto body = json::Value::parse(server_.Requests().at(0).body, nullptr, false);
    EXPECT_EQ(body.value("max_tokens", 0), control::kClassifierMaxTokens) << body.dump();
    EXPECT_FALSE(body.contains("tools"));
    // The heuristic score passed to NeedsPlan, here 2, is sent to the model ahead of the user's
    // text.
    EXPECT_EQ(body["messages"][1]["content"], "heuristic_score=2\n\nUSER_REQUEST:\n重构登录模块");
  }
  // A missing provider gives a null classifier and no error, and NewPlannerGate accepts null.
  EXPECT_EQ(control::NewBillableProviderAutoPlanClassifier(nullptr, std::nullopt, sink_), nullptr);
}

TEST_F(ClassifierTest, PlannerGateAsksOnlyWhenTheHeuristicIsUnsure) {
  // Every classifier call fails with 401, so a gate that asks the model shows it twice: by a
  // request at the server and by an error in its answer.
  server_.On("POST", "/chat/completions", fake::Status(401, fake::AuthErrorBody()));
  auto gate = control::NewPlannerGate(control::NewBillableProviderAutoPlanClassifier(provider_, std::nullopt, sink_));
  struct Case {
    const char* name;
    std::string input;
    bool plan, asks;
  };
  // The first three inputs are settled by the heuristic and send nothing. The last is unsure, and
  // since the classifier fails the gate chooses to plan and reports why.
  const Case cases[] = {
      {"low-risk question", "what is a mutex?", false, false},
      {"slash command", "/compact", false, false},
      {"clearly multi-step", "1. refactor the api\n2. update the docs\n3. migrate the tests", true, false},
      {"unsure, classifier down", "rename the helper", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    agent::PlannerGateAnswer a = gate(Context::Background(), c.input);
    EXPECT_EQ(a.plan, c.plan);
    EXPECT_EQ(server_.RequestCount() > 0, c.asks);
    EXPECT_EQ(a.err.has_value(), c.asks);
    if (a.err) EXPECT_EQ(a.err->Text().rfind("classifier failed; fallback to planning: ", 0), 0u) << a.err->Text();
  }
  // Without a classifier the task text alone decides.
  auto plain = control::NewPlannerGate(nullptr);
  EXPECT_TRUE(plain(Context::Background(), "rename the helper").plan);
  EXPECT_FALSE(plain(Context::Background(), "what is a mutex?").plan);
}

}  // namespace
}  // namespace vusk::boot
