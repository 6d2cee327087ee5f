// A call and the redacted cases: the names the model was shown lead to the real files, and the
// calls that read a redacted case's folders are known, however they name them.
#include "internal/agent/redacted_reach.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent {
namespace {

namespace fs = std::filesystem;

class RedactedReach : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path().string();
    case_ = base_ + "/cases/林晓燕诉恒远公司";
    dir_.Write("cases/林晓燕诉恒远公司/原始材料/林晓燕身份证.txt", "姓名 林晓燕");
    dir_.Write("cases/林晓燕诉恒远公司/原始材料/与周国栋微信聊天记录.txt", "周总");
    // Two files the model was shown alike: neither is guessed.
    dir_.Write("cases/林晓燕诉恒远公司/原始材料/周国栋说明.txt", "a");
    dir_.Write("cases/林晓燕诉恒远公司/原始材料/周总说明.txt", "b");
    dir_.Write("global/笔记.md", "");
  }
  void TearDown() override {
    outbound::InstallProcessGuard(nullptr);
    outbound::InstallRedactedCases(nullptr);
  }
  std::vector<outbound::Term> Terms() const {
    return {{"林晓燕", "当事人甲"}, {"周国栋", "当事人乙"}, {"周总", "当事人乙"}, {"恒远公司", "A公司"}};
  }
  void InstallAsOtherCase() {
    outbound::InstallRedactedCases(std::make_shared<outbound::RedactedCases>(std::vector<outbound::RedactedCase>{
        {.name = "林晓燕诉恒远公司", .roots = {case_}, .guard = std::make_shared<const outbound::Guard>(Terms())}}));
  }

  vusk::testing::TempDir dir_;
  std::string base_, case_;
};

TEST_F(RedactedReach, TheOwnCasesShownNamesOpenTheRealFiles) {
  outbound::InstallProcessGuard(std::make_shared<const outbound::Guard>(Terms()));
  struct Row {
    std::string tool, args, want;
  } rows[] = {
      {"read_file", R"({"path":"原始材料/当事人甲身份证.txt"})", R"({"path":"原始材料/林晓燕身份证.txt"})"},
      {"read_file", R"({"path":"原始材料/与当事人乙微信聊天记录.txt","offset":2})",
       R"({"path":"原始材料/与周国栋微信聊天记录.txt","offset":2})"},
      {"read_file", R"({"path":")" + case_ + R"(/原始材料/当事人甲身份证.txt"})",
       R"({"path":")" + case_ + R"(/原始材料/林晓燕身份证.txt"})"},
      // Real names go as they are; a file to be made gets the party's name.
      {"read_file", R"({"path":"原始材料/林晓燕身份证.txt"})", R"({"path":"原始材料/林晓燕身份证.txt"})"},
      {"write_file", R"({"path":"原始材料/当事人甲代理词.md","content":"x"})",
       R"({"path":"原始材料/林晓燕代理词.md","content":"x"})"},
      {"glob", R"({"pattern":"原始材料/当事人甲*.txt"})", R"({"pattern":"原始材料/当事人甲*.txt"})"},
      {"bash", R"({"command":"wc -c 原始材料/当事人甲身份证.txt \"原始材料/与当事人乙微信聊天记录.txt\" | sort"})",
       R"({"command":"wc -c ')" + case_ + R"(/原始材料/林晓燕身份证.txt' ')" + case_ +
           R"(/原始材料/与周国栋微信聊天记录.txt' | sort"})"},
      // Words the shell fills in are never guessed at; a shell's new file keeps its name.
      {"bash", R"({"command":"cat 原始材料/当事人甲$X.txt"})", R"({"command":"cat 原始材料/当事人甲$X.txt"})"},
      {"bash", R"({"command":"touch 当事人甲.md"})", R"({"command":"touch 当事人甲.md"})"},
      // Operators end a word; a new file in a folder that is there gets the party's name.
      {"bash", R"({"command":"cd \")" + base_ + R"(/cases/当事人甲诉A公司\";cat 原始材料/当事人甲身份证.txt|wc -c"})",
       R"({"command":"cd ')" + case_ + R"(';cat ')" + case_ + R"(/原始材料/林晓燕身份证.txt'|wc -c"})"},
      {"bash", R"({"command":"cp 原始材料/当事人甲身份证.txt '当事人甲诉A公司-备份/当事人甲.txt' 原始材料/当事人甲副本.txt"})",
       R"({"command":"cp ')" + case_ + R"(/原始材料/林晓燕身份证.txt' '当事人甲诉A公司-备份/当事人甲.txt' ')" + case_ +
           R"(/原始材料/林晓燕副本.txt'"})"},
  };
  for (const Row& r : rows) {
    auto named = NamedBack(r.tool, r.args, case_);
    ASSERT_TRUE(named.ok()) << r.args << ": " << named.error().Text();
    EXPECT_EQ(*named, r.want) << r.args;
  }
  // Shown alike, both there: the model is told to list the folder, nothing is guessed.
  auto both = NamedBack("read_file", R"({"path":"原始材料/当事人乙说明.txt"})", case_);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(), outbound::kAmbiguousPathText);
}

