// Receipts and conflicts through a real App's bound methods: governance events reach the case
// timeline once (at once for an active binding, later through a waiting receipt), comment notices
// become markers in the case's comment store, confirmed governance operations apply the server's
// access snapshot, and task sync conflicts are listed and decided over the bound cases.
#include <algorithm>
#include <cctype>
#include <fstream>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/collaboration/collaboration_receipts.h"
#include "desktop/collaboration/collaboration_test_fixture.h"
#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

// Each identifier is a kind prefix followed by 32 hexadecimal digits. The same task id serves the
// comment notices and the imported remote task, so both kinds of test speak of one task.
constexpr const char* kRemoteTask = "task-00112233445566778899aabbccddeeff";
constexpr const char* kInvite = "invite-0123456789abcdef0123456789abcdef";
constexpr const char* kComment = "comment-0123456789abcdef0123456789abcdef";

class CollaborationReceiptsTest : public CollaborationOutboxTest {
 protected:
  // The clock is set after the base fixture has run, so that nothing done there can replace it.
  // Tests that need receipts to age move now_ on from this point.
  void SetUp() override {
    CollaborationOutboxTest::SetUp();
    // A day after the notices' own time, so receipts waiting for a never-bound case are young.
    now_ = *ParseRFC3339("2026-12-29T10:00:00Z");
  }
  void TearDown() override {
    // Both caps and the task clock are set through free functions and would outlive the test
    // object. They are put back here rather than at the end of a test, because a failed ASSERT
    // leaves the test body early while TearDown still runs.
    setCollaborationReceiptCapsForTests(0, 0);
    setCaseTaskClock(nullptr);
    CollaborationOutboxTest::TearDown();
  }
  // Builds on the plain notice of that sequence number and replaces only what makes it a
  // governance event. The sequence number later shows up as the receipt's deliverySeq, which the
  // cap test uses to tell receipts apart.
  static json::Value Governance(uint64_t seq, const std::string& kind, const std::string& case_id,
                                json::Value payload = json::Value::object()) {
    json::Value n = Notice(seq);
    n["kind"] = kind;
    n["caseId"] = case_id;
    n["payload"] = std::move(payload);
    return n;
  }
  // Notices built with different sequence numbers speak of the same comment and task; only the
  // notice and the case tell them apart. Seq 1 gives the notice id "notice-1", which the marker in
  // the comment store must keep.
  static json::Value CommentNotice(uint64_t seq, const std::string& case_id, json::Value revision = 1) {
    json::Value n = Notice(seq);
    n["kind"] = "comment_created";
    n["caseId"] = case_id;
    n["taskId"] = kRemoteTask;
    n["payload"] = {{"commentId", kComment}, {"commentRevision", std::move(revision)}, {"status", "open"}};
    return n;
  }
  // One page after the account's cursor.
  Result<json::Value> Deliver(json::Value notices) {
    const json::Value lease = Lease();
    // The size is read here, before the next line moves the notices away. With the cursor at 2 and
    // one notice, next is 3, so callers number their notices on from the cursor without a gap.
    const uint64_t next = lease["afterCursor"].get<uint64_t>() + notices.size();
    return Persist(lease, next, std::move(notices));
  }
  // The collaboration governance actions on the case's timeline, oldest first.
  std::vector<std::string> TimelineActions(const std::string& root) {
    auto timeline = Page("GetCaseActivityTimeline", json::Value::array({root}));
    EXPECT_TRUE(timeline.ok()) << ErrorOf(timeline);
    std::vector<std::string> out;
    // ASSERT macros work only in functions that return void, so the failure is recorded above and
    // the helper hands back an empty list. A test that expects an empty timeline therefore still
    // fails when the call itself failed.
    if (!timeline.ok()) return out;
    for (const auto& r : (*timeline)["records"]) {
      if (r.value("kind", "") == "collaboration_governance") out.push_back(r["action"]);
    }
    // The returned list is in alphabetical order, and expected lists must be written that way:
    // "invitation_created" stands before "member_left" even when the leave was recorded first.
    // Duplicates are kept, so an activity written twice shows as two entries.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives an empty object both when the listing fails and when no binding has this remote case,
  // without recording a test failure. It reads through the App on every call, so a value held from
  // earlier does not follow later changes.
  json::Value BindingOf(const std::string& remote) {
    auto listed = Page("ListCollaborationCaseBindings", json::Value::array());
    if (listed.ok()) {
      for (const auto& b : (*listed)["bindings"]) {
        if (b["remoteCaseId"] == remote) return b;
      }
    }
    return json::Value::object();
  }
  // Reads the file on disk instead of asking the App, so it shows what was really stored. A
  // missing file and one that does not parse both come back as an empty object, which tests read
  // as "no store written yet".
  json::Value CommentStore(const std::string& root) {
    auto text = fileutil::ReadRegularFile(root + "/案件材料/领域数据/collaboration-comments.json", {});
    if (!text.ok()) return json::Value::object();
    auto doc = json::Parse(*text);
    return doc.ok() ? *doc : json::Value::object();
  }
  // A queued operation, claimed for a send.
  json::Value InFlight(const json::Value& request) {
    // The returned value is the operation as it was queued, before Begin claimed it, so its own
    // state field is out of date. Tests take the operation id from it and look up the present
    // state through StoredOperations.
    auto op = Call1("QueueCollaborationControlOperation", request);
    EXPECT_TRUE(op.ok()) << ErrorOf(op);
    if (!op.ok()) return json::Value::object();
    auto begun = Begin(*op);
    EXPECT_TRUE(begun.ok()) << ErrorOf(begun);
    return *op;
  }
  // The numbers pair with MemberReceipt: the request expects case revision 2 and access revision
  // 1, and the receipt confirms exactly these. Changing one side alone would break the tests that
  // accept the invitation.
  static json::Value Accept() {
    return {{"kind", "invitation_respond"}, {"caseId", kOtherRemote}, {"invitationId", kInvite},
            {"decision", "accepted"},       {"expectedRevision", 2},  {"expectedCaseRevision", 2},
            {"expectedAccessRevision", 1}};
  }
  // The smallest receipt the tests use to confirm an acceptance. One test copies it and changes
  // the role to "owner" to show that not every known role is a valid result of an invitation.
  static json::Value MemberReceipt() {
    return {{"protocolVersion", 2}, {"caseRevision", 2}, {"accessRevision", 1}, {"role", "member"},
            {"membershipStatus", "active"}};
  }
};

TEST_F(CollaborationReceiptsTest, AGovernanceNoticeOfABoundCaseReachesItsTimelineOnce) {
  // Two leases at the same cursor fetch the same page: only the first persist stores it.
  const json::Value first = Lease(), second = Lease();
  const json::Value page = json::Value::array({Governance(1, "case_member_added", kRemoteCase)});
  ASSERT_TRUE(Persist(first, 1, page).ok());
  // The second lease still starts at cursor 0, but the first persist has moved the account to 1.
  // The page is refused for its starting point, even though its content is the same.
  EXPECT_EQ(ErrorOf(Persist(second, 1, page)), "通知页不是从轮询凭据绑定的本机游标开始");
  EXPECT_EQ(TimelineActions(root_), std::vector<std::string>{"member_added"});
  // With an active binding the page commit writes the activity and settles the receipt in one go,
  // so nothing may be left waiting here.
  EXPECT_TRUE(Table("governance_receipts").empty());

  // A user-paused binding takes nothing: the receipt waits and binding the case again projects it.
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  ASSERT_TRUE(Deliver(json::Value::array({Governance(2, "case_member_role_changed", kRemoteCase, {{"role", "reviewer"}})})).ok());
  EXPECT_EQ(Table("governance_receipts").size(), 1u);
  // Binding twice checks the repeat as well as the projection. TimelineActions keeps duplicates,
  // so a second write of the same receipt would show as a second "member_role_changed".
  ASSERT_TRUE(Bind(root_).ok());
  ASSERT_TRUE(Bind(root_).ok());
  EXPECT_EQ(TimelineActions(root_), (std::vector<std::string>{"member_added", "member_role_changed"}));
  EXPECT_TRUE(Table("governance_receipts").empty());
}

TEST_F(CollaborationReceiptsTest, ANoticeOfACaseNotBoundYetWaitsUntilItsBindingCanTakeIt) {
  const std::string other = NewCase("王五诉赵六");
  // The two notices are chosen to part at the bind: an acceptance can be shown as soon as a
  // binding exists, while a member change needs confirmed access.
  ASSERT_TRUE(Deliver(json::Value::array({Governance(1, "case_invitation_accepted", kOtherRemote, {{"invitationId", kInvite}}),
                                          Governance(2, "case_member_added", kOtherRemote)}))
                  .ok());
  EXPECT_EQ(Table("governance_receipts").size(), 2u);
  // The invitation acceptance is projected by the bind itself, once; the member change waits for
  // an access the service confirmed.
  ASSERT_TRUE(Bind(other, kOtherRemote).ok());
  ASSERT_TRUE(Bind(other, kOtherRemote).ok());
  // One acceptance notice yields two actions, "invitation_accepted" and "member_added", so this
  // "member_added" is not the one of notice 2. That receipt is the single one left in the table,
  // and its own entry is the second "member_added" after the access update.
  EXPECT_EQ(TimelineActions(other), (std::vector<std::string>{"invitation_accepted", "member_added"}));
  EXPECT_EQ(Table("governance_receipts").size(), 1u);
  // The numbers are the expected access revision, the case revision and the new access revision: a
  // fresh binding at access 0 moves to access 1 at case revision 2. Snapshot is given no remote
  // case, so the next line names it.
  json::Value access = Snapshot(other, 0, 2, 1, "member");
  access["remoteCaseId"] = kOtherRemote;
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", access).ok());
  EXPECT_EQ(TimelineActions(other), (std::vector<std::string>{"invitation_accepted", "member_added", "member_added"}));
  EXPECT_TRUE(Table("governance_receipts").empty());
  // The fixture's own case was bound and active all along. Its empty timeline shows that
  // projection goes by the remote case and does not fall back to some other active binding.
  EXPECT_TRUE(TimelineActions(root_).empty());
}

TEST_F(CollaborationReceiptsTest, ACommentNoticeBecomesOneMarkerOfItsActiveCase) {
  // Taken as a baseline, because the fixture or earlier calls may already have raised the event.
  // One delivered notice must add exactly one to it.
  const size_t dirty = EventCount("collaboration-comments:dirty");
  ASSERT_TRUE(Deliver(json::Value::array({CommentNotice(1, kRemoteCase)})).ok());
  json::Value store = CommentStore(root_);
  ASSERT_EQ(store["noticeMarkers"].size(), 1u) << store.dump();
  EXPECT_EQ(store["noticeMarkers"][0]["noticeId"], "notice-1");
  EXPECT_EQ(store["noticeMarkers"][0]["commentId"], kComment);
  // The store takes the access revision of the binding it was written under, which is 4 for the
  // fixture's case. A later invitation has to move this number together with the binding.
  EXPECT_EQ(store["accessRevision"], 4);
  EXPECT_EQ(store["remoteCaseId"], kRemoteCase);
  EXPECT_TRUE(Table("comment_notice_receipts").empty());
  EXPECT_EQ(EventCount("collaboration-comments:dirty"), dirty + 1);

  // A case without an active binding keeps the receipt until its access is confirmed.
  const std::string other = NewCase("王五诉赵六");
  ASSERT_TRUE(Deliver(json::Value::array({CommentNotice(2, kOtherRemote)})).ok());
  EXPECT_EQ(Table("comment_notice_receipts").size(), 1u);
  ASSERT_TRUE(Bind(other, kOtherRemote).ok());
  // A bind alone leaves the comment receipt waiting, unlike an invitation acceptance. Comment
  // receipts are handed over only to an active version-2 binding, and this one becomes that with
  // the access update below.
  EXPECT_TRUE(CommentStore(other).empty());
  json::Value access = Snapshot(other, 0, 2, 1, "member");
  access["remoteCaseId"] = kOtherRemote;
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", access).ok());
  EXPECT_EQ(CommentStore(other)["noticeMarkers"].size(), 1u);
  EXPECT_TRUE(Table("comment_notice_receipts").empty());
  // The first case's store is untouched by the other case's notice.
  EXPECT_EQ(CommentStore(root_), store);
}

TEST_F(CollaborationReceiptsTest, ReceiptsOfNeverBoundCasesNeverStopTheCursor) {
  // Two receipts per account with the total left at its default, so the limit that the third
  // notice meets is the account's own.
  setCollaborationReceiptCapsForTests(2, 0);
  const std::string far = "case-" + std::string(32, 'a');
  ASSERT_TRUE(Deliver(json::Value::array({Governance(1, "case_member_added", far), Governance(2, "case_member_added", far)}))
                  .ok());
  // Both receipts fit exactly, so nothing has been dropped before the next page arrives.
  EXPECT_EQ(Table("governance_receipts").size(), 2u);
  // At the cap the oldest waiting receipt goes; the page still moves the cursor.
  ASSERT_TRUE(Deliver(json::Value::array({Governance(3, "case_member_added", far)})).ok());
  EXPECT_EQ(AccountRecord()["cursor"], 3u);
  // Held in a variable because items() refers to the object it is called on. Called on the
  // temporary that Table returns, it would be left dangling while the loop runs.
  json::Value receipts = Table("governance_receipts");
  EXPECT_EQ(receipts.size(), 2u);
  for (const auto& [key, r] : receipts.items()) EXPECT_NE(r["deliverySeq"], 1u) << key;
  // Thirty days later the rest have expired.
  now_ += std::chrono::hours(24 * 31);
  // The expiry is not timed on its own but happens when a page is committed, so one more page is
  // delivered. It is a plain notice and adds no receipt of its own, which lets the table end up
  // empty.
  ASSERT_TRUE(Deliver(json::Value::array({Notice(4)})).ok());
  EXPECT_TRUE(Table("governance_receipts").empty());
  auto snapshot = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snapshot.ok()) << ErrorOf(snapshot);
  // One receipt was dropped at the cap and two by age: notice 1 when notice 3 came in, then 2 and
  // 3 after 31 days against a lifetime of 30.
  EXPECT_EQ((*snapshot)["droppedReceiptCount"], 3u);
}

