/*
 * Runs the client against a python3 process that plays the language server. Each test starts a
 * server with its own flags, writes a source file into a temporary directory, syncs it and sends
 * queries. The checks look at what the client returned and, in several tests, at the log the
 * server kept of what reached it. A hover doubles as a barrier: once it is answered, the messages
 * sent before it have been read. Tests that need the end of the log or the logged environment
 * close the client first.
 */
#include "internal/lsp/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/config/child_env.h"
#include "internal/lsp/fake_server.h"
#include "internal/lsp/position.h"
#include "tests/support/temp_dir.h"

namespace vusk::lsp {
namespace {

using testing::FakeArgs;
using testing::FastTimings;
using testing::LoggedMethods;
using testing::LoggedVersions;
using testing::ReadLog;

class FakeClient : public ::testing::Test {
 protected:
  // A skip returns from here with log_, file_ and uri_ still empty, and gtest then does not run
  // the test body.
  void SetUp() override {
    python_ = testing::PythonPath();
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    log_ = (dir_ / "server.log").string();
    // "ä" is one UTF-16 unit but two UTF-8 bytes, so "sym" starts at character 6 in UTF-16 and at
    // byte 7 in UTF-8.
    file_ = dir_.Write("src/a.fake", "abcdä sym\nline two\n").string();
    uri_ = pathToURI(file_);
  }

  // A failed start is recorded here and gives nullptr, so each test must assert on the pointer
  // before it uses it. ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<client> Start(const std::vector<std::string>& flags = {},
                                const std::map<std::string, std::string>& env = {}) {
    auto c = client::startClient(Context::Background(), python_, FakeArgs(log_, flags), env,
                                 "fake", dir_.path().string(), FastTimings());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  Result<json::Value> Hover(client& c, Position pos = {0, 0}) {
    return c.query(Context::Background(), "textDocument/hover", uri_, pos);
  }

  // Must stay declared before state_home_, whose initialiser reads dir_.path(); members are built
  // in declaration order.
  vusk::testing::TempDir dir_;
  // No stored keys of the real user are read.
  vusk::testing::EnvOverride state_home_{"BRIMLOW_STATE_HOME", dir_.path().string()};
  std::string python_, log_, file_, uri_;
};

TEST_F(FakeClient, HandshakeSyncAndShutdown) {
  auto c = Start();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->posEnc(), "utf-16");  // the server named no encoding
  EXPECT_EQ(c->docVersion(uri_), 0);

  // The first sync opens the document as version 1. The second finds the same file and leaves the
  // version alone, and the third, after the rewrite, sends a change as version 2.
  ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());
  ASSERT_TRUE(Hover(*c).ok());
  ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());  // unchanged: nothing sent
  ASSERT_TRUE(Hover(*c).ok());
  EXPECT_EQ(c->docVersion(uri_), 1);
  // The new text is 19 bytes against 20 before, so the size differs as well as the content.
  dir_.Write("src/a.fake", "changed and longer\n");
  ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());
  ASSERT_TRUE(Hover(*c).ok());
  EXPECT_EQ(c->docVersion(uri_), 2);
  c->close();

  std::vector<json::Value> entries = ReadLog(log_);
  ASSERT_FALSE(entries.empty());
  const json::Value& init = entries.front();
  // The comparison is on the written text, so it pins the order of the members as well as their
  // values.
  EXPECT_EQ(json::Write(init["params"]).value(),
            R"({"processId":)" + std::to_string(getpid()) + R"(,"rootUri":")" +
                pathToURI(dir_.path().string()) +
                R"(","capabilities":{"general":{"positionEncodings":["utf-8","utf-16"]},)"
                R"("textDocument":{"publishDiagnostics":{"versionSupport":true},)"
                R"("hover":{"contentFormat":["plaintext","markdown"]}}}})");
  std::vector<std::string> want = {"initialize",          "initialized",
                                   "textDocument/didOpen", "textDocument/hover",
                                   "textDocument/hover",  "textDocument/didChange",
                                   "textDocument/hover",  "shutdown"};
  // "exit" follows, but the server is killed right after it, so it may never be read.
  std::vector<std::string> methods = LoggedMethods(log_);
  if (!methods.empty() && methods.back() == "exit") methods.pop_back();
  EXPECT_EQ(methods, want);
  EXPECT_EQ(LoggedVersions(log_), (std::vector<int64_t>{1, 2}));
  // The server's configuration request got one null per item.
  bool answered = false;
  // The whole log is searched for the reply to request 900, so its place among the other messages
  // does not matter.
  for (const json::Value& e : entries) {
    if (e.contains("response") && e["response"] == 900) {
      answered = json::Write(e["result"]).value() == "[null,null]";
    }
  }
  EXPECT_TRUE(answered);
}

