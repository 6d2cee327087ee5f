// A tab's turns through the real App and the repository's own `vusk serve` child, with a scripted
// OpenAI-compatible model on 127.0.0.1.
#include "desktop/serve/tab_serve_test_support.h"

#include <regex>

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

// ---- the bridge's reading of one line ----

TEST(ServeBridgeTest, DataLinesBecomeTheTabsEventsAndANewSessionIsSeenOnce) {
  struct Case {
    std::string line;
    bool event;
    std::string payload;  // dumped
    std::string session;
  } cases[] = {
      {": connected", false, "", ""},
      {": ping", false, "", ""},
      {"", false, "", ""},
      {"data:{}", false, "", ""},
      {"data: ", true, "\"\"", ""},
      {"data: null", true, "\"null\"", ""},
      {"data: [1]", true, "\"[1]\"", ""},
      {"data: {\"kind\":\"text\",\"tabId\":\"other\"}", true, "{\"kind\":\"text\",\"tabId\":\"tab_a\"}", ""},
      {"data: {\"kind\":\"text\",\"session\":\"/s/1.jsonl\"}", true,
       "{\"kind\":\"text\",\"session\":\"/s/1.jsonl\",\"tabId\":\"tab_a\"}", "/s/1.jsonl"},
      {"data: {\"kind\":\"usage\",\"session\":\"/s/1.jsonl\"}", true,
       "{\"kind\":\"usage\",\"session\":\"/s/1.jsonl\",\"tabId\":\"tab_a\"}", ""},
      {"data: {\"kind\":\"text\",\"session\":\"/s/2.jsonl\"}", true,
       "{\"kind\":\"text\",\"session\":\"/s/2.jsonl\",\"tabId\":\"tab_a\"}", "/s/2.jsonl"},
      {"data: \xff{\"kind\"", true, "\"\xEF\xBF\xBD{\\\"kind\\\"\"", ""},
  };
  std::string last;
  for (const Case& c : cases) {
    auto ev = bridgeEventFromLine(c.line, "tab_a", last);
    ASSERT_EQ(ev.has_value(), c.event) << c.line;
    if (!ev) continue;
    EXPECT_EQ(ev->payload.dump(), c.payload) << c.line;
    EXPECT_EQ(ev->session, c.session) << c.line;
  }
}

// The child's address comes only from its share line with the token it was given.
TEST(ServeBridgeTest, TheAddressIsTakenFromTheShareLineWithTheChildsToken) {
  struct Case {
    std::string line;
    std::optional<std::string> addr;
  } cases[] = {
      {"  share: http://127.0.0.1:40123/?token=t0k", "127.0.0.1:40123"},
      {"  share: http://127.0.0.1:40123/?token=other", std::nullopt},
      {"  share: http://127.0.0.1:40123/?token=t0kx", std::nullopt},
      {"vusk serve — 案件 on http://127.0.0.1:40123", std::nullopt},
      {"  share: http:///?token=t0k", std::nullopt},
      {"  share: http://evil.example:80/?token=t0k", std::nullopt},
      {"  share: http://127.0.0.1:0/?token=t0k", std::nullopt},
      {"  share: http://127.0.0.1:1 ?/?token=t0k", std::nullopt},
      {"  share: http://127.0.0.1:80/x/?token=t0k", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sharedAddressOf(c.line, "t0k"), c.addr) << c.line;
  EXPECT_EQ(sharedAddressOf("  share: http://127.0.0.1:1/?token=", ""), std::nullopt);
}

TEST(ServeBridgeTest, WhatGoesToAChildIsValidJSONWhateverItsBytes) {
  EXPECT_EQ(wireJSON({{"workspaceRoot", "/cases/a\xff"}}), "{\"workspaceRoot\":\"/cases/a\xEF\xBF\xBD\"}");
}

TEST(ServeBinaryTest, OnlyARegularExecutableFileIsRun) {
  vusk::testing::TempDir dir;
  dir.Write("exec", "#!/bin/sh\n");
  ::chmod((dir.path() / "exec").c_str(), 0755);
  dir.Write("plain", "#!/bin/sh\n");
  ::chmod((dir.path() / "plain").c_str(), 0644);
  dir.Write("shared", "#!/bin/sh\n");
  ::chmod((dir.path() / "shared").c_str(), 0777);
  fs::create_symlink(dir.path() / "exec", dir.path() / "link");
  ::mkfifo((dir.path() / "fifo").c_str(), 0755);
  fs::create_directories(dir.path() / "folder");
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"exec", true}, {"plain", false}, {"shared", false}, {"link", false}, {"fifo", false}, {"folder", false}, {"missing", false}};
  for (const Case& c : cases) {
    auto r = verifiedVuskBinaryFile((dir.path() / c.name).string());
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, (dir.path() / c.name).string());
    }
  }
  EXPECT_EQ(verifiedVuskBinaryFile((dir.path() / "plain").string()).error().Text(), "bundled vusk runtime is unavailable");
}

TEST_F(TabServeTest, ASubmitStartsAChildWhoseTokenOnlyItsEnvironmentCarries) {
  vusk::testing::EnvOverride gateway("VUSK_GATEWAY_URL", "http://127.0.0.1:1");
  StartApp();
  ASSERT_EQ(app_->account().session.GatewayToken(), "good");
  // A folder of her home: a command writes there, sandboxed or not.
  const std::string docs = home_->home() + "/Documents";
  fs::create_directories(docs);
  Script({fake::BashCall("env > " + docs + "/tool-env.txt"), fake::Answer("listed")});
  ASSERT_TRUE(Submit(tab_, "show the environment").ok());
  const pid_t pid = Pid(tab_);
  ASSERT_GT(pid, 0);
  auto endpoint = app_->tabServe().ensure(tab_);
  ASSERT_TRUE(endpoint.ok());
  ASSERT_EQ(endpoint->token.size(), 32u);
  EXPECT_EQ(endpoint->addr.rfind("127.0.0.1:", 0), 0u);

  const std::string args = CommandLineOf(pid);
  // The system picks the port as the child binds; the endpoint is where it listens (asked below).
  EXPECT_NE(args.find("serve --addr 127.0.0.1:0 "), std::string::npos) << args;
  EXPECT_NE(endpoint->addr, "127.0.0.1:0");
  EXPECT_EQ(args.find(endpoint->token), std::string::npos) << args;
  const std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  // The token came in the environment; the child blanked its bytes there once it read them.
  EXPECT_NE(environ.find("VUSK_SERVE_TOKEN="), std::string::npos);
  EXPECT_EQ(environ.find(endpoint->token), std::string::npos);
  EXPECT_NE(environ.find("VUSK_GATEWAY_TOKEN=good"), std::string::npos);
  EXPECT_EQ(std::getenv("VUSK_SERVE_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("VUSK_GATEWAY_TOKEN"), nullptr);

  // Only the child's cookie opens it.
  auto without = loopbackRequest({.addr = endpoint->addr, .method = "GET", .path = "/status"});
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->status, 401);
  auto with = loopbackRequest({.addr = endpoint->addr, .token = endpoint->token, .method = "GET", .path = "/status"});
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->status, 200);

  // The agent's commands see neither secret.
  auto approval = WaitKind(tab_, "approval_request");
  ASSERT_TRUE(approval) << "no approval";
  ASSERT_TRUE(AppCall("ApproveTab", json::Value::array({tab_, (*approval)["approval"]["id"], true, false, false})).ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done"));
  const std::string tool_env = ReadFile(docs + "/tool-env.txt");
  EXPECT_NE(tool_env.find("HOME="), std::string::npos);
  EXPECT_EQ(tool_env.find("VUSK_SERVE_TOKEN"), std::string::npos);
  EXPECT_EQ(tool_env.find("VUSK_GATEWAY_TOKEN"), std::string::npos);
  EXPECT_EQ(tool_env.find(endpoint->token), std::string::npos);

  // The child's events carry the tab's id, and its session became the tab's.
  auto text = WaitEvent(tab_, [](const json::Value& ev) { return ev.value("text", "").find("listed") != std::string::npos; });
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["tabId"], tab_);
  const std::string session = app_->tabs().tabByID(tab_)->ServeSessionPath;
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(session, (*text).value("session", ""));

  // The page's proxy forwards to the child, only with the child's own cookie; a foreign origin
  // is refused before it gets there.
  auto proxy = app_->tabServe().proxyURL();
  ASSERT_TRUE(proxy.ok());
  const std::string proxy_addr = proxy->substr(7);
  EXPECT_FALSE(vusk::testing::ListenPortShareable(std::stoi(proxy_addr.substr(proxy_addr.rfind(':') + 1))));
  EXPECT_EQ(loopbackRequest({.addr = proxy_addr, .method = "GET", .path = "/status"})->status, 401);
  EXPECT_EQ(loopbackRequest({.addr = proxy_addr, .token = endpoint->token, .method = "GET", .path = "/status"})->status, 200);
  struct OriginCase {
    std::string origin;
    int status;
  } origins[] = {{"http://vusk.localhost", 200}, {"http://" + proxy_addr, 200}, {"http://evil.example", 403},
                 {"null", 403}};
  for (const OriginCase& c : origins) {
    auto r = loopbackRequest(
        {.addr = proxy_addr, .token = endpoint->token, .method = "GET", .path = "/status", .headers = {{"Origin", c.origin}}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.origin;
  }
  // Switching tabs points the proxy at the new tab's own child.
  const std::string other = NewGlobalTab();
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({other})).ok());
  auto other_endpoint = app_->tabServe().ensure(other);
  ASSERT_TRUE(other_endpoint.ok());
  EXPECT_EQ(loopbackRequest({.addr = proxy_addr, .token = endpoint->token, .method = "GET", .path = "/status"})->status, 401);
  EXPECT_EQ(loopbackRequest({.addr = proxy_addr, .token = other_endpoint->token, .method = "GET", .path = "/status"})->status,
            200);
}

