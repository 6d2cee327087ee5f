// Project verify checks end to end: an AGENTS.md beside a real Makefile declares "make test",
// loaded as the assembly loads instruction documents; turns write a file with the real
// write_file tool and run make through the real bash tool under bubblewrap, and the readiness
// check decides whether the final answer stands.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/turn_texts.h"
#include "internal/config/child_env.h"
#include "internal/instruction/host_checks.h"
#include "internal/memory/memory.h"
#include "internal/sandbox/sandbox.h"
#include "internal/tool/builtin/bash.h"
#include "internal/tool/builtin/write_file.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent {
namespace {

namespace fs = std::filesystem;
using namespace testpeer;

// Each test gets its own temporary workspace, registry and sink. SetUp writes the two files, loads
// the check from them and registers the real tools; Run then plays a scripted model against that
// state, and the tests read sink_ and session_ afterwards.
class ProjectChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so a host without a working
    // sandbox reports a skip, not a failure.
    if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot start a sandbox here";
    // The resolved path serves as write root, working directory and prefix of the expected check
    // source, so all three spell the workspace the same way.
    ws_ = fs::canonical(tmp_.path()).string();
    tmp_.Write("AGENTS.md", "## VUSK host checks\n- verify: make test\n\nOther notes.\n");
    tmp_.Write("Makefile", "test:\n\t@echo tests-ok\n");
    // Loaded the way the assembly loads them: the working directory's instruction documents.
    auto docs = memory::Load({.CWD = ws_});
    checks_ = instruction::ExtractHostChecks(docs->Docs);
    ASSERT_EQ(checks_, (std::vector<evidence::VerifyCheck>{{"make test", ws_ + "/AGENTS.md", 2}}));

    builtin::BashBinding b;
    b.sb.Mode = "enforce";
    b.sb.WriteRoots = {ws_};
    b.sb.Shell = {sandbox::ShellBash, "/bin/bash"};
    b.workDir = ws_;
    b.timeout = builtin::BashTimeout(60);
    b.env = config::ChildEnvironment();
    registry_->Add(builtin::bindBash(b));
    registry_->Add(builtin::MakeWriteFile({ws_}, ws_));
  }

  // Builds a new session and agent for each call, while registry_, sink_ and the workspace files
  // carry over. A test that runs several turns must replace sink_ itself, or the audits of earlier
  // turns mix in.
  Status Run(std::vector<Reply> replies) {
    auto provider = std::make_shared<ScriptedProvider>(std::move(replies));
    session_ = std::make_shared<sessionfile::Session>();
    auto a = Agent::New(provider, registry_, session_, Options{.ProjectChecks = checks_}, sink_);
    return a->Run({}, "起草答辩状");
  }

  std::vector<std::string> AuditResults() const {
    std::vector<std::string> out;
    for (const auto& a : sink_->Audits()) out.push_back(a.Result);
    return out;
  }

  testing::TempDir tmp_;
  std::string ws_;
  std::vector<evidence::VerifyCheck> checks_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<sessionfile::Session> session_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

const std::string kWrite = R"({"path":"brief.md","content":"# 答辩状\n"})";
const std::string kMake = R"({"command":"make test"})";

TEST_F(ProjectChecksTest, WriteWithoutTheCheckIsRefusedThreeTimes) {
  // The first reply writes the file; the next three are answers, each refused because no make run
  // follows the write.
  Status st = Run({{Call("w", "write_file", kWrite)}, {Text("已完成。")}, {Text("已完成。")}, {Text("已完成。")}});
  ASSERT_TRUE(fs::exists(ws_ + "/brief.md"));
  const std::string reason = "run \"make test\" from " + ws_ + "/AGENTS.md:2 after the latest write";
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "final-answer readiness failed 3 times: " + reason);
  EXPECT_EQ(AuditResults(), (std::vector<std::string>{"blocked", "blocked", "errored"}));
  int warnings = 0;
  for (const auto& e : sink_->OfKind(event::Kind::Notice)) {
    if (e.Text == "final-answer readiness blocked: " + reason) ++warnings;
  }
  // Two, not three: the third refusal ends the turn with an error, so it brings neither a warning
  // nor a retry message.
  EXPECT_EQ(warnings, 2);
  int retries = 0;
  for (const auto& m : session_->Snapshot()) {
    if (m.Role == provider::kRoleUser &&
        m.Content == std::string(kReadinessRetryHead) + reason + std::string(kReadinessRetryTail)) {
      ++retries;
    }
  }
  EXPECT_EQ(retries, 2);
}

TEST_F(ProjectChecksTest, OnlyARunAfterTheWriteCounts) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> audits;
  };
  // A run counts when it comes later in the ledger than the latest successful write. The second
  // case makes the same two calls as the first in the opposite order and so ends in three
  // refusals.
  std::vector<Case> cases = {
      {"make after the write",
       {{Call("w", "write_file", kWrite)}, {Call("m", "bash", kMake)}, {Text("已完成，测试通过。")}},
       {"allowed"}},
      {"make before the write only",
       {{Call("m", "bash", kMake)}, {Call("w", "write_file", kWrite)}, {Text("已完成。")}, {Text("已完成。")},
        {Text("已完成。")}},
       {"blocked", "blocked", "errored"}},
      {"refused, then make, then allowed",
       {{Call("w", "write_file", kWrite)}, {Text("已完成。")}, {Call("m", "bash", kMake)}, {Text("已完成。")}},
       {"blocked", "allowed"}},
  };
  for (auto& c : cases) {
    fs::remove(ws_ + "/brief.md");
    sink_ = std::make_shared<RecordingSink>();
    Status st = Run(std::move(c.replies));
    EXPECT_EQ(AuditResults(), c.audits) << c.name;
    EXPECT_EQ(st.ok(), c.audits.back() == "allowed") << c.name;
  }
  // The real make ran in the sandbox.
  bool passed = false;
  // By now sink_ is the one of the last case, so that case's make run has to supply the output.
  for (const auto& e : sink_->OfKind(event::Kind::ToolResult)) passed |= e.Tool.Output.find("tests-ok") != std::string::npos;
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace vusk::agent
