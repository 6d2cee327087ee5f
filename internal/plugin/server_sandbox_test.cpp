// A stdio tool server while a case of this computer is redacted: the filesystem server from npm,
// given the lawyer's folder that holds the case, works for another conversation. It must not
// read the case's files by any of its tools, and still read and write beside the case; the
// case's own conversation and a computer without redacted cases keep the server as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/json.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/plugin/client.h"
#include "internal/plugin/server_sandbox.h"
#include "internal/sandbox/sandbox.h"
#include "tests/support/redacted_case.h"
#include "tests/support/temp_dir.h"

namespace vusk::plugin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdCardText = "居民身份证 林晓燕 330106198001011234";
constexpr const char* kBesideText = "另一案件的备忘：下周开庭";

class ServerSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteCaseFile(CaseRoot() / "证据/身份证.txt", kIdCardText);
    testing::WriteCaseFile(Root() / "旁案/备忘.txt", kBesideText);
    fs::create_directories(dir_ / "neutral");
  }
  void TearDown() override {
    outbound::InstallRedactedCases(nullptr);
    ForgetConversationFolders();
  }

  fs::path Root() const { return dir_ / "律所"; }
  fs::path CaseRoot() const { return Root() / testing::kRedactedCase; }

  void RedactTheCase() {
    outbound::RedactedCase c{.name = testing::kRedactedCase, .roots = {CaseRoot().string()}};
    c.guard = std::make_shared<const outbound::Guard>(std::vector<outbound::Term>{{"林晓燕", "当事人甲"}});
    outbound::InstallRedactedCases(std::make_shared<const outbound::RedactedCases>(std::vector<outbound::RedactedCase>{c}));
  }

  // The server with the lawyer's folder as its only root, started in `dir`.
  Result<std::shared_ptr<Client>> StartFilesystem(const std::string& dir) {
    Spec s;
    s.Name = "fs";
    s.Command = "node";
    s.Args = {std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", Root().string()};
    s.Dir = dir;
    return Client::Start(life_, life_, s);
  }

  // What the tool answered, its error's text too: whatever of the case it could read is there.
  static std::string Said(Client& c, const std::string& tool, const json::Value& args) {
    std::string on_error;
    auto got = c.CallTool(Context::Background(), tool, args.dump(), &on_error);
    return got.ok() ? *got : on_error + " " + got.error().Text();
  }

  testing::TempDir dir_;
  Context life_ = Context::Background();
};

TEST_F(ServerSandboxTest, AnotherConversationsServerSeesNothingOfTheCaseAndWorksBesideIt) {
  if (!sandbox::Available()) GTEST_SKIP() << "no sandbox runner here";
  struct Row {
    const char* name;
    bool redacted;
    const char* conversation;  // relative to the temporary folder; "" the server's own
    bool sees_case;
  };
  const Row rows[] = {
      {"no case redacted", false, "", true},
      {"the global conversation above the case", true, "律所", false},
      {"a conversation of no folder of its own", true, "", false},
      {"the case's own conversation, its servers in a neutral folder", true, "律所/林晓燕诉恒远公司买卖合同纠纷", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.redacted) RedactTheCase();
    ForgetConversationFolders();
    SetConversationFolder(*row.conversation ? (dir_ / row.conversation).string() : std::string());
    auto client = StartFilesystem((dir_ / "neutral").string());
    ASSERT_TRUE(client.ok()) << client.error().Text();
    Client& fs = **client;
    const std::string id_card = (CaseRoot() / "证据/身份证.txt").string();
    // Reading tools answer with the card's number, listing tools with its file's name (a
    // refused read names the path it was asked for, which the model gave).
    const std::pair<std::string, const char*> answers[] = {
        {Said(fs, "read_file", {{"path", id_card}}), "330106198001011234"},
        {Said(fs, "read_text_file", {{"path", id_card}}), "330106198001011234"},
        {Said(fs, "read_multiple_files", {{"paths", json::Value::array({id_card})}}), "330106198001011234"},
        {Said(fs, "list_directory", {{"path", (CaseRoot() / "证据").string()}}), "身份证.txt"},
        {Said(fs, "directory_tree", {{"path", Root().string()}}), "身份证.txt"},
        {Said(fs, "search_files", {{"path", Root().string()}, {"pattern", "**/*身份证*"}}), "身份证.txt"},
    };
    for (const auto& [said, sign] : answers) EXPECT_EQ(said.find(sign) != std::string::npos, row.sees_case) << said;
    EXPECT_NE(Said(fs, "read_file", {{"path", (Root() / "旁案/备忘.txt").string()}}).find(kBesideText), std::string::npos);
    const fs::path written = Root() / "旁案/回复.txt";
    Said(fs, "write_file", {{"path", written.string()}, {"content", "已收到"}});
    EXPECT_EQ(testing::ReadFile(written), "已收到");
    fs.Close();
    fs::remove(written);
    outbound::InstallRedactedCases(nullptr);
  }
  // The case's files stay as they were.
  EXPECT_EQ(testing::ReadFile(CaseRoot() / "证据/身份证.txt"), kIdCardText);
}

