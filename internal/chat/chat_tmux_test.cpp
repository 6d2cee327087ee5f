// The chat screen as a person uses it: conversation, approvals, pastes, sessions and branches.
#include "internal/chat/chat_screen_fixture.h"

namespace vusk::chat {
namespace {

TEST_F(ChatScreen, HelloShowsTheBoxTheStreamedAnswerAndTheUsageLine) {
  UserConfig("");
  Script({Round({fake::ChatContent("第一段：合同审查"), fake::ChatContent("已经完成。\n\n"),
                 fake::ChatContent("Second paragraph."), fake::ChatDelta("{}", "stop")},
                std::chrono::milliseconds(30))});
  auto pane = Start();
  EXPECT_EQ(Tmux(*pane, "#{alternate_on}"), "1");
  // Bytes nobody can type: an unknown escape sequence and invalid UTF-8 change nothing.
  const std::string before = pane->Capture();
  pane->SendKeys("-H 1b 5b 39 39 7e ff fe c3");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pane->Capture(), before);
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Second paragraph.")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("› hello"), std::string::npos) << shown;
  EXPECT_NE(shown.find("第一段：合同审查已经完成。"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos) << shown;
  EXPECT_TRUE(HasColourEscape(CaptureEscapes(*pane)));
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0], "hello");
}

TEST_F(ChatScreen, ApprovalBannerRunsTheCallAndShellOutputFoldsAndUnfolds) {
  UserConfig("");
  Script({ToolCall("bash", R"({"command":"echo approved-run > ran.txt"})"), Answer("done.")});
  auto pane = Start();
  pane->SendKeys("-l 'run it'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  const std::string banner = pane->Capture();
  EXPECT_NE(banner.find("1. Allow once"), std::string::npos) << banner;
  EXPECT_NE(banner.find("Will call tool bash echo approved-run > ran.txt."), std::string::npos) << banner;
  EXPECT_FALSE(fs::exists(dir_.path() / "work/ran.txt"));
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("done.")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("● Bash(echo approved-run > ran.txt)"), std::string::npos) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("Permission required"), std::string::npos) << pane->Capture();
  EXPECT_TRUE(fs::exists(dir_.path() / "work/ran.txt"));
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();

  pane->SendKeys("-l '!seq 30'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("… 20 more lines (click/Ctrl+B)")) << pane->Capture();
  std::string folded = pane->Capture();
  EXPECT_TRUE(HasRow(folded, "  ⎿  1")) << folded;
  EXPECT_TRUE(HasRow(folded, "     10")) << folded;
  EXPECT_FALSE(HasRow(folded, "     11")) << folded;
  pane->SendKeys("C-b");
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), "     30"); })) << pane->Capture();
  std::string open = pane->Capture();
  EXPECT_EQ(open.find("more lines"), std::string::npos) << open;
  // The viewport follows the bottom: the first rows of the output scrolled up, the rest is there.
  for (const char* row : {"     20", "     29"}) EXPECT_TRUE(HasRow(open, row)) << row << "\n" << open;
  pane->SendKeys("C-b");
  ASSERT_TRUE(pane->WaitFor("… 20 more lines (click/Ctrl+B)")) << pane->Capture();

  // The mouse: a click on the hint row unfolds (SGR reports, as the terminal sends them).
  auto rowOf = [&](const std::string& text) {
    std::istringstream in(pane->Capture());
    int y = 0;
    for (std::string line; std::getline(in, line); ++y) {
      if (line.find(text) != std::string::npos) return y;
    }
    return -1;
  };
  const int hint = rowOf("… 20 more lines (click/Ctrl+B)");
  ASSERT_GE(hint, 0);
  const std::string at = ";10;" + std::to_string(hint + 1);
  pane->SendKeys("-H " + Hex("\x1b[<0" + at + "M\x1b[<0" + at + "m"));
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), "     30"); })) << pane->Capture();
  // The wheel scrolls the transcript back three rows a notch.
  for (int i = 0; i < 4; ++i) pane->SendKeys("-H " + Hex("\x1b[<64;10;5M"));
  ASSERT_TRUE(WaitUntil([&] { return !HasRow(pane->Capture(), "     30"); })) << pane->Capture();
}

// "3" on the banner saves the call's scoped rule into the project's vusk.toml; a later start
// applies it only when the project is trusted.
TEST_F(ChatScreen, AlwaysAllowSavesTheRuleIntoTheProjectAndOnlyATrustedProjectUsesIt) {
  UserConfig("");
  const std::string original = "# rules of this matter\n[permissions]\ndeny = [\"Bash(rm -rf:*)\"]\n";
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    dir_.Write("work/vusk.toml", original);
    fs::remove(dir_.path() / "work/ran.txt");
    fs::remove(dir_.path() / "home/.vusk/trust.json");
    if (trusted) {
      dir_.Write("home/.vusk/trust.json",
                 "{\"projects\": {\"" + fs::canonical(dir_.path() / "work").string() + "\": true}}");
    }
    Script({ToolCall("bash", R"({"command":"touch ran.txt"})"), Answer("first done.")});
    {
      auto pane = Start();
      pane->SendKeys("-l 'touch it'");
      pane->SendKeys("Enter");
      ASSERT_TRUE(pane->WaitFor("3. Always allow Bash(touch ran.txt:*) (save to config)")) << pane->Capture();
      pane->SendKeys("3");
      ASSERT_TRUE(pane->WaitFor("first done.")) << pane->Capture();
      pane->SendKeys("C-d");
      ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
    }
    EXPECT_TRUE(fs::exists(dir_.path() / "work/ran.txt"));
    const std::string saved = dir_.Read("work/vusk.toml");
    EXPECT_EQ(saved.rfind("# rules of this matter\n", 0), 0u) << saved;
    const std::string check = ShellOutput(
        "python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); p=d[\"permissions\"]; "
        "print(p.get(\"allow\"), p.get(\"deny\"), sorted(d))' " + (dir_.path() / "work/vusk.toml").string());
    EXPECT_EQ(check, "['Bash(touch ran.txt:*)'] ['Bash(rm -rf:*)'] ['permissions']\n") << saved;
    // No lock file beside it, where the repository's status would list it.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "work")) {
      EXPECT_NE(e.path().extension(), ".lock") << e.path();
    }

    fs::remove(dir_.path() / "work/ran.txt");
    Script({ToolCall("bash", R"({"command":"touch ran.txt"})"), Answer("second done.")});
    auto pane = Start();
    pane->SendKeys("-l 'touch it again'");
    pane->SendKeys("Enter");
    if (trusted) {
      ASSERT_TRUE(pane->WaitFor("second done.")) << pane->Capture();
      EXPECT_EQ(pane->Capture().find("Permission required"), std::string::npos) << pane->Capture();
    } else {
      ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
      pane->SendKeys("4");
      ASSERT_TRUE(pane->WaitFor("second done.")) << pane->Capture();
      EXPECT_FALSE(fs::exists(dir_.path() / "work/ran.txt"));
    }
  }
}

