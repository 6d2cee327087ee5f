// The service over a pair of pipes with real controllers (a scripted model, a real job
// manager, real session files): deleting a session whose background job will not stop in time.
#include "internal/acp/service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/acp/session_meta.h"
#include "internal/control/control_test_util.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/store/sidecar.h"

namespace vusk::acp {
namespace {

using namespace control::testpeer;
namespace fs = std::filesystem;

// Builds controllers around one scripted model, one job manager and one session folder.
class HarnessFactory : public Factory {
 public:
  // The test keeps its own reference to the job manager that each controller gets, so a job it
  // starts there counts as the session's work for the service.
  HarnessFactory(std::string dir, std::shared_ptr<jobs::Manager> jobs)
      : dir_(std::move(dir)), jobs_(std::move(jobs)) {}
  Result<std::shared_ptr<control::Controller>> NewSession(const Context&, const SessionParams& p) override {
    // One reply per controller is enough, because no test here sends a session more than one
    // prompt.
    auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{{Text("noted")}});
    auto registry = std::make_shared<tool::Registry>();
    auto agent = agent::Agent::New(provider, registry, std::make_shared<sessionfile::Session>(), agent::Options{}, p.Sink);
    control::Options o;
    o.Runner = agent;
    o.Executor = agent;
    o.Sink = p.Sink;
    o.SessionDir = dir_;
    o.WorkspaceRoot = p.Cwd;
    o.Audit = std::make_shared<sessionaudit::Log>();
    o.Registry = registry;
    o.Jobs = jobs_;
    return control::Controller::New(std::move(o));
  }
  std::string SessionDir() const override { return dir_; }
  // One model; effort "auto" or "high".
  Result<SessionConfigState> ConfigState(const Context&, const SessionConfigStateParams& p) override {
    SessionConfigState state;
    state.Model = "scripted/m";
    // The override passes through unchanged, so "none" and "" stay distinct in the state although
    // both are shown as "auto" below.
    state.EffortOverride = p.EffortOverride;
    // Both no override and "" give "auto"; an override of "high" gives "high".
    const std::string effort = p.EffortOverride && !p.EffortOverride->empty() ? *p.EffortOverride : "auto";
    // The categories matter: SetConfigOption picks the model or the effort switch by them.
    state.ConfigOptions = {
        {.ID = "model", .Name = "Model", .Category = "model", .CurrentValue = "scripted/m",
         .Options = {{"scripted/m", "scripted/m", ""}}},
        {.ID = "effort", .Name = "Effort", .Category = "thought_level", .CurrentValue = effort,
         .Options = {{"auto", "Auto", ""}, {"high", "High", ""}}}};
    return state;
  }

