// The chat screen's slash commands as a person uses them: settings that are saved and applied,
// the read-only views, goals, session titles and the resume picker, completion of arguments and
// "@" references, clipboard images, and how a streamed answer is drawn.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "internal/chat/chat_screen_fixture.h"

namespace vusk::chat {
namespace {

// Types a command line once no turn runs (a line typed during a turn is queued) and waits for
// a text it shows.
void Type(const TmuxPane& pane, const std::string& line, const std::string& shown) {
  ASSERT_TRUE(WaitTurnEnded(pane)) << pane.Capture();
  pane.SendKeys("-l '" + line + "'");
  pane.SendKeys("Enter");
  ASSERT_TRUE(pane.WaitFor(shown)) << line << "\n" << pane.Capture();
}

// Sends a prompt and waits until its turn has ended (its usage line is drawn).
void Ask(const TmuxPane& pane, const std::string& line, const std::string& answer) {
  const int before = Count(pane.Capture(), " tok · in ");
  Type(pane, line, answer);
  ASSERT_TRUE(WaitUntil([&] { return Count(pane.Capture(), " tok · in ") > before; })) << pane.Capture();
}

TEST_F(ChatScreen, SettingsCommandsSaveTheirKeyAndRefusalsLeaveTheFileAsItWas) {
  UserConfig("");
  const fs::path file = dir_.path() / "home/.vusk/config.toml";
  // A provider whose reasoning effort can be set: two levels besides auto.
  dir_.Write("home/.vusk/config.toml", dir_.Read("home/.vusk/config.toml") + "supported_efforts = [\"low\", \"high\"]\n");
  auto pane = Start();

  struct Refused {
    std::string line, shown;
  };
  const Refused refused[] = {
      {"/auto-plan maybe", "auto-plan: auto_plan \"maybe\": must be off|on"},
      {"/reasoning-language Chinese", "reasoning-language: reasoning_language \"Chinese\": must be auto|zh|en"},
      {"/language zh-TW", "usage: /language auto|en|zh"},
      {"/effort extreme", "usage: /effort auto|low|high"},
      {"/provider nosuch", "unknown provider \"nosuch\""},
  };
  const std::string before = dir_.Read("home/.vusk/config.toml");
  for (const auto& c : refused) {
    Type(*pane, c.line, c.shown);
    EXPECT_EQ(dir_.Read("home/.vusk/config.toml"), before) << c.line;
  }
  Type(*pane, "/effort", "effort for fake: auto (default: low; options: auto|low|high)");
  Type(*pane, "/provider fake", "already on fake/m-fake");
  Type(*pane, "/provider", "switch with /provider <name>");
  EXPECT_TRUE(RowStartsWith(pane->Capture(), "fake              m-fake                openai  active")) << pane->Capture();

  struct Saved {
    std::string line, shown, key;
  };
  const Saved saved[] = {
      {"/auto-plan ask", "auto-plan set to on", "auto_plan = \"on\""},
      {"/reasoning-language zh", "reasoning-language set to zh", "reasoning_language = \"zh\""},
      {"/effort high", "effort for fake set to high", "effort = \"high\""},
  };
  for (const auto& c : saved) {
    Type(*pane, c.line, c.shown);
    EXPECT_NE(dir_.Read("home/.vusk/config.toml").find(c.key), std::string::npos) << c.line << "\n" << dir_.Read("home/.vusk/config.toml");
  }
  // The effort change rebuilt the controller; the status line shows the new level.
  ASSERT_TRUE(pane->WaitFor("(conversation carried over; prompt cache resets)")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("effort high")) << pane->Capture();

  // The theme: saved, and the next frame draws the status line in the new palette (the pane
  // has 256 colours: the palette's 256-colour indexes).
  const cliPalette light = resolveCLIThemeWithStyle("light", "");
  const std::regex faintStatus("\x1b\\[38;5;" + std::to_string(light.faint.xterm) + "m(\x1b\\[[0-9;]*m)*  m-fake");
  ASSERT_FALSE(std::regex_search(CaptureEscapes(*pane), faintStatus));
  Type(*pane, "/theme light", "theme switched to light");
  EXPECT_NE(dir_.Read("home/.vusk/config.toml").find("theme = \"light\""), std::string::npos) << dir_.Read("home/.vusk/config.toml");
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(CaptureEscapes(*pane), faintStatus); })) << CaptureEscapes(*pane);
  // The listings keep their colours and show no raw codes.
  Type(*pane, "/theme", "switch with /theme <auto|light|dark|style>");
  Type(*pane, "/theme nope", "unknown theme \"nope\"");
  const std::string listed = pane->Capture();
  EXPECT_NE(listed.find("  · themes:"), std::string::npos) << listed;
  EXPECT_EQ(Count(listed, "modes:  auto · light · dark"), 2) << listed;
  EXPECT_EQ(listed.find("^["), std::string::npos) << listed;

  // The interface language switches at once; the notice is already in Chinese.
  Type(*pane, "/language 中文", "语言已设为 zh（当前解析为：zh）");
  EXPECT_NE(dir_.Read("home/.vusk/config.toml").find("language = \"zh\""), std::string::npos);

  // A file that no longer loads is never saved over: the error is shown, the bytes stay.
  dir_.Write("home/.vusk/config.toml", "default_model = [\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  Type(*pane, "/auto-plan off", "auto-plan: ");
  EXPECT_EQ(dir_.Read("home/.vusk/config.toml"), "default_model = [\n");
}

