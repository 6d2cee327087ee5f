/*
 * Tests the topic lookups against real files in a temporary folder, and the session list cache and
 * merging with plain values. The folder tests follow one pattern: look up to fill the index,
 * change something on disk, then look up again and expect the new state. They never call the
 * invalidate functions, so a change has to be noticed through the stamp, the watch or the
 * signature. The expected results are the same whether or not the temporary folder's file system
 * can be watched.
 */
#include "desktop/tabs/topic_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/sessionfile/listing.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

class TopicSessionsTest : public ::testing::Test {
 protected:
  // Writes a minimal session file and then its metadata, which names the topic. The scope is
  // always global, so project lookups find none of these sessions. Returns the path as the lookups
  // should report it.
  std::string Session(const std::string& name, const std::string& topic, sessionfile::TimePoint updated) {
    const std::string path = tmp_.Write("sessions/" + name, "{}\n").string();
    sessionfile::BranchMeta meta;
    meta.TopicID = topic;
    meta.Scope = "global";
    meta.CreatedAt = meta.UpdatedAt = Timestamp::FromSystem(updated);
    EXPECT_TRUE(sessionfile::SaveBranchMeta(path, meta, false).ok());
    return path;
  }
  std::string Dir() const { return (tmp_ / "sessions").string(); }
  vusk::testing::TempDir tmp_;
  // An hour back, so the offsets the tests add, at most 20 minutes, stay in the past.
  sessionfile::TimePoint t0_ = std::chrono::system_clock::now() - 1h;
};

TEST_F(TopicSessionsTest, TheNewestLiveSessionOfATopicWins) {
  const std::string older = Session("a.jsonl", "topic_1", t0_);
  const std::string newer = Session("b.jsonl", "topic_1", t0_ + 10min);
  // The newest of the three but of another topic, so picking by time alone would fail.
  Session("c.jsonl", "topic_2", t0_ + 20min);
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), newer);
  // The blanks around the id check that lookups trim it.
  EXPECT_EQ(findTopicSessionInDirs({Dir()}, "global", "", " topic_1 ").path, newer);
  EXPECT_EQ(findTopicSessionInDirs({Dir()}, "project", "/case", "topic_1").path, "");
  // A session whose removal is pending is never found, though the folder did not change.
  ASSERT_TRUE(sessionfile::MarkCleanupPending(newer, "delete").ok());
  // The older session takes over: pending ones are filtered out before the newest is chosen.
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), older);
  EXPECT_EQ(findTopicSession(Dir(), "topic_none"), "");
}

TEST_F(TopicSessionsTest, ATouchedMetadataFileMakesTheNextLookupReadTheFolderAgain) {
  const std::string a = Session("a.jsonl", "topic_1", t0_);
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), a);
  // Re-pointed at another topic behind the index's back.
  sessionfile::BranchMeta meta;
  // UpdatedAt is set as well, because findTopicSession passes over a session without an update
  // time.
  meta.TopicID = "topic_9";
  meta.Scope = "global";
  meta.UpdatedAt = Timestamp::FromSystem(t0_ + 1min);
  ASSERT_TRUE(sessionfile::SaveBranchMeta(a, meta, false).ok());
  // Both directions are checked: the old topic must lose the session and the new one must gain it.
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), "");
  EXPECT_EQ(findTopicSession(Dir(), "topic_9"), a);
  // A missing folder is an empty index, not an error.
  EXPECT_TRUE(topicSessionIndexForDir(Dir() + "/none").ok());
}