// A message taken back (Esc before the model's first byte, or while the request is retried)
// leaves the screen, the conversation and the session file: the resent text is the only one
// the model and the session title ever see.
TEST_F(ChatScreen, EscBeforeTheFirstByteTakesTheMessageBack) {
  Reply held = Answer("never shown");
  std::get<testing::StreamedResponse>(held).stall_before = std::chrono::seconds(20);
  struct Case {
    std::string name;
    std::vector<Reply> first;
    std::string waiting;
  };
  const Case cases[] = {
      {"stalled", {held}, "thinking…"},
      {"retried", {testing::HttpResponse::Json("{}", 503), testing::HttpResponse::Json("{}", 503), held}, "retrying ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "home/.vusk");
    fs::create_directories(dir_.path() / "home/.vusk");
    UserConfig("");
    {
      std::lock_guard lock(mu_);
      script_.clear();
      asked_.clear();
      bodies_.clear();
    }
    Script(c.first);
    auto pane = Start();
    pane->SendKeys("-l 'draft of the motion'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("› draft of the motion")) << pane->Capture();
    ASSERT_TRUE(pane->WaitFor(c.waiting)) << pane->Capture();
    pane->SendKeys("Escape");
    ASSERT_TRUE(WaitUntil([&] {
      const std::string s = pane->Capture();
      return s.find("› draft of the motion") == std::string::npos && s.find("draft of the motion") != std::string::npos &&
             s.find("thinking…") == std::string::npos && s.find("retrying (") == std::string::npos;
    })) << pane->Capture();
    // Stopping ends once the held request is abandoned; on a busy machine that can take a moment.
    ASSERT_TRUE(pane->WaitFor("ready")) << pane->Capture();
    const std::string after = pane->Capture();
    EXPECT_EQ(after.find("error"), std::string::npos) << after;
    EXPECT_EQ(after.find("never shown"), std::string::npos) << after;

    // The text is back in the composer: edited and sent again, it is the one user message.
    {
      std::lock_guard lock(mu_);
      script_.clear();  // replies the taken-back turn did not use
    }
    Script({Answer("revised answer")});
    pane->SendKeys("-l ' (revised)'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("revised answer")) << pane->Capture();
    const std::string last = Bodies().back();
    EXPECT_EQ(Count(last, "draft of the motion"), 1) << last;
    EXPECT_NE(last.find("draft of the motion (revised)"), std::string::npos) << last;
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
    const std::vector<fs::path> files = SessionFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string saved = testing::ReadFile(files[0]);
    EXPECT_EQ(Count(saved, "draft of the motion"), 1) << saved;
    EXPECT_NE(saved.find("draft of the motion (revised)"), std::string::npos) << saved;
  }
}

TEST_F(ChatScreen, EnterDuringATurnQueuesTheMessageForTheNextTurn) {
  UserConfig("");
  Script({Round({fake::ChatContent("slow "), fake::ChatContent("answer"), fake::ChatDelta("{}", "stop")},
                std::chrono::milliseconds(700)),
          Answer("second answer")});
  auto pane = Start();
  pane->SendKeys("-l first");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("thinking…")) << pane->Capture();
  pane->SendKeys("-l 'and the exhibits'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("feedback queued — will send when the current turn finishes")) << pane->Capture();
  // A shell command queued too runs in the shell once its turn comes; it never reaches the model.
  pane->SendKeys("-l '!echo queued-$((6*7))'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("✎ 2 queued")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("second answer")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("⎿  queued-42")) << pane->Capture();
  const auto asked = Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "first");
  EXPECT_EQ(asked[1], "and the exhibits");
  EXPECT_NE(pane->Capture().find("› and the exhibits"), std::string::npos) << pane->Capture();
}

TEST_F(ChatScreen, CtrlCTwiceQuits) {
  UserConfig("");
  auto pane = Start();
  pane->SendKeys("C-c");
  ASSERT_TRUE(pane->WaitFor("press Ctrl+C again to quit")) << pane->Capture();
  pane->SendKeys("C-c");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  EXPECT_EQ(Tmux(*pane, "#{alternate_on}"), "0");
}

TEST_F(ChatScreen, SigtermDuringATurnSavesTheSessionAndContinueShowsIt) {
  UserConfig("");
  Script({Answer("the lease ends in May"), [] {
            Reply held = Answer("never shown");
            std::get<testing::StreamedResponse>(held).stall_before = std::chrono::seconds(30);
            return held;
          }()});
  {
    auto pane = Start();
    pane->SendKeys("-l 'when does the lease end'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("the lease ends in May")) << pane->Capture();
    pane->SendKeys("-l 'and the deposit'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(model_.WaitForRequests(2, std::chrono::seconds(10)));
    const int pid = VuskPid(*pane);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  auto files = SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_NE(body.str().find("the lease ends in May"), std::string::npos) << body.str();

  auto pane = Start("--continue");
  ASSERT_TRUE(pane->WaitFor("the lease ends in May")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("› when does the lease end"), std::string::npos) << pane->Capture();
}

// A resumed conversation shows each user box as the user typed it: the referenced file's text,
// which went to the model with it, is not replayed.
TEST_F(ChatScreen, ContinueShowsTheTypedTextOfATurnWithAReference) {
  UserConfig("");
  dir_.Write("work/合同.txt", "第一条 marker-contract-body\n第二条 租期三年\n");
  Script({Answer("合同约定租期三年。")});
  {
    auto pane = Start();
    pane->SendKeys("-l '请看 @合同.txt 内容？'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("合同约定租期三年。")) << pane->Capture();
    ASSERT_NE(Bodies().back().find("marker-contract-body"), std::string::npos);  // the model got the file
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  auto pane = Start("--continue");
  ASSERT_TRUE(pane->WaitFor("合同约定租期三年。")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("› 请看 @合同.txt 内容？"), std::string::npos) << shown;
  for (const char* hidden : {"Referenced context", "<file", "marker-contract-body"}) {
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden << "\n" << shown;
  }
}

// Under NO_COLOR any colour on screen would have come from the model or a command's output:
// neither may drive the terminal.
TEST_F(ChatScreen, NoColorWritesNoColourEscapeNotEvenTheModelsOrACommands) {
  UserConfig("");
  Script({Answer("**plain** answer \x1b[31mred\x1b[0m")});
  auto pane = Start("", "NO_COLOR=1");
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  pane->SendKeys("-l '!printf \"\\033[41mALERT\\n\"'");
  pane->SendKeys("Enter");
  // The command's output, not the typed line (which names ALERT too).
  ASSERT_TRUE(pane->WaitFor("^[[41mALERT")) << pane->Capture();
  const std::string shown = CaptureEscapes(*pane);
  EXPECT_FALSE(HasColourEscape(shown)) << shown;
  EXPECT_NE(pane->Capture().find("│ › hello"), std::string::npos) << pane->Capture();
  EXPECT_NE(pane->Capture().find("^[[31mred"), std::string::npos) << pane->Capture();
  EXPECT_NE(pane->Capture().find("^[[41mALERT"), std::string::npos) << pane->Capture();
}

TEST_F(ChatScreen, TermuxKeepsTheNormalScreenAndAnswersReachTheHistory) {
  UserConfig("");
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += "line " + std::to_string(i) + " of the brief\n\n";
  Script({Answer(lines)});
  auto pane = Start("", "TERMUX_VERSION=1");
  EXPECT_EQ(Tmux(*pane, "#{alternate_on}"), "0");
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("line 40 of the brief")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("line 3 of the brief"), std::string::npos) << pane->Capture();
  const std::string all = History(*pane);
  EXPECT_NE(all.find("› hello"), std::string::npos) << all;
  EXPECT_NE(all.find("line 1 of the brief"), std::string::npos) << all;
  EXPECT_NE(all.find("line 40 of the brief"), std::string::npos) << all;
  EXPECT_NE(pane->Capture().find("ready"), std::string::npos) << pane->Capture();
}

TEST_F(ChatScreen, ResizeRewrapsTheTranscript) {
  UserConfig("");
  std::string words;
  for (int i = 1; i <= 40; ++i) words += (i < 10 ? "w0" : "w") + std::to_string(i) + " ";
  Script({Answer(words)});
  auto pane = Start();
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  EXPECT_FALSE(RowStartsWith(pane->Capture(), "w16")) << pane->Capture();
  pane->Tmux("resize-window -t t -x 60 -y 20");
  ASSERT_TRUE(WaitUntil([&] { return RowStartsWith(pane->Capture(), "w16"); })) << pane->Capture();
  const std::string small = pane->Capture();
  std::istringstream in(small);
  for (std::string line; std::getline(in, line);) EXPECT_LE(vusk::tui::StringWidth(line), 60) << line;
  EXPECT_NE(small.find("ready"), std::string::npos) << small;
  // A window narrower than the composer's minimum still shows the composer and status block.
  pane->Tmux("resize-window -t t -x 8 -y 12");
  ASSERT_TRUE(WaitUntil([&] { return Tmux(*pane, "#{window_width}") == "8"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pane->Tmux("resize-window -t t -x 100 -y 30");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("ready") != std::string::npos; })) << pane->Capture();
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
}

TEST_F(ChatScreen, TheFirstFrameUsesTheThemeOfTheUserFile) {
  UserConfig("[ui]\ntheme = \"light\"\ntheme_style = \"glacier\"\n");
  const cliPalette chosen = resolveCLIThemeWithStyle("light", "glacier");
  const cliPalette standard = resolveCLIThemeWithStyle("dark", "");
  ASSERT_NE(chosen.accent.xterm, standard.accent.xterm);
  auto pane = Start();
  // The pane's terminal has 256 colours and no true colour: the palette's 256-colour indexes.
  const std::string shown = CaptureEscapes(*pane);
  EXPECT_NE(shown.find("\x1b[38;5;" + std::to_string(chosen.accent.xterm) + "m◆"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[38;5;" + std::to_string(chosen.faint.xterm) + "m· m-fake"), std::string::npos) << shown;
}

// Ctrl+O changes one key in the user's own file; the project file and every other setting stay.
TEST_F(ChatScreen, CtrlOSavesOnlyShowReasoningInTheUserFile) {
  UserConfig("");
  const std::string project = "# matter settings\n[agent]\noutput_style = \"\"\n";
  dir_.Write("work/vusk.toml", project);
  const std::string user_before = dir_.Read("home/.vusk/config.toml");
  auto pane = Start();
  pane->SendKeys("C-o");
  ASSERT_TRUE(pane->WaitFor("verbose on — thinking text will be shown")) << pane->Capture();
  EXPECT_EQ(dir_.Read("work/vusk.toml"), project);
  const std::string check = ShellOutput(
      "python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(d[\"ui\"][\"show_reasoning\"], d[\"default_model\"], d[\"providers\"][0][\"base_url\"])' " +
      (dir_.path() / "home/.vusk/config.toml").string());
  EXPECT_EQ(check, "True fake " + model_.Url() + "\n") << dir_.Read("home/.vusk/config.toml") << "\nwas\n" << user_before;
  pane->SendKeys("C-o");
  ASSERT_TRUE(pane->WaitFor("verbose off — thinking text will stay collapsed")) << pane->Capture();
}

// The status-line command of the user's file runs; an untrusted project's never does.
TEST_F(ChatScreen, StatusLineCommandRunsOnlyFromTrustedSettings) {
  UserConfig("[statusline]\ncommand = \"read -r payload; echo \\\"matter 42 · $(echo $payload | cut -c1-14)\\\"\"\n");
  dir_.Write("work/vusk.toml", "[statusline]\ncommand = \"touch project-ran; echo project line\"\n");
  auto pane = Start();
  ASSERT_TRUE(pane->WaitFor("matter 42 · {\"contextUsed\"")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("project line"), std::string::npos) << pane->Capture();
  EXPECT_FALSE(fs::exists(dir_.path() / "work/project-ran"));
}

// The Chinese interface in a window of 40 by 16: wide characters are never cut in half, no row
// runs past the edge, and the banner, its choices and the reasoning line all fit.
TEST_F(ChatScreen, ChineseInterfaceInANarrowWindow) {
  UserConfig("");
  Script({Round(fake::DeepSeekReasoningEvents()), ToolCall("bash", R"({"command":"touch 案件材料清单.txt"})"),
          Answer("已列出。")});
  auto pane = Start("", "BRIMLOW_LANG=zh", 40, 16);
  pane->SendKeys("-l '请审查这份租赁合同的违约条款'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Hello world")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("思考了")) << pane->Capture();
  pane->SendKeys("-l '继续'");
  pane->SendKeys("Enter");
  // Taller than the window: the bottom of the banner, where the choices are, stays in sight.
  ASSERT_TRUE(pane->WaitFor("1. 本次允许")) << pane->Capture();
  const std::string banner = pane->Capture();
  EXPECT_NE(banner.find("4. 拒绝"), std::string::npos) << banner;
  EXPECT_NE(banner.find("touch 案件材料…"), std::string::npos) << banner;
  std::istringstream in(banner);
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(vusk::tui::StringWidth(line), 40) << line;
    EXPECT_EQ(line.find("\xEF\xBF\xBD"), std::string::npos) << line;
  }
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("已列出。")) << pane->Capture();
  EXPECT_TRUE(fs::exists(dir_.path() / "work/案件材料清单.txt"));
}

TEST_F(ChatScreen, ResumePicksASavedSessionAndOneThatCannotContinueIsAnError) {
  UserConfig("");
  Script({Answer("the filing deadline is Friday")});
  {
    auto pane = Start();
    pane->SendKeys("-l 'when is the filing deadline'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("the filing deadline is Friday")) << pane->Capture();
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  {
    auto pane = Start("--resume", "", 100, 30, false);
    ASSERT_TRUE(pane->WaitFor("Resume which session?")) << pane->Capture();
    EXPECT_NE(pane->Capture().find("1 turns · when is the filing deadline"), std::string::npos) << pane->Capture();
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("the filing deadline is Friday")) << pane->Capture();
    EXPECT_NE(pane->Capture().find("› when is the filing deadline"), std::string::npos) << pane->Capture();
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  auto files = SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  // A damaged session file: the chosen conversation cannot go on, so nothing starts afresh.
  std::ofstream(files[0], std::ios::app) << "{\"role\": broken\n";
  {
    auto pane = Start("--continue", "", 100, 30, false);
    ASSERT_TRUE(pane->WaitFor("exit=1")) << pane->Capture();
    EXPECT_NE(pane->Capture().find("error: "), std::string::npos) << pane->Capture();
    EXPECT_EQ(pane->Capture().find("Ctrl-D"), std::string::npos) << pane->Capture();
  }
  // One whose deletion is still pending is not offered at all.
  ASSERT_TRUE(sessionfile::MarkCleanupPending(files[0].string(), "clear").ok());
  auto pane = Start("--continue", "", 100, 30, false);
  ASSERT_TRUE(pane->WaitFor("exit=1")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("no saved session to resume"), std::string::npos) << pane->Capture();
}

// A bracketed paste lands in the composer as text: line ends kept, control bytes shown, never run.
TEST_F(ChatScreen, PastedTextKeepsItsLinesAndNeutralisesEscapes) {
  UserConfig("");
  auto pane = Start();
  pane->Tmux("set-buffer -b p \"$(printf '第一行\\r\\n第二行 \\033[31mred')\"");
  pane->Tmux("paste-buffer -p -r -b p -t t");
  ASSERT_TRUE(pane->WaitFor("第二行 ^[[31mred")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("第一行"), std::string::npos) << pane->Capture();
  EXPECT_NE(CaptureEscapes(*pane).find("第二行 ^[[31mred"), std::string::npos) << CaptureEscapes(*pane);
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0], "第一行\\n第二行 ^[[31mred");
  // A paste beyond the composer's 16384 characters folds into a label and is sent whole.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "词";
  dir_.Write("big.txt", big);
  pane->Tmux("load-buffer -b big " + (dir_.path() / "big.txt").string());
  pane->Tmux("paste-buffer -p -r -b big -t t");
  ASSERT_TRUE(pane->WaitFor("[Pasted text #1 · 1 lines]")) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(WaitUntil([&] { return Asked().size() == 2; })) << pane->Capture();
  const std::string label = "[Pasted text #1 · 1 lines]";
  EXPECT_TRUE(Asked()[1] == label + "\\n\\n--- Begin " + label + " ---\\n" + big + "\\n--- End " + label + " ---")
      << Asked()[1].size();
}

TEST_F(ChatScreen, AFortyLinePasteFoldsIntoALabelAndTheModelGetsTheWholeText) {
  UserConfig("");
  auto pane = Start();
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "clause " + std::to_string(i) + (i < 40 ? "\n" : "");
  dir_.Write("clauses.txt", text);
  pane->SendKeys("-l 'review these: '");
  pane->Tmux("load-buffer -b c " + (dir_.path() / "clauses.txt").string());
  pane->Tmux("paste-buffer -p -r -b c -t t");
  ASSERT_TRUE(pane->WaitFor("review these: [Pasted text #1 · 40 lines]")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("clause 2"), std::string::npos) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(WaitUntil([&] { return Asked().size() == 1; })) << pane->Capture();
  // The label stays, and the whole text follows it between its Begin and End lines.
  const std::string label = "[Pasted text #1 · 40 lines]";
  std::string escaped = json::Value(label + "\n\n--- Begin " + label + " ---\n" + text + "\n--- End " + label + " ---").dump();
  EXPECT_EQ(Asked()[0], "review these: " + escaped.substr(1, escaped.size() - 2));
}

// PgUp scrolls the transcript back; new output then leaves the view where the reader is, and
// Ctrl+End returns to the bottom, which follows output again. Up recalls what was sent.
TEST_F(ChatScreen, ScrolledBackTheViewStaysAndUpRecallsTheLastMessage) {
  UserConfig("");
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "clause " + std::to_string(i) + "\n\n";
  Script({Answer(lines), Answer("the newest answer")});
  auto pane = Start();
  pane->SendKeys("-l 'list the clauses'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  EXPECT_FALSE(HasRow(pane->Capture(), "clause 1")) << pane->Capture();
  for (int i = 0; i < 6; ++i) pane->SendKeys("PPage");
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), "clause 1"); })) << pane->Capture();
  pane->SendKeys("-l 'and the newest'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(model_.WaitForRequests(2, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(HasRow(pane->Capture(), "clause 1")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("the newest answer"), std::string::npos) << pane->Capture();
  pane->SendKeys("C-End");
  ASSERT_TRUE(pane->WaitFor("the newest answer")) << pane->Capture();
  pane->SendKeys("Up");
  // The composer's row: the recalled text after the box's padding.
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), " and the newest"); })) << pane->Capture();
  pane->SendKeys("Up");
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), " list the clauses"); })) << pane->Capture();
  pane->SendKeys("Down Down");
  ASSERT_TRUE(WaitUntil([&] { return !HasRow(pane->Capture(), " list the clauses") &&
                                     !HasRow(pane->Capture(), " and the newest"); }))
      << pane->Capture();
}