TEST_F(RedactedReach, AnotherCasesShownFolderLeadsIntoTheRealOne) {
  InstallAsOtherCase();
  const std::string shown = base_ + "/cases/当事人甲诉A公司";
  const std::string global = base_ + "/global";
  EXPECT_EQ(*NamedBack("read_file", R"({"path":")" + shown + R"(/原始材料/当事人甲身份证.txt"})", global),
            R"({"path":")" + case_ + R"(/原始材料/林晓燕身份证.txt"})");
  EXPECT_EQ(*NamedBack("list_dir", R"({"path":"../cases/当事人甲诉A公司/原始材料"})", global),
            R"({"path":"../cases/林晓燕诉恒远公司/原始材料"})");
  EXPECT_EQ(*NamedBack("glob", R"({"pattern":")" + shown + R"(/**/*.txt"})", global),
            R"({"pattern":")" + case_ + R"(/**/*.txt"})");
  // Another case's pseudonym names no file to be made in this conversation's own folder.
  EXPECT_EQ(*NamedBack("write_file", R"({"path":"当事人甲.md","content":"x"})", global),
            R"({"path":"当事人甲.md","content":"x"})");
  // Nothing installed: nothing named back.
  outbound::InstallRedactedCases(nullptr);
  EXPECT_EQ(*NamedBack("read_file", R"({"path":")" + shown + R"(/原始材料/当事人甲身份证.txt"})", global),
            R"({"path":")" + shown + R"(/原始材料/当事人甲身份证.txt"})");
}

TEST_F(RedactedReach, TheCallsThatReadACasesFoldersAreKnownHoweverTheyNameThem) {
  const outbound::RedactedCases cases({{.name = "甲", .roots = {case_}, .guard = nullptr}});
  const std::string global = base_ + "/global";
  struct Row {
    std::string tool, args;
    bool reached;
  } rows[] = {
      {"read_file", R"({"path":")" + case_ + R"(/原始材料/林晓燕身份证.txt"})", true},
      {"read_file", R"({"path":"../cases/林晓燕诉恒远公司/原始材料/林晓燕身份证.txt"})", true},
      {"grep", R"({"pattern":"电话","path":")" + base_ + R"("})", true},  // from the folder above
      {"glob", R"({"pattern":")" + base_ + R"(/cases/*/原始材料/*.txt"})", true},
      {"list_dir", R"({"path":"../cases"})", true},
      {"bash", R"({"command":"cd )" + case_ + R"( && cat 原始材料/*.txt"})", true},
      {"bash", R"({"command":"cat $(ls -d ../cases/*)/原始材料/*"})", true},  // known only when it runs
      {"read_file", R"({"path":"笔记.md"})", false},
      {"grep", R"({"pattern":"林晓燕"})", false},  // the global workspace itself
      {"bash", R"({"command":"echo 林晓燕 && ls"})", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ReachedCases(cases, r.tool, r.args, global).size(), r.reached ? 1u : 0u) << r.args;
}

// What is written in the names the model was shown lands in the true names: from the case's own
// conversation anywhere, from another conversation where the file is in the case's folder.
TEST_F(RedactedReach, WhatIsWrittenInShownNamesIsWrittenInTheTrueNames) {
  const std::string card = case_ + "/原始材料/林晓燕身份证.txt";
  struct Row {
    const char* name;
    bool own;
    std::string tool, args, want;
  } rows[] = {
      {"a pleading's fields", true, "fill_pleading_template",
       R"({"template":"民事起诉状","fields":{"原告.姓名":"当事人甲","被告.名称":"A公司"},"output_path":"起诉状.docx"})",
       R"({"template":"民事起诉状","fields":{"原告.姓名":"林晓燕","被告.名称":"恒远公司"},"output_path":"起诉状.docx"})"},
      {"a multi-step edit", true, "multi_edit",
       R"({"path":")" + card + R"(","edits":[{"old_string":"姓名 当事人甲","new_string":"姓名 当事人甲（原告）"}]})",
       R"({"path":")" + card + R"(","edits":[{"old_string":"姓名 林晓燕","new_string":"姓名 林晓燕（原告）"}]})"},
      {"another conversation, in the case's folder", false, "write_file",
       R"({"path":")" + case_ + R"(/代理词.md","content":"当事人甲与A公司"})",
       R"({"path":")" + case_ + R"(/代理词.md","content":"林晓燕与恒远公司"})"},
      {"another conversation, elsewhere", false, "write_file", R"({"path":"笔记.md","content":"当事人甲与A公司"})",
       R"({"path":"笔记.md","content":"当事人甲与A公司"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.own) {
      outbound::InstallProcessGuard(std::make_shared<const outbound::Guard>(Terms()));
    } else {
      outbound::InstallProcessGuard(nullptr);
      InstallAsOtherCase();
    }
    auto got = WrittenBack(r.tool, r.args, base_ + "/global");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(json::Parse(*got).value_or(json::Value()), json::Parse(r.want).value_or(json::Value(1)));
  }
}

TEST(Decoded, ACommandOrAddressReadsAsWhatItSays) {
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"curl -s 'http://127.0.0.1:9/search?q=%E5%91%A8%E5%9B%BD%E6%A0%8B&who=13958027761'",
       "curl -s 'http://127.0.0.1:9/search?q=周国栋&who=13958027761'"},
      {"https://h.example/q?who=%25E5%2591%25A8", "https://h.example/q?who=周"},  // escaped twice
      {"https://h.example/q?name=5ZGo5Zu95qCL&page=1", "https://h.example/q?name=周国栋&page=1"},
      {"https://h.example/u/5p6X5pmT54eVIDEzODU3MTYyMDkz/x", "https://h.example/u/林晓燕 13857162093/x"},
      // What says nothing readable stays as written.
      {"https://flk.npc.gov.cn/api/?type=flfg&searchType=title&page=1", "https://flk.npc.gov.cn/api/?type=flfg&searchType=title&page=1"},
      {"git show 3f9a2c1e7b5d4a60 --stat", "git show 3f9a2c1e7b5d4a60 --stat"},
      {"https://h.example/?token=ab12cd34ef56gh78", "https://h.example/?token=ab12cd34ef56gh78"},
  };
  for (const Row& r : rows) EXPECT_EQ(Decoded(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace vusk::agent