TEST_F(TabServeTest, CancelApprovalsAnswersAndModesReachTheChild) {
  StartApp();
  // A slow stream is cancelled within two seconds.
  Script({fake::Round(std::vector<std::string>(200, fake::ChatContent("word ")), 100ms)});
  ASSERT_TRUE(Submit(tab_, "write a long brief").ok());
  ASSERT_TRUE(WaitKind(tab_, "text"));
  EXPECT_EQ(ListedRunning(tab_), true);  // the page's record follows the child's turn
  const auto asked = Clock::now();
  ASSERT_TRUE(AppCall("CancelTab", json::Value::array({tab_})).ok());
  ASSERT_TRUE(WaitUntil([&] { return ChildStatus(tab_).value("running", true) == false; }, 2s));
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_TRUE(WaitUntil([&] { return ListedRunning(tab_) == false; }, 5s));

  // Allow writes the file, deny does not; the waiting approval is shown again with its id.
  // "Always allow" (persist) has the child keep the rule in the folder's vusk.toml.
  struct Case {
    std::string file;
    bool allow;
    bool persist;
  } cases[] = {{"allowed.txt", true, false}, {"denied.txt", false, false}, {"kept.txt", true, true}};
  const std::string folder_config = app_->tabs().tabByID(tab_)->WorkspaceRoot + "/vusk.toml";
  for (const Case& c : cases) {
    const std::string target = app_->tabs().tabByID(tab_)->WorkspaceRoot + "/" + c.file;
    Script({fake::BashCall("echo memo > " + target), fake::Answer("done")});
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(tab_, "write " + c.file).ok());
    auto approval = WaitKind(tab_, "approval_request", from);
    ASSERT_TRUE(approval) << c.file;
    const std::string id = (*approval)["approval"]["id"];
    EXPECT_EQ(app_->tabs().tabActivityStatus(app_->tabs().tabByID(tab_)), "waiting_confirmation");
    const size_t before_replay = EventCount();
    ASSERT_TRUE(AppCall("ReplayPendingPrompts").ok());
    auto again = WaitKind(tab_, "approval_request", before_replay);
    ASSERT_TRUE(again) << c.file;
    EXPECT_EQ((*again)["approval"]["id"], id);
    ASSERT_TRUE(AppCall("ApproveTab", json::Value::array({tab_, id, c.allow, false, c.persist})).ok());
    ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
    EXPECT_EQ(fs::exists(target), c.allow) << c.file;
    // The sandbox may hold an empty stand-in there while it runs: the rule is what counts.
    EXPECT_EQ(ReadFile(folder_config).find("echo memo") != std::string::npos, c.persist) << c.file;
  }
  // The kept rule is the folder's: the same command runs without asking, in this child and in
  // a new one after kill -9.
  {
    std::ifstream in(folder_config);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[permissions]"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("echo memo"), std::string::npos) << text.str();
  }
  for (bool fresh_child : {false, true}) {
    if (fresh_child) {
      ASSERT_EQ(::kill(Pid(tab_), SIGKILL), 0);
      ASSERT_TRUE(WaitUntil([&] { return !app_->tabServe().hasRunning(tab_); }, 5s));
    }
    const std::string target = app_->tabs().tabByID(tab_)->WorkspaceRoot + "/kept.txt";
    fs::remove(target);
    Script({fake::BashCall("echo memo > " + target), fake::Answer("done")});
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(tab_, "write kept.txt again").ok());
    ASSERT_TRUE(WaitEvent(tab_, [](const json::Value& ev) {
      const std::string kind = ev.value("kind", "");
      return kind == "turn_done" || kind == "approval_request";
    }, 60s, from).value_or(json::Value::object()).value("kind", "") == "turn_done") << "fresh child: " << fresh_child;
    EXPECT_TRUE(fs::exists(target)) << "fresh child: " << fresh_child;
  }

  // A question is answered with the picked option.
  Script({fake::ToolCall("ask", R"({"questions":[{"header":"Court","question":"Which court?","options":[)"
                                R"({"label":"District"},{"label":"Intermediate"}]}]})"),
          fake::Answer("noted")});
  size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "file the claim").ok());
  auto ask = WaitKind(tab_, "ask_request", from);
  ASSERT_TRUE(ask);
  const json::Value& q = (*ask)["ask"]["questions"][0];
  ASSERT_TRUE(AppCall("AnswerQuestionForTab",
                      json::Value::array({tab_, (*ask)["ask"]["id"],
                                          json::Value::array({{{"questionId", q["id"]}, {"selected", {"Intermediate"}}}})}))
                  .ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
  {
    auto requests = model_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("Intermediate"), std::string::npos);
  }

  // Goal and plan mode are the child's, and a new child after kill -9 gets them too.
  ASSERT_TRUE(AppCall("SetGoalForTab", json::Value::array({tab_, "finish the brief"})).ok());
  ASSERT_TRUE(AppCall("SetModeForTab", json::Value::array({tab_, "plan"})).ok());
  json::Value status = ChildStatus(tab_);
  EXPECT_EQ(status["plan"], true) << status.dump();
  EXPECT_EQ(status["goal"], "finish the brief") << status.dump();
  const pid_t first = Pid(tab_);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !app_->tabServe().hasRunning(tab_); }, 5s));
  status = ChildStatus(tab_);
  EXPECT_NE(Pid(tab_), first);
  EXPECT_EQ(status["plan"], true) << status.dump();
  EXPECT_EQ(status["goal"], "finish the brief") << status.dump();
}