TEST_F(ChatScreen, HelpMemorySandboxAndOutputStyleViews) {
  UserConfig("");
  auto pane = Start("", "", 100, 60);
  Type(*pane, "/help extra", "type a command, or press Tab after / for completion");
  std::string shown = pane->Capture();
  for (const char* row : {"  /compact           compact context", "  /reasoning-language set visible reasoning language",
                          "  /help              list commands"}) {
    EXPECT_TRUE(HasRow(shown, row)) << row << "\n" << shown;
  }
  Type(*pane, "/clear", "Clear current context without saving?");
  pane->SendKeys("y");
  ASSERT_TRUE(pane->WaitFor("current context cleared")) << pane->Capture();

  Type(*pane, "/memory", "memory: none — add with “/remember <note>” or create BRIMLOW.md in the project root");
  Type(*pane, "/forget", "usage: /forget <name> — the slug shown under “saved memories” in /memory");
  Type(*pane, "/sandbox", "    network     true");
  shown = pane->Capture();
  EXPECT_TRUE(HasRow(shown, "    bash        off")) << shown;
  EXPECT_TRUE(HasRow(shown, "  phase 1  OS bash sandbox")) << shown;
  Type(*pane, "/output-style", "set agent.output_style in vusk.toml to apply one (takes effect next session)");
  EXPECT_TRUE(RowStartsWith(pane->Capture(), "output styles")) << pane->Capture();
  // Nothing of this reached the model.
  EXPECT_TRUE(Asked().empty());
}

// A saved memory is archived by its name; a name no saved memory has is said so, not "forgotten".
TEST_F(ChatScreen, ForgetArchivesASavedMemoryAndNamesAnUnknownOne) {
  UserConfig("");
  Script({ToolCall("remember", R"({"name":"filing-deadline","description":"上诉期限十五日","type":"project",)"
                               R"("body":"上诉期限为判决送达之日起十五日。"})"),
          Answer("记住了。")});
  auto pane = Start("", "", 100, 40);
  Type(*pane, "请记住上诉期限", "Permission required");
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("记住了。")) << pane->Capture();
  Type(*pane, "/forget filing-deadlin", "forget: no saved memory named \"filing-deadlin\"");
  Type(*pane, "/forget filing-deadline", "forgot and archived memory: filing-deadline");
  Type(*pane, "/forget filing-deadline", "forget: no saved memory named \"filing-deadline\"");
}

