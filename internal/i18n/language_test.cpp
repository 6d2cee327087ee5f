/*
 * Checks language detection in three steps: normalizing one text, choosing between the override
 * and the environment, and switching the set that M() returns. The current set and the environment
 * are shared by the whole process, so the fixture clears the variables and selects English around
 * each of its tests. The last test flips the language while several threads read.
 */
#include "internal/i18n/language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vusk::i18n {
namespace {

// Must name every variable DetectLanguage reads; one left out would let the machine's own locale
// decide some results.
constexpr const char* kLanguageVariables[] = {"BRIMLOW_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};

// Starts every test with none of the language variables set and English current.
class I18nLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLanguageVariables) {
      cleared_.push_back(std::make_unique<testing::EnvOverride>(name, std::nullopt));
    }
    // A recognised override ends the search before the environment is read, so this selects
    // English whatever is set.
    DetectLanguage("en");
  }
  void TearDown() override { DetectLanguage("en"); }

 private:
  // Held as a member so the overrides last for the whole test body, not just SetUp.
  std::vector<std::unique_ptr<testing::EnvOverride>> cleared_;
};

TEST_F(I18nLanguageTest, NormalizesOneCandidate) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Only the zh-tw and zh-hant prefixes count as traditional among locale codes, so zh_HK falls
  // through to zh. "British English" matches by containing "english", not by prefix.
  const Case cases[] = {
      {"zh_TW.UTF-8", "zh-TW"},
      {"zh-Hant", "zh-TW"},
      {"  ZH_HANT_TW  ", "zh-TW"},
      {"Chinese Traditional", "zh-TW"},
      {"chinese TRADITIONAL", "zh-TW"},
      {"繁體中文", "zh-TW"},
      {"zh_CN.UTF-8", "zh"},
      {"zh_HK.UTF-8", "zh"},
      {"zh-Hans", "zh"},
      {"Chinese", "zh"},
      {"简体中文", "zh"},
      {"en_US.UTF-8", "en"},
      {"EN", "en"},
      {"British English", "en"},
      {"auto", ""},
      {"C", ""},
      {"C.UTF-8", ""},
      {"POSIX", ""},
      {"fr_FR", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeLanguage(c.text), c.want) << c.text;
}

TEST_F(I18nLanguageTest, DetectsFromOverrideThenEnvironmentInOrder) {
  struct Case {
    const char* override_text;
    std::map<std::string, std::string> env;
    const char* want;
  };
  // A known override beats LANG, while "auto" and fr_FR normalize to empty and fall through. With
  // LC_ALL=C and LANG=zh_CN.UTF-8, C names no language either, so LANG gives zh.
  const Case cases[] = {
      {"zh_TW.UTF-8", {}, "zh-TW"},
      {"zh_CN.UTF-8", {}, "zh"},
      {"zh_HK.UTF-8", {}, "zh"},
      {"en", {{"LANG", "zh_CN.UTF-8"}}, "en"},
      {"auto", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"fr_FR", {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"", {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"", {{"BRIMLOW_LANG", "zh-TW"}, {"LC_ALL", "en_US.UTF-8"}}, "zh-TW"},
      {"", {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "zh_TW"}}, "en"},
      {"", {{"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-TW"},
      {"", {{"BRIMLOW_LANG", "auto"}, {"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"", {}, "en"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so one case's overrides are gone before the next case sets its own.
    std::vector<std::unique_ptr<testing::EnvOverride>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<testing::EnvOverride>(name, value));
    }
    EXPECT_EQ(DetectLanguage(c.override_text), c.want) << "override " << c.override_text;
  }
}

TEST_F(I18nLanguageTest, MakesTheChosenSetCurrent) {
  struct Case {
    const char* override_text;
    const Messages* want;
  };
  const Case cases[] = {
      {"zh", &Chinese()},
      {"zh-TW", &ChineseTraditional()},
      {"en", &English()},
      {"nothing known", &English()},
  };
  for (const Case& c : cases) {
    DetectLanguage("zh");  // start from a set other than English
    DetectLanguage(c.override_text);
    // Comparing addresses works because each accessor returns the same static set on every call.
    EXPECT_EQ(&M(), c.want) << c.override_text;
  }
}

// Uses plain TEST because the fixture's SetUp calls DetectLanguage, which would hide the state
// before any set is stored.
TEST(I18nLanguageStartTest, EnglishBeforeAnyDetection) {
  // Each test runs in its own process, so no earlier test has switched the language here.
  EXPECT_EQ(&M(), &English());
}

// Readers on several threads keep reading while the language flips; every read must see one
// whole set, and a held reference stays usable after later switches.
TEST_F(I18nLanguageTest, ReadersSeeWholeSetsWhileLanguageChanges) {
  std::atomic<bool> stop{false};
  std::atomic<long> bad_reads{0};
  std::atomic<long> reads{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // M() is called once per pass: a second call could return a different set after a switch,
        // and the field comparisons below would then mix languages.
        const Messages& m = M();
        const Messages* sets[] = {&English(), &Chinese(), &ChineseTraditional()};
        bool known = &m == sets[0] || &m == sets[1] || &m == sets[2];
        std::string subtitle = m.Subtitle;
        std::string explanation = m.ProviderStatusMessage(429);
        if (!known || subtitle != m.Subtitle || explanation != m.ProviderErrRateLimited ||
            m.UsageBody.empty()) {
          bad_reads.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  const char* codes[] = {"en", "zh", "zh-TW"};
  for (int i = 0; i < 3000; ++i) DetectLanguage(codes[i % 3]);
  // Make sure the readers got to run at all before stopping them.
  while (reads.load() < 100) std::this_thread::yield();
  stop.store(true);
  // The readers watch only the stop flag, so it must be set before this joins them, or the join
  // would never return. After the join, bad_reads is final.
  readers.clear();
  EXPECT_EQ(bad_reads.load(), 0);
}

}  // namespace
}  // namespace vusk::i18n
