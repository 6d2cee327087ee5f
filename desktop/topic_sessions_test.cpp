/*
 * Checks topic lookup against real session and metadata files in a temporary folder. The fixture
 * writes a session and its branch metadata with a chosen topic and update time; the tests then
 * rewrite the metadata or mark a removal and look the topic up again, without dropping the cached
 * index themselves.
 */
#include "desktop/topic_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/agent/listing.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

class TopicSessionsTest : public ::testing::Test {
 protected:
  std::string Session(const std::string& name, const std::string& topic, agent::TimePoint updated) {
    const std::string path = tmp_.Write("sessions/" + name, "{}\n").string();
    agent::BranchMeta meta;
    meta.TopicID = topic;
    meta.Scope = "global";
    meta.CreatedAt = meta.UpdatedAt = Timestamp::FromSystem(updated);
    EXPECT_TRUE(agent::SaveBranchMeta(path, meta, false).ok());
    return path;
  }
  std::string Dir() const { return (tmp_ / "sessions").string(); }
  vusk::testing::TempDir tmp_;
  // An hour back, so the minutes the tests add still lie in the past.
  agent::TimePoint t0_ = std::chrono::system_clock::now() - 1h;
};

TEST_F(TopicSessionsTest, TheNewestLiveSessionOfATopicWins) {
  const std::string older = Session("a.jsonl", "topic_1", t0_);
  const std::string newer = Session("b.jsonl", "topic_1", t0_ + 10min);
  // Newest in the folder at +20 min but of another topic, so `b.jsonl` at +10 min must still win.
  Session("c.jsonl", "topic_2", t0_ + 20min);
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), newer);
  // Blanks around the id are trimmed; the project target below finds nothing, as these sessions
  // are global.
  EXPECT_EQ(findTopicSessionInDirs({Dir()}, "global", "", " topic_1 ").path, newer);
  EXPECT_EQ(findTopicSessionInDirs({Dir()}, "project", "/case", "topic_1").path, "");
  // A session whose removal is pending is never found, though the folder did not change.
  ASSERT_TRUE(agent::MarkCleanupPending(newer, "delete").ok());
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), older);
  EXPECT_EQ(findTopicSession(Dir(), "topic_none"), "");
}

TEST_F(TopicSessionsTest, ATouchedMetadataFileMakesTheNextLookupReadTheFolderAgain) {
  const std::string a = Session("a.jsonl", "topic_1", t0_);
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), a);
  // Re-pointed at another topic behind the index's back.
  agent::BranchMeta meta;
  meta.TopicID = "topic_9";
  meta.Scope = "global";
  meta.UpdatedAt = Timestamp::FromSystem(t0_ + 1min);
  ASSERT_TRUE(agent::SaveBranchMeta(a, meta, false).ok());
  // The first lookup cached `topic_1`, so this is empty only if the rewritten metadata changed the
  // signature.
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), "");
  EXPECT_EQ(findTopicSession(Dir(), "topic_9"), a);
  // A missing folder is an empty index, not an error.
  EXPECT_TRUE(topicSessionIndexForDir(Dir() + "/none").ok());
}

}  // namespace
}  // namespace vusk::desktop