TEST_F(ChatScreen, GoalStartsATurnAtOnceAndStatusAndClearAnswerLocally) {
  UserConfig("");
  Script({Answer("working on the goal\n[goal:complete]")});
  auto pane = Start();
  Type(*pane, "/goal", "goal: none — set one with /goal <objective>");
  Type(*pane, "/goal draft the appeal brief", "working on the goal");
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("goal set → draft the appeal brief"), std::string::npos) << shown;
  EXPECT_NE(shown.find("› /goal draft the appeal brief"), std::string::npos) << shown;
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_NE(Asked()[0].find("Start pursuing the active goal now."), std::string::npos) << Asked()[0];
  // The model marked the goal complete: nothing is pursued any more.
  ASSERT_TRUE(pane->WaitFor("goal complete")) << pane->Capture();
  Type(*pane, "/goal clear", "goal cleared");
  Type(*pane, "/goal status", "› /goal status");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().rfind("goal: none") > pane->Capture().find("› /goal status"); })) << pane->Capture();
  EXPECT_EQ(Asked().size(), 1u);
}

TEST_F(ChatScreen, CompactSummarisesWithTheFocusTextTrimmed) {
  UserConfig("");
  Script({Answer("the lease runs three years"), Answer("rent is due monthly"), Answer("Summary: a three-year lease.")});
  auto pane = Start();
  // The last turn is kept as it is: two turns give the compaction something to fold.
  Ask(*pane, "how long is the lease?", "the lease runs three years");
  Ask(*pane, "and the rent?", "rent is due monthly");
  pane->SendKeys("-l '/compact   rent terms   '");
  pane->SendKeys("Enter");
  ASSERT_TRUE(WaitUntil([&] { return Bodies().size() == 3; })) << pane->Capture();
  EXPECT_NE(Bodies()[2].find("rent terms"), std::string::npos) << Asked()[2];
  EXPECT_EQ(Bodies()[2].find("rent terms   "), std::string::npos);
  EXPECT_EQ(History(*pane).find("compaction failed"), std::string::npos) << History(*pane);
}

