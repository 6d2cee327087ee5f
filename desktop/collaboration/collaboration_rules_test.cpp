// The text rules of collaboration records: account scopes, the control-operation validator, the
// stored error sanitiser, outcome paths and labels, the readiness rule, the inbox validator, the
// envelope hash and the receipt validators.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_notices.h"
#include "desktop/collaboration/collaboration_receipts.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "internal/base/sha256.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// A scope is an origin, a bar and user:<id>, and an account has one accepted spelling. An
// upper-case host, a trailing slash, a written-out default port or user:042 is refused, because
// collaborationScopeKey turns the text into part of a record key and two spellings would split one
// account's records. The id stops below 9223372036854775808, which is one more than a signed
// 64-bit integer holds.
TEST(CollaborationRules, AccountScopes) {
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.halvane.com|user:42", true},
      {"http://127.0.0.1:8080|user:7", true},
      {"https://auth.halvane.com:8443|user:1", true},
      {"https://Auth.halvane.com|user:42", false},
      {"https://auth.halvane.com/|user:42", false},
      {"https://me@auth.halvane.com|user:42", false},
      {"https://auth.halvane.com?x=1|user:42", false},
      {"https://auth.halvane.com:443|user:42", false},
      {"http://auth.halvane.com:80|user:42", false},
      {"https://auth.halvane.com:0|user:42", false},
      {"https://auth.halvane.com:65536|user:42", false},
      {"https://auth.halvane.com|user:042", false},
      {"https://auth.halvane.com|user:+42", false},
      {"https://auth.halvane.com|user:0", false},
      {"https://auth.halvane.com|user:9223372036854775808", false},
      {"https://auth.halvane.com|user:4|user:2", false},
      {"ftp://auth.halvane.com|user:42", false},
      {" https://auth.halvane.com|user:42", false},
  };
  for (const auto& [scope, valid] : cases) EXPECT_EQ(validCollaborationBindingAccountScope(scope), valid) << scope;
}

