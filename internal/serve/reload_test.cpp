// The reload state machine with a builder that makes recording controllers: the states a
// prepare, commit and abort move through, what goes over to the new controller, and the
// recovery of a failed hand-over.
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/config/filelock.h"
#include "internal/serve/server.h"
#include "internal/serve/testing/fake_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::serve {
namespace {

// Runs a live Server on a loopback port and talks to it over HTTP, so each request passes through
// real routing and carries the login cookie. Fixture gives the server one fake controller and a
// build callback; a prepare or a model switch leads to that callback, which records the options
// and returns another fake. The fakes keep flags and copied data that the tests inspect once the
// answers are in. A test can park a build halfway through gate_build and send an abort, a submit
// or a second prepare while the first request still waits.
constexpr char kToken[] = "reload-token";

// Records what the server does to a controller during a hand-over. The flags are atomic because
// server threads and the test thread both touch them; the methods that take or return the history
// lock mu_. Suspending and activating only flip writing, so a test can tell which of two
// controllers holds persistence.
class HandoverSession : public testing::FakeSession {
 public:
  explicit HandoverSession(std::string label) : label_(std::move(label)) {}
  std::string Label() const override {
    // The hook lets a test notice that a request has reached this controller. The check is needed
    // because calling an empty std::function throws.
    if (on_label) on_label();
    return label_;
  }
  std::function<void()> on_label;
  std::string SessionDir() const override { return "/tmp/sessions"; }
  bool Running() const override { return running; }
  std::vector<provider::Message> History() const override {
    std::lock_guard lock(mu_);
    return history;
  }
  // Fills the same two fields as AdoptHistory, so the tests check what arrived, not which of the
  // two calls brought it.
  Status StageHistoryForPersistenceTransfer(const std::vector<provider::Message>& m, const std::string& path) override {
    std::lock_guard lock(mu_);
    history = m;
    staged_path = path;
    return Ok();
  }
  Status AdoptHistory(std::vector<provider::Message> m, const std::string& path) override {
    std::lock_guard lock(mu_);
    history = std::move(m);
    staged_path = path;
    return Ok();
  }
  Status SuspendSessionPersistence() override {
    writing = false;
    return Ok();
  }
  Status ActivateSessionPersistence() override {
    // A refusal leaves writing untouched: a controller that was suspended stays suspended until an
    // activation succeeds.
    if (fail_activate) return Error::New("activation refused");
    writing = true;
    return Ok();
  }
  // Release and close have separate flags because a reload must release the old controller without
  // closing it, while a model switch closes it.
  void ReleaseResources() override { released = true; }
  void Close() override { closed = true; }
  bool PlanMode() const override { return plan; }
  void SetPlanMode(bool on) override { plan = on; }
  std::string ToolApprovalMode() const override { return mode; }
  void SetToolApprovalMode(const std::string& m) override { mode = m; }
  std::string Goal() const override { return goal; }
  void SetGoalWithResearchMode(const std::string& g, const std::string&) override { goal = g; }
  Status Snapshot() override { return Ok(); }

  // writing starts true, as for a controller in use. The build callback sets it to false on a new
  // one, so a later true there means it was activated.
  std::atomic<bool> running{false}, writing{true}, released{false}, closed{false}, fail_activate{false};
  std::atomic<bool> plan{false};
  std::string mode = "ask", goal, staged_path;
  std::vector<provider::Message> history;