// A compaction or a summary of the rewind picker whose model takes minutes ends with the user:
// Esc stops it and the screen goes on; quitting (Ctrl-D, a closed terminal, a termination) ends
// the program at once. Either way the conversation is saved whole, nothing folded.
TEST_F(ChatScreen, ASlowCompactionOrSummaryEndsWithTheUserAndFoldsNothing) {
  struct Case {
    const char* start;  // "compact", or "summary" (rewind picker: summarise up to the last turn)
    const char* end;    // "Escape", "C-d", "HUP", "TERM"
  };
  const Case cases[] = {{"compact", "Escape"}, {"compact", "C-d"}, {"compact", "HUP"},
                        {"compact", "TERM"},   {"summary", "Escape"}, {"summary", "C-d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " ended by " + c.end);
    const std::vector<fs::path> earlier = SessionFiles();
    {
      std::lock_guard lock(mu_);
      script_.clear();
      bodies_.clear();
      asked_.clear();
    }
    UserConfig("");
    testing::StreamedResponse slow = fake::Answer("Summary: a three-year lease.");
    slow.stall_before = std::chrono::minutes(2);
    Script({Answer("the lease runs three years"), Answer("rent is due monthly"), slow, Answer("the deposit is one month")});
    auto pane = Start();
    Ask(*pane, "how long is the lease?", "the lease runs three years");
    Ask(*pane, "and the rent?", "rent is due monthly");
    if (std::string(c.start) == "compact") {
      pane->SendKeys("-l /compact");
      pane->SendKeys("Enter");
    } else {
      // Two lone presses of Esc: sent one by one, as a terminal might merge them into one key.
      ASSERT_TRUE(WaitUntil([&] {
        pane->SendKeys("Escape");
        pane->SendKeys("Escape");
        return WaitUntil([&] { return pane->Capture().find("pick a turn") != std::string::npos; }, std::chrono::seconds(2));
      }, std::chrono::seconds(20))) << pane->Capture();
      pane->SendKeys("Enter");
      ASSERT_TRUE(pane->WaitFor("Restore to turn 2")) << pane->Capture();
      pane->SendKeys("u");
    }
    ASSERT_TRUE(WaitUntil([&] { return Bodies().size() == 3; })) << pane->Capture();
    // The screen is live while the model writes.
    pane->SendKeys("-l 'typed meanwhile'");
    ASSERT_TRUE(pane->WaitFor("typed meanwhile")) << pane->Capture();
    pane->SendKeys("C-u");
    ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("typed meanwhile") == std::string::npos; })) << pane->Capture();

    const std::string end = c.end;
    const auto quitAt = std::chrono::steady_clock::now();
    if (end == "Escape") {
      pane->SendKeys("Escape");
      ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), "  · cancelled"); }, std::chrono::seconds(10)))
          << pane->Capture();
      // Stopped by the user is no failure: no warning, no engine text.
      EXPECT_EQ(pane->Capture().find("request failed"), std::string::npos) << pane->Capture();
      EXPECT_EQ(pane->Capture().find("compaction failed"), std::string::npos) << pane->Capture();
      Ask(*pane, "and the deposit?", "the deposit is one month");
      pane->SendKeys("C-d");
    } else if (end == "C-d") {
      pane->SendKeys("C-d");
    } else {
      ASSERT_GT(VuskPid(*pane), 0);
      kill(VuskPid(*pane), end == "HUP" ? SIGHUP : SIGTERM);
    }
    ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("exit=") != std::string::npos; }, std::chrono::seconds(20)))
        << pane->Capture();
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(20));

    std::vector<fs::path> files = SessionFiles();
    std::erase_if(files, [&](const fs::path& f) { return std::find(earlier.begin(), earlier.end(), f) != earlier.end(); });
    ASSERT_EQ(files.size(), 1u);
    const std::string saved = dir_.Read(fs::relative(files[0], dir_.path()).string());
    for (const char* said : {"how long is the lease?", "the lease runs three years", "and the rent?", "rent is due monthly"}) {
      EXPECT_NE(saved.find(said), std::string::npos) << said << "\n" << saved;
    }
    for (const char* folded : {"compaction-summary", "Summary of", "folded", "three-year"}) {
      EXPECT_EQ(saved.find(folded), std::string::npos) << folded << "\n" << saved;
    }
    if (end == "Escape") EXPECT_NE(saved.find("the deposit is one month"), std::string::npos) << saved;
  }
}

TEST_F(ChatScreen, RenameTitlesTheSessionAndTheResumePickerSwitchesToAnother) {
  UserConfig("");
  Script({Answer("answer one"), Answer("answer two")});
  auto pane = Start();
  Ask(*pane, "first matter", "answer one");
  Type(*pane, "/new", "new session started");
  Ask(*pane, "second matter", "answer two");
  // The numbered form names a listed session (the first matter is second, the newest first); a
  // lone number is a title for the session open now.
  Type(*pane, "/rename 2 Lease dispute", "session renamed to \"Lease dispute\"");
  Type(*pane, "/rename 5", "session renamed to \"5\"");
  // Completion of the argument: the numbers of the listed sessions with their summaries.
  pane->SendKeys("-l '/resume '");
  ASSERT_TRUE(pane->WaitFor("1 turns · Lease dispute")) << pane->Capture();
  EXPECT_TRUE(RowStartsWith(pane->Capture(), "› 1  ")) << pane->Capture();
  EXPECT_TRUE(RowStartsWith(pane->Capture(), "2  ")) << pane->Capture();
  pane->SendKeys("C-u");
  Type(*pane, "/resume", "Resume a saved session");
  std::string picker = pane->Capture();
  EXPECT_NE(picker.find("1 turns · 5 (active)"), std::string::npos) << picker;
  // The picker opens on the session after the active one: the renamed first matter.
  EXPECT_NE(picker.find("❯ 2. 1 turns · Lease dispute"), std::string::npos) << picker;
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("-- resumed session --")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("first matter"), std::string::npos) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("second matter"), std::string::npos) << pane->Capture();
}