// Once the answer has begun, Esc interrupts: what arrived stays, no error line follows, and the
// screen is ready again.
TEST_F(ChatScreen, EscAfterTheFirstWordsInterruptsAndKeepsThem) {
  UserConfig("");
  Script({fake::StallAfter({fake::ChatContent("The first finding is"), fake::ChatContent(" clear.\n\n")},
                           std::chrono::seconds(30))});
  auto pane = Start();
  pane->SendKeys("-l 'summarise the findings'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("The first finding is clear.")) << pane->Capture();
  pane->SendKeys("Escape");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("thinking…") == std::string::npos; })) << pane->Capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string after = pane->Capture();
  EXPECT_NE(after.find("The first finding is clear."), std::string::npos) << after;
  EXPECT_NE(after.find("› summarise the findings"), std::string::npos) << after;
  EXPECT_EQ(after.find("error"), std::string::npos) << after;
  EXPECT_NE(after.find("ready"), std::string::npos) << after;
}

// A drag selects transcript text; Ctrl+C copies it (through the terminal's clipboard escape)
// instead of interrupting or quitting.
TEST_F(ChatScreen, DraggedSelectionIsCopiedByCtrlC) {
  UserConfig("");
  Script({Answer("Clause 7 limits liability.")});
  auto pane = Start();
  pane->Tmux("set-option -g set-clipboard on");
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor(" tok · in 100")) << pane->Capture();
  std::istringstream in(pane->Capture());
  int y = 0;
  for (std::string line; std::getline(in, line) && line.find("Clause 7 limits") == std::string::npos;) ++y;
  const std::string row = std::to_string(y + 1);
  pane->SendKeys("-H " + Hex("\x1b[<0;1;" + row + "M\x1b[<32;9;" + row + "M\x1b[<0;9;" + row + "m"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pane->SendKeys("C-c");
  ASSERT_TRUE(WaitUntil([&] { return pane->Tmux("show-buffer").find("Clause 7") != std::string::npos; }))
      << pane->Tmux("list-buffers") << pane->Capture();
  EXPECT_EQ(pane->Tmux("show-buffer"), "Clause 7");
  EXPECT_EQ(pane->Capture().find("press Ctrl+C again to quit"), std::string::npos) << pane->Capture();
}

// A provider without its key still opens the chat; the banner says what is missing.
TEST_F(ChatScreen, AMissingKeyIsNamedInTheBanner) {
  dir_.Write("home/.vusk/config.toml",
             "default_model = \"remote\"\n[[providers]]\nname = \"remote\"\nkind = \"openai\"\n"
             "base_url = \"https://models.example.invalid/v1\"\nmodel = \"m-remote\"\napi_key_env = \"REMOTE_KEY\"\n");
  auto pane = Start();
  ASSERT_TRUE(pane->WaitFor("  ! ")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("missing env REMOTE_KEY"), std::string::npos) << pane->Capture();
}

// The words that start the completion popup's rows (after the selection mark), top to bottom.
std::vector<std::string> PopupLabels(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("› ", 0) == 0) line = line.substr(std::string("› ").size());
    else if (line.rfind("  /", 0) == 0) line = line.substr(2);
    else continue;
    if (line.empty() || line[0] != '/') continue;
    out.push_back(line.substr(0, line.find(' ')));
  }
  return out;
}

