// The connection and the update sink driven by a real editor: the protocol SDK from npm, run
// by node over a pair of pipes. The SDK validates what it receives, so every update and
// permission request below must have a shape it accepts to show up in its record.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "internal/acp/conn.h"
#include "internal/acp/update_sink.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vusk::acp {
namespace {

const std::string kSdkDir = std::string(VUSK_NPM_DIR) + "/node_modules/@agentclientprotocol/sdk";

// Holds plain descriptors and a process id with no destructor, so the test itself must close both
// ends and reap the child.
struct Node {
  pid_t pid = -1;
  int to_node = -1;    // its standard input
  int from_node = -1;  // its standard output
};

// Starts node with the client script, its standard input and output joined to two pipes. The
// script gets the record path as its argument and its scripted choices through ACP_CHOOSE.
Node SpawnClient(const std::string& record_path, const std::string& choose) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe descriptors out of node. The copies that dup2 makes on 0
  // and 1 lack that flag, so those two survive the exec.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string script = std::string(VUSK_SOURCE_DIR) + "/internal/acp/testdata/sdk_client.mjs";
  std::vector<std::string> env_store = {"ACP_SDK_DIR=" + kSdkDir, "ACP_CHOOSE=" + choose,
                                        std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  // These arrays hold bare pointers into env_store and args, so both vectors must stay unchanged
  // until the spawn call returns.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"node", script, record_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Node n;
  EXPECT_EQ(posix_spawnp(&n.pid, "node", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed on this side, node holds the write end of its own output, and its
  // exit shows up here as end of file.
  n.to_node = in[1];
  n.from_node = out[0];
  return n;
}

// Bounds the wait at 60 seconds, so a silent editor gives a test failure and a default value
// instead of a hang.
template <typename T>
T WaitOrFail(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no " << what << " from the editor";
    return T{};
  }
  return f.get();
}

TEST(SdkPeer, EditorDrivesAPromptWithApprovalAndQuestion) {
  ASSERT_TRUE(std::filesystem::exists(kSdkDir + "/package.json"))
      << "the protocol SDK is missing: run scripts/install-deps.sh --tests";
  vusk::testing::TempDir dir;
  const std::string record_path = (dir / "record.json").string();
  Node node = SpawnClient(record_path, "allow_persistent,q1:2");
  Conn conn(node.from_node, node.to_node);

  // The sink's callbacks fulfil these promises while the prompt handler waits on them. Each can be
  // set once; a second set_value would throw.
  std::promise<std::tuple<bool, bool, bool>> approved;
  std::promise<std::string> answered;
  std::tuple<bool, bool, bool> choice;
  conn.Handle("initialize", [](const Context&, std::string_view) -> Result<json::Value> {
    return json::Value{{"protocolVersion", 1}, {"agentCapabilities", json::Value::object()},
                       {"authMethods", json::Value::array()}};
  });
  conn.Handle("session/new", [](const Context&, std::string_view) -> Result<json::Value> {
    return json::Value{{"sessionId", "s1"}};
  });
  // Plays a whole turn inside the handler: five plain events, then an approval and a question,
  // each of which blocks until the editor replies. The reply to session/prompt therefore goes out
  // last.
  conn.Handle("session/prompt", [&](const Context& ctx, std::string_view) -> Result<json::Value> {
    UpdateSink sink(conn, "s1");
    sink.SetTurnContext(ctx);
    sink.BindApprove([&](const std::string& id, bool allow, bool session, bool persist) {
      EXPECT_EQ(id, "ap1");
      approved.set_value({allow, session, persist});
    });
    sink.BindAnswer([&](const std::string&, std::vector<event::AskAnswer> a) {
      answered.set_value(a.empty() || a[0].Selected.empty() ? "" : a[0].Selected[0]);
    });
    sink.Emit({.Kind = event::Kind::Reasoning, .Text = "thinking"});
    sink.Emit({.Kind = event::Kind::Text, .Text = "<b>answer</b>"});
    event::Event call{.Kind = event::Kind::ToolDispatch};
    call.Tool = {.ID = "c1", .Name = "bash", .Args = R"({"command":"git status"})"};
    sink.Emit(call);
    event::Event result{.Kind = event::Kind::ToolResult};
    result.Tool = {.ID = "c1", .Name = "bash", .Output = std::string(9000, 'o')};
    sink.Emit(result);
    sink.Emit({.Kind = event::Kind::Notice, .Text = "could not save", .Level = event::Level::Warn});
    event::Event approval{.Kind = event::Kind::ApprovalRequest};
    approval.Approval = {.ID = "ap1", .Tool = "bash", .Subject = "git status"};
    sink.Emit(approval);
    auto approved_f = approved.get_future();
    choice = WaitOrFail(approved_f, "approval");
    event::Event ask{.Kind = event::Kind::AskRequest};
    ask.Ask = {.ID = "k1", .Questions = {{.ID = "q1", .Header = "Court", .Prompt = "Which court?",
                                          .Options = {{"Basic", "first instance"}, {"Intermediate", ""}, {"High", ""}}}}};
    sink.Emit(ask);
    auto answered_f = answered.get_future();
    // The "q1:2" passed to the client selects the second option of question q1.
    EXPECT_EQ(WaitOrFail(answered_f, "answer"), "Intermediate");
    return json::Value{{"stopReason", "end_turn"}};
  });

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  // Runs until the connection ends, with the 120-second context as the upper limit.
  Status end = conn.Serve(ctx);
  EXPECT_TRUE(end.ok()) << end.error().Text();
  int status = 0;
  // Reaping node first means the record is read only after its writer has exited.
  ASSERT_EQ(::waitpid(node.pid, &status, 0), node.pid);
  ::close(node.to_node);
  ::close(node.from_node);
  ASSERT_TRUE(std::filesystem::exists(record_path)) << "the editor wrote no record";

  auto record = json::Parse(dir.Read("record.json")).value();
  // The single expected error is a method-not-found reply, since just three methods have handlers
  // here.
  ASSERT_EQ(record["errors"].size(), 1u) << record.dump();
  EXPECT_EQ(record["errors"][0]["code"], kErrMethodNotFound);
  EXPECT_EQ(record["initialize"]["protocolVersion"], 1);
  EXPECT_EQ(record["newSession"]["sessionId"], "s1");
  EXPECT_EQ(record["prompt"]["stopReason"], "end_turn");

  std::vector<std::string> kinds;
  for (const auto& u : record["updates"]) {
    EXPECT_EQ(u["sessionId"], "s1");
    kinds.push_back(u["update"]["sessionUpdate"].get<std::string>());
  }
  // The five plain events appear in the order they were emitted. The warning notice arrives as the
  // last agent_message_chunk, and the approval and the question are absent because they travel as
  // permission requests.
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent_thought_chunk", "agent_message_chunk", "tool_call",
                                             "tool_call_update", "agent_message_chunk"}));
  EXPECT_EQ(record["updates"][1]["update"]["content"]["text"], "<b>answer</b>");
  EXPECT_EQ(record["updates"][2]["update"]["rawInput"]["command"], "git status");

  ASSERT_EQ(record["permissions"].size(), 2u);
  std::vector<std::string> ids;
  for (const auto& o : record["permissions"][0]["options"]) ids.push_back(o["optionId"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"allow_once", "allow_always", "allow_persistent", "reject_once"}));
  // The question reuses the permission request, under an id made of the ask's id k1 and the
  // question's id q1.
  EXPECT_EQ(record["permissions"][1]["toolCall"]["toolCallId"], "ask-k1-q1");
  // "allow_persistent" sets all three flags: allow, session and persist.
  EXPECT_EQ(choice, std::make_tuple(true, true, true));
}

}  // namespace
}  // namespace vusk::acp