// A session another window holds is refused in plain words, by the resume picker and by
// "vusk -c"; the engine's detail (the lock, the path) goes to the log file, not the screen.
TEST_F(ChatScreen, ASessionOpenInAnotherWindowIsRefusedPlainly) {
  const std::string plain = "this session is open in another window: continue it there, or close it first";
  UserConfig("");
  Script({Answer("answer one"), Answer("answer two")});
  auto holdAuditOf = [&](const std::string& said) {
    for (const fs::path& f : SessionFiles()) {
      if (dir_.Read(fs::relative(f, dir_.path()).string()).find(said) == std::string::npos) continue;
      const int fd = open((f.string() + ".auditlog").c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_GE(fd, 0) << f;
      EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << f;
      return fd;
    }
    ADD_FAILURE() << "no session holds " << said;
    return -1;
  };
  auto pane = Start();
  Ask(*pane, "first matter", "answer one");
  Type(*pane, "/new", "new session started");
  Ask(*pane, "second matter", "answer two");
  const int first = holdAuditOf("first matter");
  Type(*pane, "/resume", "Resume a saved session");
  ASSERT_NE(pane->Capture().find("❯ 2. 1 turns · first matter"), std::string::npos) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor(plain)) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("-- resumed session --"), std::string::npos) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("auditlog"), std::string::npos) << pane->Capture();
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  pane.reset();

  // The latest session (the second matter) held elsewhere: "vusk -c" says so and ends.
  const int second = holdAuditOf("second matter");
  pane = Start("-c", "", 100, 30, false);
  ASSERT_TRUE(pane->WaitFor("exit=1")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("error: " + plain), std::string::npos) << shown;
  EXPECT_EQ(shown.find("auditlog"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("level="), std::string::npos) << shown;
  close(first);
  close(second);
  const std::string log = dir_.Read("home/.vusk/chat.log");
  EXPECT_EQ(Count(log, "resource temporarily unavailable"), 2) << log;
}

TEST_F(ChatScreen, SwitchAndAtCompletionOfferBranchesFilesAndDeepMatches) {
  UserConfig("");
  Script({Answer("a1"), Answer("a2")});
  dir_.Write("work/contracts/2026/lease-agreement.md", "terms");
  dir_.Write("work/notes.txt", "n");
  dir_.Write("work/.hidden", "h");
  dir_.Write("work/evil\x1b[41mred.txt", "e");  // a name that would colour the terminal
  fs::create_directories(dir_.path() / "work/node_modules/lease-pkg");
  dir_.Write("work/node_modules/lease-pkg/lease-index.js", "x");
  auto pane = Start();
  Ask(*pane, "one", "a1");
  Type(*pane, "/branch side", "branches:");
  pane->SendKeys("-l '/switch '");
  ASSERT_TRUE(pane->WaitFor("turns · side")) << pane->Capture();
  pane->SendKeys("C-u");

  // "@" lists the workspace root, folders first, no hidden entries.
  pane->SendKeys("-l 'see @'");
  ASSERT_TRUE(pane->WaitFor("contracts/  dir")) << pane->Capture();
  std::string shown = pane->Capture();
  EXPECT_NE(shown.find("notes.txt"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(".hidden"), std::string::npos) << shown;
  EXPECT_EQ(CaptureEscapes(*pane).find("\x1b[41mred"), std::string::npos);
  // A fragment finds the deep file; tools' folders are never searched.
  pane->SendKeys("-l 'lease'");
  ASSERT_TRUE(pane->WaitFor("contracts/2026/lease-agreement.md  file")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("node_modules"), std::string::npos) << pane->Capture();
  pane->SendKeys("Tab");
  ASSERT_TRUE(pane->WaitFor("see @contracts/2026/lease-agreement.md")) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("a2")) << pane->Capture();
  ASSERT_EQ(Bodies().size(), 2u);
  EXPECT_NE(Bodies()[1].find("terms"), std::string::npos) << Bodies()[1];
}

