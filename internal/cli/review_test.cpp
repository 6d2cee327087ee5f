#include "internal/cli/review.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/config/test_home.h"
#include "internal/provider/openai/client.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;

void Git(const std::string& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.com " + args +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A repository with two commits: "one" creates a.txt, "two" changes it.
void MakeRepo(const std::string& dir) {
  Git(dir, "init -q");
  Write(dir + "/a.txt", "first\n");
  Git(dir, "add a.txt");
  Git(dir, "commit -q -m one");
  Git(dir, "tag one");
  Write(dir + "/a.txt", "second\n");
  Git(dir, "commit -q -am two");
}

TEST(ReviewTask, FencesAndCutsTheDiff) {
  const std::string at_limit(kReviewDiffLimit, 'd');
  struct Case {
    std::string diff, extra, want;
  };
  const Case cases[] = {
      {"+x", "", "Review the following changes. The diff is:\n\n```diff\n+x\n```"},
      {"+x", "Focus on 违约金.",
       "Review the following changes. Focus on 违约金. The diff is:\n\n```diff\n+x\n```"},
      {at_limit, "", "Review the following changes. The diff is:\n\n```diff\n" + at_limit + "\n```"},
      {at_limit + "e", "",
       "Review the following changes. The diff is:\n\n```diff\n" + at_limit +
           "\n```\n\n(diff truncated at 16000 chars — focus on the changes shown)"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildReviewTask(c.diff, c.extra), c.want);
}

TEST(ReviewDiff, PicksTheChangesAsAsked) {
  config::testing_support::TestHome home;
  const std::string repo = home.work();
  MakeRepo(repo);
  EXPECT_EQ(*getReviewDiff(repo, "", ""), "");

  auto commit = getReviewDiff(repo, "no-such-base", "HEAD");  // the commit wins
  ASSERT_TRUE(commit.ok()) << commit.error().Text();
  EXPECT_NE(commit->find("-first\n+second"), std::string::npos) << *commit;

  auto base = getReviewDiff(repo, "one", "");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, *commit);

  Write(repo + "/a.txt", "third\n");
  Git(repo, "add a.txt");  // staged only: the diff against HEAD shows it
  auto staged = getReviewDiff(repo, "", "");
  ASSERT_TRUE(staged.ok());
  EXPECT_NE(staged->find("+third"), std::string::npos);

  auto missing = getReviewDiff(repo, "", "no-such-commit");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "exit status 128");  // git's own words are not shown
  auto not_repo = getReviewDiff(home.home(), "", "");
  EXPECT_FALSE(not_repo.ok());

  // A base or commit spelled as one of git's options is refused, and writes nothing.
  const std::string written = home.work() + "/out";
  for (const auto& [base, commit] : std::vector<std::pair<std::string, std::string>>{
           {"--output=" + written, ""}, {"", "--output=" + written}}) {
    EXPECT_FALSE(getReviewDiff(repo, base, commit).ok()) << base << commit;
    for (const auto& e : fs::directory_iterator(home.work()))
      EXPECT_NE(e.path().filename().string().rfind("out", 0), 0u) << e.path();
  }
}

// The repository's own configuration runs nothing while its diff is taken: not a file system
// monitor, an external diff, a text conversion or a clean filter (a folder under review may come
// from anyone). The diff itself is still the plain one.
TEST(ReviewDiff, TheRepositorysConfigurationStartsNoProgram) {
  config::testing_support::TestHome home;
  const std::string repo = home.work();
  MakeRepo(repo);
  const std::string marks = home.home() + "/ran";
  fs::create_directories(marks);
  const std::string run = "sh -c 'touch " + marks + "/$0' ";
  Git(repo, "config core.fsmonitor \"" + run + "fsmonitor\"");
  Git(repo, "config diff.external \"" + run + "external\"");
  Git(repo, "config diff.conv.textconv \"" + run + "textconv\"");
  // A driver name with "=" in it cannot be switched off with "-c name=value".
  Git(repo, "config 'filter.odd.x=y.clean' \"" + run + "clean\"");
  Git(repo, "config 'filter.odd.x=y.required' true");
  Write(repo + "/.gitattributes", "a.txt diff=conv filter=odd.x=y\n");
  Write(repo + "/a.txt", "third\n");
  auto diff = getReviewDiff(repo, "", "");
  ASSERT_TRUE(diff.ok()) << diff.error().Text();
  EXPECT_NE(diff->find("-second\n+third"), std::string::npos) << *diff;
  auto commit = getReviewDiff(repo, "", "HEAD");
  ASSERT_TRUE(commit.ok()) << commit.error().Text();
  {
    // Settings the user gave git through the environment stay besides ours.
    vusk::testing::EnvOverride count("GIT_CONFIG_COUNT", "1");
    vusk::testing::EnvOverride key("GIT_CONFIG_KEY_0", "diff.noprefix");
    vusk::testing::EnvOverride value("GIT_CONFIG_VALUE_0", "true");
    auto plain = getReviewDiff(repo, "", "");
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_NE(plain->find("--- a.txt\n"), std::string::npos) << *plain;
  }
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
  EXPECT_TRUE(ran.empty()) << ran.front();
}

