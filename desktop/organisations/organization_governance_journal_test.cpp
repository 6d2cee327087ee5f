/*
 * Runs the governance journal end to end through app calls. An intent is queued against the fake
 * service's current state and stored in a JSON file; a process call then sends it and records the
 * answer as the operation's new state. The fixture plays the service for one member and holds a
 * settable clock, the member's revision and optional canned write answers, with which tests force
 * conflicts, retries and refusals. Results are read from the app's snapshot or from the file
 * itself, which also holds the request key. Queueing reads the service first, so a test that
 * changes the revision must mind whether it does so before or after.
 */
#include "desktop/organisations/organization_governance_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "desktop/account/tabs.h"
#include "desktop/organisations/organization_test_support.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using vusk::testing::CapturedRequest;
using vusk::testing::HttpResponse;
using vusk::testing::Reply;

// organizationErrorText gives this text for any code without a line of its own, so a match proves
// the refusal but not which code was behind it.
const std::string kContract = "组织服务回执不符合安全合同";
const std::string kMembersPath = "/api/organizations/" + kOrg + "/members";
const int64_t kTarget = 123456789;  // a user id of nine digits: public id KQ123456789
// The digits repeat kTarget, as does the public id in Queue; the handlers are registered under
// these paths, so all of them must change together.
const std::string kRolePath = kMembersPath + "/123456789/role";
const std::string kRemovePath = kMembersPath + "/123456789/remove";

// The fake service's member list and its answers to writes for one member, whose revision moves
// on with every accepted write.
class GovernanceTest : public OrganizationAppTest {
 protected:
  // The clock reads seconds_ on every call, so a test moves time by assigning to it, without
  // sleeping.
  void SetUp() override {
    OrganizationAppTest::SetUp();
    app_->organizations().governance.setClock([this] { return kT0 + std::chrono::seconds(seconds_.load()); });
    // The target's revision and the list's entity tag both come from revision_: at 5 the tag is
    // "m5". The owner, user 42, stays at revision 1.
    identity_.On("GET", kMembersPath, [this](const CapturedRequest&) -> Reply {
      std::lock_guard lock(mu_);
      return OrgJson(OrgMembersBody(json::Value::array({OrgMember(42, 1, "org_owner"), OrgMember(kTarget, revision_)})),
                     "\"m" + std::to_string(revision_) + "\"");
    });
    // Both writes share one handler and differ in the status of the receipt: a role change leaves
    // the member active, a removal reports them as left.
    identity_.On("PATCH", kRolePath, [this](const CapturedRequest& req) -> Reply { return Write(req, "active"); });
    identity_.On("POST", kRemovePath, [this](const CapturedRequest& req) -> Reply { return Write(req, "left"); });
  }

  // Answers a write as the service would: canned replies come first and skip the revision check;
  // otherwise a matching If-Match moves the revision on and yields a receipt.
  Reply Write(const CapturedRequest& req, const std::string& status) {
    std::lock_guard lock(mu_);
    // The last canned reply is kept, so it answers all further writes: with two in the list, the
    // first write gets the first and every later one the second. Canned replies leave revision_
    // alone.
    if (!write_reply_.empty()) {
      Reply r = write_reply_.front();
      if (write_reply_.size() > 1) write_reply_.erase(write_reply_.begin());
      return r;
    }
    // The tag is compared with its quotes. At revision 5 the header must be "5" in quotes;
    // anything else gets 412 and changes nothing.
    if (req.Header("If-Match") != "\"" + std::to_string(revision_) + "\"") return OrgJson("{}", "", 412);
    ++revision_;
    // The body is parsed without a check, so a write must carry valid JSON. Where it names no
    // role, the receipt falls back to lawyer.
    const json::Value body = json::Parse(req.body).value();
    json::Value receipt = {{"member",
                            {{"user", OrgUser(kTarget)},
                             {"role", body.value("role", "lawyer")},
                             {"status", status},
                             {"revision", revision_},
                             {"membershipGeneration", 1}}}};
    // The tag must carry the same revision as the receipt; a tag that lags behind is one of the
    // contract breaks tested below.
    return OrgJson(receipt.dump(), "\"" + std::to_string(revision_) + "\"");
  }

  // Plays a change made by someone else: the member list and the If-Match check move together,
  // while operations already queued keep the revision they read.
  void SetRevision(uint64_t r) {
    std::lock_guard lock(mu_);
    revision_ = r;
  }
  // Replaces whatever replies were left. An empty list brings back the revision check in Write.
  void ReplyToWrites(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    write_reply_ = std::move(replies);
  }