TEST_F(TabServeTest, ClosingATabMidTurnLetsTheChildSaveThenAStubbornOneIsKilled) {
  StartApp({.serve = {.stopGrace = 3s}});
  const std::string other = NewGlobalTab();
  ASSERT_FALSE(other.empty());
  Script({fake::Answer("first answer")});
  ASSERT_TRUE(Submit(other, "the first question").ok());
  ASSERT_TRUE(WaitKind(other, "turn_done"));
  Script({fake::Round(std::vector<std::string>(200, fake::ChatContent("word ")), 100ms)});
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(other, "the second question").ok());
  ASSERT_TRUE(WaitKind(other, "text", from));
  const pid_t pid = Pid(other);
  const std::string session = app_->tabs().tabByID(other)->ServeSessionPath;
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({other})).ok());
  // It ends in the background, having saved.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 10s));
  std::ifstream in(session);
  std::string line, all;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    all += line;
    EXPECT_TRUE(json::Parse(line).ok()) << line;
  }
  EXPECT_GT(lines, 0);
  EXPECT_NE(all.find("the second question"), std::string::npos) << all;

  // A program that ignores SIGTERM is killed once the grace time is over.
  vusk::testing::TempDir dir;
  // A command put in the background reads /dev/null unless given another input, and the
  // child's standard input is its lifeline to the desktop: kept aside as 3, handed back.
  dir.Write("vusk", std::string("#!/bin/sh\ntrap '' TERM\nexec 3<&0\n'") + VUSK_BINARY +
                        "' \"$@\" <&3 3<&- &\nwait\nwait\n");
  ::chmod((dir.path() / "vusk").c_str(), 0755);
  vusk::testing::EnvOverride stubborn("VUSK_BINARY", (dir.path() / "vusk").string());
  const std::string third = NewGlobalTab();
  ASSERT_TRUE(Submit(third, "hello").ok());
  const pid_t stubborn_pid = Pid(third);
  ASSERT_GT(stubborn_pid, 0);
  const auto asked = Clock::now();
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({third})).ok());
  EXPECT_TRUE(WaitUntil([&] { return !Alive(stubborn_pid); }, 15s));
  EXPECT_GE(Clock::now() - asked, 3s);
}

TEST_F(TabServeTest, AKilledChildIsReplacedAndABrokenOrPlantedProgramNeverServes) {
  StartApp();
  // Killed during its first turn, while the model answers: the question was written before the
  // model was asked, so the next child resumes that session, with the cut answer marked.
  // The sign-in tab's global topic is titled automatically meanwhile.
  Script({fake::Round(std::vector<std::string>(100, fake::ChatContent("word ")), 100ms)});
  ASSERT_TRUE(Submit(tab_, "hello").ok());
  std::string named;
  ASSERT_TRUE(WaitUntil([&] { return !(named = app_->tabs().tabByID(tab_)->ServeSessionPath).empty(); }, 10s));
  ASSERT_TRUE(WaitKind(tab_, "text").has_value());  // the model answers
  ASSERT_NE(vusk::testing::ReadFile(named).find("hello"), std::string::npos);
  EXPECT_EQ(app_->tabs().tabByID(tab_)->TopicTitle, "hello");
  const pid_t first = Pid(tab_);
  const std::string first_addr = app_->tabServe().ensure(tab_)->addr;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !app_->tabServe().hasRunning(tab_); }, 5s));
  Script({fake::Answer("The whole answer.")});
  ASSERT_TRUE(Submit(tab_, "hello again").ok());
  EXPECT_NE(Pid(tab_), first);
  EXPECT_NE(app_->tabServe().ensure(tab_)->addr, first_addr);
  ASSERT_TRUE(WaitIdle(tab_));
  const std::string written = app_->tabs().tabByID(tab_)->ServeSessionPath;
  EXPECT_EQ(written, named);
  const std::string kept = vusk::testing::ReadFile(written);
  EXPECT_LT(kept.find("hello"), kept.find("was cut off before it finished")) << kept;
  EXPECT_LT(kept.find("was cut off before it finished"), kept.find("hello again")) << kept;
  // A written session is never given up: its child's successor resumes it.
  const pid_t second = Pid(tab_);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !app_->tabServe().hasRunning(tab_); }, 5s));
  ASSERT_TRUE(Submit(tab_, "once more").ok());
  EXPECT_EQ(app_->tabs().tabByID(tab_)->ServeSessionPath, written);
  app_->tabServe().stop(tab_);

  // A program that dies at once fails the start at once, not after the readiness wait.
  vusk::testing::TempDir dir;
  dir.Write("dies", "#!/bin/sh\nexit 3\n");
  ::chmod((dir.path() / "dies").c_str(), 0755);
  {
    vusk::testing::EnvOverride dies("VUSK_BINARY", (dir.path() / "dies").string());
    const auto started = Clock::now();
    Status st = Submit(tab_, "hello");
    ASSERT_FALSE(st.ok());
    EXPECT_LT(Clock::now() - started, kTabServeReadyWait / 2);
    EXPECT_NE(st.error().Text().find("tab serve not ready"), std::string::npos) << st.error().Text();
  }

  // Without VUSK_BINARY only the install folder counts: a `vusk` in the working folder is never run.
  const std::string marker = dir.path() / "planted-ran";
  dir.Write("vusk", "#!/bin/sh\ntouch '" + marker + "'\n");
  ::chmod((dir.path() / "vusk").c_str(), 0755);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    vusk::testing::EnvOverride none("VUSK_BINARY", std::nullopt);
    Status st = Submit(tab_, "hello");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "session runtime missing: vusk binary not found");
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(marker));

  // A tab whose conversation could not be built says why (the page names a configuration
  // file's line), and no child is started for it.
  const std::string parse = "config /home/u/.vusk/config.toml: line 10, column 9: expected ']'";
  {
    TabPtr tab = app_->tabs().tabByID(tab_);
    std::unique_lock lock(app_->tabs().mu);
    tab->StartupErr = parse;
  }
  Status broken = Submit(tab_, "hello");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "tab could not start: " + parse);
  EXPECT_FALSE(app_->tabServe().hasRunning(tab_));
}

// A config.toml that does not parse, broken before a conversation was built (its build fails) or
// after (its child cannot start), is said with its line, whichever met it; at her next message
// after she mended the file, the conversation answers.
TEST_F(TabServeTest, AConversationMetByABrokenConfigurationAnswersOnceTheFileIsMended) {
  // The page names the file and the line from this form ("配置文件 config.toml 第 N 行有误").
  const std::regex said(
      "^(tab could not start: |tab child ended at start: )config /.+/config\\.toml: line 1, column \\d+: ");
  const std::string path = config::userConfigPath();
  const std::string good = vusk::testing::ReadFile(path);
  StartApp();
  for (bool before_build : {true, false}) {
    SCOPED_TRACE(before_build ? "broken before the conversation was built" : "broken after it was built");
    std::string tab = before_build ? "" : NewGlobalTab();
    std::ofstream(path, std::ios::trunc) << "[desktop\nfoo = 1\n" << good;
    if (before_build) tab = NewGlobalTab();
    ASSERT_FALSE(tab.empty());
    for (int attempt = 0; attempt < 2; ++attempt) {
      Status broken = Submit(tab, "hello");
      ASSERT_FALSE(broken.ok());
      EXPECT_TRUE(std::regex_search(broken.error().Text(), said)) << broken.error().Text();
    }
    EXPECT_FALSE(app_->tabServe().hasRunning(tab));
    std::ofstream(path, std::ios::trunc) << good;
    const size_t from = EventCount();
    Status mended = Submit(tab, "hello");
    ASSERT_TRUE(mended.ok()) << mended.error().Text();
    EXPECT_TRUE(WaitKind(tab, "turn_done", from).has_value());
  }
}