class ReviewRun : public ::testing::Test {
 protected:
  void SetUp() override {
    openai::Register();
    MakeRepo(home.work());
    const std::string user = config::UserConfigPath();
    fs::create_directories(fs::path(user).parent_path());
    std::ofstream(user) << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\n"
                           "kind = \"openai\"\nbase_url = \""
                        << server.Url() << "/v1\"\nmodel = \"m1\"\napi_key_env = \"VUSK_REVIEW_KEY\"\n";
    key = std::make_unique<vusk::testing::EnvOverride>("VUSK_REVIEW_KEY", "sk-test");
  }
  int Run(const std::vector<std::string>& args, bool terminal = true) {
    out.str("");
    err.str("");
    return runReview(args, ".", out, err, terminal);
  }
  config::testing_support::TestHome home;
  vusk::testing::HttpTestServer server;
  std::unique_ptr<vusk::testing::EnvOverride> key;
  std::ostringstream out, err;
};

TEST_F(ReviewRun, NothingToReviewAsksNoModel) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(out.str(), "No changes to review.\n");
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(Run({"--bogus"}), 2);
  EXPECT_EQ(Run({"--model", "nope", "--commit", "HEAD"}), 1);
  EXPECT_EQ(err.str(), "error: unknown model \"nope\" — check your config\n");
  EXPECT_EQ(Run({"--model", "x\x1b[31my\tz", "--commit", "HEAD"}), 1);
  EXPECT_EQ(err.str(), "error: unknown model \"x\\x1b[31my\\tz\" — check your config\n");
}

TEST_F(ReviewRun, SendsTheDiffAndRefusesWhatWouldNeedAsking) {
  const std::string call = R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"touch ran.txt\"}"}}]})";
  server.OnSequence("POST", "/v1/chat/completions",
                    {fake::SseReply({fake::ChatDelta(call, "tool_calls"), std::string(fake::kDone)}),
                     fake::SseReply({fake::ChatContent("看起来没问题。"), fake::ChatDelta("{}", "stop"),
                                     std::string(fake::kDone)})});
  Write(home.work() + "/a.txt", "unstaged change\n");
  ASSERT_EQ(Run({}), 0) << err.str();
  EXPECT_EQ(out.str(), "看起来没问题。");  // no line feed added
  EXPECT_FALSE(fs::exists(home.work() + "/ran.txt"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"(Review the following changes. The diff is:\n\n```diff\ndiff --git a/a.txt b/a.txt)"),
            std::string::npos)
      << reqs[0].body;
  EXPECT_NE(reqs[0].body.find(R"(+unstaged change)"), std::string::npos);
  // The refusal reaches the model, naming what would let the call run.
  EXPECT_NE(reqs[1].body.find("blocked"), std::string::npos) << reqs[1].body;
}

// A diff can carry escape sequences for the model to echo: the printed review shows them as text.
TEST_F(ReviewRun, AnAnswerThatEchoesEscapesCannotDriveTheTerminal) {
  server.On("POST", "/v1/chat/completions",
            fake::SseReply({fake::ChatContent("fine \x1b]52;c;ZXZpbA==\x07\x1b[2J"), fake::ChatDelta("{}", "stop"),
                            std::string(fake::kDone)}));
  Write(home.work() + "/a.txt", "unstaged change\n");
  ASSERT_EQ(Run({}), 0) << err.str();
  EXPECT_EQ(out.str(), "fine ^[]52;c;ZXZpbA==^G^[[2J");
  // Into a file or a pipe the answer goes exactly as returned.
  ASSERT_EQ(Run({}, false), 0) << err.str();
  EXPECT_EQ(out.str(), "fine \x1b]52;c;ZXZpbA==\x07\x1b[2J");
}

}  // namespace
}  // namespace vusk::cli
