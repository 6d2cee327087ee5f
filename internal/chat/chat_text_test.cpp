// The chat screen's text routines where their edges matter: the stable prefix of a streamed
// answer, the short token counts and the chunks printed into the native scrollback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "internal/chat/chat_tui.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"
#include "tests/support/temp_dir.h"

namespace vusk::chat {
namespace {

// The viewport's lines are those of every entry wrapped at the width, in order, whatever was
// appended, changed, removed or cleared and however the width changed: the lines of the
// entries before a change are kept, never stale.
TEST(TranscriptLayout, ViewportLinesFollowEveryChangeOfTheEntries) {
  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  chatTUI m(nullptr, "", queue, 40);
  m.Update(windowSizeMsg{40, 20});
  struct Step {
    const char* name;
    std::function<void(chatTUI&)> change;
  } steps[] = {
      {"append", [](chatTUI& t) { t.commit("第一段：当事人对自己提出的主张，有责任提供证据。"); }},
      {"append more", [](chatTUI& t) {
         t.commit("two");
         t.commit(std::string(90, 'x'));
       }},
      {"change the last", [](chatTUI& t) {
         t.transcript.back() = "short now";
         t.transcriptDirty = true;
       }},
      {"change one in the middle", [](chatTUI& t) {
         t.transcript[1] = "a much longer second entry that now wraps over more than one row";
         t.transcriptDirty = true;
       }},
      {"remove one in the middle", [](chatTUI& t) {
         t.transcript.erase(t.transcript.begin() + 1);
         t.transcriptDirty = true;
       }},
      {"clear and start again", [](chatTUI& t) {
         t.transcript.clear();
         t.wrappedLines.clear();
         t.commit("fresh");
       }},
      {"cut back and append", [](chatTUI& t) {
         t.commit("b");
         t.commit("c");
         t.transcript.resize(1);
         t.commit("d\ne");
       }},
  };
  auto expected = [&] {
    std::vector<std::string> lines;
    for (const std::string& e : m.transcript) {
      const std::string wrapped = wrapTranscript(e, m.renderWidth());
      for (std::string_view l : tui::SplitLines(wrapped)) lines.emplace_back(l);
    }
    return lines;
  };
  for (const Step& step : steps) {
    m.Update(applyMsg{step.change});
    EXPECT_EQ(m.wrappedLines, expected()) << step.name;
  }
  for (int w : {25, 60, 25}) {
    m.Update(windowSizeMsg{w, 20});
    EXPECT_EQ(m.wrappedLines, expected()) << "width " << w;
  }
}

// Answer text is shown a paragraph at a time; a delta short of the next paragraph needs no
// frame, and the screen skips it: so whenever the model says an update showed nothing, the
// frame is the one before it, and an update that did show something says so.
TEST(AnswerStream, TextThatShowsNothingNewNeedsNoFrame) {
  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  chatTUI m(nullptr, "", queue, 80);
  m.Update(windowSizeMsg{80, 30});
  m.state = tuiRunning;
  auto text = [](const char* t) {
    event::Event e;
    e.Kind = event::Kind::Text;
    e.Text = t;
    return e;
  };
  event::Event retry;
  retry.Kind = event::Kind::Retrying;
  retry.RetryAttempt = 1;
  retry.RetryMax = 3;
  event::Event reasoning;
  reasoning.Kind = event::Kind::Reasoning;
  reasoning.Reasoning = "先看合同条款";
  struct Step {
    const char* name;
    event::Event ev;
    bool showsNothing;
  } steps[] = {
      {"the first words", text("The court held "), true},
      {"more of the paragraph", text("that the clause "), true},
      {"the paragraph ends", text("binds both parties.\n\n"), false},
      {"the next paragraph begins", text("第二段"), true},
      {"it ends in the same slot", text("完。\n\n"), false},
      {"a retry note", retry, false},
      {"text after the retry clears its note", text("继续"), false},
      {"more text", text("说明"), true},
      {"reasoning", reasoning, false},
      {"text after reasoning closes it", text("结论"), false},
  };
  for (const Step& step : steps) {
    const std::string before = m.View().content;
    m.Update(agentEventMsg{step.ev});
    EXPECT_EQ(m.lastUpdateShowedNothing(), step.showsNothing) << step.name;
    if (m.lastUpdateShowedNothing()) EXPECT_EQ(m.View().content, before) << step.name;
    else EXPECT_NE(m.View().content, before) << step.name;
  }
  EXPECT_NE(m.View().content.find("binds both parties."), std::string::npos);
}

// The sink wakes the screen only for events that can show something; a delta it lets wait
// must show nothing when the screen takes it later. The first text after another event
// counts as showing: it ends the take-back window of the message just sent, closes the
// reasoning block with its "thought for" line and clears a retry note.
TEST(AnswerStream, TheSinkLetsWaitOnlyWhatShowsNothing) {
  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  int wakes = 0;
  eventSink sink(queue, [&] { ++wakes; });
  chatTUI m(nullptr, "", queue, 80);
  m.Update(windowSizeMsg{80, 30});
  m.state = tuiRunning;
  m.bubblePending = true;
  m.pendingRestore = "起草律师函";
  auto ev = [](event::Kind kind, const char* text = "") {
    event::Event e;
    e.Kind = kind;
    e.Text = text;
    if (kind == event::Kind::Reasoning) e.Reasoning = text;
    if (kind == event::Kind::Retrying) e.RetryAttempt = 1, e.RetryMax = 3;
    return e;
  };
  using K = event::Kind;
  struct Step {
    const char* name;
    event::Event ev;
    bool wakes;
  } steps[] = {
      {"the turn starts", ev(K::TurnStarted), true},
      {"the first text ends the take-back window", ev(K::Text, "The court"), true},
      {"more of the line", ev(K::Text, " held that"), false},
      {"a line ends", ev(K::Text, " the clause binds.\n"), true},
      {"the paragraph ends", ev(K::Text, "\n"), true},
      {"a new paragraph", ev(K::Text, "第二段"), false},
      {"reasoning", ev(K::Reasoning, "再看一遍"), true},
      {"text after reasoning closes it", ev(K::Text, "结论"), true},
      {"more text", ev(K::Text, "如下"), false},
      {"a retry note", ev(K::Retrying), true},
      {"text after the retry clears its note", ev(K::Text, "继续"), true},
      {"a fence opens", ev(K::Text, "\n```\n"), true},
      {"the answer ends", ev(K::Message), true},
  };
  for (const Step& step : steps) {
    const std::string before = m.View().content;
    const int wakesBefore = wakes;
    sink.EmitMoved(event::Event(step.ev));
    EXPECT_EQ(wakes > wakesBefore, step.wakes) << step.name;
    m.Update(queuedEventsMsg{});
    EXPECT_EQ(queue->Size(), 0u) << step.name;
    if (wakes == wakesBefore) {
      EXPECT_TRUE(m.lastUpdateShowedNothing()) << step.name;
      EXPECT_EQ(m.View().content, before) << step.name;
    }
  }
  EXPECT_FALSE(m.bubblePending);
  EXPECT_NE(m.View().content.find("thought for"), std::string::npos);
  // A long line without an end still wakes the screen now and then: the queue never fills
  // while it sleeps.
  wakes = 0;
  for (int i = 0; i < eventSink::quietWakeEvery; ++i) sink.EmitMoved(ev(K::Text, "词"));
  EXPECT_EQ(wakes, 1);
  queue->Close();
}

// A pass where only the spinner moved changes its glyph in the frame on screen; that frame is
// the one a full View gives, whatever the working line holds and however it wraps.
TEST(AnswerStream, ASpinnerStepInPlaceGivesTheFullFrame) {
  const bool colorBefore = colorEnabled();
  setColorEnabled(true);
  struct Case {
    const char* name;
    int width;
    int retry;
    int queued;
    bool todos;
  } cases[] = {
      {"thinking", 80, 0, 0, false},
      {"retrying", 80, 2, 0, false},
      {"messages queued", 80, 0, 2, false},
      {"a to-do panel above the working line", 80, 0, 0, true},
      {"a narrow window wraps the working line", 24, 0, 1, true},
  };
  for (const Case& c : cases) {
    auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
    chatTUI m(nullptr, "", queue, c.width);
    m.Update(windowSizeMsg{c.width, 16});
    m.state = tuiRunning;
    m.retryAttempt = c.retry;
    m.retryMax = c.retry ? 3 : 0;
    for (int i = 0; i < c.queued; ++i) m.pendingInterject.push_back("补充一点证据");
    if (c.todos) m.todoArgs = R"({"todos":[{"content":"核对证据目录","status":"in_progress"}]})";
    m.spinner.Start(std::chrono::steady_clock::now());
    m.Update(elapsedTickMsg{});
    std::string shown = m.View().content;
    for (int step = 1; step <= 3; ++step) {
      m.spinner.Start(std::chrono::steady_clock::now() - std::chrono::milliseconds(80 * step + 40));
      m.Update(spinnerTickMsg{});
      ASSERT_TRUE(m.stepSpinnerIn(shown)) << c.name << " step " << step;
      EXPECT_EQ(shown, m.View().content) << c.name << " step " << step;
    }
  }
  // Nothing to step between turns, nor in a frame that is not the last View's.
  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  chatTUI idle(nullptr, "", queue, 80);
  idle.Update(windowSizeMsg{80, 16});
  std::string frame = idle.View().content;
  EXPECT_FALSE(idle.stepSpinnerIn(frame));
  idle.state = tuiRunning;
  idle.View();
  std::string other = "another frame";
  EXPECT_FALSE(idle.stepSpinnerIn(other));
  setColorEnabled(colorBefore);
}

// The bottom area keeps its rendered parts between frames: after every change of what they show
// (the to-do list, the composer and its shell mode, the width) the frame is the one a
// model that never drew before gives for the same state.
TEST(BottomArea, KeptPartsAreNeverStale) {
  const bool colorBefore = colorEnabled();
  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  chatTUI m(nullptr, "", queue, 80);
  m.Update(windowSizeMsg{80, 30});
  int width = 80;
  auto todos = [](const char* first, const char* second) {
    event::Event e;
    e.Kind = event::Kind::ToolResult;
    e.Tool.Name = "todo_write";
    e.Tool.ReadOnly = true;
    e.Tool.Args = std::string(R"({"todos":[{"content":"核对证据目录","status":")") + first +
                  R"("},{"content":"draft the reply","status":")" + second + R"("}]})";
    return e;
  };
  auto fresh = [&] {
    chatTUI f(nullptr, "", queue, width);
    f.Update(windowSizeMsg{width, 30});
    f.todoArgs = m.todoArgs;
    f.input.SetValue(m.input.Value());
    f.Update(applyMsg{[](chatTUI&) {}});
    return f.View().content;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"a to-do list", [&] { m.Update(agentEventMsg{todos("in_progress", "pending")}); }},
      {"one step done", [&] { m.Update(agentEventMsg{todos("completed", "in_progress")}); }},
      {"typed text", [&] { m.Update(pasteMsg{"the motion"}); }},
      {"shell mode", [&] { m.Update(applyMsg{[](chatTUI& t) { t.input.SetValue("!ls"); }}); }},
      {"narrower", [&] {
         width = 50;
         m.Update(windowSizeMsg{width, 30});
       }},
  };
  for (const Step& step : steps) {
    (void)m.View();
    step.change();
    EXPECT_EQ(m.View().content, fresh()) << step.name;
  }
  // Colour turned off and on again: the kept panel follows (the transcript above keeps the
  // colours it was printed in, so only the panel's line is compared).
  auto todoLine = [&] {
    const std::string frame = m.View().content;
    const size_t at = frame.find("To-dos");
    EXPECT_NE(at, std::string::npos);
    const size_t from = frame.rfind('\n', at) + 1;
    return frame.substr(from, frame.find('\n', at) - from);
  };
  for (bool on : {false, true, false}) {
    setColorEnabled(on);
    m.Update(applyMsg{[](chatTUI&) {}});
    EXPECT_EQ(todoLine().find('\x1b') != std::string::npos, on) << "colour " << on;
  }
  setColorEnabled(colorBefore);
  m.Update(agentEventMsg{todos("completed", "completed")});
  EXPECT_EQ(m.View().content.find("To-dos"), std::string::npos);
}