 private:
  std::string dir_;
  std::shared_ptr<jobs::Manager> jobs_;
};

// The editor's end of the pipes.
class Editor {
 public:
  // The editor writes to_[1] and reads from_[0]; the service gets the other two ends.
  // Close-on-exec keeps a child process from inheriting a write end, which would hold back the end
  // of input after CloseInput.
  Editor() {
    EXPECT_EQ(::pipe2(to_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_, O_CLOEXEC), 0);
  }
  // The editor owns all four ends, also the two that Serve uses, so Serve has to return before
  // this runs.
  ~Editor() {
    for (int fd : {to_[0], to_[1], from_[0], from_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int AgentIn() const { return to_[0]; }
  int AgentOut() const { return from_[1]; }
  // Closing the only write end is what makes Serve see the end of its input and return. The -1
  // keeps the destructor from closing the same number again, which may by then belong to another
  // file.
  void CloseInput() {
    ::close(to_[1]);
    to_[1] = -1;
  }
  // Sends a request and returns its response, skipping notifications.
  json::Value Call(const std::string& method, const json::Value& params) {
    const int id = ++next_;
    // The dump has no line breaks of its own, so the added newline ends exactly one message.
    Send(json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    return Response(id);
  }
  // Writes lines as they are, in one write; the id the next Call would use.
  int Send(const std::string& lines) {
    EXPECT_EQ(::write(to_[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    return next_ + 1;
  }
  // Reserves an identifier for a request the test writes itself, so that a later Call does not use
  // it again.
  int TakeID() { return ++next_; }
  // The response with `id`, skipping everything else.
  json::Value Response(int id) {
    for (;;) {
      std::string got = Line();
      // An empty line means a timeout, a read error or a closed pipe; the null value lets the test
      // fail instead of waiting on.
      if (got.empty()) return json::Value();
      auto v = json::Parse(got);
      // Notifications carry no id and are dropped, and so is a response to another id. Wait for
      // responses in the order they arrive, since a skipped one cannot be had later.
      if (v.ok() && v->contains("id") && (*v)["id"] == id) return *v;
    }
  }

 private:
  std::string Line() {
    for (;;) {
      // One read may bring several lines or part of one. With "a\nb\nc" buffered, two calls return
      // "a" and "b", and the third reads on until the line that starts with "c" is complete.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_[0], POLLIN, 0};
      // The minute applies to each wait for more bytes, not to the whole line; zero is the timeout
      // and a negative result an error.
      if (::poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::read(from_[0], chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
  int next_ = 0;
  std::string buf_;
};

// The order is the point: a prompt creates the files, a blocked job then holds them, the deletion
// is answered while the job still runs, and only the job's end lets the files go.
TEST(AcpService, DeletionWaitsUnderAMarkerForAJobThatWillNotStop) {
  Harness h({});
  auto manager = jobs::NewManager(nullptr);
  HarnessFactory factory(h.session_dir, manager);
  Editor editor;
  // The service runs on its own thread and refers to the editor and factory, which are declared
  // earlier and so outlive the future; its destructor waits for the thread.
  auto served = std::async(std::launch::async, [&] {
    return Serve(Context::Background(), editor.AgentIn(), editor.AgentOut(), factory, {"vusk", "test"});
  });

  json::Value made = editor.Call("session/new", {{"cwd", h.workspace}});
  const std::string id = made["result"]["sessionId"];
  json::Value prompted = editor.Call("session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_EQ(prompted["result"]["stopReason"], "end_turn") << prompted.dump();
  const std::string path = prompted["result"]["transcriptPath"];
  ASSERT_TRUE(fs::exists(path));
  ASSERT_TRUE(fs::exists(MetaPath(path)));

  // A job of the session that ignores being stopped until the test lets it go.
  auto release = std::make_shared<Latch>();
  auto started = std::make_shared<Latch>();
  // The job is filed under the identifier derived from the conversation path, which ties it to
  // this session. It ignores its context, so a cancel does not end it, and it shares ownership of
  // the latches because it may run longer than the code that started it.
  manager->StartForSession(sessionfile::BranchID(path), "bash", "sleep 100",
                           [release, started](const Context&, tool::JobWriter&) -> Result<std::string> {
                             started->Open();
                             release->Wait();
                             return std::string("stopped late");
                           });
  // Without this wait the deletion could arrive before the job's body had begun, and there would
  // be nothing to wait for.
  started->Wait();

  // The editor gets plain success although the files are still there; the rest happens in the
  // background.
  EXPECT_EQ(editor.Call("session/delete", {{"sessionId", id}})["result"], json::Value::object());
  const std::string marker = store::SessionCleanupPending(path);
  EXPECT_TRUE(fs::exists(marker)) << "the files wait under a marker";
  EXPECT_TRUE(fs::exists(path)) << "removed while the job still runs";
  // The conversation file still exists, so it is the pending deletion that must hide the session
  // from listing and loading.
  EXPECT_TRUE(editor.Call("session/list", json::Value::object())["result"]["sessions"].empty());
  json::Value load = editor.Call("session/load", {{"sessionId", id}});
  EXPECT_EQ(load["error"]["message"], "session/load: unknown session " + id) << load.dump();

  release->Open();
  // The removal runs on another thread, hence the polling. Because the marker goes last, its
  // absence proves the other files are gone, and they can be checked once without waiting.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(marker); })) << "the marker goes last";
  for (const std::string& gone : {path, MetaPath(path), path + ".auditlog", path + ".meta"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  editor.CloseInput();
  EXPECT_TRUE(served.get().ok());
}

// A job that never ends holds neither the deletion nor the program's end: the files stay under
// their marker for the next start.
TEST(AcpService, DeletionOfASessionWhoseJobNeverEndsIsBounded) {
  Harness h({});
  auto manager = jobs::NewManager(nullptr);
  HarnessFactory factory(h.session_dir, manager);
  auto release = std::make_shared<Latch>();
  auto started = std::make_shared<Latch>();
  {
    Editor editor;
    auto served = std::async(std::launch::async, [&] {
      return Serve(Context::Background(), editor.AgentIn(), editor.AgentOut(), factory, {"vusk", "test"});
    });
    json::Value made = editor.Call("session/new", {{"cwd", h.workspace}});
    const std::string id = made["result"]["sessionId"];
    json::Value prompted =
        editor.Call("session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
    const std::string path = prompted["result"]["transcriptPath"];
    ASSERT_FALSE(path.empty()) << prompted.dump();
    manager->StartForSession(sessionfile::BranchID(path), "bash", "trap '' TERM; sleep 1000",
                             [release, started](const Context&, tool::JobWriter&) -> Result<std::string> {
                               started->Open();
                               release->Wait();
                               return std::string("never stopped");
                             });
    started->Wait();

    // The manager's grace plus ten seconds of slack for a slow machine; the deletion and the
    // shutdown are each measured against it.
    const auto bound = manager->TeardownGrace() + std::chrono::seconds(10);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(editor.Call("session/delete", {{"sessionId", id}})["result"], json::Value::object());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound) << "the answer comes after the grace";
    t0 = std::chrono::steady_clock::now();
    editor.CloseInput();
    // Checked before get(), which would block without limit if the service did not end.
    ASSERT_EQ(served.wait_for(bound), std::future_status::ready) << "the end waits a grace at most";
    EXPECT_TRUE(served.get().ok());
    EXPECT_TRUE(fs::exists(store::SessionCleanupPending(path))) << "left for the next start";
    EXPECT_TRUE(fs::exists(path));
  }
  // The job's thread is still waiting here; opening the latch lets it end.
  release->Open();
}

// The new controller cannot adopt the conversation: the switch is refused and the session keeps
// its controller and settings.
TEST(AcpService, ASwitchWhoseHandOverFailsKeepsTheOldController) {
  Harness h({});
  HarnessFactory factory(h.session_dir, jobs::NewManager(nullptr));
  Editor editor;
  auto served = std::async(std::launch::async, [&] {
    return Serve(Context::Background(), editor.AgentIn(), editor.AgentOut(), factory, {"vusk", "test"});
  });
  const std::string id = editor.Call("session/new", {{"cwd", h.workspace}})["result"]["sessionId"];
  json::Value prompted = editor.Call("session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  const std::string path = prompted["result"]["transcriptPath"];
  ASSERT_TRUE(fs::exists(path + ".auditlog"));

  // A damaged audit log cannot be taken over by the new controller.
  h.dir.Write(fs::relative(path + ".auditlog", h.dir.path()).string(), "not an audit log\n");
  // "high" is an offered value, so the request passes the checks in SetConfigOption and fails only
  // in Rebuild, when the new controller adopts the history after the old one has let go of its
  // files.
  json::Value refused = editor.Call("session/set_config_option", {{"sessionId", id}, {"configId", "effort"}, {"value", "high"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], kErrInternal);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  // Rebuild adds "session config: "; the rest comes from the failed hand-over.
  EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind("session config: bind resumed-session audit: ", 0), 0u)
      << refused.dump();
  auto meta = LoadMeta(path);
  ASSERT_TRUE(meta.ok() && *meta);
  // Rebuild stores the effort only after a successful hand-over, so the metadata still has no
  // override.
  EXPECT_FALSE((*meta)->EffortOverride) << "the refused effort was stored";
  editor.CloseInput();
  EXPECT_TRUE(served.get().ok());
}

// A cancel read after a prompt ends that prompt, also when the prompt's handler has not begun the
// turn yet; a cancel read before a prompt leaves that prompt alone.
TEST(AcpService, CancelAppliesToThePromptSentBeforeIt) {
  Harness h({});
  HarnessFactory factory(h.session_dir, jobs::NewManager(nullptr));
  Editor editor;
  auto served = std::async(std::launch::async, [&] {
    return Serve(Context::Background(), editor.AgentIn(), editor.AgentOut(), factory, {"vusk", "test"});
  });
  auto line = [](const json::Value& v) { return v.dump() + "\n"; };
  struct Case {
    std::string name;
    bool cancel_first;
    std::string stop;
  } cases[] = {
      {"prompt, then cancel", false, "cancelled"},
      {"cancel, then prompt", true, "end_turn"},
  };
  for (const Case& c : cases) {
    // Whether the handler has begun when the cancel is read depends on thread timing, so several
    // rounds are run, each with a new session whose prompt counters start at zero.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      const std::string id = editor.Call("session/new", {{"cwd", h.workspace}})["result"]["sessionId"];
      const int prompt_id = editor.TakeID();
      const std::string prompt = line({{"jsonrpc", "2.0"}, {"id", prompt_id}, {"method", "session/prompt"},
                                       {"params", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}}}});
      // Without an id this is a notification, so no response to it is awaited.
      const std::string cancel = line({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
      // One write puts both lines in the pipe together, so the cancel can be read before the
      // prompt's handler starts. Prompt first: one prompt is read and the cancel covers it. Cancel
      // first: it covers zero prompts, so prompt number 1 runs to its end.
      editor.Send(c.cancel_first ? cancel + prompt : prompt + cancel);
      json::Value got = editor.Response(prompt_id);
      EXPECT_EQ(got["result"]["stopReason"], c.stop) << got.dump();
    }
  }
  editor.CloseInput();
  EXPECT_TRUE(served.get().ok());
}

// What a process killed during that wait leaves behind is finished by the next reconciliation.
TEST(AcpService, ReconciliationFinishesAnInterruptedDeletion) {
  testing::TempDir dir;
  const std::string path = (dir / "s1.jsonl").string();
  // Sidecar names come in two forms: some append to the whole file name, as "s1.jsonl.meta",
  // others replace the extension, as "s1.acp.json".
  const std::string stem = (dir / "s1").string();
  for (const std::string& f : {path, path + ".meta", path + ".auditlog", stem + ".acp.json", stem + ".goal-state.json"}) {
    dir.Write(fs::path(f).filename().string(), "{}\n");
  }
  // A nested directory shows that the removal goes through the whole tree.
  fs::create_directories(stem + ".ckpt/a");
  fs::create_directories(stem + ".jobs");
  dir.Write("outside/keep.txt", "client file");
  // The spill directory is a link to a folder outside the session: the link must go, but the files
  // behind it must stay.
  fs::create_directory_symlink(dir / "outside", stem + ".spill");
  // A neighbour without a marker, which the reconciliation must leave alone.
  dir.Write("s2.jsonl", "{}\n");
  ASSERT_TRUE(sessionfile::MarkCleanupPending(path, "delete").ok());

  ASSERT_TRUE(ReconcileCleanupPending(dir.path().string()).ok());
  for (const std::string& gone : {path, path + ".meta", path + ".auditlog", stem + ".acp.json",
                                  stem + ".goal-state.json", stem + ".ckpt", stem + ".jobs", stem + ".spill",
                                  store::SessionCleanupPending(path)}) {
    // symlink_status does not follow links, so a leftover ".spill" link would be noticed even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(dir.Read("outside/keep.txt"), "client file");
  EXPECT_TRUE(fs::exists(dir / "s2.jsonl"));
}

}  // namespace
}  // namespace vusk::acp
