/*
 * Tests the kept topics first as a plain list and then through a real registry file. The merge and
 * list tests build their own PendingGlobalTopics, so nothing carries over between cases. The file
 * test uses the run's shared list, and its steps depend on their order: a topic is kept while the
 * registry is unreadable, entered by an unrelated save, and followed by one that is written
 * directly.
 */
#include "desktop/account/pending_global_topics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/account/account_test_support.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
// The keys must pass validDesktopGlobalAccountKey, or mergeInto would skip their entries and the
// merge cases would fail.
const std::string kKeyA = "acct_" + std::string(64, 'a');
const std::string kKeyB = "acct_" + std::string(64, 'b');
// Only compared as text in these tests, never opened.
const std::string kFile = "/cfg/desktop-projects.json";

desktopProjectFile WithAccount(const std::string& key, desktopGlobalTopicAccount account) {
  desktopProjectFile f;
  f.globalAccountsVersion = 1;
  f.globalAccounts[key] = std::move(account);
  return f;
}

std::vector<std::string> FullList() {
  std::vector<std::string> topics;
  // Exactly the cap, with names that differ from the topics the cases keep, so one more topic
  // finds no room.
  for (size_t i = 0; i < kMaxGlobalTopics; ++i) topics.push_back("topic_f" + std::to_string(i));
  return topics;
}

// What a save enters, and what it lets the list forget.
TEST(PendingGlobalTopicsMerge, EntersEachTopicOnceInItsAccountOnly) {
  struct Case {
    std::string name;
    desktopProjectFile registry;
    std::vector<PendingGlobalTopics::Entry> kept;
    std::map<std::string, std::vector<std::string>> want;  // account -> topics after the merge
    // Counts what mergeInto reports, which includes topics the registry held before: in "listed
    // already" only topic_2 is new, yet both entries are forgotten.
    size_t forgotten;
  };
  std::vector<PendingGlobalTopics::Entry> two = {{kFile, kKeyA, "topic_1"}, {kFile, kKeyA, "topic_2"}};
  const std::vector<Case> cases = {
      {"a new account, newest first", {}, two, {{kKeyA, {"topic_2", "topic_1"}}}, 2},
      {"listed already", WithAccount(kKeyA, {.topics = {"topic_1"}}), two, {{kKeyA, {"topic_2", "topic_1"}}}, 2},
      {"archived meanwhile", WithAccount(kKeyA, {.archivedTopics = {"topic_1"}}), {two[0]}, {{kKeyA, {}}}, 1},
      {"another account's", WithAccount(kKeyB, {.topics = {"topic_1"}}), {two[0]},
       {{kKeyB, {"topic_1"}}, {kKeyA, {}}}, 1},
      {"each account its own", {}, {two[0], {kFile, kKeyB, "topic_3"}},
       {{kKeyA, {"topic_1"}}, {kKeyB, {"topic_3"}}}, 2},
      {"another registry file's", {}, {{"/other/desktop-projects.json", kKeyA, "topic_1"}}, {}, 0},
      {"a full list waits", WithAccount(kKeyA, {.topics = FullList()}), {two[0]}, {{kKeyA, FullList()}}, 0},
  };
  for (Case c : cases) {  // a copy: the merge edits its registry
    PendingGlobalTopics list;
    for (const auto& e : c.kept) ASSERT_TRUE(list.add(e.file, e.key, e.topic)) << c.name;
    const auto merged = list.mergeInto(kFile, c.registry);
    EXPECT_EQ(merged.size(), c.forgotten) << c.name;
    // A registry that took part in a merge must still encode for saving. The cases that report
    // nothing leave the registry as it was given.
    if (c.forgotten > 0) {
      EXPECT_TRUE(encodeProjectsFileForSave(c.registry).ok()) << c.name;
    }
    // operator[] creates a missing account with no topics, so an empty expected list passes both
    // for an absent account and for one without topics.
    for (const auto& [key, topics] : c.want) EXPECT_EQ(c.registry.globalAccounts[key].topics, topics) << c.name;
    list.forget(merged);
    for (const auto& e : c.kept) {
      // An entry must remain exactly when the merge did not report it. With the full list nothing
      // is reported, so topic_1 is still waiting afterwards.
      const bool still = std::find(merged.begin(), merged.end(), e) == merged.end();
      EXPECT_EQ(list.contains(e.file, e.key, e.topic), still) << c.name << " " << e.topic;
    }
  }
}

