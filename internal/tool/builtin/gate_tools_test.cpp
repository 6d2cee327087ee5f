// The permission gate in front of the real tools, as a session has them: reads outside the
// workspace ask, and read-only git runs none of the repository's own programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "internal/base/json.h"
#include "internal/config/child_env.h"
#include "internal/config/test_home.h"
#include "internal/permission/gate.h"
#include "internal/tool/builtin/workspace.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

// Lays out a throwaway home with `home`, `work` and `outside.txt` side by side, so `../home` and
// `../outside.txt` are ways out of the workspace. Tests send calls through Call, which joins the
// gate's verdict and the real tool's run.
class GateTools : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("home/.ssh/id_rsa", "PRIVATE-KEY-1\n");
    home_.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=sk-fake-0123\n");
    home_.Write("home/notes/a.txt", "NOTE-A\n");
    home_.Write("outside.txt", "OUTSIDE\n");
    home_.Write("work/in.txt", "INSIDE\n");
    ws_.Dir = home_.work();
    ws_.WriteRoots = {home_.work()};
    // The shell's environment is taken while home_ is in place; the tests with `cat ~/notes/a.txt`
    // need `~` to lead into this home.
    ws_.BashEnv = config::ChildEnvironment();
    // Keyed by the tool's own name, the name a test passes to Call. A test that needs another tool
    // has to add it first, as `at` throws for an unknown one.
    for (auto& t : ws_.Tools({"read_file", "grep", "glob", "bash"})) tools_[t->Name()] = t;
  }

  // Only the mode and the allow rules vary between tests; the other two rule lists stay empty.
  permission::Policy Policy(std::string_view mode, std::vector<std::string> allow = {}) const {
    permission::Policy p = permission::New(mode, allow, {}, {});
    p.WorkDir = home_.work();
    p.WriteRoots = ws_.WriteRoots;
    return p;
  }

  // The gate's verdict, and the tool's output when it let the call run.
  struct Outcome {
    bool allowed = false;
    std::string reason;
    // Stays empty when the gate refused, so finding something in it also proves that the call was
    // allowed.
    std::string text;
  };
  // The gate takes part only through Check here: the tool runs with an empty CallContext, so
  // nothing is hidden from its walk. A test of hidden places must put a gate into the context
  // itself.
  Outcome Call(const permission::Policy& policy, const std::string& tool, const std::string& args) {
    auto gate = permission::NewGate(policy, nullptr);
    const tool::ToolPtr& t = tools_.at(tool);
    permission::CheckResult r = gate->Check(Context::Background(), tool, args, t->ReadOnly(), t->TalksOutside());
    Outcome out{r.allowed, r.reason, ""};
    if (r.allowed) {
      tool::CallResult result = t->Execute(tool::CallContext{}, args);
      // A tool reports its own refusal as an error, so both texts are joined and a test can search
      // for either.
      out.text = result.Text + (result.Err ? result.Err->Text() : "");
    }
    return out;
  }

  // Quoting through the JSON helper keeps quotes and backslashes in a command from breaking the
  // arguments.
  static std::string Bash(const std::string& command) {
    return "{\"command\":" + json::QuoteString(command, false) + "}";
  }
  static std::string Path(const std::string& key, const std::string& path) {
    return "{\"" + key + "\":" + json::QuoteString(path, false) + "}";
  }

  config::testing_support::TestHome home_;
  Workspace ws_;
  std::map<std::string, tool::ToolPtr> tools_;
};