TEST_F(CollaborationReceiptsTest, AnAcceptedInvitationUpdatesTheBindingAndWritesItsActivitiesOnce) {
  const std::string other = NewCase("王五诉赵六");
  ASSERT_TRUE(Bind(other, kOtherRemote).ok());
  const json::Value op = InFlight(Accept());
  // A success without the server's receipt must not consume the operation. It stays in flight
  // through this refusal and the next one, which is why the third call can still succeed with the
  // same operation.
  EXPECT_EQ(ErrorOf(Resolve(op, "succeeded")), "服务器治理确认缺少权威版本回执");
  json::Value owner = MemberReceipt();
  owner["role"] = "owner";
  EXPECT_EQ(ErrorOf(Resolve(op, "succeeded", {{"governanceReceipt", owner}})), "接受邀请回执缺少有效成员角色");
  ASSERT_TRUE(Resolve(op, "succeeded", {{"governanceReceipt", MemberReceipt()}}).ok());
  const json::Value b = BindingOf(kOtherRemote);
  // The binding made by Bind had no confirmed access. Protocol, access revision, role and status
  // all come from the receipt, without a separate UpdateCollaborationCaseAccess call.
  EXPECT_EQ(b["protocolVersion"], 2);
  EXPECT_EQ(b["accessRevision"], 1u);
  EXPECT_EQ(b["role"], "member");
  EXPECT_EQ(b["membershipStatus"], "active");
  EXPECT_EQ(TimelineActions(other), (std::vector<std::string>{"invitation_accepted", "member_added"}));
  EXPECT_TRUE(Table("governance_receipts").empty());
  // Repeating changes nothing.
  const std::string bindings = BindingsBytes();
  // The first success removed the operation, so the repeat finds none to resolve and stops there.
  // The bindings file is compared byte by byte to show that it was not even rewritten with equal
  // content.
  EXPECT_EQ(ErrorOf(Resolve(op, "succeeded", {{"governanceReceipt", MemberReceipt()}})), "当前账号没有该协作控制操作");
  EXPECT_EQ(BindingsBytes(), bindings);
  EXPECT_EQ(TimelineActions(other).size(), 2u);
}