TEST_F(TabServeTest, ModelSwitchesReachEveryChildAndAFailedCommitRestartsThemAll) {
  std::mutex posts_mu;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  std::atomic<int> refuse_commit{0};                        // 1-based target to refuse, 0: none
  std::atomic<int> commits{0};
  AppOptions options;
  options.serve.reloadPost = [&](const std::string& addr, const std::string& token, const std::string& path,
                                 const std::string& body) -> Status {
    {
      std::lock_guard lock(posts_mu);
      posts.emplace_back(path, body);
    }
    if (path == "/reload-config/commit" && refuse_commit > 0 && ++commits == refuse_commit) {
      return Error::New(std::string(kReloadUnavailable));
    }
    auto r = loopbackRequest({.addr = addr, .token = token, .method = "POST", .path = path, .body = body});
    if (!r.ok() || r->status < 200 || r->status > 299) return Error::New(std::string(kReloadUnavailable));
    return Ok();
  };
  StartApp(std::move(options));
  auto prepared_with = [&](const std::string& key, const std::string& value) {
    std::lock_guard lock(posts_mu);
    for (const auto& [path, body] : posts) {
      if (path != "/reload-config/prepare") continue;
      auto v = json::Parse(body);
      if (v.ok() && v->value(key, "") == value) return true;
    }
    return false;
  };
  ASSERT_TRUE(Submit(tab_, "hello").ok());
  ASSERT_TRUE(WaitIdle(tab_));
  {
    std::lock_guard lock(posts_mu);
    posts.clear();
  }
  const auto first_ctrl = app_->tabs().tabByID(tab_)->Ctrl;
  ASSERT_TRUE(AppCall("SetModelForTab", json::Value::array({tab_, "fake2"})).ok());
  EXPECT_TRUE(prepared_with("modelRef", "fake2/m-fake2"));
  EXPECT_EQ(app_->tabs().tabByID(tab_)->model, "fake2/m-fake2");
  // The in-process controller is built anew on the new model, suspended: the child holds the
  // session, so the new one has no session path of its own.
  auto suspended = std::dynamic_pointer_cast<control::Controller>(app_->tabs().tabByID(tab_)->Ctrl);
  ASSERT_TRUE(suspended);
  EXPECT_NE(suspended, first_ctrl);
  EXPECT_EQ(suspended->ModelRef(), "fake2/m-fake2");
  EXPECT_EQ(suspended->SessionPath(), "");

  // The token mode goes the same way, keeping the model the tab runs.
  ASSERT_TRUE(AppCall("SetTokenModeForTab", json::Value::array({tab_, "economy"})).ok());
  EXPECT_TRUE(prepared_with("tokenMode", "economy"));
  EXPECT_EQ(app_->tabs().tabByID(tab_)->tokenMode, "economy");
  EXPECT_EQ(app_->tabs().tabByID(tab_)->model, "fake2/m-fake2");

  // Typed, the command is the desktop's switch; the child starts no turn for it.
  int turns_before;
  {
    std::lock_guard lock(mu_);
    turns_before = turn_requests_;
  }
  ASSERT_TRUE(Submit(tab_, "/model fake").ok());
  EXPECT_TRUE(prepared_with("modelRef", "fake/m-fake"));
  EXPECT_EQ(app_->tabs().tabByID(tab_)->model, "fake/m-fake");
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "/effort high").ok());
  auto notice = WaitKind(tab_, "notice", from);
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["text"], "effort for fake set to high");
  EXPECT_TRUE(prepared_with("effortOverride", "high"));
  EXPECT_EQ(ChildStatus(tab_)["running"], false);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(turn_requests_, turns_before);
  }

  // A switch while the child runs a turn is refused with the busy text.
  Script({fake::Round(std::vector<std::string>(100, fake::ChatContent("word ")), 100ms)});
  const size_t busy_from = EventCount();
  ASSERT_TRUE(Submit(tab_, "a long one").ok());
  ASSERT_TRUE(WaitKind(tab_, "text", busy_from));
  auto busy = AppCall("SetModelForTab", json::Value::array({tab_, "fake2"}));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Text(),
            "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing model");
  ASSERT_TRUE(AppCall("CancelTab", json::Value::array({tab_})).ok());
  ASSERT_TRUE(WaitIdle(tab_));

  // Three children, the second refusing its commit: every one is replaced.
  const std::string two = NewGlobalTab();
  const std::string three = NewGlobalTab();
  ASSERT_TRUE(Submit(two, "hello").ok());
  ASSERT_TRUE(Submit(three, "hello").ok());
  ASSERT_TRUE(WaitIdle(two));
  ASSERT_TRUE(WaitIdle(three));
  const std::vector<std::string> all = {tab_, two, three};
  std::vector<pid_t> before;
  for (const auto& t : all) before.push_back(Pid(t));
  refuse_commit = 2;
  const auto kept_ctrl = app_->tabs().tabByID(tab_)->Ctrl;
  auto failed = AppCall("SetModelForTab", json::Value::array({tab_, "fake2"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "live session configuration update could not be confirmed");
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_GT(Pid(all[i]), 0) << i;
    EXPECT_NE(Pid(all[i]), before[i]) << i;
  }
  EXPECT_EQ(app_->tabs().tabByID(tab_)->model, "fake/m-fake");  // the recorded profile stays
  EXPECT_EQ(app_->tabs().tabByID(tab_)->Ctrl, kept_ctrl);        // and so does its controller
}

// Without a child holding the session, each switch builds the in-process controller on the new
// profile and hands it the conversation so far under the same session path, with the new
// controller's own system prompt.
TEST_F(TabServeTest, ASwitchWithoutAChildMovesTheConversationToANewController) {
  StartApp();
  auto old = std::dynamic_pointer_cast<control::Controller>(app_->tabs().tabByID(tab_)->Ctrl);
  ASSERT_TRUE(old);
  ASSERT_FALSE(old->SessionDir().empty());
  const std::string path = sessionfile::NewSessionPath(old->SessionDir(), "earlier");
  std::vector<provider::Message> so_far(3);
  so_far[0].Role = provider::kRoleSystem;
  so_far[0].Content = "a stale prompt";
  so_far[1].Role = provider::kRoleUser;
  so_far[1].Content = "请审阅租赁合同第十二条";
  so_far[2].Role = provider::kRoleAssistant;
  so_far[2].Content = "已收到";
  ASSERT_TRUE(old->Resume(std::make_shared<sessionfile::Session>(so_far), path).ok());

  struct Case {
    const char* method;
    const char* arg;
    const char* model;
  } cases[] = {{"SetModelForTab", "fake2", "fake2/m-fake2"},
               {"SetEffortForTab", "high", "fake2/m-fake2"},
               {"SetTokenModeForTab", "economy", "fake2/m-fake2"}};
  for (const Case& c : cases) {
    auto before = app_->tabs().tabByID(tab_)->Ctrl;
    auto r = AppCall(c.method, json::Value::array({tab_, c.arg}));
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().Text();
    auto now = std::dynamic_pointer_cast<control::Controller>(app_->tabs().tabByID(tab_)->Ctrl);
    ASSERT_TRUE(now) << c.method;
    EXPECT_NE(now, before) << c.method;
    EXPECT_EQ(now->ModelRef(), c.model) << c.method;
    EXPECT_EQ(now->SessionPath(), path) << c.method;
    const auto history = now->History();
    ASSERT_EQ(history.size(), 3u) << c.method;
    EXPECT_EQ(history[0].Role, provider::kRoleSystem);
    EXPECT_NE(history[0].Content, "a stale prompt") << c.method;
    EXPECT_FALSE(history[0].Content.empty()) << c.method;
    EXPECT_EQ(history[1].Content, "请审阅租赁合同第十二条") << c.method;
    EXPECT_EQ(history[2].Content, "已收到") << c.method;
  }
  EXPECT_EQ(app_->tabs().tabByID(tab_)->tokenMode, "economy");
  EXPECT_EQ(app_->tabs().tabByID(tab_)->effort, std::optional<std::string>("high"));
}