// Eight threads rewrite and sync one file at the same time. Reading the file, choosing the next
// version and sending it must act as one step, or the server would log a repeated or swapped
// version.
TEST_F(FakeClient, ParallelSyncsNeverSendOneVersionTwice) {
  auto c = Start();
  ASSERT_NE(c, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // A new size each time, so every sync sees a change.
        dir_.Write("src/a.fake", std::string(static_cast<size_t>(1 + t * kRounds + r), 'x'));
        EXPECT_TRUE(c->ensureSynced(uri_, file_).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Hover(*c).ok());  // everything sent before it has been read
  std::vector<int64_t> versions = LoggedVersions(log_);
  ASSERT_FALSE(versions.empty());
  // The log must read 1, 2, 3 and so on without a gap. How many there are is left open, up to 48,
  // because one thread's text may be overwritten by another's before it is synced.
  for (size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(c->docVersion(uri_), static_cast<int64_t>(versions.size()));
}

TEST_F(FakeClient, ContentModifiedIsRetriedSixTimesInAll) {
  {
    // Two refusals are followed by an answer on the third attempt, so the caller sees no error.
    // The inner scope drops this client before its log is removed.
    auto c = Start({"--refuse", "2"});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());
    auto r = Hover(*c);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)["contents"]["value"], "character=0");
  }
  // The count at the end is meant for the second server alone, so the hovers of the first are
  // cleared away.
  std::remove(log_.c_str());
  // Six refusals use up the first attempt and its five retries, and the last error then reaches
  // the caller.
  auto c = Start({"--refuse", "6"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());
  auto r = Hover(*c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "lsp error -32801: content modified");
  std::vector<std::string> methods = LoggedMethods(log_);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "textDocument/hover"), 6);
}

TEST_F(FakeClient, DiagnosticsWaitForTheVersionOrTheDeadline) {
  auto c = Start();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());
  // The 20 seconds are an upper limit; the wait ends earlier when diagnostics for version 1
  // arrive.
  auto diags = c->waitDiagnostics(Context::Background(), uri_, 1, std::chrono::seconds(20));
  ASSERT_TRUE(diags.ok());
  ASSERT_EQ(diags->size(), 1u);
  // The message keeps its outer spaces, so the client must not trim it.
  EXPECT_EQ((*diags)[0].message, "  spaced out  ");
  EXPECT_EQ((*diags)[0].range.start.character, 4);

  auto quiet = Start({"--no-diags"});
  ASSERT_NE(quiet, nullptr);
  ASSERT_TRUE(quiet->ensureSynced(uri_, file_).ok());
  // Running out of time is not an error here: the result is ok and holds an empty list.
  auto none = quiet->waitDiagnostics(Context::Background(), uri_, 1, std::chrono::milliseconds(50));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(FakeClient, ServerEnvironmentHasNoStoredKeys) {
  vusk::testing::EnvOverride secret("VUSK_GATEWAY_TOKEN", "gateway-secret");
  vusk::testing::EnvOverride stored("VUSK_LSP_TEST_STORED", "stored-secret");
  config::noteCredentialEnvName("VUSK_LSP_TEST_STORED");
  // This name is registered as a credential too, but the env map given to Start sets it, and that
  // value must reach the server.
  config::noteCredentialEnvName("VUSK_LSP_TEST_NAMED");
  auto c = Start({"--report-env", "VUSK_GATEWAY_TOKEN", "--report-env", "VUSK_LSP_TEST_STORED",
                  "--report-env", "VUSK_LSP_TEST_NAMED", "--report-env", "BRIMLOW_STATE_HOME"},
                 {{"VUSK_LSP_TEST_NAMED", "named-by-entry"}});
  ASSERT_NE(c, nullptr);
  c->close();
  // Takes a copy, because the vector returned by ReadLog is gone at the end of the statement.
  json::Value env = ReadLog(log_).front()["env"];
  EXPECT_TRUE(env["VUSK_GATEWAY_TOKEN"].is_null());
  EXPECT_TRUE(env["VUSK_LSP_TEST_STORED"].is_null());
  EXPECT_EQ(env["VUSK_LSP_TEST_NAMED"], "named-by-entry");
  // An ordinary variable of the parent process is still inherited.
  EXPECT_EQ(env["BRIMLOW_STATE_HOME"], dir_.path().string());
}

TEST_F(FakeClient, DeadServerFailsTheWaitingAndLaterRequests) {
  auto c = Start({"--die-on-hover"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->ensureSynced(uri_, file_).ok());
  auto r = Hover(*c);
  ASSERT_FALSE(r.ok());
  // The server's output ended while the hover was waiting, and that read error becomes the result
  // of the request.
  EXPECT_EQ(r.error().Text(), "EOF");
  auto later = c->query(Context::Background(), "textDocument/definition", uri_, {0, 0});
  ASSERT_FALSE(later.ok());
  c->close();  // does not hang on the dead server
}

TEST_F(FakeClient, EndingTheLifetimeContextKillsTheServer) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto c = client::startClient(ctx, python_, FakeArgs(log_), {}, "fake", dir_.path().string(),
                               FastTimings());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  cancel();
  // The query has a context of its own that is still live, so the failure must come from the ended
  // server and not from the query's context.
  auto r = (*c)->query(Context::Background(), "textDocument/hover", uri_, {0, 0});
  ASSERT_FALSE(r.ok());
}

TEST_F(FakeClient, StartFailuresAreReported) {
  auto missing = client::startClient(Context::Background(), "/nonexistent/server", {}, {}, "x",
                                     dir_.path().string());
  ASSERT_FALSE(missing.ok());
  // Pins the whole text, including the path that could not be started.
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/server: no such file or directory");

  // A program that exits at once fails the handshake instead of hanging it.
  auto quits = client::startClient(Context::Background(), "true", {}, {}, "x",
                                   dir_.path().string());
  ASSERT_FALSE(quits.ok());
}

}  // namespace
}  // namespace vusk::lsp
