// The redacted cases as another conversation meets them: which paths belong to a case, what a
// result from its folders and what any request looks like, and what the desktop hands over.
#include "internal/outbound/redacted_cases.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::outbound {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const Guard> CaseGuard(std::vector<Term> terms) { return std::make_shared<const Guard>(std::move(terms)); }

TEST(RedactedCases, APathBelongsToTheCaseWhoseFolderHoldsItOrLiesBelowIt) {
  vusk::testing::TempDir dir;
  const std::string base = dir.path().string();
  fs::create_directories(base + "/cases/林晓燕诉恒远公司/案件材料");
  fs::create_directories(base + "/support/projects/slug/sessions");
  fs::create_directories(base + "/cases/林晓燕诉恒远公司2");
  fs::create_symlink(base + "/cases/林晓燕诉恒远公司", base + "/link");
  const RedactedCases cases({{.name = "林晓燕诉恒远公司",
                              .roots = {base + "/cases/林晓燕诉恒远公司", base + "/support/projects/slug"},
                              .guard = CaseGuard({{"林晓燕", "当事人甲"}})}});
  struct Row {
    std::string path;
    bool reached;
  } rows[] = {
      {base + "/cases/林晓燕诉恒远公司/案件材料/起诉状.md", true},
      {base + "/cases/林晓燕诉恒远公司", true},
      {base + "/support/projects/slug/sessions/a.jsonl", true},
      {base + "/cases", true},                        // a search from the folder above
      {base + "/link/案件材料/起诉状.md", true},        // through a link
      {base + "/cases/./x/../林晓燕诉恒远公司/新建.md", true},  // not there yet, spelled oddly
      {base + "/cases/林晓燕诉恒远公司2/a.md", false},  // a sibling sharing the name's start
      {base + "/support/projects/other", false},
      {"cases/林晓燕诉恒远公司/起诉状.md", false},       // relative: the caller resolves first
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(cases.Reached(r.path).size(), r.reached ? 1u : 0u) << r.path;
}

// A result from a case's folders goes through that case's guard (its numbers masked too); any
// other text loses every case's words and keeps its numbers, which may be anyone's.
TEST(RedactedCases, ACasesFoldersAreRedactedWithItsGuardAndEveryTextLosesEveryCasesWords) {
  const RedactedCases cases({
      {.name = "甲案", .roots = {"/cases/甲案"}, .guard = CaseGuard({{"林晓燕", "当事人甲"}, {"杭州恒远建材有限公司", "A公司"}})},
      {.name = "乙案", .roots = {"/cases/乙案"}, .guard = CaseGuard({{"钱卫东", "当事人乙"}})},
  });
  const std::string text = "林晓燕与钱卫东，杭州恒远建材有限公司，电话13857162093";
  EXPECT_EQ(cases.Redact(text, cases.Reached("/cases/甲案/a.md")), "当事人甲与当事人乙，A公司，电话138****2093");
  EXPECT_EQ(cases.Redact(text, {}), "当事人甲与当事人乙，A公司，电话13857162093");
  EXPECT_FALSE(cases.Words().Check("钱卫东 租赁").ok());
  EXPECT_TRUE(cases.Words().Check("电话13857162093 租赁").ok());
}

TEST(RedactedCases, WhatTheDesktopHandsOverIsReadStrictly) {
  const std::vector<RedactedCase> sent = {
      {.name = "甲案", .roots = {"/cases/甲案", "/s/projects/x"}, .guard = CaseGuard({{"林晓燕", "当事人甲"}})}};
  auto back = RedactedCasesFromJSON(RedactedCasesJSON(sent));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].roots, sent[0].roots);
  EXPECT_EQ((*back)[0].guard->Redact("林晓燕"), "当事人甲");
  const char* refused[] = {
      R"({})",
      R"({"cases":[{"name":"甲","roots":[],"terms":[]}]})",
      R"({"cases":[{"name":"甲","roots":["cases/甲"],"terms":[]}]})",
      R"({"cases":[{"name":"甲","roots":["/c"],"terms":[{"text":"林晓燕"}]}]})",
      R"({"cases":[{"roots":["/c"],"terms":[]}]})",
  };
  for (const char* r : refused) EXPECT_FALSE(RedactedCasesFromJSON(*json::Parse(r)).ok()) << r;
}

}  // namespace
}  // namespace vusk::outbound
