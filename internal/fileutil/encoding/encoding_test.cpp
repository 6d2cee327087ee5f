/*
 * Checks the rules by which file bytes are classified into a Kind, decoded to UTF-8 and encoded
 * back. Tables of literal bytes settle the edge cases, and files converted by the system iconv
 * tool show that the same functions handle what other programs write. The thread through most
 * tests is the round trip: encoding what was decoded, in the kind that was detected, must give
 * back the same bytes. LossyUTF8 keeps that rule for bytes that no other kind can reproduce,
 * because it passes them through both ways. The tests that convert files need iconv on the path.
 */
#include "internal/fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vusk::encoding {
namespace {

using std::string_literals::operator""s;

// Converts `text` with the system iconv tool, the way a user's editor or script would have
// saved the file.
std::string IconvTool(const testing::TempDir& dir, const std::string& text, const char* from,
                      const char* to) {
  // Both names are fixed, so each call in the same folder overwrites the files of the call before;
  // the result is returned as a string and does not depend on them.
  auto in = dir.Write("in.txt", text);
  auto out = dir / "out.txt";
  // The s suffix makes the first operand a std::string; adding a const char* to a plain literal
  // would not compile. The quotes keep a path with spaces in one shell word.
  std::string cmd = "iconv -f "s + from + " -t " + to + " '" + in.string() + "' > '" +
                    out.string() + "'";
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns a string. Callers therefore check for an empty result themselves.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return testing::ReadFile(out);
}

TEST(EncodingTest, KindValuesAreStable) {
  // Checkpoints store these numbers.
  const std::vector<std::pair<Kind, int>> cases = {
      {Kind::UTF8, 0},    {Kind::UTF8BOM, 1},   {Kind::UTF16LE, 2},      {Kind::UTF16BE, 3},
      {Kind::GB18030, 4}, {Kind::LossyUTF8, 5}, {Kind::UTF16LENoBOM, 6}, {Kind::UTF16BENoBOM, 7},
  };
  // Compares the number, not the name, so inserting or reordering enumerators fails here even
  // though everything still compiles.
  for (auto [kind, value] : cases) EXPECT_EQ(static_cast<int>(kind), value);
}

TEST(EncodingTest, Detect) {
  struct Case {
    const char* name;
    std::string data;
    Kind want;
  };
  std::string le15, le16, be16;
  // Builds eight UTF-16 units of U+0061 in each byte order: the zeros fall on odd offsets in le16
  // and on even offsets in be16.
  for (int i = 0; i < 16; ++i) {
    le16 += (i % 2 == 0) ? 'a' : '\0';
    be16 += (i % 2 == 0) ? '\0' : 'a';
  }
  // Seven whole pairs and a single 'a'. Zero bytes are valid UTF-8, so below the length limit the
  // data counts as UTF8.
  le15 = le16.substr(0, 15);
  // All three zeros sit at odd offsets, the little-endian side, and 3 of 32 is about 9 %.
  std::string few_zeros(64, 'x');
  few_zeros[1] = few_zeros[9] = few_zeros[31] = '\0';  // 3 of 32 pairs: under 30 %
  // Rows with \x00 need the s suffix, since a std::string built from a plain literal ends at the
  // first zero. EF BB is no complete mark but is a well-formed GB18030 pair in the GB2312 range,
  // hence GB18030. In the latin-1 row, E9 before a space is malformed, while E9 73 is a valid pair
  // that lies outside that range, so nothing there speaks for Chinese.
  const Case cases[] = {
      {"empty", "", Kind::UTF8},
      {"ascii", "hello\n", Kind::UTF8},
      {"utf8 chinese", "合同第三条\n", Kind::UTF8},
      {"utf8 mark alone", "\xEF\xBB\xBF", Kind::UTF8BOM},
      {"utf8 mark and text", "\xEF\xBB\xBFhi", Kind::UTF8BOM},
      {"partial utf8 mark", "\xEF\xBB", Kind::GB18030},
      {"utf16le mark wins", "\xFF\xFE\x00\x00"s, Kind::UTF16LE},
      {"utf16be mark", "\xFE\xFF\x00\x41"s, Kind::UTF16BE},
      {"15 bytes too short for utf16", le15, Kind::UTF8},
      {"16 bytes little-endian", le16, Kind::UTF16LENoBOM},
      {"16 bytes big-endian", be16, Kind::UTF16BENoBOM},
      {"few zero bytes", few_zeros, Kind::UTF8},
      {"gb18030 chinese", "\xBA\xCF\xCD\xAC", Kind::GB18030},  // 合同
      {"latin-1", "caf\xE9 r\xE9sum\xE9\n", Kind::LossyUTF8},
      {"lone high byte", "abc\x80", Kind::LossyUTF8},
      {"truncated gb18030", "abc\x81", Kind::LossyUTF8},
      {"0xFF byte", "a\xFFz", Kind::LossyUTF8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Detect(c.data), c.want) << c.name;
  }
}

TEST(EncodingTest, DetectQuickLooksOnlyAtTheMark) {
  EXPECT_EQ(DetectQuick("\xFF\xFE\x01\x02\x03"), Kind::UTF16LE);
  EXPECT_EQ(DetectQuick("\xFE\xFF"), Kind::UTF16BE);
  EXPECT_EQ(DetectQuick("\xEF\xBB\xBFx"), Kind::UTF8BOM);
  // Detect calls these same bytes GB18030. UTF8 from DetectQuick therefore means no more than that
  // no mark was found.
  EXPECT_EQ(DetectQuick("\xBA\xCF\xCD\xAC"), Kind::UTF8);
  EXPECT_EQ(DetectQuick(""), Kind::UTF8);
  // Five bytes are fewer than the 16 at which the Detect cases first recognise UTF-16 without a
  // mark.
  EXPECT_EQ(DetectUTF16NoBOM("short"), std::make_pair(Kind::UTF8, false));
}

TEST(EncodingTest, ExactBytes) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string bytes;
  };
  // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D
  // and whose lower ten bits 0x200 give DE00. Little-endian order writes that as 3D D8 00 DE.
  const Case cases[] = {
      {"utf16le with mark", "A\U0001F600", Kind::UTF16LE, "\xFF\xFE\x41\x00\x3D\xD8\x00\xDE"s},
      {"utf16be without mark", "A\U0001F600", Kind::UTF16BENoBOM, "\x00\x41\xD8\x3D\xDE\x00"s},
      {"utf16be with mark", "A", Kind::UTF16BE, "\xFE\xFF\x00\x41"s},
      {"utf8 mark is added even before U+FEFF", "\xEF\xBB\xBFx", Kind::UTF8BOM,
       "\xEF\xBB\xBF\xEF\xBB\xBFx"},
      {"invalid utf8 bytes become U+FFFD each", "a\xC3", Kind::UTF16LENoBOM,
       "\x61\x00\xFD\xFF"s},
      {"gb18030", "合同", Kind::GB18030, "\xBA\xCF\xCD\xAC"},
      {"lossy passes through", "caf\xE9", Kind::LossyUTF8, "caf\xE9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.text, c.kind), c.bytes) << c.name;
  }
}