  // The role is sent only when given, because a removal that carries one is refused as an invalid
  // request.
  Result<json::Value> Queue(const std::string& kind, const std::string& role = "") {
    json::Value request = {{"kind", kind}, {"organizationId", kOrg}, {"targetPublicId", "KQ123456789"}};
    if (!role.empty()) request["role"] = role;
    return AppCall("QueueOrganizationGovernanceOperation", json::Value::array({request}));
  }
  // Yields true when an operation was taken up, even if the service turned it down, and false when
  // none was due. How the write went is told by the operation's state.
  Result<json::Value> Process() { return AppCall("ProcessNextOrganizationGovernanceOperation"); }
  // Takes a new snapshot each time, so an operation kept from an earlier call does not show later
  // changes.
  json::Value Operations() { return AppCall("GetOrganizationGovernanceSnapshot").value()["operations"]; }
  Result<json::Value> OnOperation(const std::string& method, const json::Value& id) {
    return AppCall(method, json::Value::array({{{"operationId", id}}}));
  }

  // The directory is named by the account's key, so user 42 finds the same journal again after
  // signing out and in.
  std::string JournalPath() { return desktopConfigDir() + "/organization-governance/" + KeyOf(42) + "/journal.json"; }
  json::Value Journal() {
    std::ifstream in(JournalPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return json::Parse(s.str()).value();
  }
  // Overwrites the file behind the app's back. An output stream creates no directories, so a test
  // has to queue something first.
  void WriteJournal(const std::string& text) {
    std::ofstream out(JournalPath(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string At(int seconds) { return FormatRFC3339Nano(kT0 + std::chrono::seconds(seconds)); }

  // The expiry dates in the tests are chosen around this moment: 2027-01-01 is still ahead,
  // 2026-01-01 already past.
  const SystemTime kT0 = *ParseRFC3339("2026-12-27T10:00:00Z");
  // Atomic because the clock may be read on another thread, as when a test starts Process through
  // std::async.
  std::atomic<int> seconds_{0};
  std::mutex mu_;  // guards the two below
  // The tags "5" and "6" written out in the tests follow from this start: the first accepted write
  // moves 5 to 6.
  uint64_t revision_ = 5;
  // Empty means that Write checks the revision and answers by itself.
  std::vector<Reply> write_reply_;
};

TEST_F(GovernanceTest, ARoleChangeGoesAsPatchWithItsRevisionAndRequestKeyAndQueuesAnewAfterSuccess) {
  auto view = Queue("member_role_change", "lawyer");
  ASSERT_TRUE(view.ok()) << view.error().Text();
  ASSERT_EQ((*view)["operations"].size(), 1u);
  const json::Value op = (*view)["operations"][0];
  EXPECT_EQ(op["state"], "pending");
  EXPECT_EQ(op["targetPublicId"], "KQ123456789");
  EXPECT_EQ(op["createdAt"], At(0));
  EXPECT_FALSE(op.contains("requestKey"));  // the view leaves out the idempotency key
  EXPECT_EQ((*view)["revision"], 2);        // the first change writes revision 2

  struct stat st{};
  ASSERT_EQ(::stat(JournalPath().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json::Value stored = Journal()["operations"][0];
  EXPECT_EQ(stored["targetUserId"], kTarget);  // from the member list, beside the public id asked for
  EXPECT_EQ(stored["expectedRevision"], 5);

  ASSERT_EQ(Outcome(Process()), "ok");
  auto sent = RequestsTo(kRolePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].Header("If-Match"), "\"5\"");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer good");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // The body is compared as text, so the order of the fields and the lack of spaces count too. The
  // revision goes out twice, here and in If-Match.
  EXPECT_EQ(sent[0].body, R"({"requestKey":")" + stored["requestKey"].get<std::string>() +
                              R"(","expectedRevision":5,"role":"lawyer"})");
  EXPECT_EQ(Operations()[0]["state"], "succeeded");
  // A SHA-256 digest written in hex has 64 characters.
  EXPECT_EQ(Journal()["operations"][0]["receiptSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(*Process(), false);  // nothing more is due

  // The same change asked for again after it succeeded is a new write, sent with the new revision.
  ASSERT_TRUE(Queue("member_role_change", "lawyer").ok());
  ASSERT_EQ(Operations().size(), 2u);
  EXPECT_EQ(Operations()[1]["state"], "pending");
  EXPECT_NE(Journal()["operations"][1]["requestKey"], stored["requestKey"]);
  ASSERT_EQ(Outcome(Process()), "ok");
  // The accepted write moved the member from 5 to 6, and queueing again read the list anew. Using
  // at() makes a missing second request throw instead of reading past the end.
  EXPECT_EQ(RequestsTo(kRolePath).at(1).Header("If-Match"), "\"6\"");
  EXPECT_EQ(Operations()[1]["state"], "succeeded");
}

// The operation is queued at revision 5 and sent when the service stands at 6, which draws a 412.
// Requeueing must then keep the old operation as a record and add a new one with a new key and the
// revision read again.
TEST_F(GovernanceTest, ARevisionConflictIsSupersededByARequeueReadAfresh) {
  ASSERT_TRUE(Queue("member_role_change", "lawyer").ok());
  SetRevision(6);  // someone else changed the member meanwhile
  // The conflict is an outcome of the operation and not an error of the call, so the call still
  // reports ok.
  ASSERT_EQ(Outcome(Process()), "ok");
  const json::Value conflicted = Operations()[0];
  EXPECT_EQ(conflicted["state"], "revision_conflict");
  EXPECT_EQ(conflicted["lastErrorCode"], "revision_conflict");

  // Only a conflicted operation can be requeued.
  ASSERT_TRUE(Queue("member_remove").ok());
  // The removal is still pending, so it may not be requeued. It is then discarded, which keeps the
  // later Process call from sending it in place of the requeued role change.
  EXPECT_EQ(Outcome(OnOperation("RequeueOrganizationGovernanceOperationAfterRevalidation", Operations()[1]["operationId"])),
            kContract);
  ASSERT_TRUE(OnOperation("DiscardOrganizationGovernanceOperation", Operations()[1]["operationId"]).ok());

  auto requeued = OnOperation("RequeueOrganizationGovernanceOperationAfterRevalidation", conflicted["operationId"]);
  ASSERT_TRUE(requeued.ok()) << requeued.error().Text();
  const json::Value ops = (*requeued)["operations"];
  // The three are the conflicted role change, the discarded removal, which stays listed, and the
  // replacement, added at the end.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0]["state"], "superseded");
  EXPECT_FALSE(ops[0].contains("lastErrorCode"));
  EXPECT_EQ(ops[2]["state"], "pending");
  EXPECT_EQ(ops[2]["supersedesOperationId"], conflicted["operationId"]);
  EXPECT_NE(ops[2]["operationId"], conflicted["operationId"]);
  const json::Value journal = Journal();
  EXPECT_EQ(journal["operations"][2]["expectedRevision"], 6);
  EXPECT_NE(journal["operations"][2]["requestKey"], journal["operations"][0]["requestKey"]);

  // A second requeue changes nothing; the replaced operation cannot be set aside.
  auto again = OnOperation("RequeueOrganizationGovernanceOperationAfterRevalidation", conflicted["operationId"]);
  ASSERT_TRUE(again.ok());
  // The whole view is compared, the journal's revision included, so equality also shows that
  // nothing was written.
  EXPECT_EQ(*again, *requeued);
  EXPECT_EQ(Outcome(OnOperation("DiscardOrganizationGovernanceOperation", conflicted["operationId"])), kContract);

  ASSERT_EQ(Outcome(Process()), "ok");
  EXPECT_EQ(RequestsTo(kRolePath).back().Header("If-Match"), "\"6\"");
  EXPECT_EQ(Operations()[2]["state"], "succeeded");
}

TEST_F(GovernanceTest, AnUnavailableServiceIsAskedAgainAfterTwoThenFourSeconds) {
  // A single canned reply repeats, so both attempts meet the same 503.
  ReplyToWrites({OrgJson(R"({"error":"busy"})", "", 503)});
  ASSERT_TRUE(Queue("member_remove").ok());
  ASSERT_EQ(*Process(), true);
  json::Value op = Operations()[0];
  EXPECT_EQ(op["state"], "retry_wait");
  EXPECT_EQ(op["lastErrorCode"], "server_unavailable");
  EXPECT_EQ(op["attempts"], 1);
  // The first wait is 2 seconds from second 0. The retry at second 2 fails too and waits 4, which
  // gives second 6 below.
  EXPECT_EQ(op["nextAttemptAt"], At(2));

  seconds_ = 1;
  EXPECT_EQ(*Process(), false);  // not yet due
  // The count shows that the early call sent nothing, beyond merely returning false.
  EXPECT_EQ(RequestsTo(kRemovePath).size(), 1u);
  seconds_ = 2;
  ASSERT_EQ(*Process(), true);
  op = Operations()[0];
  EXPECT_EQ(op["attempts"], 2);
  EXPECT_EQ(op["nextAttemptAt"], At(6));
  EXPECT_EQ(RequestsTo(kRemovePath).size(), 2u);
  EXPECT_EQ(RequestsTo(kRemovePath)[0].body, RequestsTo(kRemovePath)[1].body);  // the same request key
}

TEST_F(GovernanceTest, A401RecordsSignInNeededSignsOutAndIsSentAgainAfterTheNextSignIn) {
  ReplyToWrites({OrgJson(R"({"error":"expired"})", "", 401)});
  ASSERT_TRUE(Queue("member_remove").ok());
  ASSERT_EQ(*Process(), true);
  EXPECT_FALSE(SignedIn());
  // With the session gone the call fails before anything is sent; the two requests counted at the
  // end are the 401 and the resend.
  EXPECT_EQ(Outcome(Process()), "组织数据访问需要重新登录");

  // Without canned replies the resend meets the revision check, and it passes: the 401 left the
  // service at revision 5.
  ReplyToWrites({});
  ASSERT_TRUE(AppSignIn("good").ok());
  EXPECT_EQ(Operations()[0]["state"], "auth_required");
  ASSERT_EQ(*Process(), true);
  EXPECT_EQ(Operations()[0]["state"], "succeeded");
  // The attempt that ended in 401 counts as well.
  EXPECT_EQ(Operations()[0]["attempts"], 2);
  auto sent = RequestsTo(kRemovePath);
  ASSERT_EQ(sent.size(), 2u);
  // The resend repeats the first body with its request key, so signing in again does not turn it
  // into a different write.
  EXPECT_EQ(sent[0].body, sent[1].body);
}

TEST_F(GovernanceTest, WhileAWriteIsUnderWayASecondRunReturnsAtOnceAndTheOperationStaysPut) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Takes the place of the fixture's handler and holds the answer until the gate opens. The time
  // limit matters when an assertion fails early: the future from std::async waits in its
  // destructor, and without a limit the test would hang there.
  identity_.On("POST", kRemovePath, [this, gate](const CapturedRequest& req) -> Reply {
    gate.wait_for(10s);
    return Write(req, "left");
  });
  ASSERT_TRUE(Queue("member_remove").ok());
  // Counted after queueing, since that reads the member list and makes a request of its own.
  const size_t before = identity_.RequestCount();
  std::future<Result<json::Value>> first = std::async(std::launch::async, [this] { return Process(); });
  // Once the request has reached the service, the operation is known to be in flight and the
  // checks below cannot run too early.
  ASSERT_TRUE(identity_.WaitForRequests(before + 1, 10s));

  auto second = Process();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, false);
  EXPECT_EQ(Operations()[0]["state"], "in_flight");
  // An operation in flight cannot be discarded; its answer is still to come.
  EXPECT_EQ(Outcome(OnOperation("DiscardOrganizationGovernanceOperation", Operations()[0]["operationId"])), kContract);
  release.set_value();
  // Longer than the 10 seconds after which the handler gives up waiting.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(Outcome(first.get()), "ok");
  EXPECT_EQ(Operations()[0]["state"], "succeeded");
}

TEST_F(GovernanceTest, AnswersThatBreakTheContractOrConflictArePermanent) {
  // The receipts for the table differ from the good one in a single field: this one has revision 5
  // in place of 6, and still_active has the status active in place of left.
  json::Value stale_receipt = {{"member",
                                {{"user", OrgUser(kTarget)}, {"role", "org_manager"}, {"status", "left"},
                                 {"revision", 5}, {"membershipGeneration", 1}}}};
  json::Value still_active = stale_receipt;
  still_active["member"]["revision"] = 6;
  still_active["member"]["status"] = "active";
  json::Value good = still_active;
  good["member"]["status"] = "left";
  // Each answer is given to a removal queued at revision 5. Canned replies never move the fake
  // revision, so every case starts from the same state. The oversized body is 131073 bytes, one
  // more than 128 KiB.
  struct Case {
    const char* what;
    Reply reply;
    const char* state;
    const char* code;
  } cases[] = {
      {"receipt of the old revision", OrgJson(stale_receipt.dump(), "\"6\""), "permanent_failure", "server_contract_invalid"},
      {"entity tag of the old revision", OrgJson(good.dump(), "\"5\""), "permanent_failure", "server_contract_invalid"},
      {"removal still active", OrgJson(still_active.dump(), "\"6\""), "permanent_failure", "server_contract_invalid"},
      {"201 for a removal", OrgJson(good.dump(), "\"6\"", 201), "permanent_failure", "server_contract_invalid"},
      {"sole owner", OrgJson(R"({"error":"唯一所有者","code":"sole_owner_required"})", "", 409), "permanent_failure", "state_conflict"},
      {"idempotency conflict", OrgJson(R"({"error":"x","code":"idempotency_conflict"})", "", 409), "permanent_failure", "server_contract_invalid"},
      {"plain-text conflict", HttpResponse::Text("conflict", 409), "permanent_failure", "server_contract_invalid"},
      {"oversized answer", OrgJson(std::string(131073, ' '), "\"6\""), "permanent_failure", "server_contract_invalid"},
      {"forbidden", OrgJson("{}", "", 403), "permanent_failure", "permission_denied"},
      {"rate limited", OrgJson("{}", "", 429), "retry_wait", "rate_limited"},
      {"accepted", OrgJson(good.dump(), "\"6\""), "succeeded", ""},
  };
  for (const Case& c : cases) {
    ReplyToWrites({c.reply});
    auto view = Queue("member_remove");  // the failures before were final: the intent is queued anew
    ASSERT_TRUE(view.ok()) << c.what << ": " << view.error().Text();
    ASSERT_EQ(*Process(), true) << c.what;
    const json::Value op = Operations().back();
    EXPECT_EQ(op["state"], c.state) << c.what;
    // A succeeded operation has no error code at all, hence the default of an empty string.
    EXPECT_EQ(op.value("lastErrorCode", ""), c.code) << c.what;
    // An operation waiting for its retry is unfinished, so queueing the same removal for the next
    // case would add nothing and back() would show the old one. Discarding it frees the intent.
    if (op["state"] != "succeeded" && op["state"] != "permanent_failure") {
      ASSERT_TRUE(OnOperation("DiscardOrganizationGovernanceOperation", op["operationId"]).ok()) << c.what;
    }
  }
}

TEST_F(GovernanceTest, QueueingTheSameUnfinishedIntentAddsNothing) {
  // Keeps the operation unfinished after it is processed, so the same intent can be tried against
  // a waiting one as well as a pending one.
  ReplyToWrites({OrgJson("{}", "", 503)});
  auto first = Queue("member_role_change", "lawyer");
  ASSERT_TRUE(first.ok());
  auto second = Queue("member_role_change", "lawyer");
  ASSERT_TRUE(second.ok());
  // Equal views include the journal's revision: the second request wrote nothing.
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(*Process(), true);  // now waiting for a retry: still unfinished
  EXPECT_EQ(Queue("member_role_change", "lawyer")->at("operations").size(), 1u);

  // A different intent, a discarded one, and requests that break the rules.
  EXPECT_EQ(Queue("member_role_change", "org_admin")->at("operations").size(), 2u);
  const json::Value id = Operations()[0]["operationId"];
  auto discarded = OnOperation("DiscardOrganizationGovernanceOperation", id);
  ASSERT_TRUE(discarded.ok());
  EXPECT_EQ((*discarded)["operations"][0]["state"], "discarded");
  EXPECT_FALSE((*discarded)["operations"][0].contains("nextAttemptAt"));
  // A discarded operation no longer stands for its intent, so the same request now adds a third
  // entry.
  EXPECT_EQ(Queue("member_role_change", "lawyer")->at("operations").size(), 3u);
  // An id of the right form that names no operation counts as not found, while a malformed one, as
  // in the next check, is an invalid request.
  EXPECT_EQ(Outcome(OnOperation("DiscardOrganizationGovernanceOperation", "org-gov-op-" + std::string(32, '0'))),
            "组织不存在或无访问权限");
  EXPECT_EQ(Outcome(OnOperation("DiscardOrganizationGovernanceOperation", "op-1")), "组织数据请求无效");

  // One broken rule per entry: a role on a removal, a public id of seven digits, the owner's role,
  // capitals in the invitee's address, an expiry before the test clock, and an unknown kind.
  struct Bad {
    json::Value request;
  } bad[] = {
      {{{"kind", "member_remove"}, {"organizationId", kOrg}, {"targetPublicId", "KQ123456789"}, {"role", "lawyer"}}},
      {{{"kind", "member_remove"}, {"organizationId", kOrg}, {"targetPublicId", "KQ1234567"}}},
      {{{"kind", "member_role_change"}, {"organizationId", kOrg}, {"targetPublicId", "KQ123456789"}, {"role", "org_owner"}}},
      {{{"kind", "invitation_create"}, {"organizationId", kOrg}, {"invitee", "Li@example.com"}, {"role", "lawyer"}, {"expiresAt", "2027-01-01T00:00:00Z"}}},
      {{{"kind", "invitation_create"}, {"organizationId", kOrg}, {"invitee", "li@example.com"}, {"role", "lawyer"}, {"expiresAt", "2026-01-01T00:00:00Z"}}},
      {{{"kind", "member_archive"}, {"organizationId", kOrg}}},
  };
  for (const Bad& b : bad) {
    // Calls the app directly, since the Queue helper cannot build these requests.
    EXPECT_EQ(Outcome(AppCall("QueueOrganizationGovernanceOperation", json::Value::array({b.request}))),
              "组织数据请求无效")
        << b.request.dump();
  }
  // Someone who is not a member cannot be removed.
  json::Value stranger = {{"kind", "member_remove"}, {"organizationId", kOrg}, {"targetPublicId", "KQ00000099"}};
  EXPECT_EQ(Outcome(AppCall("QueueOrganizationGovernanceOperation", json::Value::array({stranger}))),
            "组织不存在或无访问权限");
}

// The receipt carries a digest made from the request key and the invitee's address. The client can
// work it out from its own request and so notice a receipt made for someone else.
TEST_F(GovernanceTest, AnInvitationReceiptMustNameTheInviteeItWasAskedFor) {
  identity_.On("GET", "/api/organizations", OrgJson(OrgListBody(), "\"o\""));
  std::atomic<bool> other_invitee{false};
  identity_.On("POST", "/api/organizations/" + kOrg + "/invitations", [&](const CapturedRequest& req) -> Reply {
    const json::Value body = json::Parse(req.body).value();
    // With the flag set, the proof is made for another address while every other field still fits,
    // so the proof alone decides the outcome.
    const std::string invitee = other_invitee ? "wang@example.com" : body["invitee"].get<std::string>();
    json::Value receipt = {
        {"invitation",
         {{"id", "oi-" + std::string(32, 'e')}, {"organizationId", kOrg}, {"invitee", OrgUser(77)},
          {"invitedBy", OrgUser(42)}, {"role", body["role"]}, {"status", "pending"}, {"revision", 1},
          {"expiresAt", body["expiresAt"]}, {"createdAt", kAsOf}, {"respondedAt", nullptr},
          {"organizationSafeAlias", "金杜所"}}},
        {"inviteeProofSha256", organizationInvitationTargetProof(body["requestKey"].get<std::string>(), invitee)}};
    EXPECT_EQ(req.Header("If-Match"), "\"3\"");  // the organisation's revision
    // Creating an invitation is answered with 201, the status that breaks the contract for a
    // removal.
    return OrgJson(receipt.dump(), "\"1\"", 201);
  });
  auto invite = [&](const char* invitee) {
    json::Value request = {{"kind", "invitation_create"}, {"organizationId", kOrg}, {"invitee", invitee},
                           {"role", "lawyer"}, {"expiresAt", "2027-01-01T00:00:00Z"}};
    return AppCall("QueueOrganizationGovernanceOperation", json::Value::array({request}));
  };
  ASSERT_TRUE(invite("li@example.com").ok());
  ASSERT_EQ(*Process(), true);
  EXPECT_EQ(Operations()[0]["state"], "succeeded");
  other_invitee = true;
  // The second invitation asks for zhao but is answered with a proof for wang, so it fails for
  // good although the service accepted it.
  ASSERT_TRUE(invite("zhao@example.com").ok());
  ASSERT_EQ(*Process(), true);
  EXPECT_EQ(Operations()[1]["state"], "permanent_failure");
  EXPECT_EQ(Operations()[1]["lastErrorCode"], "server_contract_invalid");
}

TEST_F(GovernanceTest, AnswersAndLeavesNeedWhatTheServiceLists) {
  const std::string other_org = "org-" + std::string(32, 'f');
  // Builds a consistent record: an answered invitation also has the time of its answer, so it can
  // be refused only for being no longer pending.
  auto invitation = [&](char id, const std::string& org, const std::string& status) {
    return json::Value{{"id", "oi-" + std::string(32, id)}, {"organizationId", org}, {"invitee", OrgUser(42)},
                       {"invitedBy", OrgUser(7)}, {"role", "lawyer"}, {"status", status}, {"revision", 4},
                       {"expiresAt", "2027-01-01T00:00:00Z"}, {"createdAt", kAsOf},
                       {"respondedAt", status == "pending" ? json::Value(nullptr) : json::Value(kAsOf)},
                       {"organizationSafeAlias", "金杜所"}};
  };
  identity_.On("GET", "/api/organizations", OrgJson(OrgListBody(), "\"o\""));
  identity_.On("GET", "/api/organization-invitations/mine",
               OrgJson(json::Value{{"items", json::Value::array({invitation('a', kOrg, "pending"),
                                                                 invitation('b', kOrg, "accepted"),
                                                                 invitation('c', other_org, "pending")})}}
                           .dump(),
                       "\"i\""));
  // Invitation a is pending in the named organisation and may be answered. Invitation b is already
  // answered, and c belongs to the other organisation while the request names the first. The user
  // can leave the first organisation but not the other.
  struct Case {
    json::Value request;
    const char* want;
  } cases[] = {
      {{{"kind", "invitation_respond"}, {"organizationId", kOrg}, {"invitationId", "oi-" + std::string(32, 'a')}, {"decision", "accept"}}, "ok"},
      {{{"kind", "invitation_respond"}, {"organizationId", kOrg}, {"invitationId", "oi-" + std::string(32, 'b')}, {"decision", "accept"}}, "组织不存在或无访问权限"},
      {{{"kind", "invitation_respond"}, {"organizationId", kOrg}, {"invitationId", "oi-" + std::string(32, 'c')}, {"decision", "reject"}}, "组织不存在或无访问权限"},
      {{{"kind", "member_leave"}, {"organizationId", kOrg}}, "ok"},
      {{{"kind", "member_leave"}, {"organizationId", other_org}}, "组织不存在或无访问权限"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(AppCall("QueueOrganizationGovernanceOperation", json::Value::array({c.request}))), c.want)
        << c.request.dump();
  }
  const json::Value ops = Journal()["operations"];
  // Only the two accepted requests left an entry; a refused one adds nothing to the journal.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["expectedRevision"], 4);  // the invitation's revision
  EXPECT_EQ(ops[1]["targetUserId"], 42);     // leaving: the user's own membership
  EXPECT_EQ(ops[1]["expectedRevision"], 2);
}

TEST_F(GovernanceTest, AFullJournalTakesNoMoreUntilADiscardedOperationMakesRoom) {
  ASSERT_TRUE(Queue("member_remove").ok());
  // An operation queued by the app serves as the template, so the copies have every field a stored
  // operation needs.
  json::Value journal = Journal();
  json::Value done = journal["operations"][0];
  done["state"] = "permanent_failure";
  done["attempts"] = 1;
  done["lastErrorCode"] = "not_found";
  journal["operations"] = json::Value::array();
  // Each copy gets ids of its own from the counter as 32 hex digits; 500, for example, ends in
  // 1f4. The buffer has one more byte for the terminator.
  for (int i = 0; i < 1000; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    done["operationId"] = std::string("org-gov-op-") + hex;
    done["requestKey"] = std::string("org-gov-") + hex;
    journal["operations"].push_back(done);
  }
  WriteJournal(json::Write(journal).value());
  // Finished operations count towards the limit of 1000 too, and failed ones are not dropped to
  // make room.
  EXPECT_EQ(Outcome(Queue("member_remove")), kContract);

  journal["operations"][500]["state"] = "discarded";
  journal["operations"][500].erase("lastErrorCode");
  WriteJournal(json::Write(journal).value());
  auto view = Queue("member_remove");
  ASSERT_TRUE(view.ok()) << view.error().Text();
  const json::Value& ops = (*view)["operations"];
  // The discarded entry went and the new one came, so the count is 1000 again, with the new
  // operation last.
  ASSERT_EQ(ops.size(), 1000u);
  EXPECT_EQ(ops[500]["operationId"], journal["operations"][501]["operationId"]);  // the rest keep their order
  EXPECT_EQ(ops[999]["state"], "pending");
}

TEST_F(GovernanceTest, AJournalThatBreaksItsRulesIsRefusedAndNeverRepaired) {
  auto empty = AppCall("GetOrganizationGovernanceSnapshot");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["revision"], 1);
  EXPECT_EQ((*empty)["accountScope"], KeyOf(42));
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));  // reading writes nothing