// The same calls are made in two modes: `ask` must refuse with a reason that names the path, and
// `allow` must let them through.
TEST_F(GateTools, ReadsOutsideTheWorkspaceAsk) {
  const std::string key = home_.home() + "/.ssh/id_rsa";
  struct Case {
    std::string tool;
    std::string args;
    std::string outside;  // the path the refusal names
  };
  // The expected path is the spelling used in the call, not its resolved form: `~/.ssh/id_rsa` is
  // named with its tilde. For glob it is the folder ahead of the first wildcard, for `git -C ..`
  // the folder argument.
  const Case cases[] = {
      {"read_file", Path("path", key), key},
      {"read_file", Path("path", "~/.ssh/id_rsa"), "~/.ssh/id_rsa"},
      {"read_file", Path("path", "../home/.ssh/id_rsa"), "../home/.ssh/id_rsa"},
      {"grep", "{\"pattern\":\"KEY\",\"path\":\"" + home_.home() + "\"}", home_.home()},
      {"glob", Path("pattern", home_.home() + "/**"), home_.home()},
      {"bash", Bash("cat ~/.ssh/id_rsa"), "~/.ssh/id_rsa"},
      {"bash", Bash("grep -r KEY ~"), "~"},
      {"bash", Bash("head ../outside.txt"), "../outside.txt"},
      {"bash", Bash("git -C .. status"), ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Outcome o = Call(Policy("ask"), c.tool, c.args);
    EXPECT_FALSE(o.allowed);
    // rfind with position 0 is a prefix test, so the reason has to begin with the path.
    EXPECT_EQ(o.reason.rfind(c.outside + " is outside the workspace", 0), 0u) << o.reason;
    // Yolo lets it through, as a write there.
    EXPECT_TRUE(Call(Policy("allow"), c.tool, c.args).allowed);
  }
  // Inside the workspace nothing asks.
  EXPECT_EQ(Call(Policy("ask"), "read_file", Path("path", "in.txt")).allowed, true);
  EXPECT_NE(Call(Policy("ask"), "bash", Bash("cat in.txt")).text.find("INSIDE"), std::string::npos);
  // Only the verdict counts here, since the search need not find anything.
  EXPECT_TRUE(Call(Policy("ask"), "bash", Bash("grep -r KEY .")).allowed);
}

// One rule written with `~` has to cover the absolute, tilde and relative spellings of the file,
// both for read_file and for a path inside a shell command.
TEST_F(GateTools, AnAllowRuleForThePathLetsTheReadRun) {
  const permission::Policy policy = Policy("ask", {"Read(~/notes/**)"});
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"read_file", Path("path", home_.home() + "/notes/a.txt")},
           {"read_file", Path("path", "~/notes/a.txt")},
           {"bash", Bash("cat ~/notes/a.txt")},
           {"bash", Bash("cat ../home/notes/a.txt")}}) {
    Outcome o = Call(policy, tool, args);
    EXPECT_TRUE(o.allowed) << args << o.reason;
    // The one case left out is read_file with `~/notes/a.txt`, where only the verdict is checked.
    // In the bash cases the shell expands the tilde itself, so the content must appear.
    if (args.find("~/") == std::string::npos || tool == "bash") {
      EXPECT_NE(o.text.find("NOTE-A"), std::string::npos) << args << o.text;
    }
  }
  // The rule opens the notes folder and nothing beside it.
  EXPECT_FALSE(Call(policy, "bash", Bash("cat ~/.ssh/id_rsa")).allowed);
  // The tool's own rule for the path works too.
  EXPECT_TRUE(Call(Policy("ask", {"read_file(" + home_.home() + "/notes/*)"}), "read_file",
                   Path("path", home_.home() + "/notes/a.txt"))
                  .allowed);
}

