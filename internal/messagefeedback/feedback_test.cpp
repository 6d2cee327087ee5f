/*
 * Checks request validation, the hashed form of a message, and the folding of rating events,
 * including the exact error texts. `SetData` and `DeleteData` build event data through the Make
 * and ToJSON functions, so the fold tests cover the written form as well as the decoder. One fold
 * test passes events through a real audit log and follows the version chain; the other feeds
 * events that do not fit and demands that the state stay as it was.
 */
#include "internal/messagefeedback/feedback.h"

#include <gtest/gtest.h>

#include "internal/sessionaudit/audit.h"
#include "tests/support/temp_dir.h"

namespace vusk::messagefeedback {
namespace {

// Filler values that satisfy the length and lower-case hex rules. Hash and id use different
// letters, so mixing them up shows in the compared JSON.
const std::string kHash(64, 'a');
const std::string kID(64, 'b');
const std::string kV1(32, '1');
const std::string kV2(32, '2');

// The unit is a string because "合" takes three bytes, which the character-repeating constructor of
// `std::string` could not handle.
std::string Repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ValidateMutation, ChecksEachFieldInOrder) {
  struct Case {
    Mutation m;
    const char* want;  // empty: valid
  };
  // Each refused case breaks one field only. The valid one with 2000 times "合" is 6000 bytes long,
  // which shows that the limit counts characters.
  const Case cases[] = {
      {{kID, 0, kHash, "up", "", ""}, ""},
      {{kID, 3, kHash, "down", Repeat("合", 2000), kV1}, ""},
      {{"", 0, kHash, "up", "", ""}, "message id is invalid"},
      {{kID, -1, kHash, "up", "", ""}, "message index must be non-negative"},
      {{kID, 0, std::string(64, 'A'), "up", "", ""}, "message sha256 is invalid"},
      {{kID, 0, kHash, "Up", "", ""}, "rating must be up or down"},
      {{kID, 0, kHash, "up", Repeat("合", 2001), ""}, "feedback note exceeds 2000 characters or is invalid UTF-8"},
      {{kID, 0, kHash, "up", "bad \xff byte", ""}, "feedback note exceeds 2000 characters or is invalid UTF-8"},
      {{kID, 0, kHash, "up", "", std::string(32, 'F')}, "expected feedback version is invalid"},
  };
  for (const auto& c : cases) {
    auto s = ValidateMutation(c.m);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok()) << c.want;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(ValidateDelete({kID, 0, kHash, kV1}).ok());
  EXPECT_EQ(ValidateDelete({kID, 0, kHash, ""}).error().Text(), "invalid feedback delete target");
  EXPECT_EQ(ValidateDelete({kID, -2, kHash, kV1}).error().Text(), "invalid feedback delete target");
}

TEST(MessageSHA256, HashesTheCanonicalProjection) {
  provider::Message m;
  m.Role = "assistant";
  m.Content = "见 <附件> & \u2028";
  // The last five fields are empty or zero and so must be missing from the projection below.
  m.ToolCalls = {{"c1", "read_file", "{\"path\":\"a\"}", "", {}, "", 0, 0}};
  const std::string projection =
      "{\"role\":\"assistant\",\"content\":\"见 \\u003c附件\\u003e \\u0026 \\u2028\","
      "\"tool_calls\":[{\"id\":\"c1\",\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}]}";
  EXPECT_EQ(MessageSHA256(m), sessionaudit::Sha256Hex(projection));

  // Images, name and tool call id are outside the hash, so setting them must change nothing,
  // whereas an altered tool argument must.
  provider::Message other = m;
  other.Images = {"data:image/png;base64,AA=="};
  other.Name = "x";
  other.ToolCallID = "y";
  EXPECT_EQ(MessageSHA256(other), MessageSHA256(m));
  other.ToolCalls[0].Arguments = "{\"path\":\"b\"}";
  EXPECT_NE(MessageSHA256(other), MessageSHA256(m));
  // Starts again from `m`, so that the added full stop is the only cause of the difference.
  other = m;
  other.Content += ".";
  EXPECT_NE(MessageSHA256(other), MessageSHA256(m));

  EXPECT_EQ(IdentityID("E", 7, std::string(64, 'A')), IdentityID("E", 7, std::string(64, 'a')));
  EXPECT_EQ(IdentityID("E", 7, kHash), sessionaudit::Sha256Hex("E:7:" + kHash));
}

// Passes the hash in upper case on purpose: the event gets through `ApplyEvent` only because
// `MakeSetEvent` lowers it. The final 0 is `UpdatedAt`, which the event does not carry.
std::string SetData(const std::string& version, const std::string& previous) {
  return json::Write(SetEventToJSON(MakeSetEvent({kID, 4, std::string(64, 'A'), "up", "好", version, 0}, previous))).value();
}

std::string DeleteData(const std::string& version) {
  return json::Write(DeleteEventToJSON(MakeDeleteEvent({kID, 4, kHash, version}))).value();
}

// Ratings are folded from the real audit log, as the controller reads it back.
TEST(ApplyEvent, FoldsAlongTheVersionChainFromTheAuditLog) {
  testing::TempDir tmp;
  sessionaudit::Log log;
  ASSERT_TRUE(log.Bind((tmp.path() / "s.jsonl").string()).ok());
  ASSERT_TRUE(log.AppendJSON(kSetEventType, SetData(kV1, "")).ok());
  // An unrelated record between the two ratings must not break the version chain.
  ASSERT_TRUE(log.AppendJSON("session/rewind", "{}").ok());
  ASSERT_TRUE(log.AppendJSON(kSetEventType, SetData(kV2, kV1)).ok());
  auto page = log.Page(0, 500);
  ASSERT_TRUE(page.ok());
  State state;
  for (const auto& rec : page->Records) {
    ASSERT_TRUE(ApplyEvent(state, rec.Type, rec.Data, rec.Time).ok()) << rec.Type;
  }
  // Two ratings of one message leave one entry. The size is checked before `state[4]` is used,
  // since `operator[]` would insert a missing entry.
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[4].Version, kV2);
  EXPECT_EQ(state[4].MessageSHA256, kHash) << "stored in lower case";
  // Record 2 is the second rating, after the first rating (0) and the rewind (1).
  EXPECT_EQ(state[4].UpdatedAt, page->Records[2].Time);
  EXPECT_EQ(json::Write(FeedbackToJSON(state[4])).value(),
            "{\"messageId\":\"" + kID + "\",\"messageIndex\":4,\"messageSha256\":\"" + kHash +
                "\",\"rating\":\"up\",\"note\":\"好\",\"version\":\"" + kV2 + "\",\"updatedAt\":" +
                std::to_string(page->Records[2].Time) + "}");