// Builds a valid pending notification_read and lays the row's changes over it, so a row in the
// table below lists only what differs from an accepted record.
json::Value Operation(json::Value extra) {
  json::Value op = {{"operationId", "sync-op-0123456789abcdef0123456789abcdef"},
                    {"idempotencyKey", "sync-op-0123456789abcdef0123456789abcdef"},
                    {"accountScope", "https://auth.halvane.com|user:42"},
                    {"kind", "notification_read"},
                    {"notificationId", "notice-1"},
                    {"state", "pending"},
                    {"attempts", 0},
                    {"createdAt", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) {
    // Null means "remove this field", so a row cannot test a field stored as null. Rows that
    // switch to another kind use it to drop notificationId, the target that belongs to
    // notification_read.
    if (v.is_null()) op.erase(k);
    else op[k] = v;
  }
  return op;
}

// Rows pin the exact error text, and with it the rule that answers. On the same base record,
// reason "bored" fails as an unknown reason, while "expired" is a known one and fails later,
// because notification_read is not a governance kind. An edit that reorders the validator's checks
// can therefore break a row without changing which records are accepted.
TEST(CollaborationRules, ControlOperations) {
  const std::string kCase = "case-0123456789abcdef0123456789abcdef";
  // Length limits are tested at the edge: a handoffId of 100 characters passes, while "notice-"
  // plus 94 letters makes 101 and is refused. The first failing row changes only idempotencyKey,
  // to another well-formed value, so it shows that the key must equal operationId.
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value::object(), "ok"},
      {{{"idempotencyKey", "sync-op-00000000000000000000000000000000"}}, "collaboration control operation is invalid"},
      {{{"caseId", kCase}}, "notification read metadata is invalid"},
      {{{"notificationId", "notice-" + std::string(94, 'a')}}, "notification operation target is invalid"},
      {{{"kind", "handoff_response"}, {"notificationId", nullptr}, {"handoffId", std::string(100, 'h')},
        {"decision", "accepted"}, {"expectedRevision", 3}},
       "ok"},
      {{{"kind", "handoff_response"}, {"notificationId", nullptr}, {"handoffId", "a\tb"}, {"decision", "accepted"},
        {"expectedRevision", 3}},
       "handoff response target is invalid"},
      {{{"kind", "case_register"}, {"notificationId", nullptr}, {"caseId", kCase}, {"displayLabel", "张三案"},
        {"protocolVersion", 2}},
       "ok"},
      {{{"kind", "member_remove"}, {"notificationId", nullptr}, {"caseId", kCase}, {"userId", 3},
        {"protocolVersion", 2}, {"expectedAccessRevision", 4}, {"expectedRevision", 1}, {"expectedCaseRevision", 2},
        {"expiresAt", "2026-02-01T00:00:00Z"}},
       "only invitation or owner transfer creation can carry an expiry"},
      {{{"kind", "invitation_create"}, {"notificationId", nullptr}, {"caseId", kCase}, {"userId", 3}, {"role", "member"},
        {"protocolVersion", 2}, {"expectedAccessRevision", 4}, {"expectedRevision", 1}, {"expiresAt", " 2026-02-01T00:00:00Z"}},
       "collaboration governance expiry is invalid"},
      {{{"kind", "invitation_create"}, {"notificationId", nullptr}, {"caseId", kCase}, {"userId", 3}, {"role", "member"},
        {"protocolVersion", 1}, {"expectedAccessRevision", 4}, {"expectedRevision", 1}},
       "ok"},
      {{{"protocolVersion", 1}, {"expectedAccessRevision", 4}}, "v1 collaboration operation cannot carry an access revision"},
      {{{"reason", "bored"}}, "governance reason is invalid"},
      {{{"reason", "expired"}}, "non-governance operation carries governance metadata"},
      {{{"protocolVersion", 3}}, "collaboration operation protocol version is invalid"},
      {{{"kind", "task_save"}, {"notificationId", nullptr}, {"caseId", kCase}, {"taskId", "task-0123456789abcdef0123456789abcdef"},
        {"title", "起草"}, {"priority", "normal"}, {"taskStatus", "pending"}, {"localTaskUpdatedAt", "2026-01-01T00:00:00Z"},
        {"protocolVersion", 2}},
       "v2 collaboration operation requires an access revision"},
      {{{"confirmedRemoteRevision", 2}}, "operation remote confirmation metadata is invalid"},
      {{{"attempts", -1}}, "operation retry metadata is invalid"},
      {{{"note", "x"}, {"extra", 1}}, "record: unknown field \"extra\""},
  };
  for (const auto& [extra, want] : cases) {
    // The validator receives the id separately from the serialised record. Here the id is read
    // from the record itself, so the two agree and a failure comes from the row's own change.
    const json::Value op = Operation(extra);
    auto st = validateCollaborationControlOperation(op.value("operationId", ""), *json::Write(op));
    EXPECT_EQ(st.ok() ? "ok" : st.error().Text(), want) << extra.dump();
  }
}