// After a turn the page reads only that turn (LastTurnForTab), from her last question on, with
// the identity its answer's rating is stored under: a long conversation is not read whole at
// every turn's end.
TEST_F(TabServeTest, TheLastTurnIsReadFromItsQuestionOn) {
  StartApp();
  Script({fake::Answer("第一答"), fake::Answer("第二答")});
  for (const char* question : {"第一问", "第二问"}) {
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(tab_, question).ok());
    ASSERT_TRUE(WaitKind(tab_, "turn_done", from)) << question;
  }
  auto last = AppCall("LastTurnForTab", json::Value::array({tab_}));
  ASSERT_TRUE(last.ok()) << last.error().Text();
  ASSERT_TRUE(last->is_array() && !last->empty()) << last->dump();
  EXPECT_EQ((*last)[0].value("role", ""), "user");
  EXPECT_EQ((*last)[0].value("content", ""), "第二问");
  const json::Value& answer = last->back();
  EXPECT_EQ(answer.value("content", ""), "第二答") << last->dump();
  EXPECT_TRUE(answer.contains("messageSha256")) << last->dump();
  EXPECT_EQ(last->dump().find("第一"), std::string::npos) << last->dump();
  auto whole = AppCall("HistoryForTab", json::Value::array({tab_}));
  ASSERT_TRUE(whole.ok());
  EXPECT_GT(whole->size(), last->size());
}

// A typed text that differs from what is sent: the fresh child names its session file first,
// the typed text is kept for that file, and the child's turn writes the long prompt there; the
// child then stores a rating of its answer and serves a resume.
TEST_F(TabServeTest, ATypedTextForAFreshChildIsKeptForTheFileTheChildWrites) {
  StartApp();
  Script({fake::Answer("已收到")});
  const std::string long_prompt = "请根据以下材料起草答辩状：" + std::string(200, 'x');
  auto sent = AppCall("SubmitDisplayToTab", json::Value::array({tab_, "起草答辩状", long_prompt}));
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  ASSERT_TRUE(WaitKind(tab_, "turn_done"));
  std::string path;
  {
    std::shared_lock lock(app_->tabs().mu);
    path = app_->tabs().tabByID(tab_)->ServeSessionPath;
  }
  ASSERT_FALSE(path.empty());
  EXPECT_NE(ReadFile(path).find(long_prompt), std::string::npos);
  auto history = AppCall("HistoryForTab", json::Value::array({tab_}));
  ASSERT_TRUE(history.ok()) << history.error().Text();
  bool shown = false;
  for (const json::Value& m : *history) {
    if (m.value("role", "") == "user") shown = shown || m.value("content", "") == "起草答辩状";
  }
  EXPECT_TRUE(shown) << history->dump();

  // A rating of the child's answer is stored by the child.
  json::Value rate;
  for (const json::Value& m : *history) {
    if (m.value("role", "") == "assistant" && m.contains("messageSha256")) {
      rate = {{"messageId", m.value("messageId", "")}, {"messageIndex", m["messageIndex"]},
              {"messageSha256", m["messageSha256"]}, {"rating", "up"}};
    }
  }
  ASSERT_FALSE(rate.is_null()) << history->dump();
  auto stored = AppCall("SetMessageFeedbackForTab", json::Value::array({tab_, rate}));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  auto endpoint = app_->tabServe().ensure(tab_);
  ASSERT_TRUE(endpoint.ok());
  auto listed = loopbackRequest({.addr = endpoint->addr, .token = endpoint->token, .method = "GET", .path = "/feedback"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find("\"rating\":\"up\""), std::string::npos) << listed->body;

  // A resume without a tab id goes to the active tab's child and answers with its history.
  const pid_t child = Pid(tab_);
  auto resumed = AppCall("ResumeSession", json::Value::array({path}));
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_NE(resumed->dump().find("起草答辩状"), std::string::npos) << resumed->dump();
  EXPECT_EQ(Pid(tab_), child);
}

TEST_F(TabServeTest, SubmitAnswersAndArmedCaseRequests) {
  std::mutex posted_mu;
  std::vector<std::string> posted;
  std::atomic<int> status{202};
  std::atomic<int> checks{0};
  std::atomic<bool> check_fails{false};
  AppOptions options;
  options.turns.submitPostTabHook = [&](const std::string&, const std::string& path, const json::Value& body) -> Result<int> {
    std::lock_guard lock(posted_mu);
    posted.push_back(path + " " + body.dump());
    return status.load();
  };
  options.turns.guardChecks.check = [&](const std::string&, const std::string& text,
                                        const documentWritingSubmissionGuard& g) -> Status {
    ++checks;
    if (check_fails || promptSHA256(text) != g.promptSHA256) return Error::New("文书写作请求已被修改，请回到文书写作面板重新准备");
    return Ok();
  };
  StartApp(std::move(options));
  auto last_post = [&] {
    std::lock_guard lock(posted_mu);
    return posted.empty() ? std::string() : posted.back();
  };
  // A plain message a running turn refused (409) goes into that turn as a note; no answer of the
  // child reaches her as a status code or as a writing request's failure.
  struct Case {
    int status;
    std::string err;
    std::string last;
  } cases[] = {{202, "", R"(/submit {"input":" the brief ","protectLocalFiles":false})"},
               {204, "", R"(/submit {"input":" the brief ","protectLocalFiles":false})"},
               {200, "会话程序没有接受这条消息，消息未发送，请重试", R"(/submit {"input":" the brief ","protectLocalFiles":false})"},
               {409, "", R"(/steer {"text":" the brief "})"}};
  for (const Case& c : cases) {
    status = c.status;
    Status st = Submit(tab_, " the brief ");
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.err) << c.status;
    EXPECT_EQ(last_post(), c.last) << c.status;
  }
  status = 202;

  // An armed request is checked, sent protected, and consumed only once the child took it.
  documentWritingSubmissionGuard guard;
  guard.purpose = "document-writing";
  guard.protectLocalFiles = true;
  guard.promptSHA256 = promptSHA256("draft the reply");
  guard.ownedAccess = ownedProjectAccess{.Root = "/case", .AccountKey = KeyOf(42)};
  app_->submissionGuards().arm(tab_, guard);
  // Without a current owned project the request is refused and stays armed.
  Status st = Submit(tab_, "draft the reply");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "本机案件当前不可用");
  EXPECT_TRUE(app_->submissionGuards().peek(tab_));
  guard.purpose = "no-such-purpose";
  guard.ownedAccess.reset();
  app_->submissionGuards().arm(tab_, guard);
  st = Submit(tab_, "draft the reply");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "受保护的案件请求类型无效");
  // An edited prompt fails the purpose's own check; "/effort" is then sent, not run.
  guard.purpose = "legal-workflow";
  app_->submissionGuards().arm(tab_, guard);
  st = Submit(tab_, "draft the reply!");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "文书写作请求已被修改，请回到文书写作面板重新准备");
  guard.promptSHA256 = promptSHA256("/effort high");
  app_->submissionGuards().arm(tab_, guard);
  EXPECT_FALSE(Submit(tab_, "/effort high").ok());  // no owned access to revalidate
  EXPECT_TRUE(app_->submissionGuards().peek(tab_));
  EXPECT_GE(checks.load(), 2);

  // A prepared request waits while her other messages go as usual, unprotected and unchecked;
  // a text that begins as the request did is an edit of it and refused; one action drops it.
  const std::string prepared = "# 文书写作任务\n请为本案起草一份完整的答辩状。\n## 案件材料\n（脱敏副本）";
  guard.purpose = "legal-workflow";
  guard.promptSHA256 = promptSHA256(prepared);
  guard.promptHeadSHA256 = promptHeadSHA256(prepared);
  app_->submissionGuards().arm(tab_, guard);
  const int checked = checks.load();
  ASSERT_TRUE(Submit(tab_, "先问一个问题：违约金调减的标准是什么？").ok());
  EXPECT_EQ(last_post(), R"(/submit {"input":"先问一个问题：违约金调减的标准是什么？","protectLocalFiles":false})");
  EXPECT_EQ(checks.load(), checked);
  EXPECT_TRUE(app_->submissionGuards().peek(tab_)) << "the prepared request still waits";
  for (const std::string& edited : std::vector<std::string>{prepared + "\n另请注意诉讼时效。", "\n  # 文书写作任务  \n改写过的正文"}) {
    st = Submit(tab_, edited);
    ASSERT_FALSE(st.ok()) << edited;
    EXPECT_EQ(st.error().Text(), "文书写作请求已被修改，请回到文书写作面板重新准备");
  }
  EXPECT_EQ(last_post(), R"(/submit {"input":"先问一个问题：违约金调减的标准是什么？","protectLocalFiles":false})");
  ASSERT_TRUE(AppCall("DiscardPreparedForTab", json::Value::array({tab_})).ok());
  EXPECT_FALSE(app_->submissionGuards().peek(tab_));
  ASSERT_TRUE(Submit(tab_, prepared + "\n另请注意诉讼时效。").ok()) << "dropped, a like text is a message of hers";
  EXPECT_EQ(checks.load(), checked + 2);
  EXPECT_EQ(promptHeadSHA256(" \n\t\n"), "");

  // A channel session refuses what it cannot send; with no tab nothing is sent either.
  {
    std::unique_lock lock(app_->tabs().mu);
    app_->tabs().tabs[tab_]->ReadOnly = true;
  }
  st = Submit(tab_, "hello");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "channel session is read-only");
  st = Submit("tab_gone", "hello");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "global conversation is unavailable for the current account");
}

