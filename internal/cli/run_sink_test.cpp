/*
 * Feeds hand-made events to the two sinks and compares the bytes and totals that come out, along
 * with the helpers for arguments, row counts and the metrics file. No real terminal is needed:
 * passing TextSink a renderer is what makes it act as on one. Output is caught in a memory stream,
 * a temporary file or /dev/full, which also leads Print through its different write paths.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/cli/run.h"
#include "internal/i18n/language.h"

namespace vusk::cli {
namespace {

TEST(CompactArgsTest, CutsPastOneHundredTwentyCodePoints) {
  struct Case {
    std::string in, want;
  };
  // 121 characters of three bytes each: the cut must fall at byte 360, which shows that code
  // points are counted and not bytes.
  std::string han;
  for (int i = 0; i < 121; ++i) han += "法";
  // The runs of plain letters and Han characters are not JSON, so they take the raw path. In the
  // last case the content passes 64 KiB and its escape stays as written: 13 bytes of opening, 6 of
  // escape and 101 letters make the 120 shown.
  const Case cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::string(120, 'a') + "..."},
      {han, han.substr(0, 120 * 3) + "..."},
      // Escaped characters shown as themselves; a control character stays escaped.
      {R"({"path": "\u5408\u540c.txt", "q": "a\u0007"})", "{\"path\":\"合同.txt\",\"q\":\"a\\u0007\"}"},
      // A write's whole content is not read again for a display of 120 characters.
      {"{\"content\": \"\\u5408" + std::string(70000, 'a') + "\"}", "{\"content\": \"\\u5408" + std::string(101, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactArgs(c.in), c.want);
}

TEST(StreamedRowsTest, CountsWrappedRowsAndLineFeeds) {
  struct Case {
    std::string text;
    int width;
    int want;
  };
  // In the mixed case at width 20, 40 letters wrap once, the two line feeds add 2 and 41 letters
  // wrap twice, 5 rows in all. The 24 cells at width 10 give (24 - 1) / 10 = 2.
  const Case cases[] = {
      {"", 80, 0},
      {"short", 80, 0},
      {std::string(80, 'a'), 80, 0},
      {std::string(81, 'a'), 80, 1},
      {"a\nb\n", 80, 2},
      {std::string(40, 'a') + "\n\n" + std::string(41, 'b'), 20, 2 + 1 + 2},
      {"\x1b[1;31m" + std::string(20, 'a') + "\x1b[0m", 20, 0},  // colours take no cells
      {"合同合同合同合同合同合同", 10, 2},  // 24 cells: wide characters take two
      {std::string(81, 'a'), 0, 1},                                     // no width: 80
  };
  for (const Case& c : cases) EXPECT_EQ(streamedRows(c.text, c.width), c.want) << c.text;
  // Only the one wide character counts; the colour codes on both sides take no cells.
  EXPECT_EQ(visibleWidth("\x1b[2m法\x1b[0m"), 2);
}

// On a terminal the streamed raw answer is replaced by its rendering; elsewhere it stays.
TEST(TextSinkTest, RendersTheFinishedAnswerOverTheStreamedText) {
  struct Case {
    const char* name;
    bool renderer;
    std::string text;
    // Compared with the whole output, streamed text included.
    std::string want_tail;
  };
  // One line feed and no line over 40 cells, so the redraw moves up one row; "ok" stays on its row
  // and needs no upward move.
  const std::string answer = "**Done**\nline two";
  // The last case spans 250 rows, past the redraw limit of 200, so the raw text stays and only a
  // line feed closes it.
  const Case cases[] = {
      {"pipe", false, answer, answer + "\n"},
      {"terminal", true, answer, answer + "\r\x1b[1A\x1b[0J" + chat::mdRenderer(40).Render(answer)},
      {"terminal, one line", true, "ok", "ok\r\x1b[0J" + chat::mdRenderer(40).Render("ok")},
      {"terminal, too long to redraw", true, std::string(250, '\n') + "x", std::string(250, '\n') + "x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* buf = nullptr;
    size_t len = 0;
    // A memory stream has no descriptor, so these prints go through fwrite and fflush.
    std::FILE* out = open_memstream(&buf, &len);
    {
      // The sink's width matches the renderer's 40 columns, since the row count is taken from the
      // former.
      TextSink sink(out, false, c.renderer ? std::optional<chat::mdRenderer>(chat::mdRenderer(40)) : std::nullopt, 40);
      sink.Emit(event::Event{.Kind = event::Kind::Text, .Text = c.text});
      // The message repeats the text streamed just before, which the redraw depends on to find the
      // first row.
      sink.Emit(event::Event{.Kind = event::Kind::Message, .Text = c.text});
    }
    // The buffer and its length are final only once the stream is closed; the buffer then belongs
    // to the test, which frees it.
    std::fclose(out);
    std::string got(buf, len);
    std::free(buf);
    EXPECT_EQ(got, c.want_tail);
  }
}

// Text from the model, a tool or a file carries escape sequences that would clear the screen,
// retitle the window or set the clipboard: on a terminal they are shown as text, in a pipe the
// model's own text is passed on as it is.
TEST(TextSinkTest, OnATerminalOutsideTextCannotDriveIt) {
  const std::string clipboard = "\x1b]52;c;ZXZpbA==\x07", clear = "\x1b[2J", title = "\x1b]0;owned\x07";
  event::Event dispatch{.Kind = event::Kind::ToolDispatch};
  dispatch.Tool.Name = "bash" + title;
  // A raw escape byte is not valid inside a JSON string, so CompactArgs passes the arguments on as
  // written and the sanitizing in the sink has to deal with it.
  dispatch.Tool.Args = "{\"command\":\"" + clear + "\"}";
  event::Event failed{.Kind = event::Kind::ToolResult};
  failed.Tool.Name = "read_file";
  failed.Tool.Err = "open " + title + ": no such file";
  event::Event compacted{.Kind = event::Kind::CompactionDone};
  compacted.Compaction.Summary = "summary " + clear;
  // The sequences travel through each kind of event that prints outside text, so a case in Emit
  // that skipped Shown would let one through.
  const std::vector<event::Event> events = {
      {.Kind = event::Kind::Reasoning, .Text = "think " + clipboard},
      {.Kind = event::Kind::Text, .Text = "answer " + clipboard},
      {.Kind = event::Kind::Message, .Text = "answer " + clipboard},
      dispatch,
      failed,
      {.Kind = event::Kind::Notice, .Text = "notice " + clear},
      {.Kind = event::Kind::Phase, .Text = "phase" + title},
      compacted,
  };
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    {
      // Reasoning is switched on, as its text would otherwise not be printed and its sequence not
      // be tested.
      TextSink sink(out, true, terminal ? std::optional<chat::mdRenderer>(chat::mdRenderer(80)) : std::nullopt, 80);
      for (const event::Event& ev : events) sink.Emit(ev);
    }
    std::fclose(out);
    const std::string got(buf, len);
    std::free(buf);
    for (const std::string& seq : {clipboard, clear, title}) {
      // One comparison covers both directions: on a terminal the sequence must be gone, in a pipe
      // it must still be there byte for byte.
      EXPECT_EQ(got.find(seq) == std::string::npos, terminal) << got;
    }
    if (terminal) {
      // BEL ends two of the sequences, so a lone one left behind would show that only the escape
      // character was replaced.
      EXPECT_EQ(got.find('\x07'), std::string::npos) << got;
      EXPECT_NE(got.find("answer ^[]52;c;ZXZpbA==^G"), std::string::npos) << got;
      EXPECT_NE(got.find("  -> bash^[]0;owned^G {\"command\":\"^[[2J\"}"), std::string::npos) << got;
    }
  }
}

// On a Chinese screen a one-shot run says its own words in Chinese: the thinking mark, the
// compaction, a tool's failure by its cause, how to let refused calls run and the engine's notices.
TEST(TextSinkTest, OnAChineseScreenTheRunsOwnWordsAreChinese) {
  event::Event compacted{.Kind = event::Kind::CompactionDone};
  compacted.Compaction.Summary = "摘要";
  compacted.Compaction.Messages = 12;
  compacted.Compaction.Trigger = "auto";
  event::Event failed{.Kind = event::Kind::ToolResult};
  failed.Tool.Name = "read_file";
  // The system's cause inside the error picks the Chinese words expected below, and the path is
  // not repeated in them.
  failed.Tool.Err = "read /w/合同.txt: open /w/合同.txt: no such file or directory";
  event::Event blocked{.Kind = event::Kind::ToolResult};
  blocked.Tool.Name = "bash";
  blocked.Tool.Err = std::string(kPolicyBlock);
  // The language outlives this test, so it is set back to English below for tests that compare
  // English words. An ASSERT in between could return early and leave it Chinese.
  i18n::DetectLanguage("zh");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  {
    TextSink sink(out);
    // Without this the blocked call would print its own line but not the approval hint looked for
    // below.
    sink.HintRunFlagsOnDenial(true);
    for (const event::Event& ev : {event::Event{.Kind = event::Kind::Reasoning, .Text = "想"},
                                   event::Event{.Kind = event::Kind::CompactionStarted}, compacted, failed, blocked,
                                   event::Event{.Kind = event::Kind::Notice, .Text = "tool output truncated: 10 of 30 bytes elided"}}) {
      sink.Emit(ev);
    }
  }
  std::fclose(out);
  const std::string got(buf, len);
  std::free(buf);
  i18n::DetectLanguage("en");
  // Fragments are searched for instead of the full output, because colour codes surround the
  // dimmed lines.
  for (const char* want : {"▎ 思考中…", "⋯ 正在压缩对话…", "⋯ 上下文已压缩 · 12 条消息 · 自动",
                           "⊘ read_file 程序未能完成操作：文件或文件夹不存在\n", "⊘ bash 已按权限设置拒绝\n",
                           "`vusk run` 中无人批准工具调用", "· 工具输出过长，已省略 10 字节（共 30 字节）"}) {
    EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
  }
}

// The first failed write is reported once and the rest of the output is dropped.
TEST(TextSinkTest, AFailedWriteIsReportedOnce) {
  // On Linux this device opens normally and then fails each write with "no space left", giving a
  // real write error without filling a disk.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  int calls = 0;
  {
    TextSink sink(full);
    sink.OnWriteFailure([&] { ++calls; });
    // Only the first event reaches the device; the other two are dropped by the stored error, so
    // the callback count stays at 1.
    for (int i = 0; i < 3; ++i) sink.Emit(event::Event{.Kind = event::Kind::Text, .Text = "part"});
    EXPECT_EQ(sink.WriteError(), std::optional<std::string>("write standard output: No space left on device"));
  }
  std::fclose(full);
  EXPECT_EQ(calls, 1);
}

// In a one-shot run a blocked call names the flags that let calls run, once.
TEST(TextSinkTest, APolicyBlockNamesTheRunFlagsOnce) {
  for (bool hint : {true, false}) {
    // A temporary file has a real descriptor, so this test covers the direct write that the memory
    // streams do not reach.
    std::FILE* f = std::tmpfile();
    TextSink sink(f);
    sink.HintRunFlagsOnDenial(hint);
    event::Event blocked{.Kind = event::Kind::ToolResult};
    blocked.Tool.Name = "bash";
    blocked.Tool.Err = std::string(kPolicyBlock);
    sink.Emit(blocked);
    sink.Emit(blocked);
    // Moving from writing to reading on one stream needs a flush or a reposition in between; the
    // rewind also returns to the first byte.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    std::fclose(f);
    const std::string line = "  ⊘ bash blocked by permission policy\n";
    // Both blocked calls print their line, but the hint stands only between them, after the first.
    if (hint) {
      EXPECT_EQ(out, line + "    nobody can approve tool calls in `vusk run`: rerun with --yolo (or "
                            "--dangerously-skip-permissions) to let them run; ask and deny rules still hold\n" + line);
    } else {
      EXPECT_EQ(out, line + line);
    }
  }
}

TEST(MetricsSinkTest, CountsStepsCostAndCompactionsAndPassesEventsOn) {
  auto inner = std::make_shared<event::FuncSink>();
  MetricsSink m(inner);
  event::Event usage{.Kind = event::Kind::Usage};
  // The 10 prompt tokens are made up of the 4 cached and 6 uncached ones, the two parts the cost
  // is worked out from.
  usage.Usage = provider::Usage{.PromptTokens = 10, .CompletionTokens = 2, .TotalTokens = 12,
                                .CacheHitTokens = 4, .CacheMissTokens = 6};
  // Three different prices, so mixing up two of them would change the cost. Each step adds 4 + 12
  // + 6 = 22 millionths, 66 after three.
  usage.Pricing = provider::Pricing{.CacheHit = 1, .Input = 2, .Output = 3, .Currency = "USD"};
  for (int i = 0; i < 3; ++i) m.Emit(usage);
  m.Emit(event::Event{.Kind = event::Kind::CompactionStarted});
  m.RecordReadinessAudit({.Result = "blocked", .Recovered = true, .IncompleteTodos = 2});
  RunMetrics t = m.Totals();
  EXPECT_EQ(t.Steps, 3);
  EXPECT_EQ(t.PromptTokens, 30);
  EXPECT_DOUBLE_EQ(t.Cost, 3 * (4 * 1 + 6 * 2 + 2 * 3) / 1e6);
  EXPECT_EQ(t.Currency, "USD");
  EXPECT_EQ(t.Compactions, 1);
  EXPECT_EQ(t.ReadinessBlocks, 1);
  EXPECT_EQ(t.ReadinessRecoveries, 1);
  EXPECT_EQ(t.ReadinessIncompleteTodos, 2);
  std::string json = MetricsJSON(t);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // 6 completion tokens are 3 steps of 2.
  EXPECT_EQ(json.rfind("{\n  \"prompt_tokens\": 30,\n  \"completion_tokens\": 6,", 0), 0u) << json;
  // The last key must be followed by the closing brace with no comma.
  EXPECT_NE(json.find("\n  \"readiness_command_mismatches\": 0\n}"), std::string::npos) << json;
}

// The file goes only into a folder that is there; a missing one is an error, never created.
TEST(MetricsSinkTest, WritesOnlyIntoAFolderThatExists) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vusk-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  EXPECT_TRUE(writeMetrics(dir + "/m.json", RunMetrics{}).ok());
  Status missing = writeMetrics(dir + "/no/such/m.json", RunMetrics{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir + "/no/such/m.json: no such file or directory");
  // Looks at the topmost missing folder, so even a partly created path would be noticed.
  EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vusk::cli
