/*
 * Runs the tool through Execute on files written below the fixture's root and compares the
 * complete output or error text. The first tests cover the window, the skipping of lines and
 * cancellation, the next ones the encodings and the limits of the peek and the detection sample.
 * The last two add a tracked context: one checks that failures read the same with and without it,
 * the other that a read decides what the write tool may do later.
 */
#include "internal/tool/builtin/read_file.h"

#include "internal/tool/builtin/edit_file_test_fixture.h"
#include "internal/tool/builtin/write_file.h"

namespace vusk::builtin {
namespace {

class ReadFileTest : public FileToolFixture {
 protected:
  // The default context has no tracker, so tests that don't pass one take the path without
  // snapshots.
  tool::CallResult ReadArgs(const json::Value& args, const tool::CallContext& ctx = {}) const {
    return MakeReadFile(root_)->Execute(ctx, Args(args));
  }
  // Each line names its own number, Lines(2) being "l1\nl2\n", so a wrong offset shows up in the
  // expected text.
  std::string Lines(int n) const {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "l" + std::to_string(i) + "\n";
    return out;
  }
};

TEST_F(ReadFileTest, NumbersTheWindowOfLines) {
  struct Case {
    std::string name;
    std::string content;
    json::Value args;  // without the path
    std::string want;
  };
  // One line more than the default limit, the smallest file that makes a default read end with the
  // paging hint.
  const std::string two_thousand_and_one = Lines(2001);
  // The expected strings fix the edges of the window: padding follows the last number shown (9 and
  // 10, not 20), a window ending at the last line has no hint, and an offset equal to the line
  // count is already past the end.
  const Case cases[] = {
      {"limit with more below", "a\nb\nc\nd\ne\n", {{"limit", 2}},
       "1\u2192a\n2\u2192b\n\n[more lines below; pass offset=2 to continue]\n"},
      {"width of the last number shown", Lines(20), {{"offset", 8}, {"limit", 2}},
       " 9\u2192l9\n10\u2192l10\n\n[more lines below; pass offset=10 to continue]\n"},
      {"exactly limit lines left", "a\nb\nc\nd\ne", {{"offset", 3}, {"limit", 2}},
       "4\u2192d\n5\u2192e\n"},
      {"offset at the end", "a\nb\nc\nd\ne\n", {{"offset", 5}},
       "(offset 5 is past EOF \u2014 file has 5 lines)"},
      {"empty file whatever the offset", "", {{"offset", 3}}, "(empty file)"},
      {"last line without line feed", "a", json::Value::object(), "1\u2192a\n"},
      {"line feed ends the line", "a\n", json::Value::object(), "1\u2192a\n"},
      {"carriage return before line feed dropped", "a\r\n", json::Value::object(), "1\u2192a\n"},
      {"lone line feed is one empty line", "\n", json::Value::object(), "1\u2192\n"},
      {"negative offset counts as 0", "a\nb\n", {{"offset", -3}, {"limit", 1}},
       "1\u2192a\n\n[more lines below; pass offset=1 to continue]\n"},
      {"byte-order mark not shown", "\xEF\xBB\xBFhead\n", json::Value::object(), "1\u2192head\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f.txt", c.content);
    json::Value args = c.args;
    args["path"] = "f.txt";
    tool::CallResult got = ReadArgs(args);
    ASSERT_TRUE(got.ok()) << got.Err->Text();
    EXPECT_EQ(got.Text, c.want);
  }

  // A limit below 1 means 2000 lines.
  Write("long.txt", two_thousand_and_one);
  for (int limit : {0, -1}) {
    tool::CallResult got = ReadArgs({{"path", "long.txt"}, {"limit", limit}});
    ASSERT_TRUE(got.ok());
    EXPECT_NE(got.Text.find("2000\u2192l2000\n\n[more lines below; pass offset=2000 to continue]\n"),
              std::string::npos);
    EXPECT_EQ(got.Text.find("l2001"), std::string::npos);
  }
}

// Lines before the offset are only counted: a line too long to show does not stop a read that
// starts after it, and a huge offset reports the end. A cancelled call stops reading.
TEST_F(ReadFileTest, OffsetSkipsWithoutKeepingAndCancelStops) {
  // Three lines: one 10 bytes over the maximum, "after", and ten letters without a line feed.
  Write("big.txt", std::string(readFileMaxLine + 10, 'x') + "\nafter\n" + std::string(10, 'y'));
  // The hint here comes from the unterminated third line, which scan takes only after the source
  // has ended.
  tool::CallResult after = ReadArgs({{"path", "big.txt"}, {"offset", 1}, {"limit", 1}});
  ASSERT_TRUE(after.ok()) << after.Err->Text();
  EXPECT_EQ(after.Text, "2\u2192after\n\n[more lines below; pass offset=2 to continue]\n");
  // 2^50 is 1125899906842624. All three lines are passed over, and the last one is counted
  // although no line feed closes it.
  tool::CallResult past = ReadArgs({{"path", "big.txt"}, {"offset", int64_t{1} << 50}});
  ASSERT_TRUE(past.ok()) << past.Err->Text();
  EXPECT_EQ(past.Text, "(offset 1125899906842624 is past EOF \u2014 file has 3 lines)");
  EXPECT_FALSE(ReadArgs({{"path", "big.txt"}}).ok());  // the long line itself is still refused

  // Cancelled before the call, so the first check in scan's loop returns the error before a piece
  // is taken.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  tool::CallContext ctx;
  ctx.ctx = cancelled;
  tool::CallResult stopped = ReadArgs({{"path", "big.txt"}, {"offset", 1}}, ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.Err->Text().find("context canceled"), std::string::npos) << stopped.Err->Text();
}

TEST_F(ReadFileTest, ShowsChineseTextOfEveryEncoding) {
  // Enough ASCII for text without a mark to be recognised as UTF-16.
  const std::string text = "Article 1 (合同双方)\r\nArticle 2 (违约责任)\n";
  // The carriage return of the first line must be gone in each encoding, which shows that line
  // ends are handled after decoding.
  const std::string want = "1\u2192Article 1 (合同双方)\n2\u2192Article 2 (违约责任)\n";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"GB18030", ToCharset(text, "GB18030")},
      {"UTF-16LE with mark", "\xFF\xFE" + ToCharset(text, "UTF-16LE")},
      {"UTF-16BE with mark", "\xFE\xFF" + ToCharset(text, "UTF-16BE")},
      {"UTF-16LE without mark", ToCharset(text, "UTF-16LE")},
      {"UTF-16BE without mark", ToCharset(text, "UTF-16BE")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that the conversion really changed the bytes; otherwise the case would only
    // repeat a plain UTF-8 read.
    ASSERT_NE(c.bytes, text);
    Write("zh.txt", c.bytes);
    tool::CallResult got = ReadArgs({{"path", "zh.txt"}});
    ASSERT_TRUE(got.ok()) << got.Err->Text();
    EXPECT_EQ(got.Text, want);
  }
}

TEST_F(ReadFileTest, StreamsLargeGB18030FilesPastTheDetectionSample) {
  // Three-byte-long lines in GB18030 put the sample's end in the middle of a character unless it
  // is cut at a line end.
  std::string text;
  int n = 0;
  while (text.size() < 3 * readFileDetectSample) text += "第" + std::to_string(++n) + "行，当事人陈述。\n";
  // The loop measured UTF-8 bytes, and the converted file is smaller: a line with a five-digit
  // number takes 33 bytes in UTF-8 and 24 in GB18030. It still holds more than twice the detection
  // sample, so later text has to come through the streaming decoder.
  Write("big.txt", ToCharset(text, "GB18030"));
  // Asking for the last line alone makes the reader decode and count all the others; a lost or
  // doubled line feed at a piece boundary would change the result.
  tool::CallResult got = ReadArgs({{"path", "big.txt"}, {"offset", n - 1}});
  ASSERT_TRUE(got.ok()) << got.Err->Text();
  EXPECT_EQ(got.Text, std::to_string(n) + "\u2192第" + std::to_string(n) + "行，当事人陈述。\n");
}

TEST_F(ReadFileTest, NulByteOnlyRefusesWithinThePeek) {
  // 9000 bytes put the NUL behind the 8192 that are searched for one.
  std::string late(9000, 'x');
  // The length is given because a string built from the bare literal would end at its first byte,
  // the NUL.
  late += std::string("\0y\n", 3);
  Write("late.bin", late);
  tool::CallResult got = ReadArgs({{"path", "late.bin"}});
  ASSERT_TRUE(got.ok());
  EXPECT_NE(got.Text.find(std::string("\0y", 2)), std::string::npos);
}

TEST_F(ReadFileTest, Failures) {
  // The NUL is the third byte, well inside the peek. The length of 4 keeps it in the string.
  Write("bin.dat", std::string("PK\0\3", 4));
  // Its single line is 2097152 bytes, twice the maximum line length.
  Write("huge.txt", std::string(2 * 1024 * 1024, 'a') + "\n");
  std::filesystem::create_directories(P("dir"));
  struct Case {
    std::string name;
    std::string args;
    std::string want;
    std::string code;
  };
  const Case cases[] = {
      {"not an object", "[1]", "invalid args: arguments must be a JSON object", ""},
      {"wrong type", R"({"path":"a","offset":"2"})", "invalid args: field \"offset\" must be an integer", ""},
      {"empty path", R"({"path":""})", "path is required", ""},
      {"directory", R"({"path":"dir"})",
       P("dir") + " is a directory, not a file \u2014 use the ls tool to list it, or read a "
                  "specific file inside it",
       ""},
      {"missing", R"({"path":"none.txt"})",
       "read " + P("none.txt") + ": open " + P("none.txt") + ": no such file or directory", ""},
      {"binary", R"({"path":"bin.dat"})",
       "read_file binary content: file " + P("bin.dat") +
           " (NUL byte detected); use `bash hexdump` or another tool",
       std::string(kReadFileBinaryCode)},
      {"line too long", R"({"path":"huge.txt"})", "scan: token too long", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Execute returns errors from separate branches with and without a tracker, so each case runs
    // through both and must give the same text and code.
    for (const tool::CallContext& ctx : {tool::CallContext{}, Tracked()}) {
      tool::CallResult got = MakeReadFile(root_)->Execute(ctx, c.args);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.Err->Text(), c.want);
      EXPECT_EQ(got.Text, "");
      if (!c.code.empty()) EXPECT_TRUE(got.Err->Has(c.code));
    }
  }
}

TEST_F(ReadFileTest, RecordsWhatItReadForTheWriters) {
  auto write = MakeWriteFile(Roots(), root_);
  Write("seen.txt", "old\n");
  Write("unseen.txt", "old\n");
  // The successful read records the version of seen.txt. The calls of Tracked() have to share one
  // tracker, since the write below relies on what this read left there.
  ASSERT_TRUE(ReadArgs({{"path", "seen.txt"}}, Tracked()).ok());

  tool::CallResult unseen = write->Execute(Tracked(), Args({{"path", "unseen.txt"}, {"content", "new"}}));
  ASSERT_FALSE(unseen.ok());
  EXPECT_TRUE(unseen.Err->Has(filecas::kNotObservedCode));
  // A refused write must leave the content as it was.
  EXPECT_EQ(Read("unseen.txt"), "old\n");
  EXPECT_TRUE(write->Execute(Tracked(), Args({{"path", "seen.txt"}, {"content", "new"}})).ok());
  EXPECT_EQ(Read("seen.txt"), "new");

  // A missing file that was read may be created, unless someone else created it meanwhile.
  ASSERT_FALSE(ReadArgs({{"path", "new1.txt"}}, Tracked()).ok());
  // The read fails, yet the absence is recorded, and that is what a later creation is compared
  // with.
  ASSERT_FALSE(ReadArgs({{"path", "new2.txt"}}, Tracked()).ok());
  EXPECT_TRUE(write->Execute(Tracked(), Args({{"path", "new1.txt"}, {"content", "x"}})).ok());
  Write("new2.txt", "theirs");
  tool::CallResult raced = write->Execute(Tracked(), Args({{"path", "new2.txt"}, {"content", "x"}}));
  ASSERT_FALSE(raced.ok());
  // The guard refuses (its text is its own business); the other file stays.
  EXPECT_EQ(raced.Err->Text().rfind("write " + P("new2.txt") + ": FS_", 0), 0u) << raced.Err->Text();
  EXPECT_EQ(Read("new2.txt"), "theirs");
}

}  // namespace
}  // namespace vusk::builtin