// A message that seems to hold a local path is replaced whole by a fixed sentence, not cut around
// the path, so no fragment of a file name reaches the stored record.
TEST(CollaborationRules, StoredErrorsNameNoLocalFiles) {
  const std::string replaced = "同步请求失败（本机路径等详细信息未保存）";
  const std::pair<std::string, std::string> cases[] = {
      {"  服务暂时不可用  ", "服务暂时不可用"},
      {"open /Users/zhang/案件/合同.pdf failed", replaced},
      {"path=C:\\cases\\a", replaced},
      {"a\\\\b", "a\\\\b"},
      {"a\\\\\\\\b", replaced},
      {"see FILE://x", replaced},
      {"line\nbreak", replaced},
      {std::string(600, 'x'), std::string(500, 'x')},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(collaborationSafeError(in), want) << in;
}

TEST(CollaborationRules, OutcomePathsLabelsAndReadiness) {
  // Two refusals are kept apart. A drive, a home directory, a network share or a colon means the
  // path is not relative to the case; an empty, "." or ".." segment means it is relative but not
  // plain. So "../b" gets the segment message. A path of 1001 letters is reported with the
  // invalid-character text.
  const std::pair<std::string, std::string> paths[] = {
      {"案件材料/成果/答辩状.docx", "ok"},
      {"a//b", "成果位置不能包含空目录、. 或 .."},
      {"a/./b", "成果位置不能包含空目录、. 或 .."},
      {"../b", "成果位置不能包含空目录、. 或 .."},
      {"C:\\x", "成果位置必须是本案相对路径"},
      {"~/x", "成果位置必须是本案相对路径"},
      {"\\\\server\\x", "成果位置必须是本案相对路径"},
      {"a:b", "成果位置必须是本案相对路径"},
      {std::string(1001, 'a'), "成果位置包含无效字符"},
  };
  for (const auto& [path, want] : paths) {
    auto st = validateCollaborationOutcomePath(path);
    EXPECT_EQ(st.ok() ? "ok" : st.error().Text(), want) << path;
  }
  // The limit is inclusive: 80 letters pass and 81 do not. Length is not the only rule, since the
  // short label below is refused for the local path in it.
  EXPECT_TRUE(validCollaborationControlLabel(std::string(80, 'a')));
  EXPECT_FALSE(validCollaborationControlLabel(std::string(81, 'a')));
  EXPECT_FALSE(validCollaborationControlLabel("案件 /Volumes/x"));
  // A fixed "now" keeps the readiness checks independent of the clock and lets them test the exact
  // second.
  const SystemTime now = *ParseRFC3339("2026-01-01T00:00:00Z");
  // An operation is due at its retry time, not only after it: equal times are ready, one second
  // ahead is not.
  EXPECT_TRUE(collaborationOperationReady("retry_wait", "2026-01-01T00:00:00Z", now));
  EXPECT_FALSE(collaborationOperationReady("retry_wait", "2026-01-01T00:00:01Z", now));
  // A retry time that does not parse, here because of the leading space, holds the operation back.
  // An empty one means there is nothing to wait for.
  EXPECT_FALSE(collaborationOperationReady("pending", " 2026-01-01T00:00:00Z", now));
  EXPECT_TRUE(collaborationOperationReady("pending", "", now));
  // The state decides first: auth_required is not ready even with no retry time set.
  EXPECT_FALSE(collaborationOperationReady("auth_required", "", now));
}

TEST(CollaborationRules, InboxRecords) {
  const std::string scope = "https://auth.halvane.com|user:42";
  // Validates a task_assigned notice after applying the row's changes, with null again removing a
  // field. The storage key is built from the fixed scope and sequence 42, not from the changed
  // record, so a row that altered either would also be testing a mismatch with the key.
  const auto check = [&](json::Value extra) {
    json::Value n = {{"id", "notice-1"}, {"deliverySeq", 42}, {"kind", "task_assigned"},
                     {"caseId", "case-0123456789abcdef0123456789abcdef"}, {"taskId", "task-0123456789abcdef0123456789abcdef"},
                     {"payload", {{"title", "起草"}}}, {"createdAt", "2026-01-01 10:00:00"}, {"accountScope", scope}};
    for (auto& [k, v] : extra.items()) {
      if (v.is_null()) n.erase(k);
      else n[k] = v;
    }
    auto st = validateCollaborationSyncNotification(collaborationInboxKey(scope, 42), *json::Write(n));
    return st.ok() ? std::string("ok") : st.error().Text();
  };
  // The sequence is zero-padded to a fixed width so that keys sort as text in delivery order;
  // unpadded, 10 would come before 9.
  EXPECT_EQ(collaborationInboxKey(scope, 42), collaborationScopeKey(scope) + "-00000000000000000042");
  EXPECT_EQ(check({}), "ok");
  // The same spelling, with a space and no zone, is accepted in createdAt of the base record but
  // not in presentedAt.
  EXPECT_EQ(check({{"presentedAt", "2026-01-01 10:00:00"}}), "collaboration inbox notification time is invalid");
  // A name needs an actorId beside it, while an id without a name is accepted, as the next check
  // shows.
  EXPECT_EQ(check({{"actorName", "王律师"}}), "collaboration inbox actor is invalid");
  EXPECT_EQ(check({{"actorName", nullptr}, {"actorId", 7}}), "ok");
  // A record reads back only as the program stored it: what a notice may not hold names its field.
  EXPECT_EQ(check({{"payload", {{"title", std::string(241, 'a')}}}}), "collaboration inbox notification invalid_field title");
  // A path in the title gets the same answer as the overlong title above: the error names the
  // field, not the cause.
  EXPECT_EQ(check({{"payload", {{"title", "C:\\x"}}}}), "collaboration inbox notification invalid_field title");
  EXPECT_EQ(check({{"kind", "review_requested"}, {"payload", {{"title", "a"}, {"status", "pending"}}}}),
            "collaboration inbox notification missing_field revision");
  // The allowed reasons depend on the kind: access_ended is refused for a revoked invitation and
  // accepted for a revoked owner transfer just below. One shared list of reasons would break one
  // of the two checks.
  EXPECT_EQ(check({{"kind", "case_invitation_revoked"}, {"taskId", nullptr},
                   {"payload", {{"invitationId", "invite-0123456789abcdef0123456789abcdef"}, {"reason", "access_ended"}}}}),
            "collaboration inbox notification invalid_field reason");
  EXPECT_EQ(check({{"kind", "owner_transfer_revoked"}, {"taskId", nullptr},
                   {"payload", {{"transferId", "transfer-0123456789abcdef0123456789abcdef"}, {"reason", "access_ended"}}}}),
            "ok");
  // A kind this build does not know is stored only in the set-aside form, with its reason.
  EXPECT_EQ(check({{"kind", "something_new"}}), "collaboration inbox notification unknown_kind");
  EXPECT_EQ(check({{"kind", "set_aside"}, {"payload", {{"reason", "unknown_kind"}, {"kind", "something_new"}}}}), "ok");
  // A set-aside reason outside the known ones counts as no reason at all, hence missing_field and
  // not invalid_field.
  EXPECT_EQ(check({{"kind", "set_aside"}, {"payload", {{"reason", "odd"}}}}), "collaboration inbox notification missing_field reason");
  EXPECT_EQ(check({{"kind", "unknown"}, {"taskId", nullptr}, {"payload", {{"kind", "something_new"}}}}), "ok")
      << "as earlier builds stored it";
}


// ---- The envelope hash and the receipt records

constexpr const char* kScope = "https://auth.halvane.com|user:42";

// A notice whose values are awkward to serialise: payload members out of order, numbers at the
// edges of exponent notation, HTML characters, a U+2028 separator and a padded time without a
// zone. It also carries actorName and an empty readAt, which must not reach the hash.
json::Value HashedNotice() {
  return {{"id", "notice-1"},
          {"deliverySeq", 3},
          {"kind", "comment_created"},
          {"caseId", "case-0123456789abcdef0123456789abcdef"},
          {"taskId", "task-00112233445566778899aabbccddeeff"},
          {"actorId", 7},
          {"actorName", "王律师"},
          {"payload", {{"status", "open"}, {"n", {1e21, 1e-7, 2.5, 5}}, {"commentId", "comment-x"}, {"title", "<a&b>\u2028"}}},
          {"createdAt", " 2026-12-28 10:00:00 "},
          {"readAt", ""}};
}

TEST(CollaborationRules, EnvelopeHashKeepsItsBytes) {
  // Top level in its fixed order, the payload sorted, numbers as doubles, HTML characters
  // escaped, the time normalised, and the scope passed in rather than the notice's own.
  const std::string expected =
      R"({"id":"notice-1","deliverySeq":3,"kind":"comment_created","caseId":"case-0123456789abcdef0123456789abcdef",)"
      R"("taskId":"task-00112233445566778899aabbccddeeff","actorId":7,"payload":{"commentId":"comment-x",)"
      R"("n":[1e+21,1e-7,2.5,5],"status":"open","title":"\u003ca\u0026b\u003e\u2028"},)"
      R"("createdAt":"2026-12-28T10:00:00Z","accountScope":"https://auth.halvane.com|user:42"})";
  auto hash = collaborationGovernanceNotificationEnvelopeHash(kScope, HashedNotice());
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  EXPECT_EQ(*hash, Sha256Hex(expected));

  // Returns a changed copy of the notice, built afresh on each call so that pairs share nothing.
  // Null removes the key, which is how the first pair gets a notice without a payload.
  const auto with = [](const char* key, json::Value value) {
    json::Value n = HashedNotice();
    if (value.is_null()) n.erase(key);
    else n[key] = std::move(value);
    return n;
  };
  const auto hash_of = [](const json::Value& n, const char* scope = kScope) {
    auto h = collaborationGovernanceNotificationEnvelopeHash(scope, n);
    return h.ok() ? *h : h.error().Text();
  };
  // Each pair states whether two notices must hash alike. What is recorded locally after delivery,
  // such as read and presented marks, must leave the hash alone, or a notice delivered again would
  // look altered; what the notice says must change it.
  const struct {
    const char* name;
    json::Value a, b;
    bool same;
  } pairs[] = {
      {"no payload is an empty payload", with("payload", nullptr), with("payload", json::Value::object()), true},
      {"read marks are not hashed", HashedNotice(), with("readAt", "2026-12-29T00:00:00Z"), true},
      {"presented marks are not hashed", HashedNotice(), with("presentedAt", "2026-12-29T00:00:00Z"), true},
      {"nor the actor's name", HashedNotice(), with("actorName", "李律师"), true},
      {"a payload member is", HashedNotice(), with("payload", {{"status", "resolved"}}), false},
      {"the sequence is", HashedNotice(), with("deliverySeq", 4), false},
  };
  for (const auto& p : pairs) EXPECT_EQ(hash_of(p.a) == hash_of(p.b), p.same) << p.name;
  // The scope is part of the hashed text, so the same notice delivered to two accounts gives two
  // hashes.
  EXPECT_NE(hash_of(HashedNotice()), hash_of(HashedNotice(), "https://auth.halvane.com|user:43"));
}

TEST(CollaborationRules, ReceiptRecords) {
  const std::string key = collaborationScopeKey(kScope);
  // Has the length of a SHA-256 in hex but matches no notice. The receipt code accepts it, so it
  // does not recompute the hash from the envelope.
  const std::string hash(64, 'a');
  const auto governance = [&](json::Value change) {
    json::Value r = {{"id", "governance-" + key + "-notice-1"}, {"accountScope", kScope}, {"deliverySeq", 1},
                     {"envelopeHash", hash}, {"caseId", "case-0123456789abcdef0123456789abcdef"},
                     {"actions", {"member_removed"}}, {"occurredAt", "2026-12-28T10:00:00Z"}, {"projected", false}};
    for (const auto& [k, v] : change.items()) {
      if (v.is_null()) r.erase(k);
      else r[k] = v;
    }
    // The id is read after the change, so lookup id and record agree, and a row with another id
    // tests what the id says, not a mismatch.
    const std::string id = r.value("id", "");
    auto st = validateCollaborationGovernanceProjectionReceipt(id, *json::Write(r));
    return st.ok() ? std::string("ok") : st.error().Text();
  };
  const std::string bad = "collaboration governance projection receipt is invalid";
  // A receipt has one of two origins, told by its id. One made from a notice carries the scope
  // key, a deliverySeq from 1 up and an envelopeHash; one made from a local sync-op must have
  // neither of the last two. Another account's scope key is refused. An empty action list fails
  // the record as a whole, while a repeated or unknown action has its own message.
  const std::pair<json::Value, std::string> governance_cases[] = {
      {json::Value::object(), "ok"},
      {{{"id", "governance-sync-op-0123456789abcdef0123456789abcdef"}, {"deliverySeq", nullptr}, {"envelopeHash", nullptr}}, "ok"},
      {{{"id", "governance-sync-op-0123456789abcdef0123456789abcdef"}}, bad},
      {{{"id", "governance-" + collaborationScopeKey("https://auth.halvane.com|user:43") + "-notice-1"}}, bad},
      {{{"deliverySeq", 0}}, bad},
      {{{"projected", true}}, bad},
      {{{"occurredAt", "2026-12-28 10:00:00"}}, bad},
      {{{"actions", json::Value::array()}}, bad},
      {{{"actions", {"member_removed", "member_removed"}}}, "collaboration governance projection action is invalid"},
      {{{"actions", {"member_fired"}}}, "collaboration governance projection action is invalid"},
  };
  for (const auto& [change, want] : governance_cases) EXPECT_EQ(governance(change), want) << change.dump();
  EXPECT_NE(governance({{"extra", 1}}), "ok");

  // Puts a valid comment payload into the hashed notice and applies the change inside that
  // payload, not to the notice. The answer has three forms: an error, "none" for a notice that
  // needs no receipt, and "ok" when a receipt was made.
  const auto comment = [&](const std::string& id, json::Value change = json::Value::object()) {
    json::Value n = HashedNotice();
    n["id"] = id;
    n["payload"] = {{"commentId", "comment-0123456789abcdef0123456789abcdef"}, {"commentRevision", 2}, {"status", "open"}};
    for (const auto& [k, v] : change.items()) n["payload"][k] = v;
    auto r = collaborationCommentNotificationReceiptFromEnvelope(kScope, hash, n);
    return r.ok() ? (r->has_value() ? std::string("ok") : std::string("none")) : r.error().Text();
  };
  const std::string meta = "协作批注通知元数据无效";
  EXPECT_EQ(comment("notice-1"), "ok");
  // A revision must be a whole number from 1 to 9007199254740991, the largest at which a double
  // still tells neighbouring integers apart. The last value here is one above that; the limit
  // itself passes below, although it is written as a double.
  for (json::Value revision : {json::Value(2.5), json::Value(0), json::Value("2"), json::Value(9007199254740992.0)}) {
    EXPECT_EQ(comment("notice-1", {{"commentRevision", revision}}), meta) << revision.dump();
  }
  EXPECT_EQ(comment("notice-1", {{"commentRevision", 9007199254740991.0}}), "ok");
  EXPECT_EQ(comment("notice-1", {{"status", "closed"}}), meta);
  // Another kind yields success with no receipt. Its payload has no commentRevision, which shows
  // that the comment rules are not applied to it.
  json::Value member = HashedNotice();
  member["kind"] = "case_member_added";
  EXPECT_EQ(collaborationCommentNotificationReceiptFromEnvelope(kScope, hash, member)->has_value(), false);

  // The id goes into both the record and the lookup, so these checks turn only on how the id is
  // composed: "comment-", the account's scope key, then the notice's id.
  const auto stored = [&](const std::string& id) {
    json::Value r = {{"id", id}, {"accountScope", kScope}, {"deliverySeq", 1}, {"envelopeHash", hash},
                     {"caseId", "case-0123456789abcdef0123456789abcdef"}, {"taskId", "task-00112233445566778899aabbccddeeff"},
                     {"commentId", "comment-0123456789abcdef0123456789abcdef"}, {"commentRevision", 1}, {"status", "open"}};
    auto st = validateCollaborationCommentNotificationReceipt(id, *json::Write(r));
    return st.ok() ? std::string("ok") : st.error().Text();
  };
  EXPECT_EQ(stored("comment-" + key + "-notice-1"), "ok");
  EXPECT_EQ(stored("comment-" + collaborationScopeKey("https://auth.halvane.com|user:43") + "-notice-1"),
            "collaboration comment notification receipt is invalid");
  // The scope key is right but "note-1" is not a notice id, which gives the identity message and
  // not the general one.
  EXPECT_EQ(stored("comment-" + key + "-note-1"), "collaboration comment notification receipt identity is invalid");
}

}  // namespace
}  // namespace vusk::desktop