TEST_F(CollaborationReceiptsTest, AnAcceptanceOfACaseNotBoundHereWaitsForTheBinding) {
  const json::Value op = InFlight(Accept());
  // With the account's receipts at the cap the confirmation is not consumed: it stays in flight.
  setCollaborationReceiptCapsForTests(1, 0);
  ASSERT_TRUE(Deliver(json::Value::array({Governance(1, "case_member_added", "case-" + std::string(32, 'a'))})).ok());
  EXPECT_EQ(ErrorOf(Resolve(op, "succeeded", {{"governanceReceipt", MemberReceipt()}})),
            "本机协作治理回执已达安全上限，成功回执未消费");
  EXPECT_EQ(StoredOperations()[op["operationId"].get<std::string>()]["state"], "in_flight");
  setCollaborationReceiptCapsForTests(0, 0);
  // The same operation and the same receipt now succeed, because the refusal left the operation in
  // flight. No new request to the server is needed.
  ASSERT_TRUE(Resolve(op, "succeeded", {{"governanceReceipt", MemberReceipt()}}).ok());
  EXPECT_TRUE(StoredOperations().empty());
  // An operation's receipt is keyed by its operation id, so it cannot meet the receipt of a
  // notification, whose key holds the scope and the notification id.
  EXPECT_TRUE(Table("governance_receipts").contains("governance-" + op["operationId"].get<std::string>()));
  const std::string other = NewCase("王五诉赵六");
  ASSERT_TRUE(Bind(other, kOtherRemote).ok());
  EXPECT_EQ(TimelineActions(other), (std::vector<std::string>{"invitation_accepted", "member_added"}));
  // The table is searched for this one key instead of being checked for emptiness, since the
  // receipt of the unrelated case is still waiting in it.
  EXPECT_FALSE(Table("governance_receipts").contains("governance-" + op["operationId"].get<std::string>()));
}

