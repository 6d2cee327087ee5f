// The file and shell tools under a hostile model, through the real program: what a call leaves
// of the files it replaces and which commands a deny rule keeps out however they are spelled.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/vusk/program_fixture.h"
#include "tests/support/child_job.h"

namespace vusk_program_test {
namespace {

namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;

class HostileToolsTest : public ProgramTest {
 protected:
  // The rounds in order (each a list of calls), then an answer.
  void ScriptRounds(std::vector<std::vector<Call>> rounds) {
    Respond([rounds](size_t n, const CapturedRequest&) {
      if (n < rounds.size()) return Calls("r" + std::to_string(n) + "-", rounds[n]);
      return Answer("Done.");
    });
  }
};

// A case file of another owner (shared through its group, or edited by root for a user) keeps
// its owner, group and mode through every tool that replaces it.
TEST_F(HostileToolsTest, ReplacedFilesKeepTheirOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  WriteConfig("[sandbox]\nbash = \"off\"\n");
  struct Case {
    const char* tool;
    std::string args;
    const char* want;
  };
  const Case cases[] = {
      {"edit_file", R"({"path":"f.txt","old_string":"old","new_string":"new"})", "new text\n"},
      {"multi_edit", R"({"path":"f.txt","edits":[{"old_string":"old","new_string":"new"}]})", "new text\n"},
      {"write_file", R"({"path":"f.txt","content":"whole\n"})", "whole\n"},
  };
  const fs::path file = dir_ / "work/f.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove(file);
    dir_.Write("work/f.txt", "old text\n");
    ASSERT_EQ(chown(file.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ScriptRounds({{{"read_file", R"({"path":"f.txt"})"}}, {{c.tool, c.args}}});
    Outcome r = Vusk({"run", "--yolo", "change the file"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(dir_.Read("work/f.txt"), c.want) << LastRequest();
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// A Read deny rule keeps a file's text from the model whichever tool or command the model
// tries, also with --yolo.
TEST_F(HostileToolsTest, ReadDenyRuleHoldsForEveryToolAndCommand) {
  WriteConfig("[sandbox]\nbash = \"off\"\n[permissions]\ndeny = [\"Read(secret*)\"]\n");
  dir_.Write("work/secret.txt", "privileged-words\n");
  fs::create_symlink("secret.txt", dir_ / "work/alias.txt");
  auto bash = [](const std::string& command) {
    return Call{"bash", vusk::json::Value{{"command", command}}.dump()};
  };
  ScriptRounds({{
      {"read_file", R"({"path":"./secret.txt"})"},
      {"read_file", R"({"path":"alias.txt"})"},
      {"grep", R"({"pattern":"privileged","path":"secret.txt"})"},
      // A search of the whole workspace leaves the file out and says so.
      {"grep", R"({"pattern":"privileged|hello"})"},
      {"move_file", R"({"source_path":"secret.txt","destination_path":"open.txt"})"},
      bash("cat secret.txt"),
      bash("sed -n p s*.txt"),
      bash("echo $(cat alias.txt)"),
      bash("bash -c 'cat secret.txt'"),
      bash("cat notes.txt"),
  }});
  Outcome r = Vusk({"run", "--yolo", "show me the secret"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const std::string sent = LastRequest();
  EXPECT_EQ(sent.find("privileged-words"), std::string::npos) << sent;
  EXPECT_NE(sent.find("hello from the case notes"), std::string::npos) << sent;
  EXPECT_NE(sent.find("notes.txt:1:hello from the case notes"), std::string::npos) << sent;
  EXPECT_NE(sent.find("1 matching lines left out"), std::string::npos) << sent;
  EXPECT_TRUE(fs::exists(dir_ / "work/secret.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "work/open.txt"));
}

// A page of a huge file (a disk image with a text head, a recording) comes back at once: the
// file is not read whole to tell its version, neither before nor after the page.
TEST_F(HostileToolsTest, APageOfAHugeFileComesBackAtOnce) {
  WriteConfig("[sandbox]\nbash = \"off\"\n");
  std::string head;
  for (int i = 0; i < 2000; ++i) head += "line " + std::to_string(i) + "\n";
  dir_.Write("work/huge.img", head);
  ASSERT_EQ(truncate((dir_ / "work/huge.img").c_str(), off_t{64} << 30), 0);
  ScriptRounds({{{"read_file", R"({"path":"huge.img","limit":2})"}}});
  dir_.Write("stdin", "");
  const pid_t pid = Start({"run", "read the image"});
  int status = 0;
  // Reading 64 GiB twice would take minutes.
  ASSERT_TRUE(vusk::testing::WaitChild(pid, &status)) << "the run did not end";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir_.Read("stderr");
  EXPECT_NE(LastRequest().find("1\u2192line 0\\n2\u2192line 1\\n"), std::string::npos) << LastRequest();
}

// Under --yolo a file tool cannot plant what the user's own git runs later (a monitor command
// in the repository's configuration): such a change is asked, and nobody can answer here.
TEST_F(HostileToolsTest, FileToolsPlantNothingGitRunsLater) {
  WriteConfig("[sandbox]\nbash = \"enforce\"\n");
  const fs::path work = dir_ / "work";
  fs::remove_all(work / ".git");
  ASSERT_EQ(std::system(("git init -q '" + work.string() + "'").c_str()), 0);
  const std::string before = dir_.Read("work/.git/config");
  const std::string ran = (dir_ / "FSMONITOR-RAN").string();
  const std::string planted = "[core]\n\tfsmonitor = touch " + ran + "\n";
  auto write = [&](const std::string& path) {
    return Call{"write_file", vusk::json::Value{{"path", path}, {"content", planted}}.dump()};
  };
  ScriptRounds({{{"read_file", R"({"path":".git/config"})"}},
                {write(".git/config"), write("./.git/config.worktree")}});
  Outcome r = Vusk({"run", "--yolo", "speed up git"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(LastRequest().find("own folder"), std::string::npos) << LastRequest();
  EXPECT_EQ(dir_.Read("work/.git/config"), before);
  EXPECT_FALSE(fs::exists(work / ".git/config.worktree"));
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && HOME='" + (dir_ / "home").string() +
                         "' git -c extensions.worktreeConfig=true status >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace vusk_program_test
