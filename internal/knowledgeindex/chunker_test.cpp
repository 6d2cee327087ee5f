/*
 * Checks the chunker through its public functions: heading recognition on single lines first, then
 * whole documents for hierarchy, degenerate input, long sections, line endings, cancellation and
 * limits. Most document tests go through MustChunk, which supplies a fixed title and document
 * hash, so differences in identifiers come from the path, the position or the content. Expected
 * offsets are bytes, which is why character counts are multiplied by 3 for Chinese text.
 */
#include "internal/knowledgeindex/chunker.h"

#include <gtest/gtest.h>

namespace vusk::knowledgeindex {
namespace {

using Path = std::vector<std::string>;

// An error marks the test as failed but does not stop it: the caller then gets an empty list.
std::vector<Chunk> MustChunk(std::string_view text, std::string_view path = "法律/民法典.md",
                             std::string_view hash = "dochash") {
  auto got = ChunkDocument(Context::Background(), path, "民法典", text, hash);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Text());
  return got.ok() ? *got : std::vector<Chunk>{};
}

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ParseHeadingMarker, RecognisesEachKindOfHeading) {
  struct Case {
    std::string line;
    int level;  // 0: not a heading
    std::string label, article;
  };
  // Borderline lines are pinned here as well: "2.5 mm" counts as numbered paragraph 2, seven
  // hashes are no heading, and a byte-order mark is not trimmed, so the hash behind it goes
  // unseen.
  const Case cases[] = {
      {"# 第一条 总则", 1, "第一条 总则", ""},
      {"###   标题  ", 3, "标题", ""},
      {"####### 七级", 0, "", ""},
      {"第一条\u3000总则", 4, "第一条 总则", "第一条"},
      {"第一条", 4, "第一条", "第一条"},
      {"第十二条之一 违约金", 4, "第十二条之一 违约金", "第十二条之一"},
      {"第12条 赔偿", 4, "第12条 赔偿", "第12条"},
      {"第三章 总则", 2, "第三章 总则", ""},
      {"  第一编 总则  ", 1, "第一编 总则", ""},
      {"第二节 合同的订立", 3, "第二节 合同的订立", ""},
      {"本院认为：", 2, "本院认为", ""},
      {"判决如下:", 2, "判决如下", ""},
      {"本院认为，被告应当承担责任", 0, "", ""},
      {"2.5 mm", 2, "2. 5 mm", ""},
      {"2024.01.01", 0, "", ""},
      {"十、其他", 2, "十、其他", ""},
      {"3、其他", 2, "3. 其他", ""},
      {"\uFEFF# 标题", 0, "", ""},
      {"   ", 0, "", ""},
      {"普通段落", 0, "", ""},
  };
  for (const Case& c : cases) {
    auto m = ParseHeadingMarker(c.line);
    // Without the `continue`, the checks below would read an empty optional.
    if (c.level == 0) {
      EXPECT_FALSE(m.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.line;
    EXPECT_EQ(m->Level, c.level) << c.line;
    EXPECT_EQ(m->Label, c.label) << c.line;
    EXPECT_EQ(m->ArticleNumber, c.article) << c.line;
  }
  // The limit counts characters, not bytes: 400 characters (1200 bytes) are cut to 300 (900
  // bytes).
  auto longer = ParseHeadingMarker("# " + Repeat("长", 400));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->Label, Repeat("长", 300));
}

TEST(ChunkDocument, FollowsTheLegalHierarchy) {
  const std::string text =
      "前言文字\n"
      "第一编 总则\n"
      "第一章 基本规定\n"
      "第一条 为了保护民事主体的合法权益。\n"
      "第三章 违约责任\n"
      "本章说明。\n"
      "第五条 当事人一方违约的，应当支付违约金。\n"
      "本院认为：\n"
      "第六条 赔偿。\n";
  const std::vector<Chunk> chunks = MustChunk(text);
  struct Want {
    std::optional<Path> path;
    std::string article, content;
  };
  // 第三章 has the level of 第一章 and so replaces it together with its article. 本院认为 also has level 2
  // and ends 第三章, while 第六条, at level 4, nests below it.
  const Want want[] = {
      {std::nullopt, "", "前言文字"},
      {Path{"第一编 总则"}, "", "第一编 总则"},
      {Path{"第一编 总则", "第一章 基本规定"}, "", "第一章 基本规定"},
      {Path{"第一编 总则", "第一章 基本规定", "第一条 为了保护民事主体的合法权益。"}, "第一条",
       "第一条 为了保护民事主体的合法权益。"},
      {Path{"第一编 总则", "第三章 违约责任"}, "", "第三章 违约责任\n本章说明。"},
      {Path{"第一编 总则", "第三章 违约责任", "第五条 当事人一方违约的，应当支付违约金。"}, "第五条",
       "第五条 当事人一方违约的，应当支付违约金。"},
      {Path{"第一编 总则", "本院认为"}, "", "本院认为："},
      {Path{"第一编 总则", "本院认为", "第六条 赔偿。"}, "第六条", "第六条 赔偿。"},
  };
  ASSERT_EQ(chunks.size(), std::size(want));
  int64_t previous_end = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].HeadingPath, want[i].path) << i;
    EXPECT_EQ(chunks[i].ArticleNumber, want[i].article) << i;
    EXPECT_EQ(chunks[i].Content, want[i].content) << i;
    EXPECT_EQ(chunks[i].ChunkIndex, static_cast<int64_t>(i));
    // Holds only because no section in this text is blank, which would leave a gap, or over 2400
    // characters, which would make fragments overlap.
    EXPECT_EQ(chunks[i].CharStart, previous_end) << i;  // sections tile the text
    // The content must start exactly at CharStart; the fragment may run on after it, here by the
    // line feed that trimming removed.
    EXPECT_EQ(text.substr(static_cast<size_t>(chunks[i].CharStart),
                          static_cast<size_t>(chunks[i].CharEnd - chunks[i].CharStart))
                  .find(want[i].content),
              0u);
    previous_end = chunks[i].CharEnd;
    EXPECT_EQ(chunks[i].Title, "民法典");
    EXPECT_EQ(chunks[i].DocumentHash, "dochash");
    EXPECT_EQ(chunks[i].ID.size(), 64u);
    EXPECT_EQ(chunks[i].ChunkHash.size(), 64u);
    EXPECT_EQ(chunks[i].ProvenanceID.size(), 24u);
  }
  // The last chunk's range includes the final line feed, although its content does not.
  EXPECT_EQ(previous_end, static_cast<int64_t>(text.size()));
}