TEST(EncodingTest, DecodeOfDamagedInput) {
  struct Case {
    const char* name;
    std::string data;
    Kind kind;
    std::string want;
  };
  // Damage costs only the damaged unit: after the lone D800 the following 0041 still decodes to A,
  // and after the stray FF the '!' survives. The literals are split before "A" because A is a
  // hexadecimal digit and would otherwise join the \xBD escape.
  const Case cases[] = {
      {"odd last byte dropped", "\xFF\xFE\x41\x00\x42"s, Kind::UTF16LE, "A"},
      {"lone high surrogate", "\xFF\xFE\x00\xD8\x41\x00"s, Kind::UTF16LE, "\xEF\xBF\xBD" "A"},
      {"lone low surrogate at end", "\x00\xDC"s, Kind::UTF16LENoBOM, "\xEF\xBF\xBD"},
      {"only the first utf8 mark removed", "\xEF\xBB\xBF\xEF\xBB\xBFx", Kind::UTF8BOM,
       "\xEF\xBB\xBFx"},
      {"malformed gb18030 byte", "\xBA\xCF\xFF!", Kind::GB18030, "合\xEF\xBF\xBD!"},
      {"incomplete gb18030 at end", "\xBA\xCF\xCD", Kind::GB18030, "合\xEF\xBF\xBD"},
      {"lossy unchanged", "caf\xE9", Kind::LossyUTF8, "caf\xE9"},
      {"unknown kind unchanged", "\xFF\xFEx", static_cast<Kind>(42), "\xFF\xFEx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.data, c.kind), c.want) << c.name;
  }
}

TEST(EncodingTest, RoundTripEveryKind) {
  // All texts are valid UTF-8, because encoding to UTF-16 replaces invalid bytes and could not be
  // undone. The one that starts with U+FEFF shows that decoding removes just the mark that
  // encoding added.
  const std::string texts[] = {
      "", "plain ascii\n", "合同法第五十二条：无效合同\r\n", "emoji \U0001F600 and \U00010348",
      "\xEF\xBB\xBF" "starts with a mark", "line one\nline two\n",
  };
  // Runs over the numbers listed in KindValuesAreStable; a new kind is not covered until this
  // bound is raised.
  for (int k = 0; k <= 7; ++k) {
    auto kind = static_cast<Kind>(k);
    for (const auto& text : texts) {
      EXPECT_EQ(Decode(Encode(text, kind), kind), text) << "kind " << k << " text " << text;
    }
  }
}

TEST(EncodingTest, FilesMadeByIconvRoundTrip) {
  testing::TempDir dir;
  // Mostly ASCII, so that the UTF-16 files without a mark still have enough zero bytes.
  const std::string text = "Contract 合同 No. 2024-17, clause 3.1 (违约责任) applies.\r\n"
                           "Second line, with an emoji \U0001F600.\n";
  struct Case {
    const char* iconv_name;
    Kind want;
  };
  const Case cases[] = {
      {"GB18030", Kind::GB18030},
      {"UTF-16LE", Kind::UTF16LENoBOM},
      {"UTF-16BE", Kind::UTF16BENoBOM},
      {"UTF-16", Kind::UTF16LE},  // glibc writes a mark and little-endian units on x86
  };
  for (const auto& c : cases) {
    std::string bytes = IconvTool(dir, text, "UTF-8", c.iconv_name);
    ASSERT_FALSE(bytes.empty()) << c.iconv_name;
    EXPECT_EQ(Detect(bytes), c.want) << c.iconv_name;
    // Decodes with the expected kind, not the detected one, so a wrong detection does not also
    // show up as a decoding failure.
    EXPECT_EQ(Decode(bytes, c.want), text) << c.iconv_name;
    EXPECT_EQ(Encode(text, c.want), bytes) << c.iconv_name;
  }
}

// Files saved in other encodings by iconv: GB18030 is claimed only for Chinese text, and every
// file that is not claimed is kept byte for byte.
TEST(EncodingTest, GB18030OnlyForChineseText) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string text;  // UTF-8
    const char* iconv_name;
    Kind want;
  };
  // GB2312 and GBK text is expected as GB18030, which reads their two-byte forms. Japanese kana
  // also decode as valid GB18030 but are not counted as common Chinese characters. In the German
  // row, the bytes FC DF form a valid pair, yet the lead FC lies above F7, the last lead byte that
  // counts.
  const Case cases[] = {
      {"chinese legal text", "第一条 为了保护民事主体的合法权益，调整民事关系，制定本法。\n"
                             "“合同”——当事人之间设立、变更、终止民事法律关系的协议……（二〇二四）\n",
       "GB18030", Kind::GB18030},
      {"chinese with a few rare characters", "朱镕基、喆、堃、犇与甲方乙方签订的合同条款如下：\n",
       "GB18030", Kind::GB18030},
      {"chinese with ascii", "Contract 合同 No. 2024-17，第3.1条（违约责任）。\n", "GB2312",
       Kind::GB18030},
      {"gbk page", "最高人民法院关于适用《中华人民共和国民法典》的解释\n", "GBK", Kind::GB18030},
      {"latin-1 german", "Müller Grüße\n", "LATIN1", Kind::LossyUTF8},
      {"latin-1 french", "Résumé du café, naïveté et façade.\n", "LATIN1", Kind::LossyUTF8},
      {"latin-1 pairs", "Ærø Ålborg øl, ÀÉÎÕÜ\n", "LATIN1", Kind::LossyUTF8},
      {"shift-jis", "これは日本語のテキストです。東京都、カタカナ、ひらがな。\n", "SHIFT_JIS",
       Kind::LossyUTF8},
      {"shift-jis kanji", "東京地方裁判所民事部判決\n", "SHIFT_JIS", Kind::LossyUTF8},
      {"euc-jp", "これは日本語のテキストです。東京都、カタカナ、ひらがな。\n", "EUC-JP",
       Kind::LossyUTF8},
  };
  for (const auto& c : cases) {
    std::string bytes = IconvTool(dir, c.text, "UTF-8", c.iconv_name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(Detect(bytes), c.want) << c.name;
    if (c.want == Kind::GB18030) {
      EXPECT_EQ(Decode(bytes, c.want), c.text) << c.name;
    } else {
      EXPECT_EQ(Decode(bytes, c.want), bytes) << c.name;
    }
    // Holds for both outcomes: whichever kind was chosen, reading and writing back must not change
    // the file.
    EXPECT_EQ(Encode(Decode(bytes, c.want), c.want), bytes) << c.name;
  }
}