// A server started while no case was redacted could read the case; once the lawyer switches
// redaction on, it is ended at once, and the client's next call starts it again contained.
TEST_F(ServerSandboxTest, ACaseRedactedWhileItsServerRunsEndsTheServerThatSawIt) {
  if (!sandbox::Available()) GTEST_SKIP() << "no sandbox runner here";
  SetConversationFolder(Root().string());
  auto client = StartFilesystem((dir_ / "neutral").string());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Client& fs = **client;
  const json::Value card = {{"path", (CaseRoot() / "证据/身份证.txt").string()}};
  ASSERT_NE(Said(fs, "read_file", card).find("330106198001011234"), std::string::npos);
  RedactTheCase();
  // A call may still meet the old server's end before the client notices it; a few seconds at most.
  std::string said;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       said.find("ENOENT") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    said = Said(fs, "read_file", card);
    ASSERT_EQ(said.find("330106198001011234"), std::string::npos) << "the server that saw the case still runs";
  }
  EXPECT_NE(said.find("ENOENT"), std::string::npos) << said;
  EXPECT_NE(Said(fs, "read_file", {{"path", (Root() / "旁案/备忘.txt").string()}}).find(kBesideText), std::string::npos);
  fs.Close();
}

// Where no sandbox can start, a server that would see a redacted case is not started, and the
// lawyer reads why; one that sees none starts as it always did.
TEST_F(ServerSandboxTest, WithoutASandboxOnlyAServerThatSeesNoRedactedCaseStarts) {
  const std::vector<std::string> argv = {"node", "server.js", Root().string()};
  const auto no_runner = [] { return false; };
  SetConversationFolder(Root().string());
  auto unredacted = ContainedServerArgv(argv, "", no_runner);
  ASSERT_TRUE(unredacted.ok());
  EXPECT_EQ(*unredacted, argv);
  RedactTheCase();
  auto refused = ContainedServerArgv(argv, "", no_runner);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), outbound::kToolServerNeedsSandboxText);
  ForgetConversationFolders();
  SetConversationFolder((CaseRoot() / "证据").string());
  auto own = ContainedServerArgv(argv, "", no_runner);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, argv);
  // A process of several conversations (ACP's sessions, whichever was opened last): no server is
  // the case's own, so a server that would see the case is not started.
  for (const fs::path& other : {Root(), dir_ / "neutral"}) {
    SetConversationFolder(other.string());
    auto several = ContainedServerArgv(argv, "", no_runner);
    ASSERT_FALSE(several.ok());
  }
  SetConversationFolder((CaseRoot() / "证据").string());
  EXPECT_FALSE(ContainedServerArgv(argv, "", no_runner).ok());
}

}  // namespace
}  // namespace vusk::plugin