// Changes that leave the folder's own entry list alone: a file rewritten in place, a touch, and
// another folder moved to the same path.
TEST_F(TopicSessionsTest, ChangesInsideTheFolderAreSeenByTheNextLookup) {
  const std::string a = Session("a.jsonl", "topic_1", t0_);
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), a);
  // Must give the same answer from the cached index, by a quiet watch or by an equal signature.
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), a);  // warm

  // The metadata rewritten in place (same file, same size): another topic.
  std::string text;
  {
    std::ifstream in(a + ".meta");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = text.find("topic_1");
  ASSERT_NE(at, std::string::npos);
  // Seven characters replace seven, so the file size stays the same and only the modification time
  // or a change notice can give the rewrite away.
  text.replace(at, 7, "topic_2");
  {
    // Opening for both reading and writing does not truncate, so the same file is overwritten from
    // its start.
    std::fstream out(a + ".meta", std::ios::in | std::ios::out);
    out << text;
  }
  EXPECT_EQ(findTopicSession(Dir(), "topic_1"), "");
  EXPECT_EQ(findTopicSession(Dir(), "topic_2"), a);

  // A file of another kind changes nothing; a new session is found.
  tmp_.Write("sessions/notes.txt", "x");
  // The new file changes the folder's stamp, but the signature leaves it out, so the index is
  // kept.
  EXPECT_EQ(findTopicSession(Dir(), "topic_2"), a);
  const std::string b = Session("b.jsonl", "topic_2", t0_ + 1min);
  // Both sessions now belong to topic_2, and b wins by one minute.
  EXPECT_EQ(findTopicSession(Dir(), "topic_2"), b);

  // Another folder at the same path.
  const std::string moved = Dir() + "-old";
  // The old folder still exists under its new name, so the one created next at this path has
  // another inode and its stamp differs.
  std::filesystem::rename(Dir(), moved);
  const std::string c = Session("c.jsonl", "topic_3", t0_);
  EXPECT_EQ(findTopicSession(Dir(), "topic_2"), "");
  EXPECT_EQ(findTopicSession(Dir(), "topic_3"), c);
  std::filesystem::remove_all(Dir());
  // With the folder gone the stamp fails with ENOENT, which gives an empty index rather than the
  // cached one.
  EXPECT_EQ(findTopicSession(Dir(), "topic_3"), "");
}

TEST(SessionListCacheTest, ALoadThatBeganBeforeAnInvalidationStoresNothing) {
  SessionListCache cache;
  const uint64_t seen = cache.generation();
  // Nothing was invalidated since the generation was read, so this entry is stored.
  cache.put("/s", {.infos = {sessionfile::SessionInfo{.Path = "/s/a.jsonl"}}}, seen);
  ASSERT_TRUE(cache.get("/s") != nullptr);
  EXPECT_EQ(cache.get("/s")->infos.size(), 1u);

  const uint64_t before = cache.generation();
  cache.invalidate();
  EXPECT_FALSE(cache.get("/s") != nullptr);
  cache.put("/s", {.infos = {sessionfile::SessionInfo{.Path = "/s/b.jsonl"}}}, before);  // a late load
  EXPECT_FALSE(cache.get("/s") != nullptr);
  // With the current generation the store works again. An empty entry still counts as present: get
  // returns null only for a folder never stored or since cleared.
  cache.put("/s", {}, cache.generation());
  EXPECT_TRUE(cache.get("/s") != nullptr);
}

// The same topic id appears in global and project scope, and the two must not be added together.
TEST(SessionListCacheTest, MergedSessionsSumTheirTopicsTurnsPerScope) {
  using std::chrono::milliseconds;
  auto at = [](int64_t ms) { return sessionfile::TimePoint(milliseconds(ms)); };
  const std::vector<sessionfile::SessionInfo> infos = {
      {.Path = "/p/a.jsonl", .LastActivityAt = at(5000), .Turns = 3, .Scope = "global", .TopicID = "topic_1"},
      {.Path = "/p/b.jsonl", .LastActivityAt = at(9000), .Turns = 4, .Scope = "global", .TopicID = "topic_1"},
      {.Path = "/p/c.jsonl", .LastActivityAt = at(7000), .Turns = 2, .Scope = "project", .WorkspaceRoot = "/case",
       .TopicID = "topic_1"},
      {.Path = "/p/d.jsonl", .Turns = 9, .Scope = "global", .TopicID = "  "},
  };
  std::map<std::string, sessionfile::SessionInfo> by_path;
  std::map<std::string, std::string> titles;
  std::map<std::string, TopicSummary> summaries;
  mergeSessionInfos(infos, {{"b.jsonl", "租赁合同"}}, by_path, titles, summaries);
  // The session with the blank topic is listed by path like the others, but adds its 9 turns to no
  // summary.
  EXPECT_EQ(by_path.size(), 4u);
  EXPECT_EQ(titles.at("/p/b.jsonl"), "租赁合同");
  // A session without a title gets an empty entry, not a missing one.
  EXPECT_EQ(titles.at("/p/a.jsonl"), "");
  ASSERT_EQ(summaries.size(), 2u);
  // 3 + 4 turns from a.jsonl and b.jsonl; the latest activity is the larger of 5000 and 9000.
  EXPECT_EQ(summaries.at("global::topic_1").turns, 7);
  EXPECT_EQ(summaries.at("global::topic_1").lastActivityAt, 9000);
  EXPECT_EQ(summaries.at("project:/case:topic_1").turns, 2);
}

}  // namespace
}  // namespace vusk::desktop