TEST_F(ChatScreen, SlashCompletionListsPrefixMatchesThenSubsequencesAndTabAccepts) {
  UserConfig("");
  auto pane = Start();
  pane->SendKeys("-l /re");
  ASSERT_TRUE(pane->WaitFor("Tab/Enter select")) << pane->Capture();
  // Eight rows at a time: the screen's commands that begin with "/re", then those holding r and
  // a later e; the built-in skills that match come after them.
  EXPECT_EQ(PopupLabels(pane->Capture()),
            (std::vector<std::string>{"/resume", "/rename", "/rewind", "/reload-cmd", "/reasoning-language", "/remember",
                                      "/tree", "/provider"}))
      << pane->Capture();
  for (int i = 0; i < 10; ++i) pane->SendKeys("Down");
  ASSERT_TRUE(pane->WaitFor("› /forget")) << pane->Capture();
  std::vector<std::string> window = PopupLabels(pane->Capture());
  window.resize(5);
  EXPECT_EQ(window, (std::vector<std::string>{"/tree", "/provider", "/verbose", "/migrate", "/forget"})) << pane->Capture();
  pane->SendKeys("Tab");
  ASSERT_TRUE(WaitUntil([&] { return pane->Capture().find("Tab/Enter select") == std::string::npos; })) << pane->Capture();
  EXPECT_TRUE(HasRow(pane->Capture(), " /forget")) << pane->Capture();
  // Enter on a full command runs it; an unknown one never reaches the model.
  pane->SendKeys("C-u");
  pane->SendKeys("-l /nosuch");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("unknown command: /nosuch")) << pane->Capture();
  EXPECT_TRUE(Asked().empty());
}