  // A delete of the superseded version is refused; the current one removes the rating.
  auto stale = ApplyEvent(state, kDeleteEventType, DeleteData(kV1), 1);
  EXPECT_EQ(stale.error().Text(), "feedback delete event does not match current version");
  EXPECT_EQ(state.size(), 1u);
  EXPECT_TRUE(ApplyEvent(state, kDeleteEventType, DeleteData(kV2), 1).ok());
  EXPECT_TRUE(state.empty());
}

TEST(ApplyEvent, RefusesEventsThatDoNotFitTheState) {
  State empty;
  State rated;
  // From here on `rated` holds version `kV1` at index 4, the index that `SetData` and `DeleteData`
  // use.
  ASSERT_TRUE(ApplyEvent(rated, kSetEventType, SetData(kV1, ""), 5).ok());
  struct Case {
    const char* name;
    // A pointer, so that cases share one state; this works because every case has to leave it
    // untouched.
    State* state;
    std::string type;
    std::string data;
    std::string want;
  };
  // The id "x" in the unknown-key case is invalid too, but strict decoding comes before validation
  // and so reports first. Likewise the delete with an empty version fails validation before it is
  // matched against the rating.
  const Case cases[] = {
      {"skipped version", &empty, kSetEventType, SetData(kV2, kV1), "feedback set event does not match current version"},
      {"second first rating", &rated, kSetEventType, SetData(kV2, ""), "feedback set event does not match current version"},
      {"unknown key", &empty, kSetEventType, "{\"message_id\":\"x\",\"extra\":1}",
       "decode feedback set event: json: unknown field \"extra\""},
      {"second object", &empty, kSetEventType, SetData(kV1, "") + " {}", "decode feedback set event: trailing JSON data"},
      {"bad version", &empty, kSetEventType,
       "{\"message_id\":\"" + kID + "\",\"message_index\":1,\"message_sha256\":\"" + kHash +
           "\",\"rating\":\"down\",\"version\":\"12\"}",
       "feedback version is invalid"},
      {"delete without rating", &empty, kDeleteEventType, DeleteData(kV1), "feedback delete event does not match current version"},
      {"delete bad target", &rated, kDeleteEventType, DeleteData(""), "invalid feedback delete target"},
  };
  for (const auto& c : cases) {
    // A full copy, compared afterwards through the `operator==` of `Feedback`, so a change in any
    // field would show.
    State before = *c.state;
    auto s = ApplyEvent(*c.state, c.type, c.data, 9);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    EXPECT_EQ(*c.state, before) << c.name;
  }
  // Duplicate keys take the last value; other types pass untouched.
  State dup;
  std::string data = SetData(kV1, "");
  // Position 1 is just after the opening brace, so "down" comes first and the "up" written by
  // `SetData` is the last value and wins.
  data.insert(1, "\"rating\":\"down\",");
  EXPECT_TRUE(ApplyEvent(dup, kSetEventType, data, 1).ok());
  EXPECT_EQ(dup[4].Rating, "up");
  // The data is not JSON at all, which proves that records of other types are passed over without
  // decoding.
  EXPECT_TRUE(ApplyEvent(dup, "session/rewind", "not json", 1).ok());
}

}  // namespace
}  // namespace vusk::messagefeedback