TEST_F(CollaborationReceiptsTest, LeavingTheCaseEndsTheAccessAfterItsActivities) {
  // Moves the fixture's case from access 4 to 5, at case revision 3, with the role of a member.
  // These are the values that the refused receipts below fall short of.
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 3, 5, "member")).ok());
  const json::Value op = InFlight({{"kind", "member_leave"}, {"caseId", kRemoteCase}, {"expectedRevision", 3}});
  const json::Value left = {{"protocolVersion", 2}, {"caseRevision", 3}, {"accessRevision", 6}, {"membershipStatus", "left"}};
  // Each row changes or adds one field of the valid receipt. The binding stands at case revision 3
  // and access revision 5, so 2 and 4 go back. An unknown role gets its own error, not the one for
  // a leave that carries a role, so the role is checked first.
  const struct {
    const char* name;
    json::Value change;
    const char* error;
  } refused[] = {
      {"case revision goes back", {{"caseRevision", 2}}, "服务器治理回执版本无效或倒退"},
      {"access revision goes back", {{"accessRevision", 4}}, "服务器治理回执版本无效或倒退"},
      {"old protocol", {{"protocolVersion", 1}}, "服务器治理回执版本无效或倒退"},
      {"still active", {{"membershipStatus", "active"}}, "离开案件回执的成员状态无效"},
      {"with a role", {{"role", "member"}}, "离开案件回执的成员状态无效"},
      {"unknown role", {{"role", "partner"}}, "服务器治理回执角色无效"},
  };
  for (const auto& c : refused) {
    // Copied afresh for each row, so that a change from one row cannot cause the refusal expected
    // in the next.
    json::Value receipt = left;
    for (const auto& [k, v] : c.change.items()) receipt[k] = v;
    EXPECT_EQ(ErrorOf(Resolve(op, "succeeded", {{"governanceReceipt", receipt}})), c.error) << c.name;
  }
  // After six refusals nothing may have moved: the operation can still be resolved, no activity
  // was written early, and the binding keeps access revision 5.
  EXPECT_EQ(StoredOperations()[op["operationId"].get<std::string>()]["state"], "in_flight");
  EXPECT_TRUE(TimelineActions(root_).empty());
  EXPECT_EQ(BindingOf(kRemoteCase)["accessRevision"], 5u);

  // The access revision rises from 5 to 6 while the case revision stays at 3. An equal case
  // revision is accepted; only a lower one counts as going back.
  ASSERT_TRUE(Resolve(op, "succeeded", {{"governanceReceipt", left}}).ok());
  const json::Value b = BindingOf(kRemoteCase);
  EXPECT_EQ(b["membershipStatus"], "left");
  EXPECT_EQ(b["pauseReason"], "access_ended");
  EXPECT_EQ(b["accessRevision"], 6u);
  EXPECT_TRUE(b["paused"].get<bool>());
  // Two sources meet here: "member_left" comes from the operation and "collaboration_access_ended"
  // from the binding being ended. An ended binding takes few activities, so the leave must not be
  // lost to the end it causes.
  EXPECT_EQ(TimelineActions(root_), (std::vector<std::string>{"collaboration_access_ended", "member_left"}));
}

TEST_F(CollaborationReceiptsTest, AnEndedBindingTakesOnlyLeavesAndRemovals) {
  // Ends the access directly, without an operation, so the binding is already ended when the page
  // arrives. The only entry on the timeline before the page is the end of access itself.
  ASSERT_TRUE(Call1("EndCollaborationCaseAccess", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_},
                                                   {"localCaseId", LocalCaseID(root_)}, {"expectedAccessRevision", 4},
                                                   {"accessRevision", 5}, {"membershipStatus", "removed"}})
                  .ok());
  // The three notices cover the three outcomes for an ended binding: written at once, settled
  // without an entry, and kept waiting.
  ASSERT_TRUE(Deliver(json::Value::array({Governance(1, "case_member_left", kRemoteCase),
                                          Governance(2, "case_member_role_changed", kRemoteCase, {{"role", "reviewer"}}),
                                          Governance(3, "case_invitation_created", kRemoteCase,
                                                     {{"invitationId", kInvite}, {"role", "member"}})}))
                  .ok());
  EXPECT_EQ(TimelineActions(root_), (std::vector<std::string>{"collaboration_access_ended", "member_left"}));
  // The role change is done without an entry; the new invitation waits for an access it can show in.
  ASSERT_EQ(Table("governance_receipts").size(), 1u);
  EXPECT_EQ(Table("governance_receipts").begin().value()["actions"], json::Value::array({"invitation_created"}));
  // The invitation moves the ended binding from access 5 to 7 and makes it active again, which
  // also projects the waiting receipt. The role change settled earlier does not come back.
  ASSERT_TRUE(Call1("RevalidateCollaborationCaseAccessAfterInvitation", Snapshot(root_, 5, 3, 7, "member")).ok());
  EXPECT_EQ(TimelineActions(root_),
            (std::vector<std::string>{"collaboration_access_ended", "invitation_created", "member_left"}));
  EXPECT_TRUE(Table("governance_receipts").empty());
}

TEST_F(CollaborationReceiptsTest, AFreshInvitationMovesTheCommentStoreOnlyWithItsBinding) {
  ASSERT_TRUE(Deliver(json::Value::array({CommentNotice(1, kRemoteCase)})).ok());
  const json::Value before = CommentStore(root_);
  ASSERT_EQ(before["accessRevision"], 4);
  ASSERT_TRUE(Call1("EndCollaborationCaseAccess", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_},
                                                   {"localCaseId", LocalCaseID(root_)}, {"expectedAccessRevision", 4},
                                                   {"accessRevision", 5}, {"membershipStatus", "removed"}})
                  .ok());
  // Another window rewrites the bindings file between this call's read and its write: the
  // binding is not written, and the comment store is back where it was.
  setCollaborationBindingsAfterReadHookForTest([this] {
    // A single newline leaves the JSON content as it was but changes the file, and that is enough
    // for the write to be refused. The second call further down has to succeed without the hook
    // being cleared, so the hook must act for the first call only.
    std::ofstream(BindingsPath(), std::ios::app) << "\n";
  });
  EXPECT_EQ(ErrorOf(Call1("RevalidateCollaborationCaseAccessAfterInvitation", Snapshot(root_, 5, 3, 7, "member"))),
            "协作案件本机绑定已被另一进程更新；未覆盖较新数据，请重试");
  // The store is moved before the bindings are written, so a refused write has to undo it.
  // Equality with the earlier document includes the revision, so the undo may not count as a
  // further change.
  EXPECT_EQ(CommentStore(root_), before);
  EXPECT_EQ(BindingOf(kRemoteCase)["pauseReason"], "access_ended");

  ASSERT_TRUE(Call1("RevalidateCollaborationCaseAccessAfterInvitation", Snapshot(root_, 5, 3, 7, "member")).ok());
  const json::Value after = CommentStore(root_);
  // The store goes from 4 straight to 7. Ending the access at revision 5 did not touch it, so the
  // move must start from the revision the store holds and not from that of the ended binding.
  EXPECT_EQ(after["accessRevision"], 7);
  EXPECT_EQ(after["revision"], before["revision"].get<uint64_t>() + 1);
  EXPECT_EQ(after["noticeMarkers"], before["noticeMarkers"]);
}