TEST_F(ChatScreen, ModelSwitchCarriesTheConversationAndSavesOnlyASwitchThatHappened) {
  const fs::path file = dir_.path() / "home/.vusk/config.toml";
  dir_.Write("home/.vusk/config.toml", "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\n"
                                       "kind = \"openai\"\nbase_url = \"" + model_.Url() + "\"\nmodel = \"m-fake\"\n"
                                       "models = [\"m-fake\", \"m2\"]\napi_key_env = \"FAKE_KEY\"\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  Script({Answer("first answer"), Answer("second answer")});
  auto pane = Start();
  pane->SendKeys("-l 'case facts'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("first answer")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();

  // A model that does not exist: the old controller stays and the file is untouched.
  const fs::path kept = dir_.path() / "config-before.toml";
  fs::copy_file(file, kept);
  pane->SendKeys("-l '/model nosuch'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(WaitUntil([&] {
    const std::string h = History(*pane);
    return h.find("· model: ") != std::string::npos;
  })) << pane->Capture();
  EXPECT_EQ(History(*pane).find("switched to"), std::string::npos) << History(*pane);
  EXPECT_EQ(ShellOutput("cmp '" + kept.string() + "' '" + file.string() + "' && echo same"), "same\n");

  pane->SendKeys("-l '/model fake/m2'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("(conversation carried over; prompt cache resets)")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("switched to "), std::string::npos) << pane->Capture();
  EXPECT_NE(dir_.Read("home/.vusk/config.toml").find("default_model = \"fake/m2\""), std::string::npos)
      << dir_.Read("home/.vusk/config.toml");
  pane->SendKeys("-l 'and now?'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("second answer")) << pane->Capture();
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("\"model\":\"m-fake\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find("\"model\":\"m2\""), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("case facts"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("first answer"), std::string::npos) << bodies[1];
}

// Sends a line and waits for the answer that the script gives it and the end of its turn.
void Say(const TmuxPane& pane, const std::string& line, const std::string& answer) {
  pane.SendKeys("-l '" + line + "'");
  pane.SendKeys("Enter");
  ASSERT_TRUE(pane.WaitFor(answer)) << pane.Capture();
  ASSERT_TRUE(WaitTurnEnded(pane)) << pane.Capture();
}

TEST_F(ChatScreen, BranchTreeAndResumeMoveBetweenConversations) {
  UserConfig("");
  Script({Answer("answer-one"), Answer("answer-two"), Answer("answer-three")});
  auto pane = Start();
  Say(*pane, "first question", "answer-one");
  Say(*pane, "second question", "answer-two");
  pane->SendKeys("-l '/branch 2 side'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("-- branched from turn 2 --")) << pane->Capture();
  // The fork keeps the turn before the second one.
  EXPECT_NE(pane->Capture().find("first question"), std::string::npos) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("second question"), std::string::npos) << pane->Capture();
  pane->SendKeys("-l /tree");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("branches:")) << pane->Capture();
  const std::string tree = pane->Capture();
  int joints = 0;
  for (size_t at = 0; (at = tree.find("─ ", at)) != std::string::npos; ++at) ++joints;
  EXPECT_GE(joints, 2) << tree;
  EXPECT_NE(tree.find("current"), std::string::npos) << tree;

  // A new session, then back to the first through its number in the list.
  pane->SendKeys("-l /new");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("new session started")) << pane->Capture();
  Say(*pane, "unrelated matter", "answer-three");
  pane->SendKeys("-l /resume");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("sessions (/resume <n> to switch)")) << pane->Capture();
  // The number of a listed session that began with the first question (the order of sessions
  // saved within the same second is not fixed).
  std::string number;
  {
    const std::string listed = History(*pane);
    std::istringstream in(listed.substr(listed.rfind("sessions (/resume <n> to switch)")));
    static const std::regex row(R"(^(?:  |› )(\d+)  \d\d-\d\d \d\d:\d\d  first question)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, row)) number = m[1];
    }
  }
  ASSERT_FALSE(number.empty()) << History(*pane);
  pane->SendKeys("-l '/resume " + number + "'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("-- resumed session --")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("first question"), std::string::npos) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("unrelated matter"), std::string::npos) << pane->Capture();
  pane->SendKeys("-l '/resume 9'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("pick a session 1–")) << pane->Capture();
}

TEST_F(ChatScreen, EscEscRewindsTheConversationAndPutsThePromptBack) {
  UserConfig("");
  Script({Answer("answer-one"), Answer("answer-two"), Answer("answer-again")});
  auto pane = Start();
  Say(*pane, "first question", "answer-one");
  Say(*pane, "second question", "answer-two");
  // Both presses in one write, as a quick double press reaches a busy program: the decoder
  // reads ESC ESC as two presses, so no timing between them can split the pair.
  pane->SendKeys("-H 1b 1b");
  ASSERT_TRUE(pane->WaitFor("Rewind — pick a turn")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("❯ 2. second question"), std::string::npos) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Restore to turn 2")) << pane->Capture();
  pane->SendKeys("c");
  ASSERT_TRUE(WaitUntil([&] { return HasRow(pane->Capture(), " second question"); })) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("Restore to turn"), std::string::npos) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("answer-again")) << pane->Capture();
  const std::string last = Bodies().back();
  EXPECT_NE(last.find("first question"), std::string::npos) << last;
  EXPECT_EQ(last.find("answer-two"), std::string::npos) << last;
}