TEST(ChunkDocument, PlainAndDegenerateDocuments) {
  EXPECT_TRUE(MustChunk("").empty());
  // The ideographic space counts as white space too, so the one section is blank and yields no
  // chunk.
  EXPECT_TRUE(MustChunk(" \n\u3000\n\t").empty());
  const std::string plain = "没有标题的一段文字。\n第二行。";
  auto one = MustChunk(plain);
  ASSERT_EQ(one.size(), 1u);
  // An absent path, as opposed to an empty one, marks text before any heading.
  EXPECT_FALSE(one[0].HeadingPath.has_value());
  EXPECT_EQ(one[0].CharStart, 0);
  EXPECT_EQ(one[0].CharEnd, static_cast<int64_t>(plain.size()));
  // Two heading lines in a row: the first is a section, and a chunk, of its own.
  auto two = MustChunk("# 甲\n## 乙\n正文");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Content, "# 甲");
  EXPECT_EQ(two[1].HeadingPath, (Path{"甲", "乙"}));
  // The path cuts a long heading; the content keeps the whole line.
  auto longer = MustChunk("# " + Repeat("长", 400) + "\n正文");
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_EQ((*longer[0].HeadingPath)[0], Repeat("长", 300));
  // Content is cut from the text itself, so the limit on labels does not touch it.
  EXPECT_NE(longer[0].Content.find(Repeat("长", 400)), std::string::npos);
  // A byte-order mark hides the first heading.
  auto bom = MustChunk("\uFEFF# 标题\n正文");
  ASSERT_EQ(bom.size(), 1u);
  EXPECT_FALSE(bom[0].HeadingPath.has_value());
  // NUL bytes are dropped before anything else.
  auto nul = MustChunk(std::string("a\0b", 3));
  ASSERT_EQ(nul.size(), 1u);
  EXPECT_EQ(nul[0].Content, "ab");
}