TEST_F(CollaborationReceiptsTest, AReceiptOfTheSameAccessOnlyMovesTheCaseRevisionForward) {
  // The user id makes the two role changes separate operations. It names another member, so the
  // account's own role in the binding should not change with either.
  const auto role_change = [](int user) {
    return json::Value{{"kind", "member_role_change"}, {"caseId", kRemoteCase}, {"userId", user},
                       {"role", "reviewer"}, {"expectedRevision", 3}};
  };
  // The access revision stays at the fixture's 4 and no role is given, so only the case revision
  // of such a receipt can move the binding.
  const auto same_access = [](uint64_t case_revision) {
    return json::Value{{"protocolVersion", 2}, {"caseRevision", case_revision}, {"accessRevision", 4}};
  };
  const json::Value first = InFlight(role_change(9));
  const size_t bindings_changed = EventCount("collaboration-bindings:changed");
  ASSERT_TRUE(Resolve(first, "succeeded", {{"governanceReceipt", same_access(4)}}).ok());
  json::Value b = BindingOf(kRemoteCase);
  EXPECT_EQ(b["caseRevision"], 4u);
  EXPECT_EQ(b["accessRevision"], 4u);
  // The receipt gives no role, and the one in the request belongs to user 9. Copying it to the
  // binding would turn this account from owner into reviewer.
  EXPECT_EQ(b["role"], "owner");
  EXPECT_EQ(EventCount("collaboration-bindings:changed"), bindings_changed + 1);
  EXPECT_EQ(TimelineActions(root_), std::vector<std::string>{"member_role_changed"});

  // The binding moved on while the second send was out: its receipt may not take it back.
  const json::Value second = InFlight(role_change(10));
  // Raises the case revision to 6 at unchanged access while the operation is in flight. The
  // receipt with 5 is then behind the binding, though it would have been ahead when the operation
  // was sent.
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 4, 6, 4)).ok());
  EXPECT_EQ(ErrorOf(Resolve(second, "succeeded", {{"governanceReceipt", same_access(5)}})), "治理回执的案件版本倒退");
  EXPECT_EQ(BindingOf(kRemoteCase)["caseRevision"], 6u);
  // With case revision 6 the receipt is no longer behind, so the next check can be reached: at an
  // equal access revision the role must agree with the binding, and "member" does not match
  // "owner".
  json::Value member = same_access(6);
  member["role"] = "member";
  EXPECT_EQ(ErrorOf(Resolve(second, "succeeded", {{"governanceReceipt", member}})), "服务器治理回执与本机应用角色不一致");
  EXPECT_EQ(StoredOperations()[second["operationId"].get<std::string>()]["state"], "in_flight");
}

// ---- Task sync conflicts

class CollaborationConflictsTest : public CollaborationReceiptsTest {
 protected:
  // The revision belongs to the case's whole task list, not to one task, and each update must name
  // the current one. A failed call gives 0.
  uint64_t TaskRevision(const std::string& root) {
    auto tasks = Page("GetCaseTasks", json::Value::array({root}));
    return tasks.ok() ? (*tasks)["revision"].get<uint64_t>() : 0;
  }
  // The remote task moved to `local` here at `at`, then refused by the server showing `remote`.
  json::Value Conflicted(const std::string& root, const std::string& remote_case, const std::string& local,
                         json::Value remote, const std::string& at) {
    // The time is captured by value because the clock stays installed after this function returns;
    // a reference to the parameter would dangle. Later steps of a test run at this time unless
    // they set another clock.
    setCaseTaskClock([at] { return *ParseRFC3339(at); });
    const json::Value task = {{"id", kRemoteTask},      {"title", "起草答辩状"},   {"description", ""},
                              {"status", "pending"},    {"priority", "high"},      {"plannedAt", ""},
                              {"outcomePath", ""},      {"assigneeName", "王律师"}, {"reviewerName", ""},
                              {"creatorId", 42},        {"assigneeId", 42},        {"reviewerId", 0},
                              {"revision", 5},          {"remoteUpdatedAt", "2026-01-02 03:04:05"}};
    EXPECT_TRUE(Call1("ImportRemoteCaseTask", {{"workspaceRoot", root}, {"remoteCaseId", remote_case}, {"task", task}}).ok());
    // The list revision is read after the import, so that the update names the list as it is with
    // the imported task in it.
    auto moved = Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root}, {"expectedRevision", TaskRevision(root)},
                                                {"taskId", kRemoteTask}, {"status", local}});
    EXPECT_TRUE(moved.ok()) << ErrorOf(moved);
    json::Value op;
    for (const auto& t : (*moved)["tasks"]) {
      if (t["id"] == kRemoteTask) op = t["syncOperations"][0];
    }
    const json::Value target = {{"workspaceRoot", root}, {"taskId", kRemoteTask}, {"operationId", op["operationId"]}};
    // Claims the operation as a real send would, so that the result "conflict" answers a write
    // that is in flight. The value returned at the end is still the operation as first queued.
    EXPECT_TRUE(Call1("BeginCollaborationSyncOperation", target).ok());
    json::Value resolve = target;
    resolve["result"] = "conflict";
    for (const auto& [k, v] : remote.items()) resolve[k] = v;
    auto conflict = Call1("ResolveCollaborationSyncOperation", resolve);
    EXPECT_TRUE(conflict.ok()) << ErrorOf(conflict);
    return op;
  }
  // Title, priority and revision differ from the imported task, which has revision 5 and priority
  // "high". Tests can tell from them whether a field came from the server or stayed local.
  static json::Value Remote(const std::string& status) {
    return {{"remoteStatus", status}, {"remoteTitle", "起草答辩状（定稿）"}, {"remotePriority", "urgent"},
            {"remoteCreatorId", 42}, {"remoteRevision", 9}, {"remoteUpdatedAt", "2026-01-04T05:06:07Z"}};
  }
  json::Value Listed() {
    auto listed = Page("ListCollaborationSyncConflicts", json::Value::array());
    EXPECT_TRUE(listed.ok()) << ErrorOf(listed);
    return listed.ok() ? *listed : json::Value::object();
  }
  // The expected revision is the one the case had when the conflict was listed. After anything
  // changes the case, the decision is out of date and must be built from a fresh listing.
  json::Value Decision(const json::Value& item) {
    return {{"workspaceRoot", item["workspaceRoot"]}, {"expectedRevision", item["domainRevision"]},
            {"remoteCaseId", item["remoteCaseId"]},   {"taskId", item["taskId"]},
            {"operationId", item["operationId"]}};
  }
  // The server's task as the web interface reads it now.
  static json::Value Current(const json::Value& recorded) {
    // Only the "local" entry is taken out and the rest stays as recorded, so the result stands for
    // a server whose task has not moved since the conflict.
    json::Value c = recorded;
    c.erase("local");
    return c;
  }
};

