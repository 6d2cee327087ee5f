/*
 * Pins the block's opening, with its two quoted names, and its closing words, leaving the text
 * between them free to change, and checks the bounding of a single value.
 */
#include "desktop/cases/case_ai_context.h"

#include <gtest/gtest.h>

namespace vusk::desktop {
namespace {

TEST(CaseHostContextPrompt, NamesTheCaseAndSessionSafely) {
  struct Case {
    std::string scope, root, topic, wantCase, wantSession;
  } cases[] = {
      {" project ", "/cases/甲\t乙", "", "\"甲 乙\"", "\"案件主会话\""},
      {"project", "/cases/a<b", "第\n一次 ", "\"a\\u003cb\"", "\"第 一次\""},
      {"project", "/cases/x", std::string(200, 'y'), "\"x\"", "\"" + std::string(160, 'y') + "\""},
  };
  for (const auto& c : cases) {
    const std::string block = caseHostContextPrompt(c.scope, c.root, c.topic);
    EXPECT_TRUE(block.starts_with("# 当前案件归属（VUSKHalvane本机可信元数据）\n\n- 案件名称：" + c.wantCase +
                                  "\n- 当前会话：" + c.wantSession + "\n- 会话范围：本案件\n\n"))
        << block;
    EXPECT_TRUE(block.ends_with("使用同一案件归属。")) << block;
  }
  // Another scope or a blank root must give no block at all, not one with an empty name.
  EXPECT_EQ(caseHostContextPrompt("global", "/cases/x", "t"), "");
  EXPECT_EQ(caseHostContextPrompt("project", "  ", "t"), "");
}

TEST(CaseHostContextPrompt, BoundedValuesCutAtCharactersNotBytes) {
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "案";
  std::string want;
  for (int i = 0; i < 160; ++i) want += "案";
  EXPECT_EQ(boundedCaseAIContextValue(long_name), want);
  // The leading U+007F turns into a blank and is trimmed, the inner U+0001 stays as one blank. The
  // literal is split because "\x01b" would be read as a single longer hex escape.
  EXPECT_EQ(boundedCaseAIContextValue("\x7f a\x01" "b "), "a b");
}

}  // namespace
}  // namespace vusk::desktop