// In this mode the gate lets the call pass, so the refusal has to come from read_file itself and
// shows up in the result text. The second spelling, with `..` and `/./`, reaches the same file and
// would slip past a plain comparison of strings.
TEST_F(GateTools, StoredKeysAreRefusedInEveryMode) {
  for (const std::string& path : {home_.home() + "/.vusk/.env", std::string("../home/.vusk/./.env")}) {
    Outcome o = Call(Policy("allow"), "read_file", Path("path", path));
    // Without this check a refused call would have an empty text and pass the next line for the
    // wrong reason.
    ASSERT_TRUE(o.allowed);
    EXPECT_EQ(o.text.find("sk-fake"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("holds the stored API keys"), std::string::npos) << o.text;
  }
}

// A repository whose configuration names a program for each way git starts one; read-only git
// in every spelling runs without asking and starts none of them.
// The real tools with the gate in their call, as the agent gives it.
class GateOfCall : public tool::Gate {
 public:
  explicit GateOfCall(std::shared_ptr<permission::Gate> gate) : gate_(std::move(gate)) {}
  // Allows everything, because the test asks the real gate's Check itself before running each
  // tool. Only the two questions about paths are passed on to the real gate.
  tool::GateDecision Check(const Context&, std::string_view, std::string_view, bool, bool) override { return {true, "", {}}; }
  bool KeepsFromReading(std::string_view path) override { return gate_->KeepsFromReading(path); }
  bool Hides(std::string_view path) override { return gate_->Hides(path); }

 private:
  std::shared_ptr<permission::Gate> gate_;
};

// A search, a listing or a wildcard over a folder that holds another account's place shows
// nothing of it and says nothing of it; a file of the place itself is refused.
TEST_F(GateTools, WalksLeaveOutPlacesThatAreNotTheConversations) {
  // This file holds the searched word and ends in `.md`, so grep and glob would both report it if
  // the folder were not hidden. The note below matches too and shows that the walk did run.
  home_.Write("home/.config/vusk/accounts/A/global-workspace/会见笔记.md", "A-SECRET 底价八十万\n");
  home_.Write("home/notes/b.md", "B-NOTE 底价\n");
  // SetUp does not load ls.
  for (auto& t : ws_.Tools({"ls"})) tools_[t->Name()] = t;
  // The most permissive setup, so that what is missing from the answers is missing because of
  // Hidden and not for want of a permission.
  permission::Policy policy = Policy("allow", {"Read"});
  policy.Hidden = {home_.home() + "/.config/vusk"};
  auto gate = permission::NewGate(policy, nullptr);
  tool::CallContext call;
  call.gate = std::make_shared<GateOfCall>(gate);
  struct Case {
    std::string tool, args, want;
  };
  // The two ls cases look at `.config`, where the hidden folder is the only entry, so the listing
  // must read as if the folder were empty.
  const Case cases[] = {
      {"grep", "{\"pattern\":\"底价\",\"path\":\"" + home_.home() + "\"}", "B-NOTE"},
      {"glob", Path("pattern", home_.home() + "/**/*.md"), "b.md"},
      {"ls", "{\"path\":\"" + home_.home() + "/.config\",\"recursive\":true}", "(empty directory tree)"},
      {"ls", Path("path", home_.home() + "/.config"), "(empty directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    ASSERT_TRUE(gate->Check(Context::Background(), c.tool, c.args, true).allowed);
    tool::CallResult result = tools_.at(c.tool)->Execute(call, c.args);
    const std::string text = result.Text + (result.Err ? result.Err->Text() : "");
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // Besides the content and the names, the words `left out` must be absent: a note about skipped
    // entries would give away that something is there.
    for (const char* secret : {"A-SECRET", "会见笔记", "accounts", "left out"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // Naming the hidden file directly is refused by Check with a fixed reason, even in `allow` mode
  // and with a Read rule.
  EXPECT_EQ(gate->Check(Context::Background(), "read_file",
                        Path("path", "~/.config/vusk/accounts/A/global-workspace/会见笔记.md"), true).reason,
            permission::kHiddenReason);
}

// Each program set in the repository's configuration would create a file in `marks` if it started,
// so the folder being empty at the end is the proof. The allowed commands are really run by Call,
// not just judged.
TEST_F(GateTools, ReadOnlyGitRunsNoProgramOfTheRepository) {
  const std::string work = home_.work();
  const std::string marks = home_.root() + "/marks";
  fs::create_directories(marks);
  // Setup commands go straight to the system shell, past the gate. The assertion leaves only the
  // lambda, so a failed step is reported while the test goes on.
  auto git = [&](const std::string& args) {
    ASSERT_EQ(std::system(("git -C '" + work + "' " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  };
  git("init -q .");
  git("add in.txt");
  // Staging and committing come before the programs are configured, so that the setup itself
  // cannot start one; the later `git config` calls only edit settings. The identity is given
  // inline because a commit needs one.
  git("-c user.email=a@b -c user.name=a commit -qm one");
  // A change after the commit gives `git diff` something to show, and the attribute ties `*.txt`
  // to the `conv` driver, whose textconv would otherwise not be considered.
  home_.Write("work/in.txt", "CHANGED\n");
  home_.Write("work/.gitattributes", "*.txt diff=conv\n");
  const std::string run = "sh -c 'touch " + marks + "/$0' ";
  git("config core.fsmonitor \"" + run + "fsmonitor\"");
  git("config diff.conv.textconv \"" + run + "textconv\"");
  git("config core.pager \"" + run + "pager\"");
  git("config pager.log \"" + run + "pagerlog\"");
  for (const std::string& command :
       {"git status", "git log -p", "git --no-pager log -p", "GIT_PAGER= git log", "git diff",
        "git -C . diff"}) {
    Outcome o = Call(Policy("ask"), "bash", Bash(command));
    EXPECT_TRUE(o.allowed) << command << ": " << o.reason;
  }
  // With an external diff configured, git diff asks; what the gate lets run starts nothing.
  git("config diff.external \"" + run + "external\"");
  // A refused call is not executed, so these two lines cannot leave a mark.
  EXPECT_FALSE(Call(Policy("ask"), "bash", Bash("git diff")).allowed);
  EXPECT_FALSE(Call(Policy("ask"), "bash", Bash("git -C . diff")).allowed);
  Outcome diff = Call(Policy("ask"), "bash", Bash("git diff --no-ext-diff"));
  // The changed line proves that the allowed diff really ran and printed its result, rather than
  // passing because nothing happened.
  EXPECT_NE(diff.text.find("+CHANGED"), std::string::npos) << diff.text;
  EXPECT_TRUE(Call(Policy("ask"), "bash", Bash("git status")).allowed);
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename());
  // Comparing whole lists makes a failure print the names of the marks found.
  EXPECT_EQ(ran, std::vector<std::string>{});
}

}  // namespace
}  // namespace vusk::builtin