// A status change decided under an access the case no longer holds is set aside; the lawyer sends
// it again under the present access (a new key) or gives it up, and the task goes on either way.
TEST_F(CollaborationConflictsTest, ASetAsideStatusChangeIsResentUnderThePresentAccessOrGivenUp) {
  const json::Value task = {{"id", kRemoteTask},   {"title", "起草答辩状"}, {"description", ""},   {"status", "pending"},
                            {"priority", "high"},   {"plannedAt", ""},      {"outcomePath", ""},   {"assigneeName", ""},
                            {"reviewerName", ""},   {"creatorId", 42},      {"assigneeId", 42},    {"reviewerId", 0},
                            {"revision", 5},        {"remoteUpdatedAt", "2026-01-02T03:04:05Z"}};
  ASSERT_TRUE(Call1("ImportRemoteCaseTask", {{"workspaceRoot", root_}, {"remoteCaseId", kRemoteCase}, {"task", task}}).ok());
  // Gives the task's queued operations, with an empty array standing for a task that has none. The
  // default is needed because a settled task has no such key at all.
  const auto head = [&](const json::Value& tasks) {
    for (const auto& t : tasks["tasks"]) {
      if (t["id"] == kRemoteTask) return t.value("syncOperations", json::Value::array());
    }
    return json::Value::array();
  };
  // The change is queued under one access revision, then the binding moves on by one before the
  // send. Begin still returns the operation, marked with an error code instead of in flight. The
  // first round goes from access 4 to 5, the second from 5 to 6.
  const auto move_and_set_aside = [&](const char* status) {
    auto moved = Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", TaskRevision(root_)},
                                                {"taskId", kRemoteTask}, {"status", status}});
    EXPECT_TRUE(moved.ok()) << ErrorOf(moved);
    const json::Value op = head(*moved)[0];
    const uint64_t access = BindingOf(kRemoteCase)["accessRevision"];
    EXPECT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, access, 3, access + 1)).ok());
    auto begun = Call1("BeginCollaborationSyncOperation",
                       {{"workspaceRoot", root_}, {"taskId", kRemoteTask}, {"operationId", op["operationId"]}});
    EXPECT_TRUE(begun.ok()) << ErrorOf(begun);
    EXPECT_EQ((*begun)["lastErrorCode"], "access_revalidation_required");
    return op;
  };
  const json::Value op = move_and_set_aside("in_progress");
  const json::Value target = {{"workspaceRoot", root_}, {"taskId", kRemoteTask}, {"operationId", op["operationId"]}};
  auto resent = Call1("ResendCollaborationSyncOperation", target);
  ASSERT_TRUE(resent.ok()) << ErrorOf(resent);
  const json::Value fresh = head(*resent)[0];
  // Resending replaces the operation instead of altering it. The idempotency key follows the new
  // id, so the server will not take it for a repeat of the old request, while the wanted status is
  // carried over.
  EXPECT_NE(fresh["operationId"], op["operationId"]);
  EXPECT_EQ(fresh["idempotencyKey"], fresh["operationId"]);
  EXPECT_EQ(fresh["expectedAccessRevision"], BindingOf(kRemoteCase)["accessRevision"]);
  EXPECT_EQ(fresh["state"], "pending");
  EXPECT_EQ(fresh["targetStatus"], "in_progress");
  // The old id is no longer in the queue after the first resend, so a double click cannot queue
  // the same change twice.
  EXPECT_EQ(ErrorOf(Call1("ResendCollaborationSyncOperation", target)), "同步操作顺序已变化，请刷新后重试");
  auto begun = Call1("BeginCollaborationSyncOperation",
                     {{"workspaceRoot", root_}, {"taskId", kRemoteTask}, {"operationId", fresh["operationId"]}});
  ASSERT_TRUE(begun.ok()) << ErrorOf(begun);
  EXPECT_EQ((*begun)["state"], "in_flight");
  // The first change has to be settled before the second round, because move_and_set_aside takes
  // the operation at index 0 and would otherwise pick up the earlier one.
  ASSERT_TRUE(Call1("ResolveCollaborationSyncOperation",
                    {{"workspaceRoot", root_}, {"taskId", kRemoteTask}, {"operationId", fresh["operationId"]},
                     {"result", "succeeded"}, {"remoteRevision", 6}, {"remoteStatus", "in_progress"},
                     {"remoteUpdatedAt", "2026-01-03T00:00:00Z"}})
                  .ok());

  // Given up: the change never leaves, the task keeps its status here and can be moved again.
  const json::Value other = move_and_set_aside("completed");
  auto discarded = Call1("DiscardCollaborationSyncOperation",
                         {{"workspaceRoot", root_}, {"taskId", kRemoteTask}, {"operationId", other["operationId"]}});
  ASSERT_TRUE(discarded.ok()) << ErrorOf(discarded);
  // Checked in the returned task and then in the account-wide list, since a discarded change must
  // not stay behind in either.
  EXPECT_TRUE(head(*discarded).empty());
  auto listed = Page("ListCollaborationSyncOperations", json::Value::array());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE((*listed)["operations"].empty());
}