TEST_F(TabServeTest, AProjectTopicsSessionGoesToANewChildOnlyWhileOneOwnedProjectListsIt) {
  StartApp();
  auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
  ASSERT_TRUE(snap.ok());
  auto own = [&](const std::string& rel, std::vector<std::string> topics) {
    const std::string root = MakeFolder(rel);
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  f.projects.push_back({.root = root});
                  return Ok();
                }).ok());
    EXPECT_TRUE(claimFreshProjectOwnership(app_->account().session, root, "", "", snap->key, snap->generation).ok());
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  for (auto& p : f.projects) {
                    if (p.root == root) p.topics = topics;
                  }
                  return Ok();
                }).ok());
    return root;
  };
  const std::string one = own("cases/one", {"topic_one", "topic_both"});
  const std::string two = own("cases/two", {"topic_both"});
  struct Case {
    std::string topic;
    bool ok;
    std::string root;
  } cases[] = {{"topic_one", true, one}, {" topic_one ", true, one}, {"topic_none", true, ""}, {"topic_both", false, ""}};
  for (const Case& c : cases) {
    auto r = uniqueOwnedProjectTopicAccess(app_->account().session, c.topic);
    ASSERT_EQ(r.ok(), c.ok) << c.topic;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text(), "本机案件当前不可用");
      continue;
    }
    EXPECT_EQ(r->has_value() ? (*r)->Root : "", c.root) << c.topic;
  }

  // The child's session is handed to the next child after a kill.
  auto opened = AppCall("OpenProjectTab", json::Value::array({one, "topic_one"}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  app_->tabs().waitForBuilds();
  const std::string tab = (*opened)["id"];
  Script({fake::Answer("first answer")});
  ASSERT_TRUE(Submit(tab, "the first question").ok());
  ASSERT_TRUE(WaitKind(tab, "turn_done"));
  const std::string session = app_->tabs().tabByID(tab)->ServeSessionPath;
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(::kill(Pid(tab), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !app_->tabServe().hasRunning(tab); }, 5s));
  ASSERT_TRUE(Submit(tab, "the second question").ok());
  ASSERT_TRUE(WaitIdle(tab));
  auto history = app_->tabServe().get(tab, "/history");
  ASSERT_TRUE(history.ok());
  EXPECT_NE(history->body.find("first answer"), std::string::npos) << history->body;
  EXPECT_EQ(app_->tabs().tabByID(tab)->ServeSessionPath, session);

  // Once the topic is no longer the project's, the file is not handed over.
  app_->tabServe().stop(tab);
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                for (auto& p : f.projects) p.topics.clear();
                return Ok();
              }).ok());
  Status refused = Submit(tab, "the third question");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("session resume could not be confirmed"), std::string::npos)
      << refused.error().Text();
}

TEST_F(TabServeTest, ModeGoalAndApprovalSettersStoreTheTabsSettings) {
  StartApp();
  struct Step {
    std::string method;
    std::string arg;
    std::string mode, approval, goal;  // stored afterwards
  } steps[] = {
      {"SetModeForTab", "yolo-plan", "plan-yolo", "yolo", ""},
      {"SetGoalForTab", "  finish the brief ", "yolo", "yolo", "finish the brief"},
      {"ClearGoalForTab", "", "yolo", "yolo", ""},
      {"SetModeForTab", "normal", "normal", "ask", ""},
      {"SetToolApprovalModeForTab", "AUTO", "normal", "auto", ""},
      {"SetModeForTab", "plan", "plan", "auto", ""},
      {"SetModeForTab", "", "normal", "auto", ""},
      {"SetModeForTab", "Plan", "normal", "auto", ""},
      {"SetCollaborationModeForTab", "plan", "plan", "auto", ""},
      {"SetToolApprovalModeForTab", "bypass", "plan-yolo", "yolo", ""},
      {"SetGoalForTab", "draft", "yolo", "yolo", "draft"},
      {"SetCollaborationModeForTab", " GOAL ", "yolo", "yolo", "draft"},
      {"SetCollaborationModeForTab", "normal", "yolo", "yolo", ""},
  };
  for (const Step& st : steps) {
    json::Value args = json::Value::array({tab_});
    if (st.method != "ClearGoalForTab") args.push_back(st.arg);
    ASSERT_TRUE(AppCall(st.method, args).ok()) << st.method;
    TabPtr tab = app_->tabs().tabByID(tab_);
    std::shared_lock lock(app_->tabs().mu);
    EXPECT_EQ(tab->mode, st.mode) << st.method << " " << st.arg;
    EXPECT_EQ(normalizeToolApprovalMode(tab->toolApprovalMode), st.approval) << st.method << " " << st.arg;
    EXPECT_EQ(tab->goal, st.goal) << st.method << " " << st.arg;
  }
  // Without a child the in-process controller takes them; the tabs file keeps them.
  TabPtr tab = app_->tabs().tabByID(tab_);
  ASSERT_TRUE(tab->Ctrl);
  EXPECT_EQ(tab->Ctrl->ToolApprovalMode(), "yolo");
  EXPECT_FALSE(tab->Ctrl->PlanMode());
  EXPECT_FALSE(app_->tabServe().hasRunning(tab_));
  // Another account's tab or an unknown one: nothing changes, no error.
  EXPECT_TRUE(AppCall("SetModeForTab", json::Value::array({"tab_unknown", "plan"})).ok());
  EXPECT_EQ(app_->tabs().tabByID(tab_)->mode, "yolo");
}