// A real tool server (server-everything over stdio): its prompt is a command whose text is the
// turn, and its resources follow the workspace's files after "@".
TEST_F(ChatScreen, ToolServerPromptsSendTheirTextAndResourcesCompleteAfterTheFiles) {
  const std::string script = std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(script) || ShellOutput("command -v node").empty()) GTEST_SKIP() << "server-everything is not installed";
  UserConfig("");
  dir_.Write("home/.vusk/config.toml", dir_.Read("home/.vusk/config.toml") + "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\n"
                                       "args = [\"" + script + "\", \"stdio\"]\ntier = \"eager\"\n");
  dir_.Write("work/brief.md", "b");
  Script({Answer("prompt answered")});
  auto pane = Start();
  // The server connects in the background: the list offers its prompts once it is there.
  ASSERT_TRUE(WaitUntil([&] {
    pane->SendKeys("C-u");
    pane->SendKeys("-l '/mcp__everything__simple'");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pane->Capture().find("/mcp__everything__simple-prompt") != std::string::npos;
  })) << pane->Capture() << ShellOutput("ps -ef | grep -c '[s]erver-everything'");
  pane->SendKeys("Tab");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("prompt answered")) << pane->Capture();
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0], "This is a simple prompt without arguments.");
  EXPECT_NE(pane->Capture().find("› /mcp__everything__simple-prompt"), std::string::npos) << pane->Capture();
  Type(*pane, "/mcp__everything__nosuch", "error: unknown command: /mcp__everything__nosuch");

  pane->SendKeys("-l '@'");
  ASSERT_TRUE(pane->WaitFor("brief.md")) << pane->Capture();
  for (int i = 0; i < 3; ++i) pane->SendKeys("Down");
  ASSERT_TRUE(pane->WaitFor("@everything:")) << pane->Capture();
}

