/*
 * Runs delete_range against files in a fixture directory and compares error texts, diffs and
 * resulting bytes. Successful cuts, the diff format, other encodings, refusals and the
 * read-before-write guard each have a test. Where a case checks both entry points, Preview and
 * Execute get the same argument string, which pins that they agree on the new text or on the
 * error.
 */
#include "internal/tool/builtin/delete_range.h"

#include "internal/tool/builtin/edit_file_test_fixture.h"

namespace vusk::builtin {
namespace {

class DeleteRangeTest : public FileToolFixture {
 protected:
  // Initialised after the base class, so Roots() and root_ have to be ready once the base
  // constructor ends; a value set in SetUp would come too late.
  tool::ToolPtr tool_ = MakeDeleteRange(Roots(), root_);

  // Without a value for inclusive the key is left out of the JSON, which puts the tool's default
  // of true to the test; an explicit null is a case of its own.
  static json::Value RangeArgs(const std::string& start, const std::string& end,
                               std::optional<bool> inclusive = std::nullopt) {
    json::Value args = {{"path", "r.txt"}, {"start_anchor", start}, {"end_anchor", end}};
    if (inclusive) args["inclusive"] = *inclusive;
    return args;
  }
};

TEST_F(DeleteRangeTest, CutsOutOnlyTheDeletedLines) {
  struct Case {
    std::string name;
    std::string content;
    json::Value args;
    std::string want;
  };
  // In "mixed line ends" the lone carriage return in "d\re" is no line end: lines split at line
  // feeds alone, so d and e stay on one line.
  const Case cases[] = {
      {"inclusive", "a\nb\nc\nd\n", RangeArgs("b", "c"), "a\nd\n"},
      {"inclusive by null", "a\nb\nc\nd\n",
       {{"path", "r.txt"}, {"start_anchor", "b"}, {"end_anchor", "c"}, {"inclusive", nullptr}},
       "a\nd\n"},
      {"between adjacent lines nothing", "a\nb\nc\nd\n", RangeArgs("b", "c", false), "a\nb\nc\nd\n"},
      {"between", "a\nb\nc\nd\ne\n", RangeArgs("b", "d", false), "a\nb\nd\ne\n"},
      {"one line", "a\nb\nc\n", RangeArgs("b", "b"), "a\nc\n"},
      {"every line", "a\nb\n", RangeArgs("a", "b"), ""},
      {"every line without final line feed", "a\nb", RangeArgs("a", "b"), ""},
      {"to the end without final line feed", "a\r\nb\r\nc", RangeArgs("b", "c"), "a"},
      {"last line with final line feed", "a\nb\nc\n", RangeArgs("c", "c"), "a\nb\n"},
      // Line ends outside the range stay as they are, mixed ones included.
      {"mixed line ends", "a\nb\r\nc\nd\re\n", RangeArgs("b", "b"), "a\nc\nd\re\n"},
      {"CRLF anchors match without the carriage return", "x\r\ny\r\nz\r\n", RangeArgs("y", "y"),
       "x\r\nz\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("r.txt", c.content);
    auto* previewer = dynamic_cast<const tool::Previewer*>(tool_.get());
    // Preview runs first because Execute changes the file. The equal diff afterwards also shows
    // that the preview left the file as it was.
    auto change = previewer->Preview(c.args.dump());
    ASSERT_TRUE(change.ok()) << change.error().Text();
    EXPECT_EQ(change->NewText, c.want);
    tool::CallResult got = tool_->Execute({}, c.args.dump());
    ASSERT_TRUE(got.ok()) << got.Err->Text();
    EXPECT_EQ(got.Text, change->Diff);
    EXPECT_EQ(Read("r.txt"), c.want);
    // Adjacent anchors with inclusive=false cut nothing: the call succeeds and its diff is empty.
    if (c.want == c.content) {
      EXPECT_EQ(got.Text, "");
    }
  }
}

TEST_F(DeleteRangeTest, ReturnsTheUnifiedDiff) {
  Write("r.txt", "a\nb\nc\nd\n");
  tool::CallResult got = tool_->Execute({}, RangeArgs("b", "c").dump());
  ASSERT_TRUE(got.ok());
  // The hunk header counts the context line on each side: four old lines, a to d, and two new
  // ones, a and d.
  EXPECT_EQ(got.Text, "--- a/" + P("r.txt") + "\n+++ b/" + P("r.txt") +
                          "\n@@ -1,4 +1,2 @@\n a\n-b\n-c\n d\n");
}

TEST_F(DeleteRangeTest, KeepsTheEncoding) {
  // The anchors are given as UTF-8 and matched against the decoded text, whatever the charset on
  // disk. The GB18030 case has no mark, so there the encoding has to be recognised from the bytes
  // themselves.
  const std::string text = "第一条\r\n第二条 删除\r\n第三条\r\n";
  struct Case {
    std::string charset;
    std::string mark;
  };
  for (const Case& c : {Case{"GB18030", ""}, Case{"UTF-16LE", "\xFF\xFE"}, Case{"UTF-16BE", "\xFE\xFF"}}) {
    SCOPED_TRACE(c.charset);
    Write("r.txt", c.mark + ToCharset(text, c.charset));
    tool::CallResult got = tool_->Execute({}, RangeArgs("第二条 删除", "第二条 删除").dump());
    ASSERT_TRUE(got.ok()) << got.Err->Text();
    const std::string bytes = Read("r.txt");
    // A mismatch has to end the test here: with a file shorter than the mark, the substr below
    // would throw.
    ASSERT_EQ(bytes.substr(0, c.mark.size()), c.mark);
    EXPECT_EQ(FromCharset(bytes.substr(c.mark.size()), c.charset), "第一条\r\n第三条\r\n");
  }
}

TEST_F(DeleteRangeTest, Failures) {
  Write("r.txt", "a\nb\n  c\nb\nd\ne\n");
  const std::string p = P("r.txt");
  const std::string outside = tmp_.path().parent_path().string() + "/range-outside.txt";
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"path", R"({"start_anchor":"a","end_anchor":"b"})", "path is required"},
      {"start", R"({"path":"r.txt","end_anchor":"b"})", "start_anchor is required"},
      {"end", R"({"path":"r.txt","start_anchor":"a"})", "end_anchor is required"},
      {"inclusive type", R"({"path":"r.txt","start_anchor":"a","end_anchor":"d","inclusive":"no"})",
       "invalid args: field \"inclusive\" must be a boolean"},
      {"start twice", RangeArgs("b", "d").dump(),
       "start_anchor is not unique in " + p + "; add more surrounding context"},
      {"start missing", RangeArgs("z", "d").dump(), "start_anchor not found in " + p},
      {"end twice", RangeArgs("a", "b").dump(),
       "end_anchor is not unique in " + p + "; add more surrounding context"},
      {"part of a line is no match", RangeArgs("a", "c").dump(), "end_anchor not found in " + p},
      {"leading blanks matter", RangeArgs("c", "d").dump(), "start_anchor not found in " + p},
      {"reverse order", RangeArgs("d", "  c").dump(),
       "start_anchor appears after end_anchor (lines 5 and 3)"},
      {"same line exclusive", RangeArgs("d", "d", false).dump(),
       "start_anchor and end_anchor match the same line in " + p +
           "; with inclusive=false there is nothing between them to delete"},
      {"missing file", json::Value({{"path", "none"}, {"start_anchor", "a"}, {"end_anchor", "b"}}).dump(),
       "read " + P("none") + ": open " + P("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::CallResult got = tool_->Execute({}, c.args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.Err->Text(), c.want);
    auto* previewer = dynamic_cast<const tool::Previewer*>(tool_.get());
    auto change = previewer->Preview(c.args);
    ASSERT_FALSE(change.ok());
    EXPECT_EQ(change.error().Text(), c.want);
  }
  // Unlike the other previews, this one is confined too.
  const std::string args =
      json::Value({{"path", outside}, {"start_anchor", "a"}, {"end_anchor", "b"}}).dump();
  // No file is created at the outside path. The refusal still names the roots rather than a
  // missing file, as confinement precedes the read.
  EXPECT_FALSE(tool::PreviewChange(tool_, args));
  EXPECT_NE(tool_->Execute({}, args).Err->Text().find("is outside the writable roots"),
            std::string::npos);
  EXPECT_EQ(Read("r.txt"), "a\nb\n  c\nb\nd\ne\n");
}

TEST_F(DeleteRangeTest, GoesThroughTheGuard) {
  Write("r.txt", "a\nb\nc\n");
  tool::CallResult refused = tool_->Execute(Tracked(), RangeArgs("b", "b").dump());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.Err->Text(), "write " + P("r.txt") + ": FS_NOT_OBSERVED: " + P("r.txt") +
                                     " exists but has not been read in this session; read_file "
                                     "it before changing it");
  EXPECT_EQ(Read("r.txt"), "a\nb\nc\n");
  // Observe has to record where both Tracked() contexts look, or the second call would be refused
  // as well.
  Observe("r.txt");
  EXPECT_TRUE(tool_->Execute(Tracked(), RangeArgs("b", "b").dump()).ok());
  EXPECT_EQ(Read("r.txt"), "a\nc\n");
}

}  // namespace
}  // namespace vusk::builtin
