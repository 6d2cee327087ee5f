#include "internal/notify/notify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::notify {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

struct Recorder final : Sender {
  Status Send(const Message& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m.Title + "|" + m.Body);
    return fail ? Status(Error::New("no notifier")) : Ok();
  }
  std::mutex mu;
  Strings sent;
  bool fail = false;
};

struct Collect final : event::Sink, event::ReadinessAuditSink {
  void Emit(const event::Event& ev) override { kinds.push_back(static_cast<int>(ev.Kind)); }
  void RecordReadinessAudit(const evidence::ReadinessAudit&) override { ++audits; }
  std::vector<int> kinds;
  int audits = 0;
};

event::Event Ev(event::Kind kind, bool failed = false) {
  event::Event ev;
  ev.Kind = kind;
  if (failed) ev.Err = Error::New("provider: stream cut");
  return ev;
}

config::NotificationsConfig On() {
  return {.Enabled = true, .TurnDone = true, .ApprovalRequest = true, .AskRequest = true};
}

TEST(NotifySinkTest, EventsBecomeNotificationsAsConfigured) {
  config::NotificationsConfig no_approval = On();
  no_approval.ApprovalRequest = false;
  config::NotificationsConfig off = On();
  off.Enabled = false;
  const std::vector<event::Event> events = {
      Ev(event::Kind::Text), Ev(event::Kind::ApprovalRequest), Ev(event::Kind::AskRequest),
      Ev(event::Kind::TurnDone), Ev(event::Kind::TurnDone, true), Ev(event::Kind::Notice)};
  struct Case {
    const char* name;
    config::NotificationsConfig cfg;
    Strings want;
  };
  const Case cases[] = {
      {"all on", On(),
       {"VUSK|Approval needed", "VUSK|Question needs your answer", "VUSK|Turn finished",
        "VUSK|Turn failed"}},
      {"approvals off", no_approval,
       {"VUSK|Question needs your answer", "VUSK|Turn finished", "VUSK|Turn failed"}},
      {"disabled whatever the switches say", off, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<Collect>();
    auto sender = std::make_shared<Recorder>();
    Sink sink(inner, sender, c.cfg);
    for (const event::Event& ev : events) sink.Emit(ev);
    EXPECT_EQ(sender->sent, c.want);
    EXPECT_EQ(inner->kinds.size(), events.size());
  }
}

// An approval that says why it asks (a path outside the workspace) says so in the notification
// too, with nothing in it that a terminal or a notifier would act on.
TEST(NotifySinkTest, AnApprovalNotificationCarriesItsReason) {
  auto sender = std::make_shared<Recorder>();
  Sink sink(nullptr, sender, On());
  event::Event ev = Ev(event::Kind::ApprovalRequest);
  ev.Approval.Reason = "../x\x1b[2J\n.txt is outside the workspace";
  sink.Emit(ev);
  EXPECT_EQ(sender->sent, (Strings{"VUSK|Approval needed: ../x\\x1b[2J\\n.txt is outside the workspace"}));
}

TEST(NotifySinkTest, WrappingFollowsTheConfiguration) {
  auto inner = std::make_shared<Collect>();
  auto sender = std::make_shared<Recorder>();
  sender->fail = true;  // a failing notifier changes nothing for the events
  const SenderFactory factory = [&] { return sender; };
  EXPECT_EQ(WithNotifications(inner, nullptr, factory), inner);
  config::Config cfg = config::Default();
  EXPECT_EQ(WithNotifications(inner, &cfg, factory), inner);

  cfg.Notifications.Enabled = true;
  event::SinkPtr wrapped = WithNotifications(inner, &cfg, factory);
  ASSERT_NE(wrapped, inner);
  cfg.Notifications.TurnDone = false;  // later changes do not reach the sink
  wrapped->Emit(Ev(event::Kind::TurnDone));
  EXPECT_EQ(sender->sent, (Strings{"VUSK|Turn finished"}));
  EXPECT_EQ(inner->kinds.size(), 1u);

  // Readiness audits still reach a wrapped sink that counts them.
  event::RecordReadinessAudit(wrapped, evidence::ReadinessAudit{});
  EXPECT_EQ(inner->audits, 1);
}

TEST(PlatformSenderTest, MissingProgramIsAnErrorAndEventsStillPass) {
  PlatformSender missing("/nonexistent/notify-send");
  EXPECT_FALSE(missing.Send({"VUSK", "Turn finished"}).ok());
  auto inner = std::make_shared<Collect>();
  Sink sink(inner, std::make_shared<PlatformSender>("/nonexistent/notify-send"), On());
  sink.Emit(Ev(event::Kind::TurnDone));
  EXPECT_EQ(inner->kinds.size(), 1u);
}

// A notification server on a private session bus, as the desktop runs it.
class FakeNotificationServer {
 public:
  FakeNotificationServer() : cmd_("dbus-run-session") {
    out_ = dir_ / "notifications.jsonl";
    const fs::path ready = dir_ / "address";
    // Debian's interpreter, which has the GObject bindings, ahead of any other on the path.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    cmd_.args = {"--", python, FAKE_NOTIFICATIONS_SCRIPT, out_.string(), ready.string()};
    cmd_.stdin_mode = proc::Stdio::kNull;
    proc::SetProcessGroupKill(&cmd_);
    started_ = cmd_.Start().ok();
    if (started_ && testing::WaitUntil([&] { return fs::exists(ready); })) address_ = dir_.Read("address");
  }
  ~FakeNotificationServer() {
    proc::KillTree(&cmd_);
    (void)cmd_.Wait();
  }
  const std::string& address() const { return address_; }

  // The notifications received, once at least `n` arrived (or after 60 s).
  std::vector<json::Value> WaitFor(size_t n) const {
    std::vector<json::Value> got;
    (void)testing::WaitUntil([&] {
      got.clear();
      std::ifstream in(out_);
      for (std::string line; std::getline(in, line);) {
        if (auto v = json::Parse(line); v.ok()) got.push_back(*v);
      }
      return got.size() >= n;
    });
    return got;
  }

 private:
  vusk::testing::TempDir dir_;
  fs::path out_;
  proc::Command cmd_;
  bool started_ = false;
  std::string address_;
};

TEST(PlatformSenderTest, DesktopNotifierGetsTitleAndBodyUnchanged) {
  if (proc::LookPath("notify-send").empty()) GTEST_SKIP() << "notify-send is not installed";
  FakeNotificationServer server;
  ASSERT_FALSE(server.address().empty()) << "the fake notification server did not start";
  vusk::testing::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", server.address());

  config::Config cfg = config::Default();
  cfg.Notifications.Enabled = true;
  cfg.Notifications.TurnDone = false;
  event::SinkPtr sink = WithNotifications(std::make_shared<Collect>(), &cfg);
  sink->Emit(Ev(event::Kind::TurnDone));  // switched off: nothing is sent
  sink->Emit(Ev(event::Kind::AskRequest));
  std::vector<json::Value> got = server.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "VUSK");
  EXPECT_EQ(got[0]["body"], "Question needs your answer");
  EXPECT_EQ(got[0]["app"], "VUSK");

  cfg.Notifications.TurnDone = true;
  WithNotifications(std::make_shared<Collect>(), &cfg)->Emit(Ev(event::Kind::TurnDone));
  got = server.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["body"], "Turn finished");

  // Quotes, backslashes, a leading dash and shell syntax arrive as written.
  const std::string title = "-t 1 \"quoted\" \\ $(id)";
  const std::string body = "a\\\"b'; rm -rf x; `id`";
  ASSERT_TRUE(PlatformSender().Send({title, body}).ok());
  got = server.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["summary"], title);
  EXPECT_EQ(got[2]["body"], body);
}

}  // namespace
}  // namespace vusk::notify