// An X server of its own (Xvfb) holds a PNG on its clipboard, put there by xclip.
TEST_F(ChatScreen, CtrlVPastesTheClipboardImageAsALabelAndTheModelGetsTheImage) {
  if (ShellOutput("command -v Xvfb").empty() || ShellOutput("command -v xclip").empty()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  const std::string display = ":" + std::to_string(90 + getpid() % 400);
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{xvfb};
  ASSERT_TRUE(WaitUntil([&] { return ShellOutput("DISPLAY=" + display + " xclip -selection clipboard -o 2>&1 | grep -c 'Can.t open display'") == "0\n"; }));
  const fs::path png = dir_.path() / "scan.png";
  ASSERT_EQ(ShellOutput("convert -size 4x4 xc:red '" + png.string() + "' && echo ok"), "ok\n");
  // xclip stays in the background serving the selection until the X server ends.
  ShellOutput("DISPLAY=" + display + " xclip -selection clipboard -t image/png -i '" + png.string() + "' >/dev/null 2>&1 &");

  UserConfig("");
  dir_.Write("home/.vusk/config.toml", dir_.Read("home/.vusk/config.toml") + "vision = true\n");
  Script({Answer("a red square")});
  auto pane = Start("", "DISPLAY=" + display);
  // A folded paste first takes number 1; the image then is number 2.
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "line " + std::to_string(i) + "\n";
  dir_.Write("six.txt", text);
  pane->Tmux("load-buffer -b s " + (dir_.path() / "six.txt").string());
  pane->Tmux("paste-buffer -p -r -b s -t t");
  ASSERT_TRUE(pane->WaitFor("[Pasted text #1 · 7 lines]")) << pane->Capture();
  pane->SendKeys("C-v");
  ASSERT_TRUE(pane->WaitFor("[image #2]")) << pane->Capture();
  pane->SendKeys("-l 'what is this?'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("a red square")) << pane->Capture();
  ASSERT_EQ(Bodies().size(), 1u);
  EXPECT_NE(Bodies()[0].find("data:image/png;base64,"), std::string::npos) << Asked()[0];
  EXPECT_NE(Bodies()[0].find("line 6"), std::string::npos);
  // /paste-image takes the clipboard's image again, with the next number.
  Type(*pane, "/paste-image", "[image #3]");
}

TEST_F(ChatScreen, AStreamedAnswerDrawsTablesCodeFormulasAndCJKEmphasis) {
  UserConfig("");
  Script({Round({fake::ChatContent("| 条款 | 期限 |\n|---|---|\n| 租赁 | 三年 |\n\n"),
                 fake::ChatContent("```\nlet total = a + b;\n```\n\n"),
                 fake::ChatContent("$$\\frac{a+b}{2}$$\n\n"),
                 fake::ChatContent("设变量$x$的值为1，则$y=2x$。\n\n**注意**：第$n$条规定\n\n"),
                 fake::ChatContent("abc$d\n\nHeader Bearer$TOKEN ok\n\n$50 and $60\n\n"),
                 fake::ChatContent("**重点，**后文"), fake::ChatDelta("{}", "stop")},
                std::chrono::milliseconds(30))});
  auto pane = Start();
  Ask(*pane, "show me", "后文");
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("条款"), std::string::npos) << shown;
  EXPECT_NE(shown.find("───"), std::string::npos) << shown;  // the table's rule row
  EXPECT_NE(shown.find("let total = a + b;"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(a+b)/2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("重点， 后文"), std::string::npos) << shown;
  // Inline formulas next to CJK and bold: each "$" pair is a formula, the text around is kept.
  EXPECT_NE(shown.find("设变量x的值为1，则y=2x。"), std::string::npos) << shown;
  EXPECT_NE(shown.find("注意：第n条规定"), std::string::npos) << shown;
  for (const char* kept : {"abc$d", "Header Bearer$TOKEN ok", "$50 and $60"}) EXPECT_NE(shown.find(kept), std::string::npos) << kept << "\n" << shown;
  EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("**"), std::string::npos) << shown;
  // Bold covers "重点，" and stops before "后文".
  const std::string esc = CaptureEscapes(*pane);
  static const std::regex boldThenPlain(R"(\x1b\[(?:[0-9;]*;)?1m(?:\x1b\[[0-9;]*m)*重点，\x1b\[0m(?:\x1b\[[0-9;]*m)* 后文)");
  EXPECT_TRUE(std::regex_search(esc, boldThenPlain)) << esc;
}

// A bidirectional override in an answer or a tool's arguments is shown as "\u202e", on the
// full screen and in native scrollback mode alike: it never reorders what the user reads.
TEST_F(ChatScreen, BidiControlsAreShownEscapedInAnswersAndToolCards) {
  UserConfig("");
  for (const std::string env : {"", "TERMUX_VERSION=1"}) {
    SCOPED_TRACE(env.empty() ? "full screen" : "native scrollback");
    Script({ToolCall("bash", R"({"command":"touch report\u202efdp.exe"})"),
            Answer("the file \u202egnirts desrever\u202c ends here")});
    auto pane = Start("", env);
    pane->SendKeys("-l 'make it'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
    pane->SendKeys("4");
    ASSERT_TRUE(pane->WaitFor("ends here")) << pane->Capture();
    const std::string all = History(*pane);
    EXPECT_NE(all.find("touch report\\u202efdp.exe)"), std::string::npos) << all;  // the tool card
    EXPECT_NE(all.find("the file \\u202egnirts desrever\\u202c ends here"), std::string::npos) << all;
    EXPECT_EQ(all.find("\u202e"), std::string::npos) << all;
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
}

}  // namespace
}  // namespace vusk::chat