  ASSERT_TRUE(Queue("member_remove").ok());
  // The compact text serves as the base for edits that a parsed value cannot hold, such as a
  // repeated key.
  const std::string valid = json::Write(Journal()).value();
  // Reads the file as it is now. This works because the whole table is built before the loop below
  // overwrites the journal; an edit made inside the loop would start from broken text.
  auto edit = [&](const std::function<void(json::Value&)>& change) {
    json::Value j = Journal();
    change(j);
    return json::Write(j).value();
  };
  // The searched text must occur in the journal: otherwise find returns npos and replace throws.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"repeated key", replace("\"version\":1", "\"version\":1,\"version\":1")},
      {"undeclared key", replace("\"version\":1", "\"version\":1,\"note\":\"x\"")},
      {"second value", valid + "{}"},
      {"zero revision", edit([](json::Value& j) { j["revision"] = 0; })},
      {"version 2", edit([](json::Value& j) { j["version"] = 2; })},
      {"another account", edit([](json::Value& j) { j["accountKey"] = "acct_" + std::string(64, '0'); })},
      {"pending with an attempt", edit([](json::Value& j) { j["operations"][0]["attempts"] = 1; })},
      {"retry without a time", edit([](json::Value& j) {
         // The attempt and the code fit a waiting operation; only the time of the next attempt is
         // missing.
         j["operations"][0]["state"] = "retry_wait";
         j["operations"][0]["attempts"] = 1;
         j["operations"][0]["lastErrorCode"] = "rate_limited";
       })},
      {"failure with a retry code", edit([](json::Value& j) {
         // A rate limit leads to a retry, so it cannot be the reason for a permanent failure.
         j["operations"][0]["state"] = "permanent_failure";
         j["operations"][0]["attempts"] = 1;
         j["operations"][0]["lastErrorCode"] = "rate_limited";
       })},
      {"succeeded without receipt", edit([](json::Value& j) {
         // An accepted write also stores the digest of its receipt, which is absent here.
         j["operations"][0]["state"] = "succeeded";
         j["operations"][0]["attempts"] = 1;
       })},
      {"offset time stamp", edit([](json::Value& j) { j["operations"][0]["createdAt"] = "2026-12-27T18:00:00+08:00"; })},
      {"trailing zero", edit([](json::Value& j) { j["operations"][0]["updatedAt"] = "2026-12-27T10:00:00.50Z"; })},
      {"short public id", edit([](json::Value& j) { j["operations"][0]["targetPublicId"] = "KQ1234567"; })},
      {"supersedes a live operation", edit([](json::Value& j) {
         // The second entry has its own operation id and request key, so what remains wrong is
         // that it replaces an operation that is still pending.
         json::Value next = j["operations"][0];
         next["operationId"] = "org-gov-op-" + std::string(32, '1');
         next["requestKey"] = "org-gov-" + std::string(32, '1');
         next["supersedesOperationId"] = j["operations"][0]["operationId"];
         j["operations"].push_back(next);
       })},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    WriteJournal(c.text);
    // Reading and processing must both refuse, so nothing is sent on the strength of a broken
    // journal.
    EXPECT_EQ(Outcome(AppCall("GetOrganizationGovernanceSnapshot")), kContract) << c.what;
    EXPECT_EQ(Outcome(Process()), kContract) << c.what;
  }
  // A link in the journal's place is refused as well, also when it points at a valid journal.
  const std::string elsewhere = home_->root() + "/journal-copy.json";
  { std::ofstream(elsewhere) << valid; }
  // A link cannot be created while a file still has that name.
  std::filesystem::remove(JournalPath());
  std::filesystem::create_symlink(elsewhere, JournalPath());
  EXPECT_EQ(Outcome(AppCall("GetOrganizationGovernanceSnapshot")), kContract);
  // Removes the link and not its target; otherwise the next write would go through it into the
  // copy.
  std::filesystem::remove(JournalPath());
  WriteJournal(valid);
  // The same text in a regular file is accepted, so the refusal before was due to the link.
  EXPECT_TRUE(AppCall("GetOrganizationGovernanceSnapshot").ok());
}

}  // namespace
}  // namespace vusk::desktop
