// The chat screen as a person uses it: the real `vusk` binary in a tmux pane of 100 by 30, a
// temporary home whose provider is a scripted model endpoint on 127.0.0.1, keys typed with
// send-keys and the screen read back with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <iostream>
#include <sstream>

#include "internal/cli/theme.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using testing::CapturedRequest;
using testing::HttpTestServer;
using testing::Reply;
using testing::ShellOutput;
using testing::TmuxPane;
using testing::WaitUntil;

// Appends the usage event and the done marker after the given events, so a scripted reply ends
// like a complete stream. The 100 prompt tokens are the number the usage line later shows as "in
// 100".
Reply Round(std::vector<std::string> events, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  events.push_back(fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"));
  events.push_back(std::string(fake::kDone));
  return testing::StreamedResponse::Sse(std::move(events), delay);
}

Reply Answer(const std::string& text) { return Round({fake::ChatContent(text), fake::ChatDelta("{}", "stop")}); }

// The arguments are JSON carried inside a JSON string, so quotes and backslashes are escaped once
// more: {"a":1} travels as {\"a\":1}. Other characters pass unchanged, so args_json must hold no
// raw line break.
Reply ToolCall(const std::string& name, const std::string& args_json) {
  std::string quoted;
  for (char c : args_json) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return Round({fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":")" +
                                    name + R"(","arguments":")" + quoted + R"("}}]})",
                                "tool_calls")});
}

// The text of the last user message of a chat request.
std::string LastUserText(const std::string& body) {
  std::smatch m;
  std::string last;
  // The pattern needs "content" right after "role" and a plain string as its value. The \\. branch
  // steps over an escaped quote, so the match ends at the real closing one. The result keeps its
  // JSON escapes, and it is empty when nothing matches.
  static const std::regex user(R"re("role":"user","content":"((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), user); it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last;
}

class ChatScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(dir_.path() / "home/.vusk");
    fs::create_directories(dir_.path() / "work/.git");
    // Title requests are answered before the lock, so they neither use up a scripted reply nor
    // appear in Asked(). Other requests take replies in script order, and get "ok" once the script
    // is used up.
    model_.On("POST", "/chat/completions", [this](const CapturedRequest& req) -> Reply {
      if (req.body.find("Generate a very short title") != std::string::npos) return Answer("\"Notes\"");
      std::lock_guard lock(mu_);
      asked_.push_back(LastUserText(req.body));
      if (script_.empty()) return Answer("ok");
      Reply next = script_.front();
      script_.pop_front();
      return next;
    });
  }

  // Call it before Start. The extra text sits above the first table header, so plain keys in it
  // land at the top level of the TOML file; below [sandbox] they would belong to that table.
  void UserConfig(const std::string& extra) {
    dir_.Write("home/.vusk/config.toml", "default_model = \"fake\"\n" + extra +
                                             "\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                                             "base_url = \"" + model_.Url() + "\"\nmodel = \"m-fake\"\napi_key_env = \"FAKE_KEY\"\n");
    fs::permissions(dir_.path() / "home/.vusk/config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Starts `vusk <args>` in the work folder; the pane prints "exit=<code>" when it ends.
  std::unique_ptr<TmuxPane> Start(const std::string& args = "", const std::string& env = "") {
    // env -i drops the test runner's environment, so only the variables named here reach the
    // program. FAKE_KEY is the name the config gives in api_key_env. The final sleep keeps the
    // pane open after the program ends, so its exit line can still be read.
    auto pane = std::make_unique<TmuxPane>(
        100, 30,
        "cd " + (dir_.path() / "work").string() + " && env -i HOME=" + (dir_.path() / "home").string() +
            " PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 FAKE_KEY=k " + env + " " VUSK_BINARY " " + args +
            "; echo \"exit=$?\"; sleep 120");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(pane->WaitFor("Type 'exit' or Ctrl-D to quit.")) << pane->Capture();
    return pane;
  }
  static std::string Tmux(const TmuxPane& pane, const std::string& format) {
    std::string out = pane.Tmux("display-message -p -t t '" + format + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string CaptureEscapes(const TmuxPane& pane) { return pane.Tmux("capture-pane -p -e -t t"); }
  // "-S -" starts at the beginning of the scrollback; a plain capture holds just the visible rows.
  static std::string History(const TmuxPane& pane) { return pane.Tmux("capture-pane -p -S - -t t"); }
  static int PanePid(const TmuxPane& pane) { return std::stoi(Tmux(pane, "#{pane_pid}")); }
  // The pid of the vusk process under the pane's shell.
  static int VuskPid(const TmuxPane& pane) {
    // -P limits the search to children of this pane's shell, so another vusk on the machine is not
    // picked up. The result is -1 when none runs.
    std::string out = ShellOutput("pgrep -P " + std::to_string(PanePid(pane)) + " -x vusk");
    return out.empty() ? -1 : std::stoi(out);
  }
  std::vector<fs::path> SessionFiles() {
    std::vector<fs::path> out;
    for (const auto& base : {dir_.path() / "home/.vusk", dir_.path() / "work/.vusk"}) {
      // The directory iterator throws on a missing folder, and either of the two may not exist
      // yet.
      if (!fs::exists(base)) continue;
      for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (e.path().extension() == ".jsonl" && e.path().string().find("sessions") != std::string::npos) out.push_back(e.path());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  HttpTestServer model_;
  std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<std::string> asked_;
};

TEST_F(ChatScreen, HelloShowsTheBoxTheStreamedAnswerAndTheUsageLine) {
  UserConfig("");
  // The first sentence is cut across two events with a delay between them, so finding it whole on
  // the screen shows that the pieces were joined.
  Script({Round({fake::ChatContent("第一段：合同审查"), fake::ChatContent("已经完成。\n\n"),
                 fake::ChatContent("Second paragraph."), fake::ChatDelta("{}", "stop")},
                std::chrono::milliseconds(30))});
  auto pane = Start();
  EXPECT_EQ(Tmux(*pane, "#{alternate_on}"), "1");
  // Bytes nobody can type: an unknown escape sequence and invalid UTF-8 change nothing.
  const std::string before = pane->Capture();
  // After the escape sequence come ff and fe, which never occur in UTF-8, and c3, a lead byte
  // without its continuation. The "hello" typed next must still arrive whole, so the dangling byte
  // may not swallow its first letter.
  pane->SendKeys("-H 1b 5b 39 39 7e ff fe c3");
  // A fixed pause, since the expected outcome is no change and there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pane->Capture(), before);
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Second paragraph.")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("› hello"), std::string::npos) << shown;
  EXPECT_NE(shown.find("第一段：合同审查已经完成。"), std::string::npos) << shown;
  // These three bytes are U+FFFD, the sign that a multi-byte character was broken on its way to
  // the screen.
  EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos) << shown;
  if (getenv("CHAT_DUMP")) std::cerr << shown << "\n---\n" << CaptureEscapes(*pane).substr(0, 3000);
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0], "hello");
}

}  // namespace
}  // namespace vusk::cli