// ---- The README's notices, the program's kinds

namespace vusk::desktop {
namespace {

// The README's table of notices ("| `kind` | yes | always: `a`; when set: `b` | …"), as a firm's
// service is written from it: the program accepts exactly these kinds with exactly these fields.
TEST(CollaborationReadme, TheNoticeTableIsTheProgramsKindTable) {
  // VUSK_SOURCE_DIR comes from the build, so the test reads the README of the source tree and
  // needs that tree present when it runs.
  std::ifstream in(std::string(VUSK_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const size_t start = text.find("## The collaboration service's routes");
  ASSERT_NE(start, std::string::npos);
  // The section runs to the next second-level heading; a "### " line does not end it. If no such
  // heading follows, find returns npos, the length becomes huge and substr stops at the end of the
  // text.
  const std::string section = text.substr(start, text.find("\n## ", start + 1) - start);
  // Collects the text between pairs of backticks, so "`a` and `b`" gives a, b. Strings are copied
  // out because callers pass temporary substrings. An unpaired last backtick ends the search.
  const auto ticked = [](std::string_view cell) {
    std::vector<std::string> out;
    for (size_t at = cell.find('`'); at != std::string_view::npos; at = cell.find('`', at + 1)) {
      const size_t end = cell.find('`', at + 1);
      if (end == std::string_view::npos) break;
      out.emplace_back(cell.substr(at + 1, end - at - 1));
      // Moves to the closing backtick so that the next search starts after it; otherwise it would
      // be taken for an opening one and " and " would become a name.
      at = end;
    }
    return out;
  };
  std::map<std::string, json::Value> readme;
  std::istringstream lines(section);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| Kind | Task | Payload |")) {
      in_table = true;
      continue;
    }
    if (!in_table || line.starts_with("|---")) continue;
    // Reached only once the header has been seen, so the first line without a leading bar ends the
    // table and later tables are not read.
    if (!line.starts_with("|")) break;
    std::vector<std::string> cells;
    // Starts after the leading bar and takes a cell only when a bar closes it. A bar inside a
    // cell, or a missing last one, changes the count and fails the check below, which must come
    // before cells are indexed.
    for (size_t at = 1, end; (end = line.find('|', at)) != std::string::npos; at = end + 1) {
      cells.push_back(std::string(TrimSpace(line.substr(at, end - at))));
    }
    ASSERT_EQ(cells.size(), 4u) << line;
    const std::string kind = ticked(cells[0]).at(0);
    if (kind == "access_redacted") continue;  // the program's form of a notice she may not read
    json::Value fields = json::Value::array();
    // The payload's own fields, not what a parenthesis says of them.
    std::string payload;
    // The depth rises before the copy and falls after it, so both parentheses are dropped with
    // their contents: "`a` (`x` or `y`), `b`" leaves a and b as fields, not x and y.
    int depth = 0;
    for (char c : cells[2]) {
      depth += c == '(';
      if (depth == 0) payload += c;
      if (c == ')' && depth > 0) --depth;
    }
    // Without "when set:" this is npos, the first substr takes the whole cell and each field is
    // required.
    const size_t optional = payload.find("when set:");
    for (const std::string& key : ticked(payload.substr(0, optional))) fields.push_back({{"key", key}, {"required", true}});
    if (optional != std::string::npos) {
      for (const std::string& key : ticked(payload.substr(optional))) fields.push_back({{"key", key}, {"required", false}});
    }
    // The entry has the same shape as the program's rule, because the two are compared whole.
    // Fields form an array, so their order in the README counts too.
    readme[kind] = {{"kind", kind}, {"task", cells[1] == "yes"}, {"fields", std::move(fields)}};
  }
  std::map<std::string, json::Value> program;
  for (const json::Value& rule : collaborationNotificationKindRules()) program[rule["kind"]] = rule;
  ASSERT_FALSE(readme.empty());
  for (const auto& [kind, rule] : program) {
    // Stops before readme[kind], which would insert a null entry for a missing kind. As
    // access_redacted was skipped above, this also fails if the program's rules ever list it.
    ASSERT_TRUE(readme.contains(kind)) << "the README does not name the notice " << kind;
    EXPECT_EQ(readme[kind], rule) << kind;
  }
  // The other direction: a kind documented but absent from the program would pass the loop above
  // unnoticed.
  for (const auto& [kind, rule] : readme) EXPECT_TRUE(program.contains(kind)) << "the program does not know " << kind;
}

}  // namespace
}  // namespace vusk::desktop