TEST_F(CollaborationConflictsTest, AdoptingACompletedRemoteKeepsTheEarlierCompletionTime) {
  // Both sides say "completed", yet it is a conflict because the other fields and the revision
  // differ. The local completion time is 1 December.
  Conflicted(root_, kRemoteCase, "completed", Remote("completed"), "2026-12-01T08:00:00Z");
  const json::Value listed = Listed();
  ASSERT_EQ(listed["conflicts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["unavailableCaseCount"], 0);
  const json::Value item = listed["conflicts"][0];
  EXPECT_EQ(item["taskTitle"], "起草答辩状");
  EXPECT_EQ(item["remote"]["title"], "起草答辩状（定稿）");

  // Deciding on a later day than the completion keeps the two times apart: the adoption must
  // update updatedAt to 20 December and leave completedAt at 1 December.
  setCaseTaskClock([] { return *ParseRFC3339("2026-12-20T08:00:00Z"); });
  json::Value stale = Decision(item);
  stale["expectedRevision"] = item["domainRevision"].get<uint64_t>() - 1;
  EXPECT_EQ(ErrorOf(Call1("AdoptRemoteCollaborationFields", stale)),
            "案件事项已在其他窗口更新（期望版本 " + std::to_string(item["domainRevision"].get<uint64_t>() - 1) +
                "，当前版本 " + std::to_string(item["domainRevision"].get<uint64_t>()) + "），请刷新后重试");
  json::Value upper = Decision(item);
  std::string upper_id = item["operationId"];
  // The argument is taken as unsigned char because std::toupper is undefined for negative values.
  // The changed spelling is refused as an invalid id and is not matched regardless of case.
  std::transform(upper_id.begin(), upper_id.end(), upper_id.begin(), [](unsigned char c) { return std::toupper(c); });
  upper["operationId"] = upper_id;
  EXPECT_EQ(ErrorOf(Call1("AdoptRemoteCollaborationFields", upper)), "冲突目标或操作标识无效");

  const size_t changed = EventCount("case-tasks:changed");
  auto adopted = Call1("AdoptRemoteCollaborationFields", Decision(item));
  ASSERT_TRUE(adopted.ok()) << ErrorOf(adopted);
  EXPECT_EQ((*adopted)["state"], "adopted_remote_fields");
  EXPECT_EQ((*adopted)["revision"], item["domainRevision"].get<uint64_t>() + 1);
  const json::Value task = (*adopted)["task"];
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["title"], "起草答辩状（定稿）");
  EXPECT_EQ(task["priority"], "urgent");
  EXPECT_EQ(task["syncState"], "synced");
  EXPECT_EQ(task["completedAt"], "2026-12-01T08:00:00Z");
  EXPECT_EQ(task["updatedAt"], "2026-12-20T08:00:00Z");
  // The settled conflict and its operation are removed as keys, not left as empty values, so
  // readers can test for their presence.
  EXPECT_FALSE(task.contains("syncConflict"));
  EXPECT_FALSE(task.contains("syncOperations"));
  EXPECT_EQ(EventCount("case-tasks:changed"), changed + 1);
  EXPECT_TRUE(Listed()["conflicts"].empty());
  // Repeating the decision fails on the revision before it looks for the conflict: the adoption
  // raised it by one, so the expected N meets a current N + 1.
  EXPECT_EQ(ErrorOf(Call1("AdoptRemoteCollaborationFields", Decision(item))),
            "案件事项已在其他窗口更新（期望版本 " + std::to_string(item["domainRevision"].get<uint64_t>()) +
                "，当前版本 " + std::to_string(item["domainRevision"].get<uint64_t>() + 1) + "），请刷新后重试");
}

TEST_F(CollaborationConflictsTest, RequeuingFollowsTheServersCurrentTask) {
  Conflicted(root_, kRemoteCase, "completed", Remote("pending_review"), "2026-12-01T08:00:00Z");
  json::Value item = Listed()["conflicts"][0];
  auto counted = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(counted.ok()) << ErrorOf(counted);
  EXPECT_EQ((*counted)["conflictCount"], 1) << counted->dump();
  // Only the update time changed: the conflict is refreshed, nothing is queued.
  json::Value moved = Current(item["remote"]);
  // The update time alone counts as a change of the server's task, although status and revision
  // are the same. The lawyer is shown the newer state first and has to decide again.
  moved["updatedAt"] = "2026-01-05T00:00:00Z";
  json::Value request = Decision(item);
  request["currentRemote"] = moved;
  auto changed = Call1("RequeueLocalCollaborationStatusIntent", request);
  ASSERT_TRUE(changed.ok()) << ErrorOf(changed);
  EXPECT_EQ((*changed)["state"], "remote_changed");
  EXPECT_EQ((*changed)["task"]["status"], "completed");
  ASSERT_EQ((*changed)["task"]["syncOperations"].size(), 1u);
  EXPECT_EQ((*changed)["task"]["syncOperations"][0]["state"], "conflict");
  EXPECT_EQ((*changed)["conflict"]["remote"]["updatedAt"], "2026-01-05T00:00:00Z");
  EXPECT_FALSE(changed->contains("operationId"));

  // Listed again because the refresh stored a new remote state. The earlier item would carry the
  // old update time and the old list revision.
  item = Listed()["conflicts"][0];
  request = Decision(item);
  request["currentRemote"] = Current(item["remote"]);
  auto queued = Call1("RequeueLocalCollaborationStatusIntent", request);
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  EXPECT_EQ((*queued)["state"], "queued_local_intent");
  const json::Value op = (*queued)["task"]["syncOperations"][0];
  EXPECT_EQ(op["operationId"], (*queued)["operationId"]);
  EXPECT_EQ(op["targetStatus"], "completed");
  // The new operation builds on revision 9, which the server showed in the conflict, and not on
  // the 5 that the task was imported with. With 5 the server would see an outdated write again.
  EXPECT_EQ(op["expectedRevision"], 9);
  EXPECT_EQ(op["state"], "pending");
  EXPECT_EQ((*queued)["task"]["syncState"], "pending_upload");
  EXPECT_TRUE(Listed()["conflicts"].empty());

  // The status line counts the kept intent as waiting, the conflict as settled.
  counted = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(counted.ok()) << ErrorOf(counted);
  EXPECT_EQ((*counted)["conflictCount"], 0);
  EXPECT_EQ((*counted)["pendingOperationCount"], 1);
  // The kept intent is sent like any other write: it carries the binding's access, is begun, and
  // the case stays open for the lawyer's next operations.
  auto file = readCollaborationBindings();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(op["protocolVersion"], file->bindings[0].protocolVersion);
  EXPECT_EQ(op["expectedAccessRevision"], file->bindings[0].accessRevision);
  const json::Value target = {{"workspaceRoot", root_}, {"taskId", kRemoteTask}, {"operationId", op["operationId"]}};
  auto begun = Call1("BeginCollaborationSyncOperation", target);
  ASSERT_TRUE(begun.ok()) << ErrorOf(begun);
  EXPECT_EQ((*begun)["state"], "in_flight");
  json::Value done = target;
  done["result"] = "succeeded";
  // The server counts one up from the expected 9. The task must remember this 10, because the next
  // status change below is queued against it.
  done["remoteRevision"] = 10;
  done["remoteStatus"] = "completed";
  done["remoteUpdatedAt"] = "2026-01-05T00:00:01Z";
  ASSERT_TRUE(Call1("ResolveCollaborationSyncOperation", done).ok());
  file = readCollaborationBindings();
  ASSERT_TRUE(file.ok());
  // A completed resend must leave the binding as it was; were it paused, the next status change
  // could not be begun.
  EXPECT_FALSE(file->bindings[0].paused);
  auto later = Call1("UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"expectedRevision", TaskRevision(root_)},
                                              {"taskId", kRemoteTask}, {"status", "in_progress"}});
  ASSERT_TRUE(later.ok()) << ErrorOf(later);
  for (const auto& t : (*later)["tasks"]) {
    if (t["id"] != kRemoteTask) continue;
    ASSERT_EQ(t["syncOperations"].size(), 1u);
    EXPECT_EQ(t["syncOperations"][0]["expectedRevision"], 10);
    auto next = Call1("BeginCollaborationSyncOperation", {{"workspaceRoot", root_}, {"taskId", kRemoteTask},
                                                          {"operationId", t["syncOperations"][0]["operationId"]}});
    ASSERT_TRUE(next.ok()) << ErrorOf(next);
    EXPECT_EQ((*next)["state"], "in_flight");
  }
}