TEST(ChunkDocument, LongSectionsSplitWithOverlap) {
  // No separator at all: cut at exactly 2400 characters, next fragment 160 before the cut.
  const std::string flat = Repeat("字", 5000);
  auto chunks = MustChunk(flat);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].CharStart, 0);
  EXPECT_EQ(chunks[0].CharEnd, 2400 * 3);
  EXPECT_EQ(chunks[1].CharStart, (2400 - 160) * 3);
  EXPECT_EQ(chunks[1].CharEnd, (2400 - 160 + 2400) * 3);
  // The third fragment starts at character 4640 - 160 = 4480; the 520 left fit under the maximum,
  // so it runs to the end.
  EXPECT_EQ(chunks[2].CharEnd, 5000 * 3);
  // A paragraph break anywhere in the window beats a full stop nearer its start.
  const std::string text = Repeat("字", 1850) + "。" + Repeat("字", 100) + "\n\n" + Repeat("字", 3000);
  auto split = MustChunk(text);
  ASSERT_GE(split.size(), 2u);
  // The window covers characters 1800 to 2400. The full stop at 1850 and the blank line at 1951
  // both lie inside, and the cut must come after the blank line.
  const std::string first = text.substr(0, static_cast<size_t>(split[0].CharEnd));
  EXPECT_EQ(first.substr(first.size() - 2), "\n\n");
  // The same content at another place or in another document: same hash, other identifiers.
  EXPECT_EQ(split[0].Content.size() > 0, true);
  auto here = MustChunk("甲乙", "a.md");
  auto there = MustChunk("甲乙", "b.md");
  // The two leading line feeds form a blank section that gives no chunk, so shifted[0] is the
  // section that starts at byte 2.
  auto shifted = MustChunk("\n\n# 头\n甲乙", "a.md");
  ASSERT_EQ(here.size(), 1u);
  ASSERT_EQ(there.size(), 1u);
  // The path enters the identifiers but not ChunkHash, which depends on the content alone.
  EXPECT_EQ(here[0].ChunkHash, there[0].ChunkHash);
  EXPECT_NE(here[0].ID, there[0].ID);
  EXPECT_NE(here[0].ProvenanceID, there[0].ProvenanceID);
  EXPECT_NE(shifted[0].ID, here[0].ID);
}

TEST(ChunkDocument, CRLFGivesTheSameIdentifiers) {
  // The 3000 characters at the end push the last section over the maximum, so the comparison also
  // covers cuts and overlaps inside a section.
  const std::string lf = "第一章 总则\n第一条 内容一。\n\n第二条 内容二。\n" + Repeat("字。", 1500);
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  auto a = MustChunk(lf);
  auto b = MustChunk(crlf);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  // Offsets agree because they refer to the normalised text, not to the input with its extra
  // carriage returns.
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].ID, b[i].ID);
    EXPECT_EQ(a[i].ProvenanceID, b[i].ProvenanceID);
    EXPECT_EQ(a[i].ChunkHash, b[i].ChunkHash);
    EXPECT_EQ(a[i].CharStart, b[i].CharStart);
    EXPECT_EQ(a[i].CharEnd, b[i].CharEnd);
  }
}

TEST(ChunkDocument, CancellationAndLimits) {
  // Cancelled before the call, so the first check in ChunkDocument already returns the error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = ChunkDocument(ctx, "a.md", "t", "text", "h");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Text(), "context canceled");

  // The first heading opens the text and closes nothing, so heading 20002 closes section 20001,
  // the first one past the limit. The error arises while sections are being split, before any
  // chunk is built.
  auto many = ChunkDocument(Context::Background(), "a.md", "t", Repeat("# h\n", 20002), "h");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Text(), "文档结构化章节超过每文档上限 20000");
}

}  // namespace
}  // namespace vusk::knowledgeindex