TEST_F(ChatScreen, ClearAsksFirstThenWipesTheScreenToTheBanner) {
  UserConfig("");
  Script({Answer("answer-one")});
  auto pane = Start();
  Say(*pane, "first question", "answer-one");
  pane->SendKeys("-l /clear");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Clear current context without saving?")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("❯ 2. Cancel"), std::string::npos) << pane->Capture();
  pane->SendKeys("Tab");
  ASSERT_TRUE(pane->WaitFor("❯ 1. Clear")) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("current context cleared")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_EQ(shown.find("first question"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("answer-one"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Ctrl-D"), std::string::npos) << shown;
}

TEST_F(ChatScreen, AQuestionOpensTheChooserAndANumberSendsThatOptionBack) {
  UserConfig("");
  Script({ToolCall("ask", R"({"questions":[{"header":"Court","question":"Which court hears the case?","options":[)"
                          R"({"label":"District court","description":"first instance"},{"label":"Intermediate court"}]}]})"),
          Answer("noted the court")});
  auto pane = Start();
  pane->SendKeys("-l 'file the claim'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("? Which court hears the case?")) << pane->Capture();
  const std::string open = pane->Capture();
  EXPECT_NE(open.find("❯ 1. District court"), std::string::npos) << open;
  EXPECT_NE(open.find("2. Intermediate court"), std::string::npos) << open;
  EXPECT_NE(open.find("4. None — just chat"), std::string::npos) << open;
  pane->SendKeys("2");
  ASSERT_TRUE(pane->WaitFor("noted the court")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("Which court hears the case?"), std::string::npos) << pane->Capture();
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("Court: Intermediate court"), std::string::npos) << bodies[1];
}


// The lines of a file of `n` Python definitions, each line ending in `tail`.
std::string Definitions(int n, const std::string& tail) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "def term_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "(): return " + std::to_string(i) + tail + "\n";
  return out;
}

// An edit's card is its diff: numbered rows, the code highlighted as Python, folded at 40 rows
// (39 and the fold row); after /diff-fold the next diff shows every row.
TEST_F(ChatScreen, AnEditShowsItsDiffHighlightedAndFoldedUntilDiffFold) {
  UserConfig("");
  const std::string plain = Definitions(30, ""), marked = Definitions(30, "  # 续");
  dir_.Write("work/terms.py", plain);
  auto edit = [](const std::string& from, const std::string& to) {
    return ToolCall("edit_file", json::Value({{"path", "terms.py"}, {"old_string", from}, {"new_string", to}}).dump());
  };
  Script({ToolCall("read_file", R"({"path":"terms.py"})"), edit(plain, marked), Answer("first edit done"),
          edit(marked, plain), Answer("second edit done")});
  auto pane = Start("", "", 100, 72);
  pane->SendKeys("-l 'mark the terms'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("first edit done")) << pane->Capture();
  std::string shown = pane->Capture();
  EXPECT_NE(shown.find("● Update(terms.py)  +30 -30"), std::string::npos) << shown;
  EXPECT_TRUE(HasRow(shown, "   1 - def term_01(): return 1")) << shown;
  EXPECT_TRUE(HasRow(shown, "  30 - def term_30(): return 30")) << shown;
  EXPECT_TRUE(HasRow(shown, "   9 + def term_09(): return 9  # 续")) << shown;
  EXPECT_FALSE(HasRow(shown, "  10 + def term_10(): return 10  # 续")) << shown;
  EXPECT_TRUE(HasRow(shown, "  … +21 more lines")) << shown;
  // "def" in the highlighter's keyword colour, on the bar's background.
  EXPECT_NE(CaptureEscapes(*pane).find("38;5;171"), std::string::npos);
  EXPECT_EQ(dir_.Read("work/terms.py"), marked);
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();

  pane->SendKeys("-l /diff-fold");
  pane->SendKeys("Enter");
  pane->SendKeys("-l 'and back'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("second edit done")) << pane->Capture();
  shown = pane->Capture();
  EXPECT_TRUE(HasRow(shown, "  30 + def term_30(): return 30")) << shown;
  EXPECT_EQ(dir_.Read("work/terms.py"), plain);
}

// File content is outside input: escapes and bytes that are not UTF-8 in a diff show as text
// and never reach the terminal as commands.
TEST_F(ChatScreen, ADiffOfHostileBytesNeverDrivesTheTerminal) {
  UserConfig("");
  dir_.Write("work/raw.txt", "first line\n\x1b]0;PWNED\x07\xff\xfe title\nlast line\n");
  Script({ToolCall("read_file", R"({"path":"raw.txt"})"),
          ToolCall("edit_file", R"({"path":"raw.txt","old_string":"last line","new_string":"last \u001b[2J\u001b[31mred\u009b1m"})"),
          Answer("edited the raw file")});
  auto pane = Start();
  const std::string title = Tmux(*pane, "#{pane_title}");
  pane->SendKeys("-l 'edit raw'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("edited the raw file")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_NE(shown.find("› edit raw"), std::string::npos) << "nothing cleared the screen\n" << shown;
  EXPECT_NE(shown.find("^[]0;PWNED^G\xEF\xBF\xBD\xEF\xBF\xBD title"), std::string::npos) << shown;
  EXPECT_NE(shown.find("+ last ^[[2J^[[31mred\xEF\xBF\xBD" "1m"), std::string::npos) << shown;
  EXPECT_EQ(Tmux(*pane, "#{pane_title}"), title);
  EXPECT_EQ(CaptureEscapes(*pane).find("\x1b[31m"), std::string::npos);
}

// A repository's tag: folder, branch and counts, read again after a turn; the repository's own
// file system monitor never runs.
TEST_F(ChatScreen, TheGitTagShowsBranchAndChangesAndFollowsThem) {
  if (ShellOutput("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  UserConfig("");
  const fs::path work = dir_.path() / "work";
  fs::remove_all(work / ".git");
  dir_.Write("work/a.txt", "one\ntwo\nthree\n");
  dir_.Write("work/monitor.sh", "#!/bin/sh\ntouch " + (dir_.path() / "monitor-ran").string() + "\n");
  fs::permissions(work / "monitor.sh", fs::perms::owner_all);
  const std::string git = "cd " + work.string() + " && git -c user.name=t -c user.email=t@t ";
  ShellOutput(git + "init -q -b main && " + git + "add a.txt && " + git + "commit -qm one && " + git +
              "config core.fsmonitor " + (work / "monitor.sh").string());
  dir_.Write("work/a.txt", "one\nzwei\nthree\nfour\n");
  dir_.Write("work/.gitignore", "monitor.sh\n.vusk/\n");
  auto pane = Start();
  ASSERT_TRUE(pane->WaitFor("work@main (+2 -1 ?1)")) << pane->Capture();
  dir_.Write("work/b.txt", "new\n");
  pane->SendKeys("-l hello");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("work@main (+2 -1 ?2)")) << pane->Capture();
  EXPECT_FALSE(fs::exists(dir_.path() / "monitor-ran"));
}

// Without a tag to show the screen works as ever: in a folder that is no repository, with a
// git that hangs (killed at the time limit, its child too), and with a status-line command,
// where no git starts at all.
TEST_F(ChatScreen, NoRepositoryAHungGitOrAStatusLineCommandLeaveTheScreenResponsive) {
  struct Case {
    const char* name;
    std::string git;  // the script of a `git` first on PATH; empty: the system's
    std::string config;
  };
  const std::string calls = (dir_.path() / "git-calls").string();
  const Case cases[] = {
      {"no repository", "", ""},
      {"hung git", "#!/bin/sh\nsleep 37.25\n", ""},
      {"status-line command", "#!/bin/sh\necho \"$@\" >> " + calls + "\nexec /usr/bin/git \"$@\"\n",
       "[statusline]\ncommand = \"echo matter-line\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserConfig(c.config);
    std::string env;
    if (!c.git.empty()) {
      dir_.Write("bin/git", c.git);
      fs::permissions(dir_.path() / "bin/git", fs::perms::owner_all);
      env = "PATH=" + (dir_.path() / "bin").string() + ":/usr/bin:/bin";
    }
    Script({Answer("answer of " + std::string(c.name))});
    auto pane = Start("", env);
    pane->SendKeys("-l 'still here'");
    ASSERT_TRUE(pane->WaitFor("still here")) << pane->Capture();
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("answer of " + std::string(c.name))) << pane->Capture();
    EXPECT_EQ(pane->Capture().find("work@"), std::string::npos) << pane->Capture();
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  EXPECT_FALSE(fs::exists(calls)) << testing::ReadFile(calls);
  EXPECT_TRUE(WaitUntil([] { return ShellOutput("pgrep -f 'sleep 37[.]25'").empty(); }));
}

}  // namespace
}  // namespace vusk::chat
