// The chat screen in windows too small for what it has to show, and with content made to break
// its rows or drive the terminal: what the user needs to act on stays in sight, what is cut is
// marked, and outside text is shown, never obeyed.
#include "internal/chat/chat_screen_fixture.h"

#include <algorithm>

namespace vusk::chat {
namespace {

// The rows of the screen with the scroll bar column and trailing blanks taken off.
std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    for (const std::string bar : {"│", "█"}) {
      if (line.size() >= bar.size() && line.compare(line.size() - bar.size(), bar.size(), bar) == 0) line.resize(line.size() - bar.size());
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A window shorter than the composer and the status block: the typed text is still shown and
// the status line is cut with a mark; a taller window shows the whole block again.
TEST_F(ChatScreen, ATinyWindowKeepsTheComposerInSight) {
  UserConfig("");
  auto pane = Start("", "", 20, 6, false);
  ASSERT_TRUE(pane->WaitFor("Auto")) << pane->Capture();
  pane->SendKeys("-l 'draft'");
  ASSERT_TRUE(pane->WaitFor(" draft")) << pane->Capture();
  // The status fills in as the session gets ready (under load, after the draft shows): once
  // it is longer than the row, it is cut with a mark, the draft still in sight.
  auto cut = [&] {
    const std::vector<std::string> rows = Rows(pane->Capture());
    const bool draft = std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r == " draft"; });
    return draft && std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
             return r.find("Auto") != std::string::npos && r.ends_with("…");
           });
  };
  EXPECT_TRUE(vusk::testing::WaitUntil(cut, std::chrono::seconds(30))) << pane->Capture();
  pane->Tmux("resize-window -t t -x 100 -y 30");
  ASSERT_TRUE(pane->WaitFor("m-fake")) << pane->Capture();
  EXPECT_TRUE(HasRow(pane->Capture(), " draft")) << pane->Capture();
  pane->SendKeys("C-u");
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
}