// ---- the conversation's upkeep, done by the child that holds the session ----

// The user messages of a session file.
std::vector<std::string> UserTexts(const std::string& path) {
  std::vector<std::string> out;
  auto session = sessionfile::LoadSession(path);
  if (!session.ok()) return out;
  for (const provider::Message& m : (*session)->Snapshot()) {
    if (m.Role == "user") out.push_back(m.Content);
  }
  return out;
}

json::Value WriteArgs(const std::string& path, const std::string& content) {
  return {{"path", path}, {"content", content}};
}

TEST_F(TabServeTest, CheckpointsRewindForkAndANewSessionAreTheChildsAndTheTabsOwnFileStaysItsOwn) {
  StartApp();
  ASSERT_TRUE(AppCall("SetToolApprovalModeForTab", json::Value::array({tab_, "yolo"})).ok());
  // The child writes only inside the global workspace.
  const std::string dir = *app_->tabs().globalWorkspaceFolder() + "/brief";
  fs::create_directories(dir);
  const std::string a = dir + "/a.txt", b = dir + "/b.txt", c = dir + "/c.txt";
  std::ofstream(a) << "the client's own notes\n";
  std::ofstream(home_->root() + "/original.txt") << "the client's own notes\n";
  // Turn 0 reads and rewrites a and writes b, turn 1 writes c, turn 2 touches nothing.
  Script({fake::ToolCall("read_file", json::Value({{"path", a}}).dump()),
          fake::ToolCall("write_file", WriteArgs(a, "first draft\n").dump()),
          fake::ToolCall("write_file", WriteArgs(b, "exhibits\n").dump()), fake::Answer("drafted"),
          fake::ToolCall("write_file", WriteArgs(c, "cover letter\n").dump()), fake::Answer("written"),
          fake::Answer("nothing to change")});
  for (const char* text : {"draft the brief", "add a cover letter", "any comments?"}) {
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(tab_, text).ok()) << text;
    ASSERT_TRUE(WaitKind(tab_, "turn_done", from)) << text;
    ASSERT_TRUE(WaitIdle(tab_));
  }
  const std::string own = app_->tabs().tabByID(tab_)->ServeSessionPath;
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(ReadFile(a), "first draft\n");
  ASSERT_EQ(ReadFile(c), "cover letter\n");
  TabPtr tab = app_->tabs().tabByID(tab_);
  ASSERT_TRUE(tab->Ctrl);
  const std::string in_process = tab->Ctrl->SessionPath();

  // Each checkpoint lists what it and every later one touched.
  auto cps = AppCall("Checkpoints");
  ASSERT_TRUE(cps.ok()) << cps.error().Text();
  ASSERT_EQ(cps->size(), 3u) << cps->dump();
  struct Expected {
    int64_t turn;
    std::vector<std::string> files;
    int64_t count;
    bool canCode;
  } expected[] = {{0, {a, b, c}, 2, true}, {1, {c}, 1, true}, {2, {}, 0, false}};
  for (size_t i = 0; i < 3; ++i) {
    const json::Value& cp = (*cps)[i];
    EXPECT_EQ(cp["turn"], expected[i].turn);
    EXPECT_EQ(cp["files"].get<std::vector<std::string>>(), expected[i].files) << cp.dump();
    EXPECT_EQ(cp["turnFileCount"], expected[i].count) << cp.dump();
    EXPECT_EQ(cp["canCode"], expected[i].canCode) << cp.dump();
    EXPECT_GT(cp["time"].get<int64_t>(), 0);
  }
  EXPECT_EQ((*cps)[0]["prompt"], "draft the brief");
  EXPECT_EQ(*AppCall("CheckpointsForTab", json::Value::array({tab_})), *cps);
  EXPECT_EQ(AppCall("CheckpointsForTab", json::Value::array({"tab_unknown"}))->size(), 0u);

  // A tool call's arguments and output, as the child keeps them; nothing for an unknown call.
  auto result = AppCall("ToolResultForTab", json::Value::array({tab_, "call_1"}));
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->is_object()) << result->dump();
  EXPECT_NE((*result)["args"].get<std::string>().find("\"path\""), std::string::npos) << result->dump();
  EXPECT_FALSE((*result)["output"].get<std::string>().empty());
  EXPECT_TRUE(AppCall("ToolResultForTab", json::Value::array({tab_, "call_none&x=1"}))->is_null());

  // The context panel lists each checkpoint's own files, with the child's context figures.
  auto panel = AppCall("ContextPanel", json::Value::array({tab_}));
  ASSERT_TRUE(panel.ok());
  std::vector<std::pair<std::string, int64_t>> changed;
  for (const json::Value& f : (*panel)["changedFiles"]) {
    changed.emplace_back(f["path"].get<std::string>(), f["turns"][0].get<int64_t>());
    EXPECT_EQ(f["sources"], json::Value::array({"session"}));
  }
  EXPECT_EQ(changed, (std::vector<std::pair<std::string, int64_t>>{{a, 0}, {b, 0}, {c, 1}}));
  EXPECT_EQ((*panel)["changedFiles"][2]["latestPrompt"], "add a cover letter");
  EXPECT_GT((*panel)["usedTokens"].get<int64_t>(), 0);
  auto unknown = AppCall("ContextPanel", json::Value::array({"tab_unknown"}));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ((*unknown)["usedTokens"], 0);
  EXPECT_EQ((*unknown)["readFiles"], json::Value::array());
  EXPECT_EQ((*unknown)["changedFiles"], json::Value::array());

  // Rewinding the code to turn 0 brings back the notes the turn overwrote, byte for byte, and
  // takes away what the turns made.
  ASSERT_TRUE(AppCall("Rewind", json::Value::array({0, "code"})).ok());
  EXPECT_EQ(std::system(("cmp -s " + a + " " + home_->root() + "/original.txt").c_str()), 0) << ReadFile(a);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));

  // A fork at turn 1: a new active tab on a new topic whose session holds the turn before it only.
  auto fork = AppCall("Fork", json::Value::array({1}));
  ASSERT_TRUE(fork.ok()) << fork.error().Text();
  const std::string forked_tab = (*fork)["id"].get<std::string>();
  ASSERT_NE(forked_tab, tab_);
  EXPECT_EQ(app_->tabs().activeTab()->ID, forked_tab);
  TabPtr fork_tab = app_->tabs().tabByID(forked_tab);
  ASSERT_TRUE(fork_tab);
  EXPECT_NE(fork_tab->TopicID, tab->TopicID);
  EXPECT_EQ(fork_tab->TopicTitle, tab->TopicTitle + " · 分叉");
  const std::string fork_file = fork_tab->ServeSessionPath;
  ASSERT_TRUE(fs::is_regular_file(fork_file)) << fork_file;
  EXPECT_EQ(UserTexts(fork_file), std::vector<std::string>{"draft the brief"});
  auto fork_meta = sessionfile::LoadBranchMeta(fork_file);
  ASSERT_TRUE(fork_meta.ok() && fork_meta->second);
  EXPECT_EQ(fork_meta->first.TopicID, fork_tab->TopicID);

  // The original tab's next turn lands in its own file, never in the fork.
  EXPECT_EQ(app_->tabs().tabByID(tab_)->ServeSessionPath, own);
  size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "one more point").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
  ASSERT_TRUE(WaitIdle(tab_));
  app_->tabServe().stop(tab_);  // it saves on its way out
  EXPECT_EQ(UserTexts(own).back(), "one more point");
  EXPECT_EQ(UserTexts(fork_file), std::vector<std::string>{"draft the brief"});
  // The fork tab's own child takes the fork over.
  from = EventCount();
  ASSERT_TRUE(Submit(forked_tab, "continue the fork").ok());
  ASSERT_TRUE(WaitKind(forked_tab, "turn_done", from));
  ASSERT_TRUE(WaitIdle(forked_tab));
  app_->tabServe().stop(forked_tab);
  EXPECT_EQ(UserTexts(fork_file), (std::vector<std::string>{"draft the brief", "continue the fork"}));

  // A new session: the child writes a new file; the old one keeps its conversation.
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({tab_})).ok());
  ASSERT_TRUE(AppCall("NewSession").ok());
  const std::string fresh = app_->tabs().tabByID(tab_)->ServeSessionPath;
  EXPECT_NE(fresh, own);
  from = EventCount();
  ASSERT_TRUE(Submit(tab_, "a new matter").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
  ASSERT_TRUE(WaitIdle(tab_));
  app_->tabServe().stop(tab_);
  EXPECT_EQ(UserTexts(fresh), std::vector<std::string>{"a new matter"});
  EXPECT_EQ(UserTexts(own).front(), "draft the brief");

  // Throughout, the in-process controller wrote no session file.
  EXPECT_EQ(tab->Ctrl->SessionPath(), in_process);
  EXPECT_FALSE(!in_process.empty() && fs::exists(in_process));
}

