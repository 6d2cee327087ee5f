#include "desktop/shell/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/core/dialogs.h"
#include "desktop/shell/bundled_env.h"
#include "desktop/shell/menu.h"
#include "desktop/shell/open_url.h"
#include "desktop/shell/page_bridge.h"
#include "desktop/shell/single_instance.h"
#include "desktop/shell/system_quit.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/config/test_home.h"
#include "internal/hook/trust.h"
#include "internal/i18n/language.h"
#include "internal/i18n/messages.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

// What a fake was asked to do, in order; written from the hooks' threads.
struct CallLog {
  void Log(const std::string& s) {
    std::lock_guard lock(mu);
    calls.push_back(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
};

// A window that records what the hooks do to it.
class FakeWindow : public WindowFramework, public CallLog {
 public:
  void SetTitle(const std::string& t) override { title = t, Log("title"); }
  void Show() override { shown = true, Log("show"); }
  void Hide() override { shown = false, Log("hide"); }
  void Center() override { Log("center"); }
  void Move(int x, int y) override { Log("move " + std::to_string(x) + "," + std::to_string(y)); }
  void Maximise() override { maximised = true, Log("maximise"); }
  bool IsMaximised() override { return maximised; }
  WindowGeometry Geometry() override { return geometry; }
  std::vector<ScreenSize> Screens() override { return screens; }
  void Quit() override { Log("quit"); }
  void OpenInspector() override { Log("inspector"); }
  void InstallSystemQuitHook() override {}


  std::string title;
  bool shown = false, maximised = false;
  WindowGeometry geometry{1300, 800, 30, 40};
  std::vector<ScreenSize> screens{{1920, 1080}};
};

// Services that record the order in which the shell calls them.
class RecordingServices : public ShellServices, public CallLog {
 public:
  void closeCaseFolderGrants() override { Log("closeCaseFolderGrants"); }
  void restoreSavedTabs() override {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [this] { return !hold_restore; });
  }
  void stopAllTabServeProcs() override { Log("stopAllTabServeProcs"); }
  void snapshotAllTabs() override { Log("snapshotAllTabs"); }
  void snapshotAndCloseAllTabs() override {
    Log("snapshotAndCloseAllTabs");
    if (throw_on_close) throw std::runtime_error("controller close failed");
  }
  void closeAllSharedHosts() override { Log("closeAllSharedHosts"); }
  void startHeartbeat() override { Log("startHeartbeat"); }
  void stopHeartbeat() override { Log("stopHeartbeat"); }
  void startLegalSchedule() override { Log("startLegalSchedule"); }
  void stopLegalSchedule() override { Log("stopLegalSchedule"); }
  void shutdownRedTeamRuns() override { Log("shutdownRedTeamRuns"); }
  void stopBotRuntime(const std::string& status, const std::string& message) override {
    Log("stopBotRuntime " + status + ": " + message);
  }
  void stopAsrEngine() override { Log("stopAsrEngine"); }
  void stopASRRelay() override { Log("stopASRRelay"); }

  void Release() {
    std::lock_guard lock(gate_mu);
    hold_restore = false;
    gate_cv.notify_all();
  }

  bool throw_on_close = false;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool hold_restore = false;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    support_ = home_.root() + "/support";
    services_ = std::make_shared<RecordingServices>();
  }
  ~AppTest() override {
    services_->Release();
    for (auto& app : owned_) app->shutdown();
  }

