/*
 * Checks the shared pattern table, the fixed sets and redaction rules, and the slot pools, claim
 * sets and locks of the desktop core. Most tests run small tables of inputs with their expected
 * outcome through the real process-wide objects, so a test that takes a slot or a claim there has
 * to give it back for the tests after it. The waiting behaviour of a slot pool is tried on a local
 * pool with a single slot, where the test alone decides when a slot is free.
 */
#include "desktop/core/patterns.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/core/sets.h"

namespace vusk::desktop {
namespace {

// Pairs accepted values with near misses, such as wrong letter case, a blank at either end, or one
// character too many.
TEST(DesktopPatterns, AllCompileAndTestWholeValues) {
  const PatternTable& p = Patterns();
  ASSERT_TRUE(p.AllCompiled());
  struct Case {
    const RE2& re;
    std::string value;
    bool full;
  };
  // Two limits are easy to misread. A material id is M, one digit and up to 15 more characters, 17
  // in all, so M1 with 16 more makes 18 and fails. The etag class leaves out \x22, the quote
  // itself, so a quote inside the value fails, and a W/ prefix fails at the first character.
  const Case cases[] = {
      {p.caseIDPattern, "case-" + std::string(32, 'a'), true},
      {p.caseIDPattern, "case-" + std::string(32, 'A'), false},
      {p.caseIDPattern, " case-" + std::string(32, 'a'), false},
      {p.caseIDPattern, "case-" + std::string(32, 'a') + " ", false},
      {p.materialIDPattern, "M1", true},
      {p.materialIDPattern, "M9a_b-c", true},
      {p.materialIDPattern, "M", false},
      {p.materialIDPattern, "Ma1", false},
      {p.materialIDPattern, "M1" + std::string(16, 'x'), false},
      {p.etagPattern, "\"abc\"", true},
      {p.etagPattern, "W/\"abc\"", false},
      {p.etagPattern, "\"a\"b\"", false},
      {p.installIDPattern, std::string(32, 'f'), true},
      {p.installIDPattern, std::string(32, 'F'), false},
      {p.orgUserPublicIDPattern, "KQ12345678", true},
      {p.inviteeAddressPattern, "a@b", true},
      {p.inviteeAddressPattern, "a b@c", false},
      {p.pythonVersionPattern, "Python 3.11.4", true},
      {p.pythonVersionPattern, "Python 3.9.1", false},
      {p.judgmentSectionPattern, "本院认为：", true},
      {p.statuteHeadingPattern, "第十二条之一 合同", true},
  };
  // FullMatch anchors both ends by itself, so these cases would pass even if a pattern lost its
  // own ^ and $.
  for (const auto& c : cases) EXPECT_EQ(RE2::FullMatch(c.value, c.re), c.full) << c.re.pattern() << " / " << c.value;
}

TEST(DesktopPatterns, HanClassAndAsciiDigitsFindChineseText) {
  const PatternTable& p = Patterns();
  std::string court;
  // courtNamePattern has no capturing group, so the test wraps its text in one to get the matched
  // part back.
  EXPECT_TRUE(RE2::PartialMatch("由北京市第一中级人民法院审理", "(" + p.courtNamePattern.pattern() + ")", &court));
  // The match starts at the leftmost Han character that can begin it, so the preposition 由 belongs
  // to the result.
  EXPECT_EQ(court, "由北京市第一中级人民法院");
  std::string term;
  EXPECT_TRUE(RE2::PartialMatch("(2023)京01民终123号", "(" + p.hanTermPattern.pattern() + ")", &term));
  // 京 stands alone between a bracket and a digit, and the pattern wants at least two Han
  // characters in a row, so 民终 is the first hit.
  EXPECT_EQ(term, "民终");
  EXPECT_TRUE(RE2::PartialMatch("期限为30个工作日", p.durationPattern));
  // ASCII digit classes: full-width digits are not digits.
  EXPECT_FALSE(RE2::FullMatch("１２３", p.decimalIDPattern));
  std::string amount, unit;
  EXPECT_TRUE(RE2::PartialMatch("人民币 1,000.50 万元", p.amountPattern, &amount, &unit));
  EXPECT_EQ(amount, "1,000.50");
  EXPECT_EQ(unit, "万元");
}

TEST(DesktopSets, HiddenNamesAndFolders) {
  EXPECT_TRUE(kHiddenEntryNames.contains(".git"));
  EXPECT_FALSE(kHiddenEntryNames.contains(".GIT"));
  EXPECT_TRUE(kHiddenDirPaths.contains("tmp"));
  // Folder paths are compared whole from the workspace root, so only a top-level tmp is in the
  // set.
  EXPECT_FALSE(kHiddenDirPaths.contains("src/tmp"));
  EXPECT_TRUE(kHiddenDirPaths.contains("desktop/frontend/dist"));
  EXPECT_EQ(kStandardCaseFolders.size(), 15u);
  EXPECT_EQ(kStandardCaseFolders.back(), "案件材料/脱敏副本");
}

TEST(DesktopSets, RedactionRulesFindTheirKinds) {
  struct Case {
    std::string text;
    std::string_view kind;
    std::string value;
  };
  const Case cases[] = {
      {"身份证 110101199003071234 号", "id_number", "110101199003071234"},
      {"手机 13812345678", "phone_number", "13812345678"},
      {"邮箱 a.b@example.com", "email", "a.b@example.com"},
      {"车牌 京A12345 停放", "license_plate", "京A12345"},
      {"微信号：wx_abc123", "wechat_id", "wx_abc123"},
      {"支付宝账号：pay@x.cn，已付", "alipay_id", "pay@x.cn"},
      {"（2023）京01民终123号", "case_number", "（2023）京01民终123号"},
      {"被告：张三丰，男", "person_name", "张三丰"},
  };
  for (const auto& c : cases) {
    bool found = false;
    // Several rules can share a kind, as the two identity number rules do, so one matching rule is
    // enough.
    for (const auto& rule : RedactionRules()) {
      if (rule.kind != c.kind) continue;
      // Two entries are enough because a rule's group is either 0, the whole match, or 1.
      re2::StringPiece groups[2];
      if (rule.pattern->Match(c.text, 0, c.text.size(), RE2::UNANCHORED, groups, 2) &&
          std::string(groups[rule.group]) == c.value)
        found = true;
    }
    EXPECT_TRUE(found) << c.kind << " in " << c.text;
  }
  // An identity number is also a run of 16 to 19 digits; the identity rule outranks it.
  const auto& rules = RedactionRules();
  // Eighteen digits that read as 110101, the date 1990-03-07, then 1234, so both the identity rule
  // and the 16 to 19 digit bank rule accept it. The indexes 0 and 5 below depend on the order of
  // the rule table.
  std::string id = "110101199003071234";
  EXPECT_TRUE(RE2::FullMatch(id, *rules[0].pattern));
  EXPECT_TRUE(RE2::FullMatch(id, *rules[5].pattern));
  EXPECT_EQ(rules[5].kind, "bank_account");
  EXPECT_GT(rules[0].priority, rules[5].priority);
}

TEST(DesktopSets, CaseRedactionIPCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.1", true}, {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},      {"1..2.3", false}, {"1.2.3.1234", false},
  };
  for (const auto& [ip, ok] : cases) EXPECT_EQ(ValidCaseRedactionIP(ip), ok) << ip;
}

TEST(DesktopSlotPools, TimedReadsFailAtOnceWhenAllSlotsAreTaken) {
  std::vector<SlotPool::Slot> held;
  for (int i = 0; i < 16; ++i) {
    auto slot = TimedReadSlots().TryTake(kTooManyPendingReads);
    ASSERT_TRUE(slot.ok());
    held.push_back(std::move(slot).value());
  }
  auto seventeenth = TimedReadSlots().TryTake(kTooManyPendingReads);
  ASSERT_FALSE(seventeenth.ok());
  EXPECT_EQ(seventeenth.error().Text(), "too many pending file reads");
  // Destroying one held slot gives it back, which makes the next attempt succeed.
  held.pop_back();
  EXPECT_TRUE(TimedReadSlots().TryTake(kTooManyPendingReads).ok());
}

TEST(DesktopSlotPools, SearchesWaitForASlotOrTheirCancellation) {
  SlotPool pool(1);
  auto first = pool.Take(Context::Background());
  ASSERT_TRUE(first.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancellation may come before Take is entered or while it waits; both orders must end in an
  // error.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto waited = pool.Take(ctx);
  EXPECT_FALSE(waited.ok());
  canceller.join();

  auto [ended, end] = Context::WithCancel(Context::Background());
  end();
  EXPECT_FALSE(pool.Take(ended).ok()) << "an ended context does not wait";

  // The slot is moved into the thread and released there, since a slot need not be given back by
  // the thread that took it.
  std::jthread giver([slot = std::move(first).value()]() mutable { SlotPool::Slot gone = std::move(slot); });
  giver.join();
  EXPECT_TRUE(pool.Take(Context::Background()).ok());
  // The slot taken on the line above was a temporary and is already back, and the moved-from first
  // gives nothing back a second time.
  EXPECT_EQ(pool.Free(), 1);
}

TEST(DesktopSets, ClaimsAndGateLocks) {
  ClaimSet& staging = ImportStagingInUse();
  EXPECT_TRUE(staging.TryClaim("/cases/a/.staging/txn-1"));
  EXPECT_FALSE(staging.TryClaim("/cases/a/.staging/txn-1"));
  staging.Release("/cases/a/.staging/txn-1");
  EXPECT_FALSE(staging.Claimed("/cases/a/.staging/txn-1"));
  // Only the addresses are compared; neither mutex is locked.
  EXPECT_EQ(&RedactionGateLock("/cases/a/"), &RedactionGateLock("/cases/./a")) << "one lock per cleaned root";
  EXPECT_NE(&RedactionGateLock("/cases/a"), &RedactionGateLock("/cases/b"));
}

}  // namespace
}  // namespace vusk::desktop
