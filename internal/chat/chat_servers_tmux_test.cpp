// The chat screen with a tool server that misbehaves: what /mcp shows is what is true.
#include "internal/chat/chat_screen_fixture.h"

namespace vusk::chat {
namespace {

// A stdio server of two tools: "die" ends the process mid-call, "greet" answers with its pid.
// It takes a second to start, so /mcp opens while it is still connecting.
constexpr const char* kMiniServer = R"(import json, os, sys, time
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    method = m["method"]
    if method == "initialize":
        time.sleep(1)
        r = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "mini", "version": "1"}}
    elif method == "tools/list":
        r = {"tools": [{"name": n, "description": n, "inputSchema": {"type": "object"}} for n in ("die", "greet")]}
    elif method == "tools/call" and m["params"]["name"] == "die":
        sys.stderr.write("fatal: gone\n")
        sys.stderr.flush()
        os._exit(3)
    elif method == "tools/call":
        r = {"content": [{"type": "text", "text": "hello from pid %d" % os.getpid()}]}
    else:
        print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32601, "message": "unknown"}}), flush=True)
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

// Opens /mcp, reads its first screen and closes it again.
std::string McpScreen(const TmuxPane& pane, const std::string& expect) {
  pane.SendKeys("-l /mcp");
  pane.SendKeys("Enter");
  EXPECT_TRUE(pane.WaitFor("Manage MCP servers")) << pane.Capture();
  EXPECT_TRUE(pane.WaitFor(expect)) << pane.Capture();
  const std::string shown = pane.Capture();
  pane.SendKeys("Escape");
  EXPECT_TRUE(WaitUntil([&] { return pane.Capture().find("Manage MCP servers") == std::string::npos; }));
  return shown;
}

// A stdio server that exits is shown failed, with the reason, as soon as its process has
// ended; the next call starts it again, and it is connected once more.
TEST_F(ChatScreen, AServerThatExitsIsShownFailedAndTheNextCallStartsItAgain) {
  const fs::path server = dir_.Write("mini.py", kMiniServer);
  UserConfig("[[plugins]]\nname = \"mini\"\ncommand = \"python3\"\nargs = [\"" + server.string() +
             "\"]\ntier = \"eager\"\n");
  Script({ToolCall("mcp__mini__die", "{}"), Answer("the server is gone."),
          ToolCall("mcp__mini__greet", "{}"), Answer("greeted again.")});
  auto pane = Start();
  // Opened at once: the server is shown connecting, then connected without a key.
  McpScreen(*pane, "✓ connected");

  pane->SendKeys("-l 'end it'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("the server is gone.")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  const std::string failed = McpScreen(*pane, "✕ failed");
  EXPECT_EQ(failed.find("✓ connected"), std::string::npos) << failed;
  EXPECT_NE(failed.find("EOF"), std::string::npos) << failed;

  pane->SendKeys("-l 'greet'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("greeted again.")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  EXPECT_NE(Bodies().back().find("hello from pid"), std::string::npos) << Bodies().back();
  const std::string again = McpScreen(*pane, "✓ connected");
  EXPECT_EQ(again.find("✕ failed"), std::string::npos) << again;
  // The restart is recorded in the log file, never written over the screen.
  EXPECT_EQ(pane->Capture().find("level="), std::string::npos) << pane->Capture();
  EXPECT_NE(dir_.Read("home/.vusk/chat.log").find("restarted a server that had exited"), std::string::npos);
}

// A stdio server whose prompt "brief" takes two minutes to fetch; "asked" is written beside it
// when it is asked for the prompt.
constexpr const char* kSlowPromptServer = R"(import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    method = m["method"]
    if method == "initialize":
        r = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}, "prompts": {}}, "serverInfo": {"name": "slow", "version": "1"}}
    elif method == "tools/list":
        r = {"tools": []}
    elif method == "prompts/list":
        r = {"prompts": [{"name": "brief", "description": "case brief"}]}
    elif method == "prompts/get":
        open(os.path.join(here, "asked"), "w").close()
        time.sleep(120)
        r = {"messages": [{"role": "user", "content": {"type": "text", "text": "late brief"}}]}
    else:
        print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32601, "message": "unknown"}}), flush=True)
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

// Quitting while a tool server is still fetching a slash prompt ends the program at once, not
// when the server answers or the call times out.
class SlowPromptFetch : public ChatScreen {
 protected:
  // The screen, once the slow server has been asked for its prompt.
  std::unique_ptr<TmuxPane> StartFetching() {
    const fs::path server = dir_.Write("slow/slow_prompt.py", kSlowPromptServer);
    UserConfig("[[plugins]]\nname = \"slow\"\ncommand = \"python3\"\nargs = [\"" + server.string() +
               "\"]\ntier = \"eager\"\n");
    auto pane = Start();
    // The prompts are listed in the background: until then the name is refused as unknown.
    EXPECT_TRUE(WaitUntil([&] {
      pane->SendKeys("-l /mcp__slow__brief");
      pane->SendKeys("Enter");
      return WaitUntil([&] { return fs::exists(dir_.path() / "slow/asked"); }, std::chrono::seconds(3));
    }, std::chrono::seconds(30))) << pane->Capture();
    return pane;
  }
};

TEST_F(SlowPromptFetch, QuittingDuringItEndsAtOnce) {
  auto pane = StartFetching();
  if (HasFailure()) return;
  pane->SendKeys("C-d");
  EXPECT_TRUE(WaitUntil([&] { return pane->Capture().find("exit=0") != std::string::npos; }, std::chrono::seconds(20)))
      << pane->Capture();
}

// Esc ends the fetch as it ends a turn: the screen says so at once and takes the next question.
TEST_F(SlowPromptFetch, EscEndsIt) {
  Script({Answer("the brief can wait")});
  auto pane = StartFetching();
  if (HasFailure()) return;
  pane->SendKeys("Escape");
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), "  · cancelled"); }, std::chrono::seconds(10)))
      << pane->Capture();
  pane->SendKeys("-l 'still there?'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("the brief can wait")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("late brief"), std::string::npos) << pane->Capture();
  EXPECT_EQ(Asked(), std::vector<std::string>{"still there?"});
}

}  // namespace
}  // namespace vusk::chat