  App* MakeApp(std::string version = "dev") {
    app_ = App::NewApp({.settings = {.version = std::move(version), .channel = "qa", .supportDir = support_},
                        .services = services_,
                        .tccGuideDelay = 0ms});
    owned_.emplace_back(app_);
    return app_;
  }
  void WriteUserConfig(const std::string& toml) {
    const std::string path = config::userConfigPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << toml;
  }
  std::string ReadState() {
    std::ifstream in(windowStatePath(support_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  config::testing_support::TestHome home_;
  std::string support_;
  std::shared_ptr<RecordingServices> services_;
  FakeWindow window_;
  App* app_ = nullptr;
  std::vector<std::unique_ptr<App>> owned_;  // freed first, while the home still stands
};

TEST_F(AppTest, BoundMethodsAnswerThroughTheTable) {
  App* app = MakeApp("v0.11.30");
  EXPECT_EQ(*app->methods().Call("Platform", json::Value::array()), "linux");
  EXPECT_EQ(*app->methods().Call("Version", json::Value::array()), "v0.11.30");
  for (const char* name : {"Platform", "Version", "SaveWindowState", "ReportCrash", "CheckUpdate",
                           "OpenDownloadPage", "DownloadUpdate", "InstallUpdate", "ApplyUpdate",
                           "SyncGatewayToken", "RestoreGatewayToken", "ReorderProjects"}) {
    EXPECT_TRUE(app->methods().Has(name)) << name;
  }

  ASSERT_TRUE(app->methods().Call("SaveWindowState", json::Value::array({1300, 800, 12, 34, true})).ok());
  EXPECT_EQ(ReadState(), R"({"width":1300,"height":800,"x":12,"y":34,"maximised":true})");
  EXPECT_EQ(std::filesystem::status(windowStatePath(support_)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_FALSE(app->methods().Call("SaveWindowState", json::Value::array({1300, "800", 0, 0, false})).ok());
  EXPECT_FALSE(app->methods().Call("SaveWindowState", json::Value::array({1300, 800, 0, 0})).ok());
  // A report kind the service does not know is refused before anything is sent.
  auto crash = app->methods().Call("ReportCrash", json::Value::array({"nonsense", "{}"}));
  ASSERT_FALSE(crash.ok());
  EXPECT_NE(crash.error().Text().find("unknown report kind"), std::string::npos);
}

TEST_F(AppTest, ThePageCallsThroughTheBridge) {
  App* app = MakeApp("v0.11.30");
  // A method that throws (as one reading a member of the wrong kind did) answers an error; on
  // the window's bridge worker the exception ended the program.
  app->methods().Register("Throws", [](const json::Value& args) -> Result<json::Value> {
    return args.at(0).get<std::string>();
  });
  struct Case {
    std::string message;
    std::string reply;
  } cases[] = {
      {R"({"method":"Version","args":[]})", R"({"ok":true,"value":"v0.11.30"})"},
      {R"({"method":"Platform"})", R"({"ok":true,"value":"linux"})"},
      {R"({"method":"SaveWindowState","args":[1300,800,1,2,false]})", R"({"ok":true,"value":null})"},
      {R"({"method":"Nope","args":[]})", R"({"ok":false,"error":"unknown method Nope"})"},
      {R"({"method":"Version","args":{}})", R"({"ok":false,"error":"Version: arguments must be a JSON array"})"},
      {R"({"args":[]})", R"({"ok":false,"error":"bridge: message without a method name"})"},
      {R"({"method":"SaveWindowState","args":["a"]})", R"({"ok":false,"error":"width must be an integer"})"},
      {std::string(kMaxPageMessageBytes + 1, ' '), R"({"ok":false,"error":"bridge: message too large"})"},
      {R"({"method":"Throws","args":[5]})", R"({"ok":false,"error":"程序内部错误，本次操作未完成，请重试"})"},
      {R"({"method":"Throws","args":[]})", R"({"ok":false,"error":"程序内部错误，本次操作未完成，请重试"})"},
      {R"({"method":"Throws","args":["still answers"]})", R"({"ok":true,"value":"still answers"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallFromPage(app->methods(), c.message), c.reply) << c.message.substr(0, 80);
  const std::string bad = CallFromPage(app->methods(), "{\"method\":");
  EXPECT_TRUE(bad.starts_with(R"({"ok":false,"error":"bridge: )")) << bad;
}

// Before anyone signs in the program works in a private folder that is no account's workspace.
TEST_F(AppTest, StartupTitlesTheWindowAndWorksInAFolderOfNoAccount) {
  App* app = MakeApp("v0.11.30");
  app->startup(&window_);
  EXPECT_EQ(window_.title, "VUSKHalvane  v0.11.30");
  const std::string root = config::JoinPath({home_.home(), ".config", "vusk", "accounts"});
  EXPECT_EQ(std::filesystem::current_path().string(), root);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(hook::IsTrusted(root));
  EXPECT_FALSE(std::filesystem::exists(config::JoinPath({home_.home(), ".config", "vusk", "global-workspace"})));
  EXPECT_EQ(app->metrics(), nullptr) << "a fresh home counts nothing until the lawyer allows it";
  ASSERT_TRUE(app->waitForStartupTabsRestore().ok());
  EXPECT_EQ(services_->Calls(), (std::vector<std::string>{"startHeartbeat", "startLegalSchedule"}));
  app->shutdown();
}

TEST_F(AppTest, NoMetricsInADevelopmentBuildOrWhenSwitchedOff) {
  MakeApp("dev")->startup(&window_);
  EXPECT_TRUE(app_->metrics() == nullptr);
  ASSERT_TRUE(app_->waitForStartupTabsRestore().ok());
  app_->shutdown();
  WriteUserConfig("[desktop]\nmetrics = false\n");
  MakeApp("v0.11.30")->startup(&window_);
  EXPECT_TRUE(app_->metrics() == nullptr);
  app_->shutdown();
}

TEST_F(AppTest, ClosingHidesUnlessAQuitWasAsked) {
  App* app = MakeApp();
  app->startup(&window_);
  window_.shown = true;
  window_.maximised = true;
  EXPECT_TRUE(app->beforeClose());
  EXPECT_FALSE(window_.shown);
  EXPECT_TRUE(app->backgroundMaximised.load());
  EXPECT_EQ(ReadState(), R"({"width":1300,"height":800,"x":30,"y":40,"maximised":true})");
  EXPECT_EQ(services_->Calls().back(), "snapshotAllTabs");

  window_.maximised = false;
  app->showMainWindow();
  EXPECT_TRUE(window_.shown);
  EXPECT_TRUE(window_.maximised);
  EXPECT_FALSE(app->backgroundMaximised.load());

  // Each quit request lets exactly one close through.
  app->quitApp();
  EXPECT_EQ(window_.Calls().back(), "quit");
  EXPECT_FALSE(app->beforeClose());
  EXPECT_TRUE(app->beforeClose());
  markSystemQuitRequested();
  EXPECT_FALSE(app->beforeClose());
  EXPECT_TRUE(app->beforeClose());
  app->shutdown();
}

TEST_F(AppTest, TheFirstCloseToTheBackgroundSaysSoOnceAndMayQuitThere) {
  ScriptedDialogs dialogs;
  App* app = MakeApp();
  app->setDialogs(&dialogs);
  app->startup(&window_);
  window_.shown = true;
  dialogs.Answer("退出程序");
  EXPECT_FALSE(app->beforeClose());  // she chose to quit there
  ASSERT_EQ(dialogs.asked().size(), 1u);
  EXPECT_NE(dialogs.asked()[0].message.find("后台继续运行"), std::string::npos);
  EXPECT_NE(dialogs.asked()[0].message.find("文件 › 退出"), std::string::npos);
  // Told once a run: later closes go to the background without asking.
  EXPECT_TRUE(app->beforeClose());
  EXPECT_FALSE(window_.shown);
  EXPECT_EQ(dialogs.asked().size(), 1u);
  app->setDialogs(nullptr);
  app->shutdown();

  // Dismissed (Escape), the window goes to the background.
  ScriptedDialogs again;
  App* next = MakeApp();
  next->setDialogs(&again);
  next->startup(&window_);
  window_.shown = true;
  EXPECT_TRUE(next->beforeClose());
  EXPECT_FALSE(window_.shown);
  EXPECT_EQ(again.asked().size(), 1u);
  next->setDialogs(nullptr);
  next->shutdown();
}

// A signal or the session's end while the close notice is open: the quit runs inside the
// notice's loop, and the close that asked for the notice then does nothing more. A window that
// is gone leaves the state it saved, never a zero size.
TEST_F(AppTest, AQuitWhileTheCloseNoticeIsOpenEndsThere) {
  class QuitWhileAsking : public Dialogs {
   public:
    explicit QuitWhileAsking(std::function<void()> quit) : quit_(std::move(quit)) {}
    Result<std::string> Message(const MessageDialogOptions& o) override {
      quit_();
      return o.cancelButton;
    }
    Result<std::string> ChooseFolder(const FileDialogOptions&) override { return std::string(); }
    Result<std::string> ChooseSaveFile(const FileDialogOptions&) override { return std::string(); }
    Result<std::vector<std::string>> ChooseOpenFiles(const FileDialogOptions&) override {
      return std::vector<std::string>{};
    }
    std::function<void()> quit_;
  };
  App* app = MakeApp();
  QuitWhileAsking dialogs([&] {
    app->shutdown();
    window_.geometry = {};  // the window is destroyed with the program
  });
  app->setDialogs(&dialogs);
  app->startup(&window_);
  window_.shown = true;
  window_.calls.clear();
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(window_.Calls(), std::vector<std::string>{});
  EXPECT_EQ(ReadState(), R"({"width":1300,"height":800,"x":30,"y":40,"maximised":false})");
  app->setDialogs(nullptr);
}

TEST_F(AppTest, TheCloseBehaviourIsReadAtEveryClose) {
  App* app = MakeApp();
  app->startup(&window_);
  // The restore brings the user file up to date; the cases below write it afterwards.
  ASSERT_TRUE(app->waitForStartupTabsRestore().ok());
  struct Case {
    const char* toml;
    bool hides;
  } cases[] = {
      {"", true},
      {"[desktop]\nclose_behavior = \" Quit \"\n", false},
      {"[desktop]\nclose_behavior = \"exit\"\n", false},
      {"[desktop]\nclose_behavior = \"minimise\"\n", true},
      {"[ui]\nclose_behavior = \"quit\"\n", false},
  };
  for (const Case& c : cases) {
    WriteUserConfig(c.toml);
    EXPECT_EQ(app->beforeClose(), c.hides) << c.toml;
  }
  app->shutdown();
}

TEST_F(AppTest, ShutdownRunsItsOrderOnceAndClosesHostsOnEveryWayOut) {
  App* app = MakeApp();
  app->startup(&window_);
  services_->calls.clear();
  services_->throw_on_close = true;
  EXPECT_THROW(app->shutdown(), std::runtime_error);
  EXPECT_EQ(services_->Calls(), (std::vector<std::string>{
                                    "shutdownRedTeamRuns", "closeCaseFolderGrants", "stopHeartbeat",
                                    "stopLegalSchedule", "stopBotRuntime stopped: bot runtime stopped",
                                    "stopAsrEngine", "stopASRRelay", "stopAllTabServeProcs",
                                    "snapshotAndCloseAllTabs", "closeAllSharedHosts"}));
  EXPECT_EQ(ReadState(), R"({"width":1300,"height":800,"x":30,"y":40,"maximised":false})");
  services_->calls.clear();
  app->shutdown();
  EXPECT_TRUE(services_->Calls().empty());
}

TEST_F(AppTest, DomReadyPlacesTheWindowFromTheSavedState) {
  // The window opens 1300×800 unless a row says otherwise; the screens are work areas.
  const std::vector<ScreenSize> office{{1920, 1080}};
  const std::vector<ScreenSize> laptop{{1024, 660, 0, 20}};
  const std::vector<ScreenSize> two{{1920, 1080}, {1366, 728, 1920, 40}};
  struct Case {
    const char* saved;  // null: no file
    std::vector<std::string> want;
    std::vector<ScreenSize> screens;
    WindowGeometry window{1300, 800, 30, 40};
  } cases[] = {
      {nullptr, {"center", "show"}, office},
      {R"({"width":300,"height":200,"x":0,"y":0,"maximised":true})", {"center", "show"}, office},
      {R"({"width":1000,"height":250,"x":50,"y":60})", {"move 50,60", "show"}, office},
      {R"({"width":1300,"height":800,"x":-10,"y":60})", {"center", "show"}, office},
      {R"({"width":1300,"height":800,"x":3841,"y":60})", {"center", "show"}, office},
      {R"({"width":1300,"height":800,"x":3840,"y":60,"maximised":true})", {"center", "maximise", "show"}, office},
      {R"({"y":70,"extra":[1],"x":20,"width":1300,"height":800})", {"move 20,70", "show"}, office},
      // Saved on an office monitor, opened on a 1024×700 laptop (a 40 px panel at the top).
      {R"({"width":1240,"height":720,"x":900,"y":500})", {"move 0,20", "show"}, laptop, {1024, 660, 0, 0}},
      // Half off the right edge of the first screen: moved just inside it; on the second, kept.
      {R"({"width":1300,"height":800,"x":1000,"y":100})", {"move 620,100", "show"}, two},
      {R"({"width":1200,"height":600,"x":2000,"y":100})", {"move 2000,100", "show"}, two, {1200, 600, 0, 0}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(windowStatePath(support_));
    if (c.saved != nullptr) home_.Write("support/desktop-window.json", c.saved);
    FakeWindow window;
    window.screens = c.screens;
    window.geometry = c.window;
    App* app = MakeApp();
    app->startup(&window);
    window.calls.clear();
    app->domReady();
    EXPECT_EQ(window.Calls(), c.want) << (c.saved ? c.saved : "no file");
    app->shutdown();
  }
}

TEST_F(AppTest, TheRestoreChoosesTheInterfaceLanguage) {
  struct Case {
    const char* toml;
    const i18n::Messages* want;
  } cases[] = {
      {"[desktop]\nlanguage = \"zh\"\n", &i18n::Chinese()},
      {"language = \"zh\"\n[desktop]\nlanguage = \"en\"\n", &i18n::English()},
      {"language = \"zh\"\n", &i18n::Chinese()},
  };
  for (const Case& c : cases) {
    i18n::DetectLanguage("en");
    WriteUserConfig(c.toml);
    App* app = MakeApp();
    app->startup(&window_);
    ASSERT_TRUE(app->waitForStartupTabsRestore().ok());
    EXPECT_EQ(&i18n::M(), c.want) << c.toml;
    app->shutdown();
  }
  i18n::DetectLanguage("en");
}

TEST_F(AppTest, WaitingForTheRestoreIsBounded) {
  services_->hold_restore = true;
  App* app = MakeApp();
  app->startup(&window_);
  auto waited = app->waitForStartupTabsRestore(50ms);
  ASSERT_FALSE(waited.ok());
  EXPECT_NE(waited.error().Text().find("startup tabs restore did not finish"), std::string::npos);
  services_->Release();
  EXPECT_TRUE(app->waitForStartupTabsRestore().ok());
  app->shutdown();
}

TEST_F(AppTest, MenuActionsWaitForTheWindow) {
  App* app = MakeApp();
  std::vector<std::string> events;
  app->events().Subscribe([&](const std::string& name, const json::Value&) { events.push_back(name); });
  AppMenu menu = createAppMenu(*app, true);
  // The menus live in the window: nothing to show it with while it is shown, and one Quit.
  ASSERT_EQ(menu.file.size(), 3u);
  EXPECT_EQ(menu.file[0].label, "设置");
  EXPECT_EQ(menu.file[0].shortcut, "cmdorctrl+,");
  EXPECT_EQ(menu.file[1].shortcut, "cmdorctrl+i");
  EXPECT_EQ(menu.file[2].label, "退出 VUSKHalvane");
  EXPECT_EQ(menu.file[2].shortcut, "cmdorctrl+q");
  for (const MenuItem& item : menu.file) item.action();  // no window yet: nothing happens
  EXPECT_TRUE(events.empty());
  app->startup(&window_);
  menu.file[0].action();
  menu.file[1].action();
  EXPECT_EQ(events, std::vector<std::string>{"app:open-settings"});
  EXPECT_EQ(window_.Calls().back(), "inspector");
  app->shutdown();
}

// A release build's menu has no inspector, and Control+I (italics to a writer) opens nothing.
TEST_F(AppTest, OnlyADebugBuildOffersTheInspector) {
  App* app = MakeApp();
  AppMenu menu = createAppMenu(*app, false);
  std::vector<std::string> labels, shortcuts;
  for (const MenuItem& item : menu.file) labels.push_back(item.label), shortcuts.push_back(item.shortcut);
  EXPECT_EQ(labels, (std::vector<std::string>{"设置", "退出 VUSKHalvane"}));
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"cmdorctrl+,", "cmdorctrl+q"}));
  app->shutdown();
}

TEST_F(AppTest, TheWindowStateFileIsReadStrictlyEnough) {
  struct Case {
    const char* text;
    bool saved;
  } cases[] = {
      {R"({"width":1300,"height":800,"x":0,"y":0})", true},
      {R"({"width":"wide","height":800,"x":0,"y":0})", false},
      {"not json", false},
      {R"([1300,800])", false},
      {R"({"width":399,"height":299,"x":0,"y":0,"maximised":true})", false},
  };
  for (const Case& c : cases) {
    home_.Write("support/desktop-window.json", c.text);
    EXPECT_EQ(loadWindowState(support_).has_value(), c.saved) << c.text;
  }
}

TEST(SingleInstance, TheLockFollowsTheProfileAndTheDeveloperSwitch) {
  vusk::testing::EnvOverride dev("BRIMLOW_DEV", std::nullopt);
  EXPECT_EQ(singleInstanceLock(""), "com.vusk.desktop");
  EXPECT_EQ(singleInstanceLock("firm-a"), "com.vusk.desktop-firm-a");
  {
    vusk::testing::EnvOverride on("BRIMLOW_DEV", "1");
    EXPECT_EQ(singleInstanceLock(""), std::nullopt);
    EXPECT_EQ(singleInstanceLock("firm-a"), "com.vusk.desktop-firm-a");
  }
  EXPECT_EQ(gtkApplicationID("com.vusk.desktop-firm a/1.2x"), "com.vusk.desktop-firm_a_1._x");
}

// A second hold on the same home is refused whatever configuration folder it names, and leaves
// that folder untouched; another home, or one folder for both, is no conflict.
TEST(SingleInstance, OneProgramHoldsTheHomesData) {
  config::testing_support::TestHome home;
  auto first = holdDesktopData(home.home() + "/.config/vusk");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  struct Case {
    const char* name;
    std::string brimlow_home;  // empty: the same home as the first
    std::string dir;
    bool held;
  } cases[] = {
      {"the same folders", "", home.home() + "/.config/vusk", false},
      {"another login's configuration folder", "", home.root() + "/other-login/vusk", false},
      {"another home", home.root() + "/firm-b/home", home.root() + "/firm-b/desktop", true},
      {"one folder for both", home.root() + "/firm-c", home.root() + "/firm-c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<vusk::testing::EnvOverride> moved;
    if (!c.brimlow_home.empty()) moved.emplace("BRIMLOW_HOME", c.brimlow_home);
    auto second = holdDesktopData(c.dir);
    EXPECT_EQ(second.ok(), c.held) << (second.ok() ? "" : second.error().Text());
    if (!c.held) {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().Text(), kAnotherDesktopHoldsTheData);
      if (c.dir != home.home() + "/.config/vusk") EXPECT_FALSE(std::filesystem::exists(c.dir));
    }
  }
}

TEST(OpenExternal, HandsTheAddressToXdgOpenWithoutSecrets) {
  config::testing_support::TestHome home;
  const std::string bin = home.root() + "/bin";
  const std::string seen = home.root() + "/seen";
  home.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$1\" \"${VUSK_GATEWAY_TOKEN:-none}\" > " + seen +
                                 "\ncase \"$1\" in *fail*) exit 4;; esac\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  home.Set("PATH", bin + ":/usr/bin:/bin");
  home.Set("VUSK_GATEWAY_TOKEN", "gw-secret");
  ASSERT_TRUE(openExternal("https://example.com/下载?a=1&b=2").ok());
  EXPECT_EQ(home.Read("seen"), "https://example.com/下载?a=1&b=2|none");
  EXPECT_FALSE(openExternal("https://example.com/fail").ok());
}

TEST(Tray, LabelsAndAMissingTray) {
  EXPECT_EQ(trayMenuLabels("zh").openTooltip, "打开 VUSKHalvane 窗口");
  EXPECT_EQ(trayMenuLabels("zh-TW").quitTitle, "Quit");
  stopTray(nullptr);
  updateTrayLocale(nullptr, "zh");
  int ended = 0;
  desktopTray tray;
  tray.end = [&] { ++ended; };
  stopTray(&tray);
  stopTray(&tray);
  EXPECT_EQ(ended, 1);
}

TEST(BundledEnv, AddressesComeFromTheRuntimeFolderOnly) {
  config::testing_support::TestHome home;
  for (const char* v : {"VUSK_KB_SEED", "VUSK_PLEADING_TEMPLATES", "VUSK_DOC_STANDARD", "VUSK_AUTH_URL",
                        "VUSK_GATEWAY_URL", "VUSK_ASR_ENGINE_URL", "VUSK_ASR_ENGINE_SHA256"}) {
    home.Set(v, std::nullopt);
  }
  home.Set("VUSK_KB_SEED", "");
  home.Set("VUSK_PLEADING_TEMPLATES", "/kept");
  const std::string app = home.root() + "/opt/vusk";
  const std::string exe = home.Write("opt/vusk/bin/vusk-desktop", "");
  home.Write("opt/vusk/Resources/vusk-runtime/gateway.url", "  https://gw.example\n");
  home.Write("opt/vusk/Resources/vusk-runtime/asr-engine.url", "\n");
  home.Write("opt/vusk/Resources/vusk-runtime/文书标准化规范.md/x", "a folder, not the file");
  home.Write("opt/vusk/文书标准化规范.md", "the file");
  home.Write("opt/vusk/bin/知识库模板/x", "");
  // A file in a parent of the install folder must not redirect sign-in.
  home.Write("opt/auth-server.url", "https://evil.example");
  home.Write("opt/vusk/bin/asr-engine.sha256", "beside the executable, not in the runtime folder");

  seedBundledEnvFrom(exe);
  auto env = [](const char* v) { return std::string(std::getenv(v) ? std::getenv(v) : "<unset>"); };
  EXPECT_EQ(env("VUSK_GATEWAY_URL"), "https://gw.example");
  EXPECT_EQ(env("VUSK_ASR_ENGINE_URL"), "<unset>");
  EXPECT_EQ(env("VUSK_AUTH_URL"), "<unset>");
  EXPECT_EQ(env("VUSK_ASR_ENGINE_SHA256"), "<unset>");
  EXPECT_EQ(env("VUSK_DOC_STANDARD"), app + "/文书标准化规范.md");
  EXPECT_EQ(env("VUSK_KB_SEED"), app + "/bin/知识库模板");
  EXPECT_EQ(env("VUSK_PLEADING_TEMPLATES"), "/kept");
}

}  // namespace
}  // namespace vusk::desktop