// A question with thirty options in a 40 by 12 window: the prompt and the cursor's option stay
// on screen with marks for the options above and below, and the cursor's option is what is sent.
TEST_F(ChatScreen, AQuestionWithThirtyOptionsShowsAWindowAroundTheCursor) {
  UserConfig("");
  json::Value options = json::Value::array();
  for (int i = 1; i <= 30; ++i) options.push_back({{"label", "court " + std::to_string(i)}, {"description", "note " + std::to_string(i)}});
  const json::Value args = {{"questions", {{{"header", "Court"}, {"question", "Which court?"}, {"options", options}}}}};
  Script({ToolCall("ask", args.dump()), Answer("noted the court")});
  auto pane = Start("", "", 40, 12);
  pane->SendKeys("-l 'file it'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("? Which court?")) << pane->Capture();
  std::string shown = pane->Capture();
  EXPECT_NE(shown.find("❯ 1. court 1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("↓ 29 more below"), std::string::npos) << shown;
  for (int i = 0; i < 25; ++i) pane->SendKeys("Down");
  ASSERT_TRUE(pane->WaitFor("❯ 26. court 26")) << pane->Capture();
  shown = pane->Capture();
  EXPECT_NE(shown.find("? Which court?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("more above"), std::string::npos) << shown;
  EXPECT_NE(shown.find("None — just chat"), std::string::npos) << shown;
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("noted the court")) << pane->Capture();
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("Court: court 26"), std::string::npos) << bodies[1];
}

// A command longer than the window: its card is cut inside one row and ends with its closing
// parenthesis; nothing of it wraps onto the next row.
TEST_F(ChatScreen, ALongCommandsCardEndsOnItsOwnRow) {
  UserConfig("");
  const std::string command = "printf '" + std::string(150, 'x') + "'";
  Script({fake::BashCall(command), Answer("printed")});
  auto pane = Start("", "", 100, 30);
  pane->SendKeys("-l 'print'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("printed")) << pane->Capture();
  const std::vector<std::string> rows = Rows(pane->Capture());
  bool card = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("● Bash(printf 'xxx") == std::string::npos) continue;
    card = true;
    EXPECT_EQ(rows[i].back(), ')') << rows[i];
    EXPECT_LE(tui::StringWidth(rows[i]), 99) << rows[i];
    ASSERT_LT(i + 1, rows.size());
    EXPECT_EQ(rows[i + 1].find("x"), std::string::npos) << "a piece of the command wrapped: " << rows[i + 1];
  }
  EXPECT_TRUE(card) << pane->Capture();
}

// Escapes in a project's command description and in a question's title reach the screen as
// caret notation: the popup and the chooser's tabs never set a colour, a title or the clipboard.
TEST_F(ChatScreen, EscapesInCommandDescriptionsAndQuestionTitlesStayText) {
  UserConfig("");
  dir_.Write("work/.vusk/commands/draft.md", "---\ndescription: draft \x1b[41mRED\x1b]52;c;SGk=\x07 now\n---\nPlease draft\n");
  const json::Value args = {{"questions",
                             {{{"header", "court\x1b[41m\x1b]0;PWNED\x07"}, {"question", "Which court?"},
                               {"options", {{{"label", "district"}}, {{"label", "higher"}}}}},
                              {{"header", "day"}, {"question", "Which day?"}, {"options", {{{"label", "today"}}, {{"label", "later"}}}}}}}};
  Script({ToolCall("ask", args.dump()), Answer("noted")});
  auto pane = Start();
  pane->SendKeys("-l '/draf'");
  ASSERT_TRUE(pane->WaitFor("/draft")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("draft ^[[41mRED^[]52;c;SGk=^G now")) << pane->Capture();
  EXPECT_EQ(CaptureEscapes(*pane).find("\x1b[41m"), std::string::npos) << CaptureEscapes(*pane);
  pane->SendKeys("C-u");
  pane->SendKeys("-l 'ask me'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("? Which court?")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("court^[[41m^[]0;PWNED^G"), std::string::npos) << pane->Capture();
  EXPECT_EQ(CaptureEscapes(*pane).find("\x1b[41m"), std::string::npos) << CaptureEscapes(*pane);
  EXPECT_NE(pane->Capture().find("☐ Submit"), std::string::npos) << pane->Capture();
}

// On a Chinese screen the texts of every turn read in Chinese: the folded output's hint (a click
// on it still unfolds), the tool summary, the usage line, a folded paste's label and the
// reasoning toggle.
TEST_F(ChatScreen, TheTranscriptOfAChineseScreenReadsInChinese) {
  UserConfig("");
  Script({ToolCall("read_file", R"({"path":"合同.txt"})"), Answer("已读")});
  dir_.Write("work/合同.txt", "第一条\n第二条\n");
  auto pane = Start("", "LANG=zh_CN.UTF-8");
  pane->SendKeys("-l '!seq 30'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("… 还有 20 行（点击或按 Ctrl+B 展开）")) << pane->Capture();
  // A click on the hint row unfolds the output.
  int row = -1;
  {
    std::istringstream in(pane->Capture());
    int i = 0;
    for (std::string line; std::getline(in, line); ++i) {
      if (line.find("Ctrl+B 展开") != std::string::npos) row = i;
    }
  }
  ASSERT_GE(row, 0);
  pane->SendKeys("-H " + Hex("\x1b[<0;10;" + std::to_string(row + 1) + "M\x1b[<0;10;" + std::to_string(row + 1) + "m"));
  ASSERT_TRUE(pane->WaitFor("30")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("还有 20 行"), std::string::npos) << pane->Capture();
  pane->SendKeys("-l '读合同'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("已读")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("⎿  2 行"), std::string::npos) << pane->Capture();
  EXPECT_NE(pane->Capture().find("共 110 词元 · 输入 100（缓存 0 / 新 100） · 输出 10"), std::string::npos) << pane->Capture();
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "第" + std::to_string(i) + "条\n";
  dir_.Write("clauses.txt", text);
  pane->Tmux("load-buffer -b c " + (dir_.path() / "clauses.txt").string());
  pane->Tmux("paste-buffer -p -r -b c -t t");
  ASSERT_TRUE(pane->WaitFor("[粘贴的文本 #1 · 41 行]")) << pane->Capture();
  pane->SendKeys("C-u");
  pane->SendKeys("C-o");
  ASSERT_TRUE(pane->WaitFor("已展开思考过程")) << pane->Capture();
  // The resume picker marks the conversation on screen as the current one.
  pane->SendKeys("-l '/resume'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("（当前）")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("1 轮 · 读合同"), std::string::npos) << pane->Capture();
  const std::string picker = pane->Capture();
  EXPECT_EQ(picker.find("(active)"), std::string::npos) << picker;
  EXPECT_EQ(picker.find("turns"), std::string::npos) << picker;
  pane->SendKeys("Escape");
  const std::string all = History(*pane);
  for (const char* english : {"more lines", " tok ", "cached", "Pasted text", "verbose", " lines"}) {
    EXPECT_EQ(all.find(english), std::string::npos) << english << "\n" << all;
  }
}

// Twelve saved conversations and a window of 60 by 12: the resume picker shows a window of them
// around its cursor with the counts left out, and Enter resumes the one the cursor is on.
TEST_F(ChatScreen, TheResumePickerOfManySessionsShowsAWindowAroundTheCursor) {
  UserConfig("");
  Script({Answer("the lease ends in May")});
  {
    auto pane = Start();
    pane->SendKeys("-l 'lease'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("the lease ends in May")) << pane->Capture();
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  const std::vector<fs::path> files = SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string body;
  {
    std::ifstream in(files[0]);
    std::stringstream all;
    all << in.rdbuf();
    body = all.str();
  }
  // Older copies whose first question names them.
  for (int i = 1; i <= 11; ++i) {
    std::string copy = body;
    copy.replace(copy.find("\"lease\""), 7, "\"case " + std::to_string(i) + "\"");
    const std::string name = "20200101-0000" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000000000-m-fake.jsonl";
    std::ofstream(files[0].parent_path() / name) << copy;
  }
  auto pane = Start("", "", 60, 12);
  pane->SendKeys("-l '/resume'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("more below")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("❯ 1. 1 turns"), std::string::npos) << pane->Capture();
  EXPECT_NE(pane->Capture().find("Esc cancel"), std::string::npos) << pane->Capture();
  for (int i = 0; i < 9; ++i) pane->SendKeys("Down");
  ASSERT_TRUE(pane->WaitFor("❯ 10. 1 turns")) << pane->Capture();
  EXPECT_NE(pane->Capture().find("more above"), std::string::npos) << pane->Capture();
  const std::string shown = pane->Capture();
  const size_t at = shown.find("❯ 10. 1 turns · ");
  ASSERT_NE(at, std::string::npos);
  const std::string chosen = shown.substr(at + std::string("❯ 10. 1 turns · ").size(), 7);
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("› " + chosen)) << chosen << "\n" << pane->Capture();
}

// Native scrollback draws every row a cell short of the edge: the status line, wrapped at 40
// columns, loses no character at its breaks, and a long command's card keeps its parenthesis.
TEST_F(ChatScreen, NativeScrollbackRowsLoseNoCellAtTheEdge) {
  UserConfig("");
  Script({fake::BashCall("printf '" + std::string(80, 'y') + "'"), Answer("printed")});
  auto pane = Start("", "TERMUX_VERSION=1", 40, 12);
  std::string joined;
  for (const std::string& row : Rows(pane->Capture())) joined += row;
  joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
  EXPECT_NE(joined.find("(shift+tabtogglesplan·ctrl+yyolo)"), std::string::npos) << pane->Capture();
  pane->SendKeys("-l 'print'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("printed")) << pane->Capture();
  bool card = false;
  for (const std::string& row : Rows(History(*pane))) {
    if (row.find("● Bash(printf 'yyy") == std::string::npos) continue;
    card = true;
    EXPECT_EQ(row.back(), ')') << row;
  }
  EXPECT_TRUE(card) << History(*pane);
}

// The rewind menu's second step in a Chinese window of 24 by 12: whichever action the cursor is
// on, that row is on screen, since Enter applies it.
TEST_F(ChatScreen, TheRewindActionsShowTheCursorsRowInAShortWindow) {
  UserConfig("");
  Script({Answer("已记下")});
  auto pane = Start("", "LANG=zh_CN.UTF-8", 24, 12);
  pane->SendKeys("-l '记下合同第三条的付款期限'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("已记下")) << pane->Capture();
  pane->SendKeys("-l '/rewind'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("选择一轮")) << pane->Capture();
  pane->SendKeys("Enter");
  // The first words of each action's row (the narrow window may wrap the rest).
  const std::string actions[] = {"❯ 1. 代码", "❯ 2. 仅对话", "❯ 3. 仅代码", "❯ 4.", "❯ 5.", "❯ 6."};
  for (size_t i = 0; i < std::size(actions); ++i) {
    if (i > 0) pane->SendKeys("Down");
    ASSERT_TRUE(pane->WaitFor(actions[i])) << actions[i] << "\n" << pane->Capture();
  }
  EXPECT_NE(pane->Capture().find("总结到这一轮为止"), std::string::npos) << pane->Capture();
  pane->SendKeys("Escape");
  ASSERT_TRUE(pane->WaitFor("选择一轮")) << pane->Capture();
  pane->SendKeys("Escape");
  ASSERT_TRUE(pane->WaitFor("就绪")) << pane->Capture();
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
}

// A checkpoint record of the session folder that puts its turn before the first message (damaged,
// or written by something else): choosing it in /rewind says the conversation cannot go back
// there, and the screen stays.
TEST_F(ChatScreen, ARewindToATurnStoredBeforeTheFirstMessageIsRefusedNotACrash) {
  UserConfig("");
  Script({Answer("已记下"), Answer("在的，请讲")});
  {
    auto pane = Start("", "LANG=zh_CN.UTF-8");
    pane->SendKeys("-l '记一下'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("已记下")) << pane->Capture();
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
  const std::vector<fs::path> files = SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  fs::path ckpt = files[0];
  ckpt.replace_extension(".ckpt");
  ASSERT_TRUE(fs::is_directory(ckpt));
  std::ofstream(ckpt / "turn-7.json")
      << R"({"turn":7,"time":"2025-03-04T10:15:30+08:00","prompt":"坏记录","msgIndex":-3,"files":null})" << "\n";
  auto pane = Start("-c", "LANG=zh_CN.UTF-8");
  pane->SendKeys("-l '/rewind'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("❯ 8. 坏记录")) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("❯ 1. 代码")) << pane->Capture();
  pane->SendKeys("Down");
  ASSERT_TRUE(pane->WaitFor("❯ 2. 仅对话")) << pane->Capture();
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("conversation rewind unavailable for turn 7")) << pane->Capture();
  pane->SendKeys("-l '还在吗'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("在的，请讲")) << pane->Capture();
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
}

}  // namespace
}  // namespace vusk::chat
