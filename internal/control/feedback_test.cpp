// Ratings against a real audit log and a real conversation: version chains, conflicts, stale
// identities and the rewrite that clears every rating.
#include <gtest/gtest.h>

#include "internal/control/control_test_util.h"

namespace vusk::control {
namespace {

using namespace testpeer;

struct FeedbackHarness : Harness {
  FeedbackHarness() : Harness({{Text("第一个回答")}, {Text("第一个回答")}}) {
    Start();
    for (const char* q : {"问题一", "问题二"}) {
      // The count is taken before Submit, so a turn that ends at once is still seen by the wait
      // for one more. Waiting here also keeps the second question from being sent while the first
      // turn runs.
      const size_t done = sink->OfKind(event::Kind::TurnDone).size();
      c->Submit(q);
      EXPECT_TRUE(sink->WaitCount(event::Kind::TurnDone, done + 1));
    }
  }
  // The identity of the nth assistant message.
  messagefeedback::Identity Assistant(size_t nth) {
    // Identities come as pairs, and nth counts them in the container's own order, so 0 is the
    // answer to the first question.
    auto ids = c->MessageFeedbackIdentities();
    EXPECT_TRUE(ids.ok()) << ids.error().Text();
    EXPECT_GT(ids->size(), nth);
    auto it = ids->begin();
    std::advance(it, nth);
    return it->second;
  }
  // Fills the mutation by position; the empty string before the last field is the note. An empty
  // expected version says that the message has no rating yet.
  messagefeedback::Mutation Rate(const messagefeedback::Identity& id, std::string rating, std::string expected) {
    return {id.MessageID, id.MessageIndex, id.MessageSHA256, std::move(rating), "", std::move(expected)};
  }
};

TEST(ControlFeedback, VersionsChainAndStaleWritesConflict) {
  FeedbackHarness h;
  auto id = h.Assistant(0);
  auto first = h.c->SetMessageFeedback(h.Rate(id, "up", ""));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Version.size(), 32u);
  auto second = h.c->SetMessageFeedback(h.Rate(id, "down", first->Version));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(second->Version, first->Version);
  EXPECT_EQ(second->Rating, "down");

  auto page = h.c->SessionAuditPage(0, 500);
  ASSERT_TRUE(page.ok());
  // The loop overwrites this on each match, so it ends with the record of the second rating, whose
  // previous version must be the first.
  std::string last_set;
  for (auto& r : page->Records) {
    if (r.Type == messagefeedback::kSetEventType) last_set = r.Data;
  }
  EXPECT_NE(last_set.find("\"previous_version\":\"" + first->Version + "\""), std::string::npos) << last_set;

  // The second rating is current by now, so both claims are wrong: an empty version denies that
  // any rating exists, and the first version has been replaced.
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {{"no version", ""}, {"older version", first->Version}};
  for (const auto& c : cases) {
    auto r = h.c->SetMessageFeedback(h.Rate(id, "up", c.expected));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), ErrFeedbackConflict()) << c.name;
    EXPECT_EQ(r.error().Text(), "message feedback version conflict");
  }

  // A first rating that claims to replace something conflicts too.
  auto other = h.Assistant(1);
  auto claimed = h.c->SetMessageFeedback(h.Rate(other, "up", first->Version));
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error(), ErrFeedbackConflict());

  // Equal content at another index is another message.
  EXPECT_EQ(other.MessageSHA256, id.MessageSHA256);
  EXPECT_NE(other.MessageID, id.MessageID);

  // A delete carries the version it expects too; refused, it must leave the second rating as it
  // was.
  messagefeedback::Delete stale{id.MessageID, id.MessageIndex, id.MessageSHA256, first->Version};
  EXPECT_EQ(h.c->DeleteMessageFeedback(stale).error(), ErrFeedbackConflict());
  auto list = h.c->MessageFeedback();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Version, second->Version);

  messagefeedback::Delete current{id.MessageID, id.MessageIndex, id.MessageSHA256, second->Version};
  ASSERT_TRUE(h.c->DeleteMessageFeedback(current).ok());
  list = h.c->MessageFeedback();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST(ControlFeedback, TargetsMustBeTheAssistantMessageOfThisEpoch) {
  FeedbackHarness h;
  auto id = h.Assistant(0);
  ASSERT_TRUE(h.c->SetMessageFeedback(h.Rate(id, "up", "")).ok());
  auto messages = h.c->History();
  ASSERT_EQ(messages[0].Role, "user") << "no system prompt in this harness";
  // A well-formed hash that belongs to another message, so the case below fails on the comparison
  // and not on the form of the hash.
  const std::string zero_hash = messagefeedback::MessageSHA256(messages[0]);

  // Each mutation starts as a correct target and has one field spoilt. All of them claim no
  // earlier rating although one exists, so the messages wanted below also show that the target is
  // checked before the version.
  auto wrong_hash = h.Rate(id, "up", "");
  wrong_hash.MessageSHA256 = zero_hash;
  auto non_assistant = h.Rate(id, "up", "");
  non_assistant.MessageIndex = 0;
  auto past_end = h.Rate(id, "up", "");
  past_end.MessageIndex = 99;
  auto long_note = h.Rate(id, "up", "");
  long_note.Note = std::string(2001, 'x');
  struct Case {
    const char* name;
    messagefeedback::Mutation m;
    std::string want;
  } cases[] = {
      {"user message", non_assistant, "assistant message no longer exists"},
      {"past the end", past_end, "assistant message no longer exists"},
      {"other content", wrong_hash, "assistant message changed"},
  };
  for (const auto& c : cases) {
    auto r = h.c->SetMessageFeedback(c.m);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_FALSE(h.c->SetMessageFeedback(long_note).ok());

  // Rewriting the list starts a new epoch: old ratings vanish and old identities are stale.
  auto session = h.agent->GetSession();
  // The list is replaced by its own snapshot: text and positions stay the same and only the epoch
  // changes. The refusal below therefore cannot come from the index or the hash.
  ASSERT_TRUE(session->Replace(session->Snapshot()).ok());
  auto list = h.c->MessageFeedback();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_TRUE(list->empty());
  auto stale = h.c->SetMessageFeedback(h.Rate(id, "down", ""));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Text(), "assistant message lifecycle changed");
  auto fresh = h.Assistant(0);
  EXPECT_NE(fresh.MessageID, id.MessageID);
  // The new identity takes a rating with an empty expected version, since the chain of the old
  // epoch does not carry over.
  auto ok = h.c->SetMessageFeedback(h.Rate(fresh, "down", ""));
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
}

}  // namespace
}  // namespace vusk::control