TEST_F(TabServeTest, ClearingStopsTheChildsTurnThenRemovesTheOldSessionAndAChannelSessionRefusesEveryChange) {
  StartApp();
  // Before any turn the in-process controller answers: nothing said yet, so no new file.
  {
    TabPtr fresh_tab = app_->tabs().tabByID(tab_);
    ASSERT_TRUE(fresh_tab->Ctrl);
    const std::string before = fresh_tab->Ctrl->SessionPath();
    ASSERT_TRUE(AppCall("NewSession").ok());
    EXPECT_EQ(fresh_tab->Ctrl->SessionPath(), before);
    EXPECT_EQ(canonicalTabSessionPath(fresh_tab->SessionPath), canonicalTabSessionPath(before));
    EXPECT_FALSE(!before.empty() && fs::exists(before));
    EXPECT_EQ(Pid(tab_), 0);
  }
  Script({fake::Answer("first answer"), fake::Round(std::vector<std::string>(300, fake::ChatContent("word ")), 100ms)});
  size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "the first question").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
  ASSERT_TRUE(WaitIdle(tab_));
  const std::string old = app_->tabs().tabByID(tab_)->ServeSessionPath;
  ASSERT_TRUE(WaitUntil([&] { return fs::is_regular_file(old) && fs::exists(old + ".meta"); }, 10s));
  const pid_t child = Pid(tab_);

  // A long turn is cancelled, the child gets a new session and the old one's files are gone.
  from = EventCount();
  ASSERT_TRUE(Submit(tab_, "write a long brief").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_started", from));
  ASSERT_TRUE(AppCall("ClearSession").ok());
  const std::string fresh = app_->tabs().tabByID(tab_)->ServeSessionPath;
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(old + ".meta"));
  EXPECT_EQ(Pid(tab_), child);
  EXPECT_EQ(ChildStatus(tab_).value("running", true), false);
  from = EventCount();
  ASSERT_TRUE(Submit(tab_, "start over").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
  ASSERT_TRUE(WaitIdle(tab_));
  app_->tabServe().stop(tab_);
  EXPECT_EQ(UserTexts(fresh), std::vector<std::string>{"start over"});

  // A channel session changes through none of them.
  {
    std::unique_lock lock(app_->tabs().mu);
    app_->tabs().tabs[tab_]->ReadOnly = true;
  }
  struct Call {
    std::string method;
    json::Value args;
  } calls[] = {{"Compact", json::Value::array()},          {"NewSession", json::Value::array()},
               {"ClearSession", json::Value::array()},     {"Rewind", json::Value::array({1, "both"})},
               {"Fork", json::Value::array({1})},           {"SummarizeFrom", json::Value::array({1})},
               {"SummarizeUpTo", json::Value::array({1})}};
  for (const Call& c : calls) {
    auto r = AppCall(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().Text(), "channel session is read-only") << c.method;
  }
  EXPECT_EQ(app_->tabs().tabByID(tab_)->ServeSessionPath, fresh);
}

TEST_F(TabServeTest, TrashingATopicEndsItsTabsChildBeforeItsSessionMovesIntoTheTrash) {
  StartApp();
  ASSERT_TRUE(Submit(tab_, "hello").ok());
  ASSERT_TRUE(WaitIdle(tab_));
  const std::string session = app_->tabs().tabByID(tab_)->ServeSessionPath;
  ASSERT_TRUE(WaitUntil([&] { return fs::is_regular_file(session); }, 10s));
  const std::string topic = app_->tabs().tabByID(tab_)->TopicID;
  const pid_t child = Pid(tab_);
  ASSERT_TRUE(Alive(child));
  std::optional<bool> alive_at_stop, in_place_at_stop;
  auto original = app_->tabs().hooks().stopTabServeProc;
  app_->tabs().hooks().stopTabServeProc = [&](const TabPtr& tab) {
    if (original) original(tab);
    alive_at_stop = ::kill(child, 0) == 0 && Alive(child);
    in_place_at_stop = fs::exists(session);
  };
  ASSERT_TRUE(AppCall("TrashTopic", json::Value::array({topic})).ok());
  EXPECT_EQ(alive_at_stop, false);
  EXPECT_EQ(in_place_at_stop, true);
  EXPECT_FALSE(Alive(child));
  const std::string name = fs::path(session).filename().string();
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(fs::is_regular_file(fs::path(session).parent_path() / ".trash" / name / name));
  EXPECT_EQ(app_->tabs().tabByID(tab_), nullptr);
  EXPECT_FALSE(app_->tabs().requireGlobalTopicAccess(topic).ok());
  ASSERT_TRUE(app_->tabs().activeTab());
  EXPECT_NE(app_->tabs().activeTab()->TopicID, topic);
}

TEST(SubmissionGuardStoreTest, ALapsedAccessGoesThroughTheWorkflowCheckAndCommitRemovesOnlyWhatWasSeen) {
  bool owned = true;
  SubmissionGuardStore store([&](const ownedProjectAccess&) { return owned; });
  documentWritingSubmissionGuard g;
  g.purpose = "legal-research";
  g.promptSHA256 = promptSHA256("ask");
  g.ownedAccess = ownedProjectAccess{.Root = "/case", .AccountKey = "acct_a"};
  store.arm("tab_a", g);
  auto seen = store.peek("tab_a");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->purpose, "legal-research");
  owned = false;
  auto lapsed = store.peek("tab_a");
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->purpose, "legal-workflow");
  EXPECT_FALSE(lapsed->ownedAccess);
  // Re-armed with another prompt meanwhile: the older copy does not remove it.
  documentWritingSubmissionGuard newer = g;
  newer.promptSHA256 = promptSHA256("ask again");
  store.arm("tab_a", newer);
  store.commit("tab_a", *seen);
  EXPECT_TRUE(store.peek("tab_a"));
  store.commit("tab_a", *store.peek("tab_a"));  // the lapsed form of the stored one
  EXPECT_FALSE(store.peek("tab_a"));
  EXPECT_EQ(promptSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vusk::desktop