TEST(PendingGlobalTopicsList, IsPerAccountAndBounded) {
  PendingGlobalTopics list;
  ASSERT_TRUE(list.add(kFile, kKeyA, "topic_1"));
  ASSERT_TRUE(list.add(kFile, kKeyA, "topic_2"));
  // Accepted but not stored again; the next check shows that topic_2 stays the newest.
  ASSERT_TRUE(list.add(kFile, kKeyA, "topic_1"));  // once
  EXPECT_EQ(list.topicsOf(kFile, kKeyA), (std::vector<std::string>{"topic_2", "topic_1"}));
  EXPECT_TRUE(list.topicsOf(kFile, kKeyB).empty());
  EXPECT_FALSE(list.contains(kFile, kKeyB, "topic_1"));
  EXPECT_FALSE(list.contains("/other", kKeyA, "topic_1"));
  // Two topics are kept already, so starting at 2 brings the account exactly to the cap and the
  // next add is refused.
  for (size_t i = 2; i < kMaxGlobalTopics; ++i) ASSERT_TRUE(list.add(kFile, kKeyA, "topic_n" + std::to_string(i)));
  EXPECT_FALSE(list.add(kFile, kKeyA, "topic_over"));
  // The other account has its own count and still has room.
  EXPECT_TRUE(list.add(kFile, kKeyB, "topic_b"));
}

class PendingGlobalTopicsFile : public AccountFixture {};

// Through the registry file: a FIFO in its place keeps the topic for the run and is left as it
// is; once a regular file stands there again, the next save of any writer enters it.
TEST_F(PendingGlobalTopicsFile, AFifoKeepsTheTopicAndTheNextSaveWritesIt) {
  // mkfifo does not create parent folders.
  fs::create_directories(desktop_dir_);
  ASSERT_EQ(::mkfifo(RegistryPath().c_str(), 0600), 0);
  auto current = [] { return true; };
  auto kept = enterNewGlobalTopic(kKeyA, "topic_damaged", current);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_TRUE(*kept);
  // A save would have put a regular file here, so this shows the registry path was not written.
  EXPECT_TRUE(fs::is_fifo(RegistryPath()));
  // The kept topic makes this attempt a real save; with an empty list it would return Ok without
  // looking at the file.
  EXPECT_EQ(writeBackPendingGlobalTopics().error().FirstCode(), "unsafe_medium");
  // A sign-in that changed meanwhile keeps nothing.
  EXPECT_FALSE(enterNewGlobalTopic(kKeyA, "topic_late", [] { return false; }).ok());
  // The refusal must come before add, or the topic would be entered by the next save.
  EXPECT_FALSE(pendingGlobalTopics().contains(RegistryPath(), kKeyA, "topic_late"));

  fs::remove(RegistryPath());
  // Another writer's edit carries it along.
  ASSERT_TRUE(updateProjectsFile([](desktopProjectFile& f) -> Status {
                // The edit touches only the title, so a topic found in the file afterwards can
                // only have come from the kept list.
                f.globalTitle = "全局";
                return Ok();
              }).ok());
  auto registry = loadProjectsFileStrict();
  ASSERT_TRUE(registry.ok());
  EXPECT_EQ(registry->globalAccounts[kKeyA].topics, std::vector<std::string>{"topic_damaged"});
  // Once saved, the entry has left the list, so later saves do not enter it again.
  EXPECT_FALSE(pendingGlobalTopics().contains(RegistryPath(), kKeyA, "topic_damaged"));
  // A readable registry takes a new topic directly.
  kept = enterNewGlobalTopic(kKeyA, "topic_fine", current);
  ASSERT_TRUE(kept.ok());
  // False means the topic went into the registry itself and was not kept for the run.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(loadProjectsFileStrict()->globalAccounts[kKeyA].topics,
            (std::vector<std::string>{"topic_fine", "topic_damaged"}));
}

}  // namespace
}  // namespace vusk::desktop