TEST_F(CollaborationConflictsTest, ARequeueTheWorkflowDoesNotAllowIsRefused) {
  // The first two rows are refused for different reasons: there is nothing to send when both sides
  // agree, and "in_progress" cannot follow "pending_review". A null error marks the row that must
  // be queued.
  const struct {
    const char* local;
    const char* remote;
    const char* reviewer;
    const char* error;
  } cases[] = {
      {"completed", "completed", "", "服务器已是同一状态，请采用服务器协作字段；本机其他协作字段不会被自动标记为已同步"},
      {"in_progress", "pending_review", "", "服务器上该事项已是“待审核”，不能直接改为本机的“进行中”；请采用服务器字段后重新推进"},
      {"completed", "pending", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " over " + c.remote);
    const std::string root = NewCase(std::string("冲突案件") + c.local + c.remote);
    // The row's index, taken from the element's address, completes 31 letters to the 32
    // hexadecimal digits of a case id. This gives one digit, so the table can hold at most ten
    // rows.
    const std::string remote = "case-" + std::string(31, 'b') + std::to_string(&c - cases);
    ASSERT_TRUE(Bind(root, remote).ok());
    json::Value access = Snapshot(root, 0, 2, 1, "member");
    access["remoteCaseId"] = remote;
    ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", access).ok());
    Conflicted(root, remote, c.local, Remote(c.remote), "2026-12-01T08:00:00Z");
    json::Value item;
    // Kept in a variable because the loop walks a part of it; a temporary would be destroyed
    // before the first step. The listing covers all bound cases, including conflicts left by
    // earlier rows, so the item is picked by its remote case.
    const json::Value listed = Listed();
    for (const auto& i : listed["conflicts"]) {
      if (i["remoteCaseId"] == remote) item = i;
    }
    ASSERT_TRUE(item.is_object()) << listed.dump();
    json::Value request = Decision(item);
    request["currentRemote"] = Current(item["remote"]);
    auto answer = Call1("RequeueLocalCollaborationStatusIntent", request);
    if (c.error) {
      EXPECT_EQ(ErrorOf(answer), c.error);
      // A refused request must not have written anything, and an unchanged list revision shows it.
      EXPECT_EQ(TaskRevision(root), item["domainRevision"].get<uint64_t>());
    } else {
      EXPECT_TRUE(answer.ok()) << ErrorOf(answer);
    }
  }
  // A paused binding can adopt but not requeue.
  Conflicted(root_, kRemoteCase, "completed", Remote("pending"), "2026-12-01T08:00:00Z");
  ASSERT_TRUE(Call1("PauseCollaborationCaseBinding", {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root_}}).ok());
  json::Value item;
  const json::Value listed = Listed();
  for (const auto& i : listed["conflicts"]) {
    if (i["remoteCaseId"] == kRemoteCase) item = i;
  }
  ASSERT_TRUE(item.is_object()) << listed.dump();
  json::Value request = Decision(item);
  request["currentRemote"] = Current(item["remote"]);
  EXPECT_EQ(ErrorOf(Call1("RequeueLocalCollaborationStatusIntent", request)),
            "该协作案件已暂停或访问结束，不能重新排队远程写入");
  // The same decision can be used again because the refused requeue left the revision alone.
  // Adopting changes only the local task and sends nothing, so the pause does not stand in its
  // way.
  EXPECT_TRUE(Call1("AdoptRemoteCollaborationFields", Decision(item)).ok());
}

TEST_F(CollaborationConflictsTest, AHiddenBoundCaseStopsOnlyItsOwnConflicts) {
  // This case has no conflict of its own. It is still reported as unavailable once hidden, because
  // its tasks cannot be looked through.
  const std::string hidden = NewCase("隐藏的案件");
  ASSERT_TRUE(Bind(hidden, kOtherRemote, "隐藏").ok());
  Conflicted(root_, kRemoteCase, "completed", Remote("pending_review"), "2026-12-01T08:00:00Z");
  // The flag is set in the projects file after the bind, so the binding stays in place and only
  // the project becomes hidden.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                for (auto& p : f.projects) {
                  if (sameCaseProfileRoot(p.root, hidden)) p.hidden = true;
                }
                return Ok();
              }).ok());
  const json::Value listed = Listed();
  ASSERT_EQ(listed["conflicts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["conflicts"][0]["remoteCaseId"], kRemoteCase);
  EXPECT_EQ(listed["unavailableCaseCount"], 1);
  EXPECT_EQ(listed["unavailableCases"][0]["projectLabel"], "隐藏的案件");
}

}  // namespace
}  // namespace vusk::desktop
