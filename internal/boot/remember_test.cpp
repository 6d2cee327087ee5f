/*
 * Checks the workspace root lookup and the remembered permission answers against real files in
 * temporary directories. The lookup test changes the process's working directory, because an empty
 * explicit root is resolved from there. The rule tests begin with the coverage helpers, then drive
 * RememberPermissionRule over a vusk.toml and compare the result's Saved, CoveredBy and Err with
 * what is on disk. Allow lists are read back with python3's tomllib, so the program's own parser
 * does not vouch for its own output. The last tests follow a saved rule into the next
 * configuration load, the project's trust and four concurrent writers.
 */
#include "internal/boot/remember.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/config/load.h"
#include "internal/config/test_home.h"
#include "internal/hook/trust.h"
#include "internal/permission/permission.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The permissions.allow list of a TOML file, as python3's tomllib reads it, one rule a line.
std::string AllowAsTomllibReadsIt(const fs::path& file) {
  // Stderr is merged into the output, so a parse error or a missing table shows up as text in the
  // failed comparison. print adds a final newline, which is why the expected lists end in one.
  const std::string cmd =
      "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(\"\\n\".join(d[\"permissions\"][\"allow\"]))' '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  // fread returns the number of bytes it got and 0 at the end, so each block is appended by
  // length; the buffer is never a terminated string.
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Moves the process into a directory for one scope and back on destruction. The working directory
// belongs to the whole process, so no other thread may depend on relative paths meanwhile.
class ChdirScope {
 public:
  explicit ChdirScope(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ChdirScope() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(WorkspaceRootTest, ExplicitRootOrNearestGitMarkerOrWorkingDirectory) {
  // A given root comes back unchanged, blanks included; the search starts for the empty string
  // below.
  EXPECT_EQ(ResolveWorkspaceRoot(" /some/root "), " /some/root ");
  vusk::testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "a" / "b");
  const fs::path linked = dir / "linked";
  fs::create_directories(linked / "sub");
  // A linked work tree has a regular file here. The check goes by the kind of file, so the target
  // it names need not exist.
  dir.Write("linked/.git", "gitdir: /elsewhere\n");
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  // A link named .git to nothing is no marker.
  fs::create_symlink(dir / "missing", plain / ".git");
  struct Case {
    fs::path cwd;
    fs::path want;
  };
  for (const Case& c : {Case{repo / "a" / "b", repo}, Case{linked / "sub", linked},
                        Case{plain, plain}}) {
    ChdirScope in(c.cwd);
    // The system reports the working directory with links resolved, so the wanted path is made
    // canonical too; a temporary folder reached through a link would otherwise differ.
    EXPECT_EQ(ResolveWorkspaceRoot(""), fs::canonical(c.want).string()) << c.cwd;
  }
  EXPECT_EQ(NearestGitRoot((repo / "a").string()), (std::pair<std::string, bool>{repo.string(), true}));
  // The search climbs beyond `plain`, so this check, like the plain case above, needs every
  // directory above the temporary one to be without a git marker.
  EXPECT_FALSE(NearestGitRoot((plain).string()).second);
}

TEST(RememberRuleTest, RulesCoverAndPrune) {
  // The padded entry matches and is returned trimmed. Coverage runs one way: the pattern covers
  // the single command, while the next check shows that the command does not cover the pattern.
  EXPECT_EQ(CoveredPermissionRule({"read_file", " Bash(make*) "}, "Bash(make test)"), "Bash(make*)");
  EXPECT_EQ(CoveredPermissionRule({"Bash(make test)"}, "Bash(make*)"), "");
  EXPECT_EQ(PruneCoveredPermissionRules({"Bash(make test)", " ", "read_file", "Bash(make x)"},
                                        "Bash(make*)"),
            (Strings{"read_file"}));
}

TEST(RememberRuleTest, SavesIntoProjectFileKeepingEverythingElse) {
  vusk::testing::TempDir dir;
  const std::string original =
      "# case workspace settings\n"
      "default_model = \"ds/m\"  # chosen by the team\n"
      "\n"
      "[permissions]\n"
      "mode = \"ask\"\n"
      "allow = [\"read_file\", \"Bash(make build)\"]\n"
      "deny = [\"Bash(rm:*)\"]\n";
  const fs::path file = dir.Write("vusk.toml", original);

  // The blanks after the root and around the rule are deliberate: Rule and Path below must come
  // back without them.
  control::RememberResult r = RememberPermissionRule(dir.path().string() + " ", " Bash(make test) ");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.Rule, "Bash(make test)");
  EXPECT_EQ(r.Path, file.string());
  // The new rule goes to the end, and the two rules it does not cover keep their order.
  EXPECT_EQ(AllowAsTomllibReadsIt(file), "read_file\nBash(make build)\nBash(make test)\n");
  const std::string text = dir.Read("vusk.toml");
  for (const char* kept : {"# case workspace settings\n", "default_model = \"ds/m\"  # chosen by the team\n",
                           "mode = \"ask\"\n", "deny = [\"Bash(rm:*)\"]\n"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }

  // Remembering it again finds the rule that covers it and writes nothing.
  const std::string before = dir.Read("vusk.toml");
  control::RememberResult again = RememberPermissionRule(dir.path().string(), "Bash(make test)");
  // Already covered is neither a save nor an error, so a caller has to look at CoveredBy to tell
  // this outcome apart.
  EXPECT_FALSE(again.Saved);
  EXPECT_FALSE(again.Err.has_value());
  EXPECT_EQ(again.CoveredBy, "Bash(make test)");
  EXPECT_EQ(dir.Read("vusk.toml"), before);

  // A broader rule replaces the narrower ones at the end of the list.
  control::RememberResult broad = RememberPermissionRule(dir.path().string(), "Bash(make*)");
  ASSERT_FALSE(broad.Err.has_value()) << broad.Err->Text();
  EXPECT_TRUE(broad.Saved);
  // `Bash(make*)` covers both the build and the test rule, so three entries shrink to two:
  // read_file stays first and the broad rule is appended.
  EXPECT_EQ(AllowAsTomllibReadsIt(file), "read_file\nBash(make*)\n");
}

TEST(RememberRuleTest, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string rule;
  };
  // The first case pairs a valid rule with a table header that is never closed; the second pairs a
  // loadable file with a rule that has no tool name before the parenthesis. Each thus has a single
  // reason to be refused.
  const Case cases[] = {
      {"file that does not parse", "[permissions\nallow = [\n", "Bash(make test)"},
      {"invalid rule", "[permissions]\nallow = [\"read_file\"]\n", "(make test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vusk::testing::TempDir dir;
    dir.Write("vusk.toml", c.content);
    control::RememberResult r = RememberPermissionRule(dir.path().string(), c.rule);
    EXPECT_FALSE(r.Saved);
    EXPECT_TRUE(r.Err.has_value());
    EXPECT_EQ(dir.Read("vusk.toml"), c.content);
  }
}

// Nothing is written beforehand, so the save itself has to create the file and its permissions
// table; a missing file is not an error.
TEST(RememberRuleTest, MissingFileGetsTheTableAlone) {
  vusk::testing::TempDir dir;
  control::RememberResult r = RememberPermissionRule(dir.path().string(), "Bash(make test)");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(AllowAsTomllibReadsIt(dir / "vusk.toml"), "Bash(make test)\n");
}

// What is remembered is what the next load of a trusted project allows; an untrusted project
// holds its allow rules back, so the call is asked again.
TEST(RememberRuleTest, NextLoadAllowsTheRuleOnlyInATrustedProject) {
  config::testing_support::TestHome home;
  const std::string root = home.work();
  control::RememberResult r = RememberPermissionRule(root, "Bash(make test)");
  ASSERT_TRUE(r.Saved) << (r.Err ? r.Err->Text() : r.CoveredBy);
  const char* call = R"({"command":"make test"})";
  struct Case {
    bool trusted;
    permission::Decision want;
  };
  for (const Case& c : {Case{true, permission::Decision::Allow}, Case{false, permission::Decision::Ask}}) {
    auto cfg = config::LoadForRoot(root, c.trusted);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    // Both cases load the same saved file and differ in trust alone. Under mode "ask" a call that
    // no rule matches is asked, so holding the allow list back turns Allow into Ask. The rule says
    // `Bash` and the call `bash`, which must still match.
    permission::Policy policy = permission::New("ask", cfg->Permissions.Allow, cfg->Permissions.Ask,
                                                cfg->Permissions.Deny);
    EXPECT_EQ(policy.Decide("bash", false, call), c.want) << "trusted " << c.trusted;
  }
}

// The rule is the program's own write: a project trusted with its files' fingerprints stays
// trusted after it, whether vusk.toml existed before or not.
TEST(RememberRuleTest, ARememberedRuleKeepsTheProjectTrusted) {
  for (bool file_before : {false, true}) {
    SCOPED_TRACE(file_before ? "vusk.toml existed" : "no vusk.toml yet");
    config::testing_support::TestHome home;
    const std::string root = home.work();
    if (file_before) home.Write("work/vusk.toml", "# the firm's settings\n");
    // Trust is granted before the rule is saved, so the save changes the project's files after
    // their fingerprints were taken. Granting it afterwards would prove nothing.
    ASSERT_TRUE(hook::Trust(root).ok());
    ASSERT_TRUE(hook::IsTrusted(root));
    // Declared after `home`, so the process leaves the directory before the destructor of `home`
    // runs.
    ChdirScope cd(root);
    control::RememberResult r = RememberPermissionRule(root, "Bash(make test)");
    ASSERT_TRUE(r.Saved) << (r.Err ? r.Err->Text() : r.CoveredBy);
    EXPECT_TRUE(hook::IsTrusted(root));
  }
}

// Two answers saved at the same moment both land.
TEST(RememberRuleTest, ConcurrentRemembersKeepBothRules) {
  vusk::testing::TempDir dir;
  dir.Write("vusk.toml", "[permissions]\nallow = []\n");
  std::vector<std::jthread> threads;
  const Strings rules = {"Bash(make a)", "Bash(make b)", "Bash(make c)", "Bash(make d)"};
  for (const std::string& rule : rules) {
    // The rule is captured by copy, as the loop variable ends with its iteration; `dir` can be
    // captured by reference because the threads are joined before it goes.
    threads.emplace_back([&, rule] {
      control::RememberResult r = RememberPermissionRule(dir.path().string(), rule);
      EXPECT_TRUE(r.Saved) << (r.Err ? r.Err->Text() : r.CoveredBy);
    });
  }
  // Destroying a jthread joins it, so every save has finished before the file is read.
  threads.clear();
  const std::string got = AllowAsTomllibReadsIt(dir / "vusk.toml");
  // The order depends on which thread got in first, so each rule is searched for by itself.
  for (const std::string& rule : rules) EXPECT_NE(got.find(rule + "\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace vusk::boot