// Six valid four-byte sequences decode to characters that encode back as two bytes: such a
// file is not exact, so it is kept as bytes.
TEST(EncodingTest, GB18030ThatDoesNotRoundTripIsKeptAsBytes) {
  // The four bytes are well formed (95 and 90 lie in 81 to FE, 32 and 31 in 30 to 39), so counting
  // malformed bytes cannot reveal the problem; only encoding back does.
  std::string bytes = Encode("第一条 罕见字：", Kind::GB18030) + "\x95\x32\x90\x31" +
                      Encode(" 结束\n", Kind::GB18030);
  EXPECT_EQ(Detect(bytes), Kind::LossyUTF8);
  EXPECT_EQ(Encode(Decode(bytes, Kind::LossyUTF8), Kind::LossyUTF8), bytes);
  EXPECT_EQ(Family(bytes), Kind::GB18030);  // a whole new text is still written as GB18030
}

TEST(EncodingTest, FamilyForAWholeNewText) {
  struct Case {
    const char* name;
    std::string data;
    Kind want;
  };
  std::string chinese = Encode("第一条 为了保护民事主体的合法权益，调整民事关系。\n", Kind::GB18030);
  // Family tolerates damage that makes Detect fall back to LossyUTF8: one stray byte or a cut
  // character does not outweigh a Chinese sentence, but four bad bytes against a single character
  // do. Without a mark or enough Chinese the answer is UTF8, as for latin-1.
  const Case cases[] = {
      {"utf-16le with a lone surrogate", "\xFF\xFE" "a\0\x00\xD8" "b\0"s, Kind::UTF16LE},
      {"utf-8 mark", "\xEF\xBB\xBFx\x80", Kind::UTF8BOM},
      {"chinese with one stray byte", chinese + "\x80", Kind::GB18030},
      {"chinese cut mid-character", chinese + "\xB5", Kind::GB18030},
      {"latin-1", "M\xFCller Gr\xFC\xDF" "e\n", Kind::UTF8},
      {"mostly damaged", "\x80\x80\x80\x80\xBA\xCF", Kind::UTF8},
      {"plain utf-8", "合同\n", Kind::UTF8},
  };
  for (const auto& c : cases) EXPECT_EQ(Family(c.data), c.want) << c.name;
}