TEST(FlushableMarkdownPrefix, EndsBeforeTheLastBlankLineOutsideAFence) {
  struct Case {
    std::string buffer, prefix;
  } cases[] = {
      {"one paragraph", ""},
      {"first\n\nsecond", "first"},
      {"first\n\nsecond\n", "first\n\nsecond"},
      {"a\n\n```\ncode\n\nmore\n", "a"},
      {"a\n\n```\ncode\n\n```\n", "a\n\n```\ncode\n\n```"},
      {"a\n\n````\nx\n\ny", "a"},
      {"\nlead", ""},
      {"a\n   \nb", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(flushableMarkdownPrefix(c.buffer), c.prefix) << c.buffer;
}

TEST(FlushableMarkdownPrefix, FedDeltaByDeltaAgreesWithTheWholeBuffer) {
  const std::string answer = "Intro line\n\n```cpp\nint x;\n\nint y;\n```\n\nDone.\n\n- item\n";
  markdownBoundary b;
  std::string buffer;
  for (char c : answer) {
    buffer += c;
    EXPECT_EQ(buffer.substr(0, b.feed(buffer)), flushableMarkdownPrefix(buffer)) << buffer;
  }
}

TEST(ShortTokens, SwitchesUnitsWithoutShowingAThousandK) {
  EXPECT_EQ(shortTokens(999), "999");
  EXPECT_EQ(shortTokens(1000), "1.0K");
  EXPECT_EQ(shortTokens(999949), "999.9K");
  EXPECT_EQ(shortTokens(999950), "1.0M");
}

TEST(ChunkLines, GroupsOfAtMostNLines) {
  EXPECT_EQ(chunkLines("a\nb", 5), (std::vector<std::string>{"a\nb"}));
  EXPECT_EQ(chunkLines("a\nb\nc", 2), (std::vector<std::string>{"a\nb", "c"}));
  EXPECT_EQ(chunkLines("a\nb", 0), (std::vector<std::string>{"a", "b"}));
}

TEST(FuzzyFilterSlash, PrefixMatchesFirstThenSubsequencesIgnoringCase) {
  const std::vector<compItem> items = {{"/tree", "", ""}, {"/Resume", "", ""}, {"/clear", "", ""}, {"/审查", "", ""}, {"/rename", "", ""}};
  auto labels = [](const std::vector<compItem>& v) {
    std::vector<std::string> out;
    for (const auto& it : v) out.push_back(it.label);
    return out;
  };
  EXPECT_EQ(labels(fuzzyFilterSlash(items, "/re")), (std::vector<std::string>{"/Resume", "/rename", "/tree"}));
  EXPECT_EQ(labels(fuzzyFilterSlash(items, "")), labels(items));
  EXPECT_EQ(labels(fuzzyFilterSlash(items, "/查")), (std::vector<std::string>{"/审查"}));
  EXPECT_TRUE(fuzzyFilterSlash(items, "/zz").empty());
}

TEST(PastedLineCount, CountsATrailingBreakAsAnotherLine) {
  EXPECT_EQ(pastedLineCount(""), 0);
  EXPECT_EQ(pastedLineCount("one"), 1);
  EXPECT_EQ(pastedLineCount("a\nb\nc\nd\n"), 5);
}

TEST(ShouldFoldPaste, AThousandCharactersOrFiveLinesFold) {
  struct Case {
    std::string text;
    bool folds;
  } cases[] = {
      {std::string(999, 'x'), false},
      {std::string(993, 'x') + "\na\nb\nc", false},  // 999 characters on 4 lines
      {std::string(1000, 'x'), true},
      {"a\nb\nc\nd\ne", true},
      {"a\nb\nc\nd\n", true},  // 4 lines and a break: a fifth, empty line
      {std::string(500, 'x') + std::string(500, 'y'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldFoldPaste(c.text), c.folds) << c.text.size();
  // Counted in characters, not bytes: 999 Chinese characters are 2997 bytes.
  std::string cjk;
  for (int i = 0; i < 999; ++i) cjk += "词";
  EXPECT_FALSE(shouldFoldPaste(cjk));
}

TEST(PastedImagePath, TheFormsTerminalsAndFileManagersPaste) {
  ::setenv("HOME", "/home/lawyer", 1);
  struct Case {
    std::string paste;
    std::optional<std::string> path;
  } cases[] = {
      {"/tmp/scan.png", "/tmp/scan.png"},
      {"  @/tmp/a/../scan.png\n", "/tmp/scan.png"},
      {"'/tmp/my scan.png'", "/tmp/my scan.png"},
      {"/tmp/my scan.png", std::nullopt},  // a blank outside quotes: not one path
      {"file:///tmp/my%20scan.png", "/tmp/my scan.png"},
      {"file:///tmp/bad%zz.png", std::nullopt},
      {"~/Desktop/x.png", "/home/lawyer/Desktop/x.png"},
      {"HTTPS://example.com/x.png", std::nullopt},
      {"\"\"", std::nullopt},
      {"scan.png", "scan.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(pastedImagePath(c.paste), c.path) << c.paste;
}

TEST(PastedImageSources, OnlyAPasteOfNothingButImagesIsOne) {
  using V = std::vector<std::string>;
  struct Case {
    std::string paste;
    V sources;
  } cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", {"data:image/png;base64,iVBORw0KGgo="}},
      {"![a](/tmp/a.png) ![b](https://x/b.jpg)", {"/tmp/a.png", "https://x/b.jpg"}},
      {"see ![a](/tmp/a.png)", {}},
      {"/tmp/a.png\n\n/tmp/b.JPEG\n", {"/tmp/a.png", "/tmp/b.JPEG"}},
      {"/tmp/a.png /tmp/b.webp", {"/tmp/a.png", "/tmp/b.webp"}},
      {"/tmp/a.png and", {}},
      {"/tmp/notes.txt", {}},
      {"   ", {}},
      {"![a](/tmp/a.png)\n![b]() ![c](x", {}},
      {"![!\n[x](/tmp/a.png)", {"/tmp/a.png"}},
      // Long runs: the alt text of a pasted page, an image that never closes, "![" many times
      // before one late bracket, a source that never closes (none overflows the stack, each
      // ends at once).
      {"![" + std::string(300000, 'a') + "](/tmp/a.png)", {"/tmp/a.png"}},
      {"![" + std::string(300000, 'a'), {}},
      {"![a](" + std::string(1 << 20, 'y'), {}},
      {[] {
         std::string s;
         for (int i = 0; i < 150000; ++i) s += "![";
         return s + "]";
       }(),
       {}},
      {"![a]](/x.png)", {}},
      {"![![a](/tmp/a.png)", {"/tmp/a.png"}},
      {"![a](/tmp/a.png)![b](/tmp/b.png)", {"/tmp/a.png", "/tmp/b.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pastedImageSources(c.paste), c.sources) << c.paste.substr(0, 80);
}

TEST(ImageRefs, SavedImagesShowAsNumberedMarks) {
  struct Case {
    std::string line;
    std::string shown;
  } cases[] = {
      {"look @.vusk/attachments/clipboard-20261229-101010.123456-000001.png and "
       "@.vusk/attachments/v1/" + std::string(64, 'a') + ".jpg",
       "look [image1] and [image2]"},
      {"x@.vusk/attachments/clipboard-20261229-101010.123456.png", "x@.vusk/attachments/clipboard-20261229-101010.123456.png"},
      // A name no attachment has, with a long run where the matcher used to recurse per digit.
      {"@.vusk/attachments/clipboard-20261229-101010." + std::string(200000, '7') + ".png",
       "@.vusk/attachments/clipboard-20261229-101010." + std::string(200000, '7') + ".png"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayLineForImageRefs(c.line), c.shown) << c.line.substr(0, 80);
}

TEST(PastedFileRef, AnExistingFileNamedWithASlashOnly) {
  testing::TempDir dir;
  dir.Write("notes.txt", "n");
  std::filesystem::create_directories(dir.path() / "folder");
  const std::string file = (dir.path() / "notes.txt").string();
  EXPECT_EQ(pastedFileRef(file), "@" + file);
  EXPECT_EQ(pastedFileRef((dir.path() / "folder").string()), std::nullopt);
  EXPECT_EQ(pastedFileRef((dir.path() / "missing.txt").string()), std::nullopt);
  EXPECT_EQ(pastedFileRef("notes.txt"), std::nullopt);  // no slash: typed text, not a path
  EXPECT_EQ(pastedFileRef("/dev/zero"), std::nullopt);  // a device would be read without end
}

// A tool's failure on a Chinese screen: the engine's English words said by their cause (paths and
// file names, Chinese ones too, say nothing about it: "settings.json" is no damaged file), the
// program's own Chinese words and the notices it knows as they are; an English screen keeps the
// engine's words.
TEST(ToolErrorWords, AnEnglishFailureIsSaidByItsCauseOnAChineseScreen) {
  struct Case {
    std::string err, zh;
  };
  const std::vector<Case> cases = {
      {"read /w/缺失.txt: open /w/缺失.txt: no such file or directory", "程序未能完成操作：文件或文件夹不存在"},
      {"读取脱敏设置: open /w/a.txt: permission denied", "读取脱敏设置：没有访问权限"},
      {"案件材料不存在", "案件材料不存在"},
      {"管道 is not a regular file or a folder", "程序未能完成操作：不是可安全读取的普通文件或文件夹"},
      {"ripgrep: /w/nope: No such file or directory (os error 2)", "程序未能完成操作：文件或文件夹不存在"},
      {"fifo.txt is not a regular file or a folder", "程序未能完成操作：不是可安全读取的普通文件或文件夹"},
      {"open /w/settings.json: permission denied", "程序未能完成操作：没有访问权限"},
      {"read /w/big.log: file larger than 10 MiB", "程序未能完成操作：超过安全上限"},
      {"bash: context deadline exceeded", "程序未能完成操作：等待超时"},
      {"context canceled", "已取消"},
      {"invalid pattern: missing ]", "程序未能完成操作：程序内部错误"},
      {"blocked by permission policy", "已按权限设置拒绝"},
      {"blocked: 不在工作区内", "已拦截：不在工作区内"},
      {"tool output truncated: 10 of 30 bytes elided; full output saved to /w/out.txt",
       "工具输出过长，已省略 10 字节（共 30 字节）；完整输出已保存到 /w/out.txt"},
      {"question q-7 withdrawn: context canceled", "提问已撤回：已取消"},
      // Invalid UTF-8, in a file name and in a word, is no Chinese and no cause.
      {"open /w/\xff\xfe.txt: no such file or directory", "程序未能完成操作：文件或文件夹不存在"},
      {"\xe5\x90 \xff: permission denied", "程序未能完成操作：没有访问权限"},
  };
  i18n::DetectLanguage("zh");
  for (const Case& c : cases) EXPECT_EQ(toolErrorWords(c.err), c.zh) << c.err;
  // On the screen: the same words, control characters shown, not obeyed.
  EXPECT_EQ(viewToolError("open /w/a\x1b[2J: no such file or directory"), "程序未能完成操作：文件或文件夹不存在");
  i18n::DetectLanguage("en");
  for (const Case& c : cases) EXPECT_EQ(toolErrorWords(c.err), c.err);
}

// A tool server's error shaped like one of the engine's notices, however long, is read without
// running out of stack (a regular expression recursed once a character and crashed at 100 KB);
// a failure of many megabytes is read in one pass.
TEST(ToolErrorWords, ANoticeOfAMegabyteIsRead) {
  const std::string tail(1 << 20, 'a');
  EXPECT_EQ(viewEngineText("approval request 7 withdrawn: " + tail), "approval request withdrawn: " + tail);
  EXPECT_EQ(viewEngineText("tool output truncated: 1 of 2 bytes elided; full output saved to " + tail),
            "tool output truncated: 1 of 2 bytes elided; full output saved to " + tail);
  EXPECT_EQ(viewEngineText("tool output truncated: 1 of " + tail), "tool output truncated: 1 of " + tail);
  std::string steps;
  for (int i = 0; i < 200000; ++i) steps += "open x: ";
  i18n::DetectLanguage("zh");
  EXPECT_EQ(toolErrorWords(steps + "no such file"), "程序未能完成操作：文件或文件夹不存在");
  i18n::DetectLanguage("en");
}

}  // namespace
}  // namespace vusk::chat