 private:
  std::string label_;
  mutable std::mutex mu_;
};

// Starts the server in the constructor and stops it in the destructor. Locals a test declares
// after the fixture are destroyed before it, so threads and parked builds that use them must
// finish before the test body ends.
struct Fixture {
  Fixture() {
    old->SetPath("/tmp/sessions/a.jsonl");
    old->history = {{.Role = "system", .Content = "old prompt"}, {.Role = "user", .Content = "hi"}};
    // Plan, mode and goal all differ from the fake's defaults (false, "ask" and empty), so a
    // setting that does not go over shows up in the new controller.
    old->plan = true;
    old->mode = "auto";
    old->goal = "finish the brief";
    ServerOptions o;
    o.gate.serve.AuthMode = "token";
    o.gate.serve.Token = kToken;
    o.build_options.TokenMode = "economy";
    o.build = [this](const Context& ctx, boot::Options opts) -> Result<std::shared_ptr<control::SessionAPI>> {
      {
        // The lock ends with this block, before gate_build runs; a parked build that still held mu
        // would keep a second build out. Options are stored on entry and controllers on exit, so
        // seen and built share indexes only when builds finish in the order they began.
        std::lock_guard lock(mu);
        seen.push_back(opts);
      }
      if (gate_build) gate_build(ctx);
      auto next = std::make_shared<HandoverSession>(opts.Model);
      next->writing = false;
      // The new controller brings its own system prompt, which lets a test tell a carried
      // conversation from one that was copied over unchanged.
      next->history = {{.Role = "system", .Content = "new prompt"}};
      std::lock_guard lock(mu);
      built.push_back(next);
      return std::shared_ptr<control::SessionAPI>(next);
    };
    auto made = Server::New(old, std::make_shared<Broadcaster>(), std::move(o));
    srv = std::move(made.value());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread gets its own copy of ctx because the constructor's variable is gone while the
    // server still runs. Port 0 lets the system pick a free port, so the constructor then waits
    // for a nonzero Port() before a test can connect.
    thread_ = std::thread([this, ctx = ctx] { (void)srv->RunGraceful(ctx, "127.0.0.1:0"); });
    (void)::vusk::testing::WaitUntil([&] { return !(srv->Port() == 0); });
  }
  // Cancelling comes first, since the join waits for RunGraceful to return. Both must happen
  // before the members go: the thread uses srv, and destroying a std::thread that is still
  // joinable terminates the process.
  ~Fixture() {
    cancel_();
    thread_.join();
  }
  // A client per request keeps parallel calls from different test threads apart. The long read
  // timeout leaves room for an answer that a parked build holds back.
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", srv->Port());
    c.set_read_timeout(30);
    return c.Post(path, {{"Cookie", std::string("vusk_token=") + kToken}}, body, "application/json");
  }
  // Without any HTTP response this gives status 0 and an empty body, which matches no expected
  // reply, so a failed connection fails the comparison instead of dereferencing an empty result.
  std::pair<int, std::string> Call(const std::string& path, const std::string& body) {
    auto r = Post(path, body);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  std::shared_ptr<HandoverSession> old = std::make_shared<HandoverSession>("fake/m1");
  std::mutex mu;
  std::vector<boot::Options> seen;
  std::vector<std::shared_ptr<HandoverSession>> built;
  // Runs inside the build without mu held. Set it before sending the request whose build it should
  // hold.
  std::function<void(const Context&)> gate_build;
  std::unique_ptr<Server> srv;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

using Reply = std::pair<int, std::string>;

TEST(Reload, PrepareCommitAndAbortMoveThroughTheirStates) {
  Fixture f;
  // The steps share one server, so their order matters. Aborting an unknown id still answers 204.
  // " r1 " is prepared with spaces and committed as "r1", so ids are trimmed. While r1 is pending,
  // r2 can be neither prepared nor committed and a submit is refused; the commit uses r1 up, so
  // repeating it gives 409.
  struct Step {
    std::string path, body;
    Reply want;
  } steps[] = {
      {"/reload-config/prepare", "{}", {400, "missing reload id\n"}},
      {"/reload-config/prepare", R"({"id":"   "})", {400, "missing reload id\n"}},
      {"/reload-config/prepare", R"({"id":")" + std::string(600 * 1024, 'a') + "\"}", {400, "missing reload id\n"}},
      {"/reload-config/commit", R"({"id":"r1"})", {409, "configuration reload is not prepared\n"}},
      {"/reload-config/abort", R"({"id":"nobody"})", {204, ""}},
      {"/reload-config/prepare",
       R"({"id":" r1 ","modelRef":" fake/m2 ","tokenMode":"economy","workspaceRoot":" /w ","disabledPlugins":["fs"],"effortOverride":""})",
       {204, ""}},
      {"/reload-config/prepare", R"({"id":"r2"})", {409, "another configuration reload is pending\n"}},
      {"/submit", R"({"input":"hi"})", {409, "configuration reload pending\n"}},
      {"/reload-config/commit", R"({"id":"r2"})", {409, "configuration reload is not prepared\n"}},
      {"/reload-config/commit", R"({"id":"r1"})", {204, ""}},
      {"/reload-config/commit", R"({"id":"r1"})", {409, "configuration reload is not prepared\n"}},
  };
  for (const Step& s : steps) {
    // Cutting the body to 80 characters keeps the 600 KB id out of a failure message.
    SCOPED_TRACE(s.path + " " + s.body.substr(0, 80));
    EXPECT_EQ(f.Call(s.path, s.body), s.want);
  }
  // Only r1 reached the build callback; the refused prepare of r2 built nothing. The assertion
  // also protects the index on the next line.
  ASSERT_EQ(f.built.size(), 1u);
  auto next = f.built[0];
  EXPECT_EQ(f.srv->Ctl(), next);
  EXPECT_TRUE(f.old->released);
  EXPECT_FALSE(f.old->closed) << "a reload releases without session-end hooks";
  EXPECT_FALSE(f.old->writing);
  EXPECT_TRUE(next->writing);
  const boot::Options& o = f.seen[0];
  EXPECT_EQ(o.Model, "fake/m2");
  EXPECT_EQ(o.WorkspaceRoot, "/w");
  EXPECT_EQ(o.DisabledPlugins, std::vector<std::string>{"fs"});
  // An effortOverride that is present but empty must arrive as a set optional holding "", which
  // differs from the absent one checked for r3 below.
  ASSERT_TRUE(o.EffortOverride.has_value());
  EXPECT_EQ(*o.EffortOverride, "");
  // Modes, goal and the conversation go over; the new system prompt replaces the old one.
  EXPECT_TRUE(next->plan);
  EXPECT_EQ(next->mode, "auto");
  EXPECT_EQ(next->goal, "finish the brief");
  EXPECT_EQ(next->staged_path, "/tmp/sessions/a.jsonl");
  // Two messages went in and two come out: the system prompt was swapped in place, not added in
  // front.
  ASSERT_EQ(next->History().size(), 2u);
  EXPECT_EQ(next->History()[0].Content, "new prompt");
  EXPECT_EQ(f.Call("/submit", R"({"input":"hi"})").first, 202);

  // A prepare without a model keeps the current one and sets no effort override.
  EXPECT_EQ(f.Call("/reload-config/prepare", R"({"id":"r3"})"), (Reply{204, ""}));
  EXPECT_EQ(f.seen[1].Model, "fake/m2");
  EXPECT_FALSE(f.seen[1].EffortOverride.has_value());
  EXPECT_EQ(f.Call("/reload-config/abort", R"({"id":"r3"})"), (Reply{204, ""}));
  // An abort releases the controller that was built for the prepare and clears the pending state,
  // so the submit below is accepted again.
  EXPECT_TRUE(f.built[1]->released);
  EXPECT_EQ(f.srv->Ctl(), next);
  EXPECT_EQ(f.Call("/submit", R"({"input":"hi"})").first, 202);
}

TEST(Reload, RefusedWhileWorkRunsAndAbortedMidBuild) {
  Fixture f;
  f.old->running = true;
  EXPECT_EQ(f.Call("/reload-config/prepare", R"({"id":"r"})"),
            (Reply{409, "cannot reload configuration while runtime work is active\n"}));
  f.old->running = false;

  // building tells the test that the request is inside the callback, and release lets it leave.
  // The abort therefore surely lands in the middle of the build.
  std::atomic<bool> building{false}, release{false};
  f.gate_build = [&](const Context&) {
    building = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::thread prep([&] {
    EXPECT_EQ(f.Call("/reload-config/prepare", R"({"id":"slow"})"),
              (Reply{409, "runtime changed while configuration reload was preparing\n"}));
  });
  while (!building) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(f.Call("/submit", R"({"input":"x"})").first, 409);
  // The abort answers at once although the build goes on. The prepare finds out only when its
  // build ends: it then answers 409 and releases the controller it had built.
  EXPECT_EQ(f.Call("/reload-config/abort", R"({"id":"slow"})"), (Reply{204, ""}));
  release = true;
  // Join before reading built, because the callback adds to it just before it returns.
  prep.join();
  EXPECT_TRUE(f.built[0]->released);
  EXPECT_FALSE(f.srv->ConfigReloadPending());
  EXPECT_EQ(f.srv->Ctl(), f.old);
}

// A build aborted by its id and still running when a new prepare takes the same id is discarded
// when it ends: the new prepare's answer and what is pending agree.
TEST(Reload, AbortedBuildNeverFinishesIntoALaterPrepareOfItsId) {
  Fixture f;
  std::atomic<int> builds{0}, let_go{0};
  f.gate_build = [&](const Context&) {
    // Build n waits until let_go reaches n. With let_go at 1 the first build leaves and the second
    // stays parked; at 2 the second leaves as well.
    const int n = ++builds;
    while (let_go < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  Reply first, second;
  std::thread p1([&] { first = f.Call("/reload-config/prepare", R"({"id":"r"})"); });
  // Waiting for the first build to enter before going on fixes the numbering: p1 gets 1 and p2
  // gets 2.
  EXPECT_TRUE(::vusk::testing::WaitUntil([&] { return builds == 1; }));
  EXPECT_EQ(f.Call("/reload-config/abort", R"({"id":"r"})"), (Reply{204, ""}));
  std::thread p2([&] { second = f.Call("/reload-config/prepare", R"({"id":"r"})"); });
  EXPECT_TRUE(::vusk::testing::WaitUntil([&] { return builds == 2; }));
  let_go = 1;  // the aborted build ends first
  // The first request must be fully answered while the second build is still parked. This is the
  // moment when a match on the id alone would take the old build for the new prepare's.
  p1.join();
  let_go = 2;
  p2.join();
  EXPECT_EQ(first, (Reply{409, "runtime changed while configuration reload was preparing\n"}));
  EXPECT_EQ(second, (Reply{204, ""}));
  ASSERT_EQ(f.built.size(), 2u);
  EXPECT_TRUE(f.built[0]->released);
  EXPECT_FALSE(f.built[1]->released);
  EXPECT_EQ(f.Call("/reload-config/commit", R"({"id":"r"})"), (Reply{204, ""}));
  EXPECT_EQ(f.srv->Ctl(), f.built[1]);
}

TEST(Reload, FailedHandoverGoesBackToTheOldController) {
  Fixture f;
  ASSERT_EQ(f.Call("/reload-config/prepare", R"({"id":"r"})").first, 204);
  // The flag is set after the prepare, so the failure strikes during the commit, when the new
  // controller is asked to take over persistence.
  f.built[0]->fail_activate = true;
  EXPECT_EQ(f.Call("/reload-config/commit", R"({"id":"r"})"),
            (Reply{409, "configuration reload persistence recovered; retry commit\n"}));
  // The prepared controller stays pending under its id, which is why the later commits need no
  // second prepare.
  EXPECT_EQ(f.srv->Ctl(), f.old);
  EXPECT_TRUE(f.old->writing) << "the old controller writes again";

  // When the old one cannot take persistence back either, only a commit may move on.
  f.old->fail_activate = true;
  EXPECT_EQ(f.Call("/reload-config/commit", R"({"id":"r"})"),
            (Reply{409, "configuration reload persistence recovery required\n"}));
  EXPECT_EQ(f.Call("/reload-config/abort", R"({"id":"r"})"),
            (Reply{409, "configuration reload persistence recovery required\n"}));
  // Only the old controller can activate now, so this commit ends in the recovered state and not
  // in a switch. Once the new one can activate too, the next commit completes.
  f.old->fail_activate = false;
  EXPECT_EQ(f.Call("/reload-config/commit", R"({"id":"r"})"),
            (Reply{409, "configuration reload persistence recovered; retry commit\n"}));
  f.built[0]->fail_activate = false;
  EXPECT_EQ(f.Call("/reload-config/commit", R"({"id":"r"})"), (Reply{204, ""}));
  EXPECT_EQ(f.srv->Ctl(), f.built[0]);
}

// A redacted case's profile carries its guard: installed as the reload commits, kept across a
// model switch, dropped by a profile without one; a guard that does not decode fails the reload.
TEST(Reload, AProfilesOutboundGuardIsInstalledAtCommitAndDroppedWithoutOne) {
  Fixture f;
  // The guard belongs to the whole process, so one left by another test has to be cleared first.
  outbound::InstallProcessGuard(nullptr);
  // The term's text is a number where a string is needed, so decoding fails. The prepare that
  // follows succeeds, which shows that the failed one left nothing pending.
  EXPECT_EQ(f.Call("/reload-config/prepare", R"({"id":"bad","outboundGuard":{"terms":[{"text":1}]}})").first, 400);
  ASSERT_EQ(f.Call("/reload-config/prepare",
                   R"({"id":"g","outboundGuard":{"terms":[{"text":"张三","replacement":"当事人甲"}]}})").first, 204);
  EXPECT_EQ(outbound::ProcessGuard(), nullptr) << "prepared, not yet committed";
  ASSERT_EQ(f.Call("/reload-config/commit", R"({"id":"g"})").first, 204);
  ASSERT_NE(outbound::ProcessGuard(), nullptr);
  // The checked text contains the configured term, so Check must return an error; this shows that
  // the guard has the profile's terms and is not merely present.
  EXPECT_FALSE(outbound::ProcessGuard()->Check("原告张三").ok());
  EXPECT_EQ(f.Call("/submit", R"({"input":"/model fake/m3"})"), (Reply{204, ""}));
  EXPECT_NE(outbound::ProcessGuard(), nullptr) << "a model switch keeps the case's guard";
  ASSERT_EQ(f.Call("/reload-config/prepare", R"({"id":"off"})").first, 204);
  ASSERT_EQ(f.Call("/reload-config/commit", R"({"id":"off"})").first, 204);
  EXPECT_EQ(outbound::ProcessGuard(), nullptr);
}

TEST(Reload, ModelSwitchKeepsTheLastEffectiveOptionsAndTheModes) {
  Fixture f;
  EXPECT_EQ(f.Call("/submit", R"({"input":"/model fake/m3"})"), (Reply{204, ""}));
  ASSERT_EQ(f.built.size(), 1u);
  EXPECT_EQ(f.seen[0].Model, "fake/m3");
  EXPECT_EQ(f.seen[0].TokenMode, "economy") << "the launch options";
  auto next = f.built[0];
  EXPECT_EQ(f.srv->Ctl(), next);
  // Here the old controller is closed, whereas a reload only releases it.
  EXPECT_TRUE(f.old->closed);
  EXPECT_FALSE(f.old->writing);
  EXPECT_EQ(next->mode, "auto");
  EXPECT_TRUE(next->plan);
  EXPECT_EQ(next->goal, "finish the brief");
  EXPECT_EQ(next->staged_path, "/tmp/sessions/a.jsonl");
  EXPECT_EQ(next->History().size(), 2u);

  // After a reload its options are the ones a switch starts from.
  ASSERT_EQ(f.Call("/reload-config/prepare", R"({"id":"r","disabledPlugins":["fs"],"hostContextPrompt":"case 7"})").first, 204);
  ASSERT_EQ(f.Call("/reload-config/commit", R"({"id":"r"})").first, 204);
  EXPECT_EQ(f.Call("/submit", R"({"input":"/model fake/m4"})"), (Reply{204, ""}));
  // The three builds are the switch to m3, the reload r and the switch to m4. The last must
  // combine its own model with the plugins and prompt of the reload.
  ASSERT_EQ(f.seen.size(), 3u);
  EXPECT_EQ(f.seen[2].Model, "fake/m4");
  EXPECT_EQ(f.seen[2].DisabledPlugins, std::vector<std::string>{"fs"});
  EXPECT_EQ(f.seen[2].HostContextPrompt, "case 7");

  // built[2] is the controller now in use, so marking it as running blocks both kinds of switch.
  f.built[2]->running = true;
  EXPECT_EQ(f.Call("/submit", R"({"input":"/model fake/m1"})"),
            (Reply{500, "cannot switch model while a turn is running\n"}));
  EXPECT_EQ(f.Call("/submit", R"({"input":"/effort high"})"),
            (Reply{500, "cannot change effort while a turn is running\n"}));
}

// The switch's own guard is no reload id a client can abort, and the switch checks again once its
// build is done.
TEST(Reload, ModelSwitchGuardHoldsForTheWholeBuild) {
  Fixture f;
  std::atomic<bool> building{false}, release{false};
  f.gate_build = [&](const Context&) {
    building = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::thread sw([&] {
    EXPECT_EQ(f.Call("/submit", R"({"input":"/model fake/m3"})"),
              (Reply{500, "runtime changed while the model switch was preparing\n"}));
  });
  while (!building) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // An abort with the guard's own id gets the same 204 as any unknown id, so the pending state has
  // to be checked separately.
  EXPECT_EQ(f.Call("/reload-config/abort", R"({"id":"\u0001model-switch"})"), (Reply{204, ""}));
  EXPECT_TRUE(f.srv->ConfigReloadPending()) << "the guard stays";
  EXPECT_EQ(f.Call("/submit", R"({"input":"x"})").first, 409);
  // The build is still parked here, so only a check made after it can see this flag. The switch
  // must then release the new controller and leave the old one in place.
  f.old->running = true;  // as a turn started past the guard would
  release = true;
  sw.join();
  ASSERT_EQ(f.built.size(), 1u);
  EXPECT_TRUE(f.built[0]->released);
  EXPECT_EQ(f.srv->Ctl(), f.old);
  EXPECT_TRUE(f.old->writing) << "the old controller was never suspended";
  EXPECT_FALSE(f.old->closed);
  EXPECT_FALSE(f.srv->ConfigReloadPending());
}

// An effort switch writes the configuration file only once it holds the switch: one refused
// because another switch is under way leaves the file alone, so the file never names an effort
// that the controller in use does not have.
TEST(Reload, EffortSwitchRefusedLeavesTheConfigurationFileAlone) {
  vusk::testing::TempDir home;
  // The override must be in place before the fixture starts the server, so that the effort switch
  // edits this temporary file. The file describes provider "fake" with model "m1", matching the
  // old controller's label "fake/m1".
  vusk::testing::EnvOverride env{"BRIMLOW_HOME", home.path().string()};
  const std::string cfg = home.Write("config.toml",
                                     "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\n"
                                     "kind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\n"
                                     "model = \"m1\"\nreasoning_protocol = \"openai\"\n"
                                     "api_key_env = \"FAKE_KEY\"\n").string();
  auto read = [&] {
    std::ifstream in(cfg);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string before = read();
  Fixture f;
  std::atomic<int> labels{0};
  f.old->on_label = [&] { ++labels; };
  // Only a build that starts while the file is busy (the model switch's) waits for `release`.
  std::atomic<bool> gating{true}, building{false}, release{false};
  f.gate_build = [&](const Context&) {
    // The flag is read once, on entry: a build already in the loop below stays there when gating
    // turns false, while a later one passes straight through.
    if (!gating) return;
    building = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // The file is busy, so the effort switch waits at its edit once it has read the file.
  auto busy = config::FileLock::Acquire(cfg);
  ASSERT_TRUE(busy.ok());
  Reply effort;
  std::thread e([&] { effort = f.Call("/submit", R"({"input":"/effort low"})"); });
  EXPECT_TRUE(::vusk::testing::WaitUntil([&] { return labels > 0; }));
  std::atomic<bool> model_done{false};
  Reply model;
  std::thread m([&] {
    model = f.Call("/submit", R"({"input":"/model fake/m3"})");
    model_done = true;
  });
  // Either outcome will do: the model switch got into its build, or it was refused because the
  // effort switch already held the switch.
  EXPECT_TRUE(::vusk::testing::WaitUntil([&] { return building || model_done; }));
  // This comes before the file lock is released; otherwise the effort switch's own build could
  // park and the join on e would hang until release is set.
  gating = false;
  // The effort switch ends while the model switch (if it got in) still builds.
  busy->Release();
  e.join();
  release = true;
  m.join();
  // Which request wins is not fixed, so both results are accepted, each with its own condition on
  // the file: it names the new effort, or it is unchanged to the byte.
  if (effort.first == 204) {
    EXPECT_NE(read().find("effort = \"low\""), std::string::npos) << read();
    EXPECT_NE(model.first, 204) << "the effort switch held the switch";
  } else {
    EXPECT_EQ(read(), before) << "refused with " << effort.second;
  }
  EXPECT_FALSE(f.srv->ConfigReloadPending());
}

TEST(Reload, SystemPromptOfTheCarriedConversation) {
  using M = provider::Message;
  // A blank prompt leaves the messages alone. Without a leading system message the prompt goes in
  // front, turning one message into two. With one, only the first is replaced: "old" becomes "S"
  // and "2nd" stays.
  struct Case {
    std::vector<M> in;
    std::string system;
    std::vector<std::string> roles, contents;
  } cases[] = {
      {{{.Role = "user", .Content = "a"}}, "  ", {"user"}, {"a"}},
      {{{.Role = "user", .Content = "a"}}, "S", {"system", "user"}, {"S", "a"}},
      {{{.Role = "system", .Content = "old", .ReasoningContent = "r"}, {.Role = "system", .Content = "2nd"}},
       "S",
       {"system", "system"},
       {"S", "2nd"}},
  };
  for (const Case& c : cases) {
    auto out = ReplaceReloadSystemPrompt(c.in, c.system);
    std::vector<std::string> roles, contents;
    for (const auto& m : out) {
      roles.push_back(m.Role);
      contents.push_back(m.Content);
      // The replaced message came in with reasoning "r", which must not survive next to the new
      // prompt.
      EXPECT_TRUE(m.ReasoningContent.empty());
    }
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(contents, c.contents);
  }
}

}  // namespace
}  // namespace vusk::serve