TEST(EncodingTest, StreamDecoderMatchesWholeDecode) {
  // A null result means that the kind has no stream decoder, so callers must test the pointer
  // before using it.
  EXPECT_EQ(Decoder(Kind::UTF8), nullptr);
  EXPECT_EQ(Decoder(Kind::UTF16LE), nullptr);
  std::string bytes = Encode("甲方\U0001F600乙方 and ascii 条款", Kind::GB18030);
  std::string whole = Decode(bytes, Kind::GB18030);
  // Every split point, so that two- and four-byte sequences are cut at each of their bytes.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A decoder carries unfinished bytes from one update to the next, so each cut starts with a
    // new one.
    auto decoder = Decoder(Kind::GB18030);
    ASSERT_NE(decoder, nullptr);
    std::string got = decoder->Update(std::string_view(bytes).substr(0, cut));
    got += decoder->Update(std::string_view(bytes).substr(cut));
    got += decoder->Finish();
    EXPECT_EQ(got, whole) << "cut at " << cut;
  }
  auto decoder = Decoder(Kind::GB18030);
  // BA CF is complete and comes out at once; CD could still begin a character, so it is held back
  // until Finish turns it into U+FFFD.
  EXPECT_EQ(decoder->Update("\xBA\xCF\xCD"), "合");
  EXPECT_EQ(decoder->Finish(), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vusk::encoding
