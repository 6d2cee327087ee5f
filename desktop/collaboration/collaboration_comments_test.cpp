// Collaboration comments through the real App's bound methods, with the collaboration service
// faked on 127.0.0.1 (the identity service's origin), plus the store's, the receipts' and the
// client's rules as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "desktop/collaboration/collaboration_comments.h"
#include "desktop/collaboration/collaboration_test_fixture.h"
#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

using vusk::testing::CapturedRequest;
using vusk::testing::HttpResponse;
using vusk::testing::Reply;
using vusk::testing::StreamedResponse;

// The id is "task-" followed by 32 hex digits. It appears both in the request path and in the
// receipts built below, because a receipt that names another task is refused.
constexpr const char* kTask = "task-00112233445566778899aabbccddeeff";

// The service's receipt of a create: the comment at revision 1 by 王律师.
std::string ReceiptFor(const json::Value& body, const std::string& remote, uint64_t revision = 1,
                       uint64_t access = 4) {
  // The comment's id and body are copied out of the request, so by default the receipt agrees with
  // whatever the App sent. Tests that want a disagreement pass another revision or edit the JSON
  // afterwards. The default access revision of 4 matches the default in Scope.
  json::Value r = {{"comment",
                    {{"id", body.value("id", "")},
                     {"caseId", remote},
                     {"taskId", kTask},
                     {"sequence", 3},
                     {"author", {{"id", 42}, {"publicId", "KQ00000042"}, {"name", "王律师"}}},
                     {"body", body.value("body", "")},
                     {"status", "open"},
                     {"revision", revision},
                     {"createdAt", "2026-12-28T10:00:00Z"},
                     {"updatedAt", "2026-12-28T10:00:00Z"},
                     {"resolvedBy", nullptr},
                     {"resolvedAt", ""}}},
                   {"caseRevision", 9},
                   {"accessRevision", access}};
  return *json::Write(r);
}

// Each test talks to the App through its bound methods only: Queue stores a draft with its
// operation, Process sends one operation to the fake, and Comments or OperationOf reads back what
// the store holds. The fake looks up its answer for each request, so a test can change the
// service's behaviour between two Process calls.
class CollaborationCommentsTest : public CollaborationOutboxTest {
 protected:
  // The route is registered once and reads `reply_` when a request arrives, so Answer takes effect
  // from the next request on without registering anything again.
  void SetUp() override {
    CollaborationOutboxTest::SetUp();
    // The service answers each comment POST with what `reply_` makes of it.
    identity_.OnPrefix("*", "/api/collaboration/", [this](const CapturedRequest& req) -> Reply {
      // The lock is held while `reply_` runs. A reply function must therefore never call Answer
      // itself: std::mutex is not recursive, and the second lock on the same thread would be
      // undefined behaviour, in practice a hang.
      std::lock_guard lock(reply_mu_);
      return reply_(req);
    });
    // This default suits the create route, whose body carries "id" and "body". Tests that reach
    // the status route or the GET of a single comment set their own answer, because those requests
    // do not carry both fields.
    Answer([](const CapturedRequest& req) -> Reply {
      return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kRemoteCase));
    });
  }
  // Replaces the answer for later requests. Requests already recorded stay in the fake's list, so
  // counts taken from ServiceRequests run over the whole test and not from the last Answer.
  void Answer(std::function<Reply(const CapturedRequest&)> reply) {
    std::lock_guard lock(reply_mu_);
    reply_ = std::move(reply);
  }
  // The fake also serves the identity routes, so its full request list is filtered by path prefix;
  // rfind with position 0 is a starts-with test. The order of arrival is kept, which the ordering
  // tests rely on.
  std::vector<CapturedRequest> ServiceRequests() {
    std::vector<CapturedRequest> out;
    for (auto& r : identity_.Requests()) {
      if (r.path.rfind("/api/collaboration/", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // An empty root stands for the fixture's own case. The access revision has to equal the one the
  // App holds for the case, here 4: a call that passes 3 is refused even when it only reads.
  json::Value Scope(const std::string& root = "", const std::string& remote = kRemoteCase, uint64_t access = 4) {
    return {{"workspaceRoot", root.empty() ? root_ : root}, {"remoteCaseId", remote}, {"expectedAccessRevision", access}};
  }
  Result<json::Value> Comments(const std::string& root = "", const std::string& remote = kRemoteCase) {
    return Call1("GetCollaborationComments", Scope(root, remote));
  }
  // Reads the store first, because the queue call refuses an expectedStoreRevision that is not the
  // current one. If that read fails, its error is returned as the result of Queue, so a caller
  // comparing error texts sees the read's message and not the queue's.
  Result<json::Value> Queue(const std::string& body, const std::string& root = "",
                            const std::string& remote = kRemoteCase) {
    auto now = Comments(root, remote);
    if (!now.ok()) return now;
    json::Value req = Scope(root, remote);
    req["remoteTaskId"] = kTask;
    req["body"] = body;
    req["expectedStoreRevision"] = (*now)["revision"];
    req["expectedTaskRevision"] = 2;
    return Call1("QueueCollaborationComment", req);
  }
  // The empty argument array names no case, so the App picks the next due operation from any of
  // them. The result is true when an operation was dealt with, even if it ended in conflict or was
  // blocked locally, and false when nothing may be sent now. A 401 or a receipt that contradicts
  // the operation comes back as an error instead.
  Result<json::Value> Process() { return Page("ProcessNextCollaborationCommentOperation", json::Value::array()); }
  // The operation of a comment as the store holds it now.
  json::Value OperationOf(const json::Value& queued, const std::string& root = "",
                          const std::string& remote = kRemoteCase) {
    // New operations are appended, so the last one in the snapshot is the one that Queue call
    // made. Pass the result of the very call whose operation is wanted: a later snapshot would
    // point at a later operation. The id is then looked up in a fresh read, and an operation no
    // longer in the store gives an empty object.
    const std::string id = queued["operations"].back()["operationId"];
    auto now = Comments(root, remote);
    EXPECT_TRUE(now.ok()) << ErrorOf(now);
    if (now.ok()) {
      for (const auto& op : (*now)["operations"]) {
        if (op["operationId"] == id) return op;
      }
    }
    return json::Value::object();
  }
  // The store is one JSON file inside the case's own folder. Tests use the path to show that reads
  // and refused drafts create no file, and to damage one case without touching another.
  std::string StorePath(const std::string& root) const {
    return root + "/案件材料/领域数据/collaboration-comments.json";
  }

  // Guards `reply_`, which the request handler reads while the test body may be replacing it.
  std::mutex reply_mu_;
  std::function<Reply(const CapturedRequest&)> reply_;
};

// Follows one comment from draft to confirmation. The draft starts at revision 0 with a pending
// operation, Process posts it, and the receipt raises the comment to revision 1 with the author
// and status the service gave.
TEST_F(CollaborationCommentsTest, AQueuedCommentIsSentOnceAndItsReceiptConfirmsIt) {
  auto empty = Comments();
  ASSERT_TRUE(empty.ok()) << ErrorOf(empty);
  // A case without a store file already reads as revision 1, and the first Queue call passes that
  // number as its expected store revision.
  EXPECT_EQ((*empty)["revision"], 1);
  EXPECT_EQ((*empty)["accessRevision"], 4);
  EXPECT_FALSE(std::filesystem::exists(StorePath(root_))) << "reading writes nothing";

  // The text is trimmed before it is checked and hashed, so the newline at the end is accepted
  // here although one in the middle of a body is refused. The digest below is therefore taken over
  // the trimmed text; hashing the typed text would give another value.
  auto queued = Queue("  请核对第三份证据的页码  \n");
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  const json::Value draft = (*queued)["comments"][0];
  const json::Value op = (*queued)["operations"][0];
  EXPECT_EQ(draft["body"], "请核对第三份证据的页码");
  EXPECT_EQ(draft["revision"], 0);
  EXPECT_EQ(op["kind"], "comment_create");
  EXPECT_EQ(op["state"], "pending");
  EXPECT_EQ(op["bodySha256"], sha256Hex("请核对第三份证据的页码"));
  EXPECT_EQ(EventCount("collaboration-comments:changed"), 1u);

  auto processed = Process();
  ASSERT_TRUE(processed.ok()) << ErrorOf(processed);
  EXPECT_EQ(*processed, true);
  const auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, std::string("/api/collaboration/cases/") + kRemoteCase + "/tasks/" + kTask + "/comments");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer good");
  const json::Value body = *json::Parse(sent[0].body);
  // The operation id doubles as the idempotency key. It is fixed when the comment is queued, not
  // when it is sent, which lets the service recognise every resend as the same comment.
  EXPECT_EQ(body["idempotencyKey"], op["operationId"]);
  EXPECT_EQ(body["id"], draft["id"]);
  EXPECT_EQ(body["expectedTaskRevision"], 2);

  auto after = Comments();
  ASSERT_TRUE(after.ok()) << ErrorOf(after);
  EXPECT_EQ((*after)["comments"][0]["revision"], 1);
  EXPECT_EQ((*after)["comments"][0]["status"], "open");
  EXPECT_EQ((*after)["comments"][0]["author"]["publicId"], "KQ00000042");
  EXPECT_EQ((*after)["operations"][0]["state"], "succeeded");
  EXPECT_FALSE((*after)["operations"][0].contains("body")) << "the sent text is not kept in the queue";
  EXPECT_EQ(EventCount("collaboration-comments:changed"), 3u) << "queue, begin, resolve";

  // Nothing left to send: no second request.
  EXPECT_EQ(*Process(), false);
  EXPECT_EQ(ServiceRequests().size(), 1u);
}

// A connection dropped before the first byte leaves open whether the service stored the comment,
// so the operation is neither failed nor replaced: it waits and goes out again unchanged. The
// second attempt meets a real conflict, which ends the retries and asks for a person.
TEST_F(CollaborationCommentsTest, ADroppedConnectionWaitsThirtySecondsAndResendsTheSameKey) {
  Answer([](const CapturedRequest&) -> Reply { return StreamedResponse{.drop_before_first_byte = true}; });
  auto queued = Queue("第一次发送会断开");
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  ASSERT_TRUE(Process().ok());
  json::Value op = OperationOf(*queued);
  EXPECT_EQ(op["state"], "retry_wait");
  EXPECT_EQ(op["lastErrorCode"], "network_error");
  // The App's clock is `now_`, which moves only when the test moves it, so the due time can be
  // compared exactly instead of within a tolerance.
  EXPECT_EQ(op["nextAttemptAt"], FormatRFC3339Nano(now_ + std::chrono::seconds(30)));

  EXPECT_EQ(*Process(), false) << "not due yet";
  EXPECT_EQ(ServiceRequests().size(), 1u);

  // 31 seconds lies past the 30 second wait. Before this step the same Process call returned false
  // and sent nothing.
  now_ += std::chrono::seconds(31);
  Answer([](const CapturedRequest&) -> Reply {
    return HttpResponse::Json(R"({"error":"事项已变化","code":"task_revision_conflict","currentRevision":3})", 409);
  });
  EXPECT_EQ(*Process(), true);
  const auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ((*json::Parse(sent[1].body))["idempotencyKey"], (*json::Parse(sent[0].body))["idempotencyKey"]);
  op = OperationOf(*queued);
  EXPECT_EQ(op["state"], "conflict");
  EXPECT_EQ(op["lastError"], "批注所属事项已变化，需要人工确认");
  // The dropped connection counts as an attempt although no answer came, so one drop and one 409
  // make 2.
  EXPECT_EQ(op["attempts"], 2);
}

// A receipt whose body is cut or stalls after the headers may have been stored by the service:
// the operation waits and is sent again with the same key, never given up as a broken answer.
TEST_F(CollaborationCommentsTest, AReceiptCutOrStalledAfterItsHeadersIsSentAgainWithTheSameKey) {
  // Builds an answer that sends its first 20 bytes, waits for `stall`, and then sends the rest.
  // With drop_after set to 1 the connection closes after the first piece; with nullopt it stays
  // open through the wait. The inner lambda captures by value because it is called long after this
  // one has returned.
  const auto partial = [](std::optional<size_t> drop_after, std::chrono::milliseconds stall) {
    return [=](const CapturedRequest& req) -> Reply {
      StreamedResponse r{.content_type = "application/json", .chunked = false};
      const std::string receipt = ReceiptFor(*json::Parse(req.body), kRemoteCase);
      r.chunks = {{.data = receipt.substr(0, 20)}, {.delay = stall, .data = receipt.substr(20)}};
      r.drop_after_chunks = drop_after;
      return r;
    };
  };
  Answer(partial(1, {}));
  auto queued = Queue("回执会被截断");
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  ASSERT_TRUE(Process().ok());
  json::Value op = OperationOf(*queued);
  EXPECT_EQ(op["state"], "retry_wait");
  EXPECT_EQ(op["lastErrorCode"], "network_error");

  now_ += std::chrono::seconds(31);
  // The delay has to outlast the client's own timeout, which is what yields request_timeout here
  // where the cut gave network_error. With a stall shorter than that timeout the whole receipt
  // would arrive and the operation would succeed.
  Answer(partial(std::nullopt, std::chrono::seconds(20)));
  ASSERT_TRUE(Process().ok());
  op = OperationOf(*queued);
  EXPECT_EQ(op["state"], "retry_wait");
  EXPECT_EQ(op["lastErrorCode"], "request_timeout");

  now_ += std::chrono::seconds(31);
  Answer([](const CapturedRequest& req) -> Reply {
    return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kRemoteCase));
  });
  ASSERT_TRUE(Process().ok());
  EXPECT_EQ(OperationOf(*queued)["state"], "succeeded");
  const auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 3u);
  // The first, second and third sends must all carry the operation id. A key made anew for each
  // send could leave the service with up to three copies of the comment.
  for (const auto& r : sent) EXPECT_EQ((*json::Parse(r.body))["idempotencyKey"], op["operationId"]);
}

// Whatever the service answers outside its contract ends the operation for good, never a crash;
// an error answer is read by the README's table.
TEST_F(CollaborationCommentsTest, AnswersOutsideTheContractEndTheOperation) {
  // Every bracket opens another array, so this is nesting 262144 levels deep. A parser that
  // recurses once per level without a limit could run out of stack on it. The string is captured
  // by reference and has to outlive the rows.
  const std::string deep(256 * 1024, '[');
  // Each row pairs one answer with the state and error code its operation must end in.
  struct row {
    const char* name;
    std::function<Reply(const CapturedRequest&)> reply;
    const char* state;
    const char* code;
  };
  // The rows fall into two groups. Answers that cannot be read as a receipt at all become
  // server_contract_invalid at the first try, and Process still returns normally. Error statuses
  // are mapped to a state by status code, together with the "code" field where there is one.
  const std::vector<row> rows = {
      {"256 KiB of [", [&](const CapturedRequest&) -> Reply { return HttpResponse::Json(deep); }, "permanent_error",
       "server_contract_invalid"},
      {"repeated key", [](const CapturedRequest& r) -> Reply {
         // Position 1 is just after the opening brace, so "caseRevision" appears twice with the
         // same value 9. Nothing but the repetition is wrong, which shows that a repeated key is
         // refused even when both values agree.
         std::string body = ReceiptFor(*json::Parse(r.body), kRemoteCase);
         body.insert(1, R"("caseRevision":9,)");
         return HttpResponse::Json(body);
       }, "permanent_error", "server_contract_invalid"},
      {"unknown field", [](const CapturedRequest& r) -> Reply {
         std::string body = ReceiptFor(*json::Parse(r.body), kRemoteCase);
         body.insert(1, R"("extra":1,)");
         return HttpResponse::Json(body);
       }, "permanent_error", "server_contract_invalid"},
      {"text/json", [](const CapturedRequest& r) -> Reply {
         // The receipt itself is valid here; the content type is the only difference from an
         // accepted answer.
         HttpResponse out = HttpResponse::Json(ReceiptFor(*json::Parse(r.body), kRemoteCase));
         out.content_type = "text/json";
         return out;
       }, "permanent_error", "server_contract_invalid"},
      {"redirect", [](const CapturedRequest&) -> Reply {
         // The redirect is taken as the final answer and not followed, so the request and its
         // bearer token do not go on to the host in Location.
         return HttpResponse{.status = 302, .body = "", .headers = {{"Location", "https://elsewhere.example/"}}};
       }, "permanent_error", "server_contract_invalid"},
      {"503 with 300 KiB", [](const CapturedRequest&) -> Reply {
         // A short JSON 503 puts the operation in retry_wait, as
         // ABusyServiceIsAskedAgainNotBeforeItsRetryAfter shows. This one carries 300 KiB of plain
         // text and ends the operation for good instead.
         return HttpResponse::Text(std::string(300 * 1024, 'x'), 503);
       }, "permanent_error", "server_contract_invalid"},
      {"409 with another key", [](const CapturedRequest&) -> Reply {
         // An error body is read more loosely than a receipt: the additional "detail" key does not
         // stop the code from being used, whereas an unknown field in a receipt makes it invalid.
         return HttpResponse::Json(R"({"code":"comment_revision_conflict","detail":"x"})", 409);
       }, "conflict", "comment_revision_conflict"},
      {"400", [](const CapturedRequest&) -> Reply { return HttpResponse::Json("{}", 400); }, "permanent_error",
       "invalid_request"},
      {"408", [](const CapturedRequest&) -> Reply { return HttpResponse::Json("{}", 408); }, "retry_wait",
       "request_timeout"},
      {"426", [](const CapturedRequest&) -> Reply { return HttpResponse::Json("{}", 426); }, "permanent_error",
       "access_revalidation_required"},
      {"403", [](const CapturedRequest&) -> Reply { return HttpResponse::Json("{}", 403); }, "permanent_error",
       "permission_denied"},
      {"429", [](const CapturedRequest&) -> Reply { return HttpResponse::Json("{}", 429); }, "retry_wait",
       "rate_limited"},
      {"500", [](const CapturedRequest&) -> Reply { return HttpResponse::Json("{}", 500); }, "retry_wait",
       "server_unavailable"},
  };
  // All rows share one case and one store, so each must leave nothing open behind it. The row's
  // name is part of the comment text, which keeps the bodies apart.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Answer(r.reply);
    auto queued = Queue(std::string("批注 ") + r.name);
    ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
    auto processed = Process();
    ASSERT_TRUE(processed.ok()) << ErrorOf(processed);
    const json::Value op = OperationOf(*queued);
    EXPECT_EQ(op["state"], r.state);
    EXPECT_EQ(op["lastErrorCode"], r.code);
    // One waiting for its retry would hold the next row's comment back: it is given up.
    if (op["state"] == "retry_wait") {
      // The store revision is read again because Process has changed the store since Queue
      // returned; the number in `queued` would be refused as stale.
      json::Value give_up = Scope();
      give_up["operationId"] = op["operationId"];
      give_up["expectedStoreRevision"] = (*Comments())["revision"];
      ASSERT_TRUE(Call1("DiscardCollaborationCommentOperation", give_up).ok());
    }
  }
}

// An expired sign-in is not the operation's fault. Process reports an error, the session and the
// keychain record are cleared, and the operation remains sendable. No clock step is needed before
// the second Process: unlike a network failure, a 401 sets no waiting time.
TEST_F(CollaborationCommentsTest, AnUnauthorizedAnswerSignsOutAndKeepsTheOperation) {
  Answer([](const CapturedRequest&) -> Reply { return HttpResponse::Json(R"({"error":"unauthorized"})", 401); });
  auto queued = Queue("登录失效时的批注");
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  // Taken from the snapshot made before the 401, so the later comparison shows that the key
  // outlived signing out and in again.
  const json::Value op_before = queued->at("operations")[0];
  auto processed = Process();
  EXPECT_EQ(ErrorOf(processed), "批注同步需要重新登录");
  EXPECT_FALSE(keychain_->record.has_value()) << "the stored sign-in is gone";
  EXPECT_FALSE(app_->account().session.authenticatedAccountScope().ok());

  // Signed in again, the same operation goes out again with its key.
  ASSERT_TRUE(AppSignIn("good").ok());
  Answer([](const CapturedRequest& req) -> Reply {
    return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kRemoteCase));
  });
  ASSERT_EQ(*Process(), true);
  const auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ((*json::Parse(sent[1].body))["idempotencyKey"], op_before["operationId"]);
  EXPECT_EQ(OperationOf(*queued)["state"], "succeeded");
}

// A 401 on a route the page calls itself ends the sign-in the same way, once the page reports
// the token it sent; an older token (a sign-in since) changes nothing.
TEST_F(CollaborationCommentsTest, APagesUnauthorizedAnswerSignsOutOnlyTheTokenItSent) {
  // The events are counted from here because signing in during set-up may already have raised
  // some. The older token must add none and the current token exactly one.
  const size_t before = EventCount("auth:changed");
  ASSERT_TRUE(Page("ReportCollaborationUnauthorized", json::Value::array({"an-older-token"})).ok());
  EXPECT_TRUE(app_->account().session.authenticatedAccountScope().ok());
  EXPECT_EQ(EventCount("auth:changed"), before);
  ASSERT_TRUE(Page("ReportCollaborationUnauthorized", json::Value::array({"good"})).ok());
  EXPECT_FALSE(app_->account().session.authenticatedAccountScope().ok());
  EXPECT_FALSE(keychain_->record.has_value()) << "no stored sign-in is left";
  EXPECT_EQ(EventCount("auth:changed"), before + 1);
}

// Two lawyers resolve the same comment: the one whose change meets the other's finds the comment
// already resolved and its change settles by itself; a comment the other side moved elsewhere
// leaves the conflict for the lawyer.
TEST_F(CollaborationCommentsTest, AStatusChangeTheOtherSideAlreadyMadeSettlesByItself) {
  // What the GET of a single comment reports. The reply captures both variables by reference, so
  // assigning to them later in the test changes what the service says next.
  std::string served_status = "resolved";
  uint64_t served_revision = 2;
  // Plays three routes. A POST ending in "/comments" creates a comment, any other POST is the
  // status route and always answers 409, and what remains is the GET that shows the comment's
  // present state. The create test has to come first, since the second condition matches every
  // POST.
  Answer([&](const CapturedRequest& req) -> Reply {
    if (req.method == "POST" && req.path.ends_with("/comments")) {
      return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kRemoteCase));
    }
    if (req.method == "POST") return HttpResponse::Json(R"({"code":"comment_revision_conflict"})", 409);
    const std::string id = req.path.substr(req.path.rfind('/') + 1);
    json::Value r = *json::Parse(ReceiptFor(json::Value{{"id", id}, {"body", "请核对"}}, kRemoteCase, served_revision));
    r["comment"]["status"] = served_status;
    // A resolved comment must also say who resolved it and when, or the receipt is refused as
    // incomplete before its status matters.
    if (served_status == "resolved") {
      r["comment"]["resolvedBy"] = {{"id", 7}, {"publicId", "KQ00000007"}, {"name", "李律师"}};
      r["comment"]["resolvedAt"] = "2026-12-28T12:00:00Z";
    }
    return HttpResponse::Json(*json::Write(r));
  });
  // Creates and confirms a comment with the first Process, then queues "resolved" for it and runs
  // the second. The 409 and the lookup that follows both happen inside that second call, so the
  // operation's final state can be read straight after it.
  const auto resolve_one = [&](const std::string& body) -> json::Value {
    auto queued = Queue(body);
    EXPECT_TRUE(queued.ok()) << ErrorOf(queued);
    EXPECT_EQ(*Process(), true);
    auto now = Comments();
    json::Value req = Scope();
    const json::Value c = (*now)["comments"].back();
    req["commentId"] = c["id"];
    req["status"] = "resolved";
    req["expectedStoreRevision"] = (*now)["revision"];
    req["expectedCommentRevision"] = c["revision"];
    req["expectedTaskRevision"] = 2;
    auto changed = Call1("QueueCollaborationCommentStatus", req);
    EXPECT_TRUE(changed.ok()) << ErrorOf(changed);
    EXPECT_EQ(*Process(), true);
    auto after = Comments();
    for (const auto& op : (*after)["operations"]) {
      // Both the kind and the comment id are compared, because the comment's create operation is
      // still in the list under the same comment id.
      if (op["kind"] == "comment_status" && op["commentId"] == c["id"]) return op;
    }
    return json::Value::object();
  };
  json::Value op = resolve_one("请核对");
  EXPECT_EQ(op["state"], "succeeded");
  auto now = Comments();
  // The local copy takes over the service's version: revision 2 and the other lawyer's name,
  // although this machine's own change was the one refused. Its operation still counts as
  // succeeded because the comment has the status it asked for.
  EXPECT_EQ((*now)["comments"][0]["status"], "resolved");
  EXPECT_EQ((*now)["comments"][0]["revision"], 2);
  EXPECT_EQ((*now)["comments"][0]["resolvedBy"]["name"], "李律师");

  served_status = "open";
  served_revision = 3;
  op = resolve_one("请再核对");
  EXPECT_EQ(op["state"], "conflict");
  EXPECT_EQ(op["lastErrorCode"], "comment_revision_conflict");
}

// Here the receipt is well formed but contradicts what was sent, unlike the unreadable answers in
// AnswersOutsideTheContractEndTheOperation, which end the operation at once. The operation is
// tried again up to a limit and only then given up, so one that never gets a usable receipt cannot
// block its case forever.
TEST_F(CollaborationCommentsTest, ThreeRefusedReceiptsInARowMakeTheOperationDiscardable) {
  // The service claims revision 2 for a new comment: against the frozen intent.
  Answer([](const CapturedRequest& req) -> Reply {
    return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kRemoteCase, 2));
  });
  auto queued = Queue("回执会被拒绝");
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  // After the first and second refusal the operation stays in_flight and the next Process sends it
  // again without any clock step. The third refusal makes it a permanent_error, so exactly 3
  // requests reach the service.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(ErrorOf(Process()), "服务器批注创建回执与冻结意图不一致");
    EXPECT_EQ(OperationOf(*queued)["state"], "in_flight") << "try " << i;
  }
  EXPECT_EQ(ErrorOf(Process()), "服务器批注创建回执与冻结意图不一致");
  const json::Value op = OperationOf(*queued);
  EXPECT_EQ(op["state"], "permanent_error");
  EXPECT_EQ(op["lastErrorCode"], "server_contract_invalid");
  EXPECT_EQ(ServiceRequests().size(), 3u);

  // No longer blocking: it can be discarded, and the case's next comment is sent.
  auto now = Comments();
  json::Value discard = Scope();
  discard["operationId"] = op["operationId"];
  // The refused tries changed the store, so the discard needs the revision read just above and not
  // the one from Queue.
  discard["expectedStoreRevision"] = (*now)["revision"];
  auto discarded = Call1("DiscardCollaborationCommentOperation", discard);
  ASSERT_TRUE(discarded.ok()) << ErrorOf(discarded);
  Answer([](const CapturedRequest& req) -> Reply {
    return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kRemoteCase));
  });
  auto next = Queue("下一条批注");
  ASSERT_TRUE(next.ok()) << ErrorOf(next);
  ASSERT_EQ(*Process(), true);
  EXPECT_EQ(OperationOf(*next)["state"], "succeeded");
}

TEST_F(CollaborationCommentsTest, LocalPathsAndRedactionKeepTextOnThisMachine) {
  // After C++ escaping these are a home folder path, two drive paths (one behind a parenthesis), a
  // file URL in capitals, a network share, a body with a line break inside, and one that is blank
  // once trimmed. All of them give the same error, and none creates the store file.
  for (const char* body : {"见 /Users/x/证据.pdf", "C:\\案件\\证据.docx", "见(d:/x)", "打开 FILE://host/x", "\\\\server\\x",
                           "第一行\n第二行", "   "}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorOf(Queue(body)), "协作批注请求无效或包含不允许的本机内容");
  }
  EXPECT_FALSE(std::filesystem::exists(StorePath(root_)));

  auto queued = Queue("脱敏前排队的批注");
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  // Redaction is checked twice: when a comment is queued and again just before it is sent. The
  // draft above was accepted while redaction was off, so only the second check can stop it.
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true})).ok());
  EXPECT_EQ(ErrorOf(Queue("脱敏开启后的批注")), "脱敏开启或状态不可验证，不得创建共享批注");
  // True here means that the operation was settled, not that it was sent: it moved to
  // redaction_blocked without a request.
  EXPECT_EQ(*Process(), true);
  const json::Value op = OperationOf(*queued);
  EXPECT_EQ(op["state"], "redaction_blocked");
  EXPECT_EQ(op["lastError"], "脱敏状态或批注文本已变化，需显式重建新的发送操作");
  EXPECT_TRUE(ServiceRequests().empty()) << "nothing left the machine";
}

TEST_F(CollaborationCommentsTest, ADamagedStoreOfOneCaseDoesNotStopTheOthers) {
  // A second case bound to its own remote id, with an access record whose remote id is overwritten
  // to match. The answer set below names that case too, as the fixture's default receipt would
  // name kRemoteCase.
  const std::string other = NewCase("王五诉赵六");
  ASSERT_TRUE(Bind(other, kOtherRemote, "另一协作案").ok());
  json::Value access = Snapshot(other, 0, 3, 4);
  access["remoteCaseId"] = kOtherRemote;
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", access).ok());
  Answer([](const CapturedRequest& req) -> Reply {
    return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), kOtherRemote));
  });
  // The first case gets a pending comment before its file is damaged, and gets it first, so
  // Process has an older operation it must pass over to reach the second case.
  ASSERT_TRUE(Queue("第一案的批注").ok());
  auto queued = Queue("第二案的批注", other, kOtherRemote);
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  {
    // The inner block closes the stream, so the bytes are on disk before the next read. The text
    // is valid JSON; it is damaged because "revision" holds a string where a number belongs.
    std::ofstream damage(StorePath(root_), std::ios::trunc);
    damage << R"({"version":1,"revision":"two"})";
  }
  // Reading the damaged case directly reports the damage, while Process, which looks across cases,
  // carries on with the healthy one and returns no error.
  EXPECT_EQ(ErrorOf(Comments()), "案件私有数据 JSON 损坏");
  auto processed = Process();
  ASSERT_TRUE(processed.ok()) << ErrorOf(processed);
  EXPECT_EQ(*processed, true);
  const auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].path.find(kOtherRemote), std::string::npos);
  EXPECT_EQ(OperationOf(*queued, other, kOtherRemote)["state"], "succeeded");
}

// A comment waiting for its retry holds back the later ones of its case, so the other side reads
// them in the order they were written; a request naming a case sends only that case's.
TEST_F(CollaborationCommentsTest, CommentsLeaveInTheOrderWrittenAndOneCaseAtATimeWhenAsked) {
  // Atomic because the handler reads it while serving a request and the test body changes it
  // between requests.
  std::atomic<bool> down{true};
  Answer([&](const CapturedRequest& req) -> Reply {
    if (down) return HttpResponse::Json("{}", 500);
    // One reply serves both cases here, so the case id for the receipt is taken from the request's
    // path.
    const std::string remote = req.path.find(kOtherRemote) != std::string::npos ? kOtherRemote : kRemoteCase;
    return HttpResponse::Json(ReceiptFor(*json::Parse(req.body), remote));
  });
  auto first = Queue("甲：先写的批注");
  ASSERT_TRUE(first.ok()) << ErrorOf(first);
  ASSERT_TRUE(Process().ok());
  EXPECT_EQ(OperationOf(*first)["state"], "retry_wait");
  down = false;
  auto second = Queue("乙：后写的批注");
  ASSERT_TRUE(second.ok()) << ErrorOf(second);
  // The second comment is itself due and the service is up again. It is held only because an
  // earlier operation of the same case is still in retry_wait.
  EXPECT_EQ(*Process(), false) << "the later comment waits for the earlier one";
  EXPECT_EQ(ServiceRequests().size(), 1u);

  const std::string other = NewCase("王五诉赵六");
  ASSERT_TRUE(Bind(other, kOtherRemote, "另一协作案").ok());
  json::Value access = Snapshot(other, 0, 3, 4);
  access["remoteCaseId"] = kOtherRemote;
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", access).ok());
  auto elsewhere = Queue("另一案的批注", other, kOtherRemote);
  ASSERT_TRUE(elsewhere.ok()) << ErrorOf(elsewhere);

  // After 31 seconds the first case's comment is due again as well. Without this step its staying
  // behind would prove nothing about the case filter in the next call.
  now_ += std::chrono::seconds(31);
  EXPECT_EQ(*Page("ProcessNextCollaborationCommentOperation", json::Value::array({{{"remoteCaseId", kOtherRemote}}})),
            true);
  EXPECT_EQ(OperationOf(*elsewhere, other, kOtherRemote)["state"], "succeeded");
  EXPECT_EQ(OperationOf(*first)["state"], "retry_wait") << "only the named case was sent";
  EXPECT_EQ(*Process(), true);
  EXPECT_EQ(*Process(), true);
  EXPECT_EQ(*Process(), false);
  std::vector<std::string> bodies;
  for (const auto& r : ServiceRequests()) bodies.push_back((*json::Parse(r.body))["body"]);
  // The first comment appears twice: once for the attempt that met the 500 and once for its
  // resend. The other case's comment falls between the two because its case was named, and the
  // later comment of the first case leaves last.
  EXPECT_EQ(bodies, (std::vector<std::string>{"甲：先写的批注", "另一案的批注", "甲：先写的批注", "乙：后写的批注"}));
}

TEST_F(CollaborationCommentsTest, TheQueueRefusesStaleViewsAndOpenOperations) {
  auto first = Queue("第一条");
  ASSERT_TRUE(first.ok()) << ErrorOf(first);
  json::Value stale = Scope();
  stale["remoteTaskId"] = kTask;
  stale["body"] = "看的是旧版本";
  // Revision 0 is behind the store, which already started at 1 before the first comment was added.
  // The call is refused and nothing is queued.
  stale["expectedStoreRevision"] = 0;
  stale["expectedTaskRevision"] = 2;
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationComment", stale)), "本案批注已被其他操作更新");
  EXPECT_EQ(ErrorOf(Call1("GetCollaborationComments", Scope("", kRemoteCase, 3))), "本案协作批注访问版本不一致");
  // Identifiers are trimmed and lower-cased.
  std::string upper = kRemoteCase;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(Call1("GetCollaborationComments", Scope("", " " + upper + " ")).ok());

  // A draft has no revision yet: no status change for it.
  json::Value status = Scope();
  status["commentId"] = (*first)["comments"][0]["id"];
  status["status"] = "resolved";
  status["expectedStoreRevision"] = (*first)["revision"];
  // The draft stands at revision 0, so expecting 1 does not match. The same object is reused below
  // once the receipt has raised the comment to 1, and then the call is accepted.
  status["expectedCommentRevision"] = 1;
  status["expectedTaskRevision"] = 2;
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationCommentStatus", status)), "批注修订版本或状态已变化");

  // Once confirmed, a status change goes out on the status route and moves the revision on.
  ASSERT_EQ(*Process(), true);
  Answer([](const CapturedRequest& req) -> Reply {
    const json::Value body = *json::Parse(req.body);
    // "/api/collaboration/comments/" is 28 characters long, and a comment id is "comment-" plus 32
    // hex digits, 40 in all, so substr(28, 40) takes the id and leaves "/status" off. Revision 2
    // is the expected revision 1 plus one; a jump to 3 would be refused.
    json::Value r = *json::Parse(ReceiptFor(json::Value{{"id", req.path.substr(28, 40)}, {"body", "第一条"}}, kRemoteCase, 2));
    r["comment"]["status"] = body["status"];
    r["comment"]["resolvedBy"] = {{"id", 42}, {"publicId", "KQ00000042"}, {"name", "王律师"}};
    r["comment"]["resolvedAt"] = "2026-12-28T11:00:00Z";
    return HttpResponse::Json(*json::Write(r));
  });
  auto now = Comments();
  status["expectedStoreRevision"] = (*now)["revision"];
  auto queued = Call1("QueueCollaborationCommentStatus", status);
  ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
  // The repeated request carries the newest store revision, so the refusal must come from the
  // comment's open operation and not from a stale view of the store.
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationCommentStatus", [&] {
              json::Value again = status;
              again["expectedStoreRevision"] = (*queued)["revision"];
              return again;
            }())),
            "该批注已有待确认操作");
  ASSERT_EQ(*Process(), true);
  const auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 2u);
  // The id made for the draft is still the comment's id after confirmation, which is why the first
  // snapshot can supply it for the status route.
  EXPECT_EQ(sent[1].path, "/api/collaboration/comments/" + (*first)["comments"][0]["id"].get<std::string>() + "/status");
  EXPECT_EQ((*json::Parse(sent[1].body))["expectedRevision"], 1);
  auto after = Comments();
  EXPECT_EQ((*after)["comments"][0]["status"], "resolved");
  EXPECT_EQ((*after)["comments"][0]["revision"], 2);
}

// Comments announced by notifications: one marker per notice, fetched oldest first.
TEST_F(CollaborationCommentsTest, AnnouncedCommentsAreFetchedOnceAndANewerRevisionSettlesOlderNotices) {
  const std::string comment = "comment-abcdefabcdefabcdefabcdefabcdef01";
  // Sequence 1 announces the creation and later ones announce status changes. The notice carries
  // the comment's id, revision and status but not its text, so the text has to be fetched.
  const auto notice = [&](uint64_t seq, uint64_t revision, const std::string& status) {
    json::Value n = CollaborationInboxTest::Notice(seq);
    n["kind"] = seq == 1 ? "comment_created" : "comment_status_changed";
    n["taskId"] = kTask;
    n["payload"] = {{"commentId", comment}, {"commentRevision", revision}, {"status", status}};
    return n;
  };
  // The new cursor is the old one plus the number of notices, so the notices must follow the
  // cursor without a gap. With the cursor at 1, notices 2 and 3 move it to 3.
  const auto deliver = [&](json::Value notices) {
    const json::Value lease = Lease();
    const uint64_t next = lease["afterCursor"].get<uint64_t>() + notices.size();
    return Persist(lease, next, std::move(notices));
  };
  std::atomic<uint64_t> served_revision{1};
  Answer([&](const CapturedRequest& req) -> Reply {
    json::Value r = *json::Parse(ReceiptFor(json::Value{{"id", comment}, {"body", "对方律师的批注"}}, kRemoteCase,
                                            served_revision.load()));
    // From revision 2 on the comment is served as resolved, and so also needs the person and the
    // time that a resolved receipt must carry.
    if (served_revision.load() > 1) {
      r["comment"]["status"] = "resolved";
      r["comment"]["resolvedBy"] = {{"id", 7}, {"publicId", "KQ00000007"}, {"name", "李律师"}};
      r["comment"]["resolvedAt"] = "2026-12-28T12:00:00Z";
    }
    EXPECT_EQ(req.method, "GET");
    return HttpResponse::Json(*json::Write(r));
  });

  EXPECT_EQ(*Call1("FetchNextCollaborationComment", Scope()), false) << "nothing announced yet";
  const size_t dirty = EventCount("collaboration-comments:dirty");
  ASSERT_TRUE(deliver(json::Value::array({notice(1, 1, "open")})).ok());
  // Storing the notice raises the dirty event once. The comment itself is absent until
  // FetchNextCollaborationComment is called.
  EXPECT_EQ(EventCount("collaboration-comments:dirty"), dirty + 1);

  auto fetched = Call1("FetchNextCollaborationComment", Scope());
  ASSERT_TRUE(fetched.ok()) << ErrorOf(fetched);
  EXPECT_EQ(*fetched, true);
  auto sent = ServiceRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/collaboration/comments/" + comment);
  auto now = Comments();
  ASSERT_TRUE(now.ok()) << ErrorOf(now);
  ASSERT_EQ((*now)["comments"].size(), 1u);
  EXPECT_EQ((*now)["comments"][0]["body"], "对方律师的批注");
  EXPECT_EQ((*now)["comments"][0]["lastNoticeId"], "notice-1");
  // A SHA-256 digest written in hex has 64 characters. Only its length is checked, as a sign that
  // the receipt's digest was kept with the comment.
  EXPECT_EQ((*now)["comments"][0]["fetchReceiptSha256"].get<std::string>().size(), 64u);
  // Remembered to show that a fetch with nothing announced leaves the store alone: it sends no
  // request and does not raise the revision.
  const uint64_t revision = (*now)["revision"];
  EXPECT_EQ(*Call1("FetchNextCollaborationComment", Scope()), false) << "the marker is gone";
  EXPECT_EQ(ServiceRequests().size(), 1u);
  EXPECT_EQ((*Comments())["revision"], revision);

  // Two notices of the same comment (revisions 2 and 3); the service already answers 3.
  ASSERT_TRUE(deliver(json::Value::array({notice(2, 2, "resolved"), notice(3, 3, "resolved")})).ok());
  // The older of the two notices asks about revision 2 but the service already answers 3. The
  // newer answer is accepted and settles both, so the second batch costs one request, making 2 in
  // all.
  served_revision = 3;
  auto newer = Call1("FetchNextCollaborationComment", Scope());
  ASSERT_TRUE(newer.ok()) << ErrorOf(newer);
  now = Comments();
  EXPECT_EQ((*now)["comments"][0]["revision"], 3);
  EXPECT_EQ((*now)["comments"][0]["status"], "resolved");
  EXPECT_EQ(*Call1("FetchNextCollaborationComment", Scope()), false) << "both notices are settled";
  EXPECT_EQ(ServiceRequests().size(), 2u);
}

// An announced comment whose answer is refused for good (a changed identity, a 404) is set aside
// with its reason; the case's later comments are still fetched, and a newer revision of the same
// comment settles the set-aside notice. A failure that may pass keeps the notice.
TEST_F(CollaborationCommentsTest, ARefusedFetchIsSetAsideAndTheCasesLaterCommentsStillArrive) {
  // Four comments, each with its own outcome: a receipt naming another case, a 404, a text over
  // the length limit, and one that is in order. The good one is announced last, so it can arrive
  // only if the three before it do not block the queue.
  const std::string altered = "comment-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa01";
  const std::string gone = "comment-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa02";
  const std::string later = "comment-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa03";
  const std::string too_long = "comment-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa04";
  const auto notice = [&](uint64_t seq, const std::string& comment, uint64_t revision) {
    json::Value n = CollaborationInboxTest::Notice(seq);
    n["kind"] = revision == 1 ? "comment_created" : "comment_status_changed";
    n["taskId"] = kTask;
    n["payload"] = {{"commentId", comment}, {"commentRevision", revision}, {"status", "open"}};
    return n;
  };
  // `unavailable` turns every answer into a 503, and `altered_fixed` makes the first comment come
  // back for the right case at revision 2.
  std::atomic<bool> altered_fixed{false}, unavailable{false};
  Answer([&](const CapturedRequest& req) -> Reply {
    const std::string id = req.path.substr(req.path.rfind('/') + 1);
    if (unavailable) return HttpResponse::Json("{}", 503);
    if (id == gone) return HttpResponse::Json("{}", 404);
    std::string body = "对方律师的批注";
    if (id == too_long) {
      body.clear();
      // 1001 characters, one more than the limit that the expected reason names.
      for (int i = 0; i < 1001; ++i) body += "字";
    }
    json::Value r = *json::Parse(ReceiptFor(json::Value{{"id", id}, {"body", body}}, kRemoteCase,
                                            id == altered && altered_fixed ? 2 : 1));
    if (id == altered && !altered_fixed) r["comment"]["caseId"] = kOtherRemote;  // another case's comment
    return HttpResponse::Json(*json::Write(r));
  });
  const json::Value lease = Lease();
  ASSERT_TRUE(Persist(lease, 4, json::Value::array({notice(1, altered, 1), notice(2, gone, 1), notice(3, too_long, 1),
                                                    notice(4, later, 1)}))
                  .ok());

  // A 503 says nothing about the comment itself, so the call fails and the notice stays where it
  // was. That the loop below still finds four notices to work through shows it was not used up.
  unavailable = true;
  EXPECT_EQ(ErrorOf(Call1("FetchNextCollaborationComment", Scope())), "批注拉取暂不可用");
  unavailable = false;
  // Setting a notice aside counts as progress just as storing a comment does: three refusals and
  // one stored comment give true four times. The fifth call returns false because set-aside
  // notices are not asked for again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*Call1("FetchNextCollaborationComment", Scope()), true) << i;
  EXPECT_EQ(*Call1("FetchNextCollaborationComment", Scope()), false) << "only set-aside notices are left";
  auto now = Comments();
  ASSERT_TRUE(now.ok()) << ErrorOf(now);
  ASSERT_EQ((*now)["comments"].size(), 1u);
  EXPECT_EQ((*now)["comments"][0]["id"], later);
  // The set-aside notices keep the order in which they were announced, which lets the checks below
  // go by index.
  const json::Value aside = (*now)["setAsideNotices"];
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_EQ(aside[0]["commentId"], altered);
  EXPECT_EQ(aside[0]["reason"], "服务器批注拉取回执与通知标记不一致");
  EXPECT_EQ(aside[1]["commentId"], gone);
  EXPECT_EQ(aside[1]["remoteTaskId"], kTask);
  EXPECT_FALSE(aside[1]["reason"].get<std::string>().empty());
  EXPECT_EQ(aside[2]["commentId"], too_long);
  EXPECT_EQ(aside[2]["reason"], "批注超过 1000 字，协作服务不应接受；本机未保存");
  const size_t requests = ServiceRequests().size();

  // The service corrects the comment and announces its next revision.
  const json::Value again = Lease();
  // Notice 5 names the first comment at revision 2, above the revision 1 that was set aside.
  // Fetching it stores the comment and also removes the old entry, so the 404 moves up to index 0.
  // One request is enough for this.
  EXPECT_TRUE(Persist(again, 5, json::Value::array({notice(5, altered, 2)})).ok());
  altered_fixed = true;
  EXPECT_EQ(*Call1("FetchNextCollaborationComment", Scope()), true);
  now = Comments();
  EXPECT_EQ((*now)["comments"].size(), 2u);
  ASSERT_EQ((*now)["setAsideNotices"].size(), 2u) << "the newer revision settled the refused one";
  EXPECT_EQ((*now)["setAsideNotices"][0]["commentId"], gone);
  EXPECT_EQ(ServiceRequests().size(), requests + 1);
}

// ---- Rules without an App

TEST(CollaborationCommentRules, BodiesThatNameLocalFilesAreRefused) {
  struct row {
    std::string body;
    bool valid;
  };
  // Some rows differ by very little. 1000 characters pass and 1001 do not. "a/Users/x" passes
  // because the slash follows a letter, and "/Userspace" because the folder name goes on, while a
  // quote or parenthesis before a path does not hide it. C3 must be followed by a continuation
  // byte and 28 is none, so that text is not UTF-8; C2 85 is the control character U+0085.
  const std::vector<row> rows = {
      {std::string(1000, 'a'), true},     {std::string(1001, 'a'), false}, {"  前后空格可以  ", true},
      {"see /Users/x", false},            {"C:\\x", false},                {"(d:/x)", false},
      {"\\\\server\\share", false},       {"打开 File://x", false},        {"a/Users/x", true},
      {"see /Userspace", true},           {"内\t部", false},               {"/tmp", false},
      {"=\"/home/a\"", false},            {std::string("\xc3\x28", 2), false}, {"\xc2\x85", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(validCollaborationCommentBody(r.body), r.valid) << r.body;
  }
}

// A store the validator accepts: one unconfirmed comment and the pending create operation that
// belongs to it. Revision, sequence and author are left at their defaults because the service
// supplies them. The rows below each start from a fresh copy and change it from there.
collaborationCommentsFile AStore() {
  collaborationCommentsFile f{.revision = 3,
                              .accountScope = "http://127.0.0.1:1|user:42",
                              .remoteCaseId = kRemoteCase,
                              .localCaseId = kOtherRemote,
                              .accessRevision = 4};
  f.comments.push_back({.id = "comment-00000000000000000000000000000001",
                        .remoteTaskId = kTask,
                        .body = "正文",
                        .status = "open",
                        .createdAt = "2026-12-28 10:00:00",
                        .updatedAt = "2026-12-28T10:00:00Z"});
  // The operation points at the comment above by id, repeats its task and text, and uses its own
  // id as idempotency key. The digest is computed from the text and not typed in, so anyone
  // changing the body has to change both strings here.
  f.operations.push_back({.operationId = "comment-op-00000000000000000000000000000001",
                          .idempotencyKey = "comment-op-00000000000000000000000000000001",
                          .kind = "comment_create",
                          .commentId = "comment-00000000000000000000000000000001",
                          .remoteTaskId = kTask,
                          .body = "正文",
                          .bodySha256 = collaborationCommentBodyHash("正文"),
                          .expectedTaskRevision = 1,
                          .expectedAccessRevision = 4,
                          .redactionPolicy = "external_client",
                          .state = "pending",
                          .createdAt = "2026-12-28T10:00:00Z"});
  return f;
}

TEST(CollaborationCommentRules, TheValidatorNamesTheFirstBrokenRule) {
  // `change` edits a valid store, and `error` is the exact message expected from the validator.
  // Several messages differ by only a few characters and tell which part was found broken.
  struct row {
    const char* name;
    std::function<void(collaborationCommentsFile&)> change;
    const char* error;  // nullptr: valid
  };
  const std::vector<row> rows = {
      {"as made", [](auto&) {}, nullptr},
      {"version 2", [](auto& f) { f.version = 2; }, "本机协作批注存储损坏"},
      {"duplicate comment", [](auto& f) { f.comments.push_back(f.comments[0]); }, "本机协作批注记录损坏"},
      {"confirmed without author", [](auto& f) { f.comments[0].revision = 1; f.comments[0].sequence = 1; },
       "本机协作批注来源状态损坏"},
      {"notice without digest", [](auto& f) {
         // The notice's id, sequence and hash are filled in, but the digest of the fetched receipt
         // is left empty. The fields that record a fetch have to be set together.
         f.comments[0].lastNoticeId = "notice-1";
         f.comments[0].lastNoticeSeq = 1;
         f.comments[0].lastNoticeHash = std::string(64, 'a');
       }, "本机协作批注记录损坏"},
      {"retry without time", [](auto& f) {
         // Code and text suit a waiting operation. Only the time of the next attempt is absent,
         // and without it the operation would have no moment to become due.
         f.operations[0].state = "retry_wait";
         f.operations[0].lastErrorCode = "network_error";
         f.operations[0].lastError = "批注同步网络不可用，将按计划重试";
       }, "本机协作批注操作状态损坏"},
      {"conflict with a network code", [](auto& f) {
         // Same code and text as the row before, under another state: network_error belongs to an
         // operation that will be retried, not to a conflict.
         f.operations[0].state = "conflict";
         f.operations[0].lastErrorCode = "network_error";
         f.operations[0].lastError = "批注同步网络不可用，将按计划重试";
       }, "本机协作批注操作损坏"},
      {"succeeded, body cleared", [](auto& f) {
         // Once sent, the text may be dropped as long as the receipt's digest is recorded. The
         // next row drops it from a pending operation, where it is still needed for sending.
         f.operations[0].state = "succeeded";
         f.operations[0].body.clear();
         f.operations[0].completedReceiptSha256 = std::string(64, 'b');
       }, nullptr},
      {"pending, body cleared", [](auto& f) { f.operations[0].body.clear(); }, "本机协作批注创建操作损坏"},
      {"status with a body", [](auto& f) {
         // The operation becomes a status change with a target and an expected revision, but still
         // holds the text of the create it was made from. Only creates may carry a text.
         f.operations[0].kind = "comment_status";
         f.operations[0].targetStatus = "resolved";
         f.operations[0].expectedCommentRevision = 1;
       }, "本机协作批注状态操作损坏"},
      {"marker revision 0", [](auto& f) {
         // The marker is otherwise filled in, with the comment's id before the task and the status
         // last. Revision 0 belongs to a draft that the service has not seen, so no notice can
         // announce it.
         f.noticeMarkers.push_back({"notice-1", 1, std::string(64, 'c'), f.comments[0].id, kTask, 0, "open"});
       }, "本机协作批注通知标记损坏"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    collaborationCommentsFile f = AStore();
    r.change(f);
    const Status s = validateCollaborationCommentsFile(f);
    EXPECT_EQ(s.ok() ? "ok" : s.error().Text(), r.error ? r.error : "ok");
    if (!r.error) {
      // Only accepted stores are written out and read back. Comparing whole structs means that a
      // field added to the type but forgotten in the codec shows up here, provided a row gives it
      // a value other than its default.
      collaborationCommentsFile back;
      ASSERT_TRUE(decodeCollaborationCommentsFile(collaborationCommentsFileJSON(f), back).ok());
      EXPECT_EQ(back, f) << "the codec keeps every field";
    }
  }
}

TEST(CollaborationCommentRules, ReceiptsAreCheckedAgainstTheFrozenIntent) {
  const collaborationCommentsFile f = AStore();
  CollaborationCommentOperation create = f.operations[0];
  // A receipt that fits the create operation of AStore in every checked point. It holds both a
  // date with a space and one with a T, and both forms are accepted.
  const CollaborationCommentReceipt good{
      .comment = {.id = create.commentId, .caseId = kRemoteCase, .taskId = kTask, .sequence = 1,
                  .author = CollaborationCommentActor{42, "KQ00000042", "王律师"}, .body = "正文", .status = "open",
                  .revision = 1, .createdAt = "2026-12-28 10:00:00", .updatedAt = "2026-12-28T10:00:00Z"},
      .caseRevision = 2,
      .accessRevision = 4};
  // `change` receives the receipt and the operation, since some rows have to alter what was asked
  // and not what was answered.
  struct row {
    const char* name;
    std::function<void(CollaborationCommentReceipt&, CollaborationCommentOperation&)> change;
    const char* error;
  };
  const std::vector<row> rows = {
      {"as sent", [](auto&, auto&) {}, nullptr},
      {"body emptied after success", [](auto&, auto& op) { op.body.clear(); }, nullptr},
      {"revision 2", [](auto& r, auto&) { r.comment.revision = 2; }, "服务器批注创建回执与冻结意图不一致"},
      {"trailing space", [](auto& r, auto&) { r.comment.body += " "; }, "服务器批注创建回执与冻结意图不一致"},
      {"no author", [](auto& r, auto&) { r.comment.author.reset(); }, "服务器批注回执不完整或身份不一致"},
      {"case revision 0", [](auto& r, auto&) { r.caseRevision = 0; }, "服务器批注回执不完整或身份不一致"},
      {"another task", [](auto& r, auto&) { r.comment.taskId = "task-ffffffffffffffffffffffffffffffff"; },
       "服务器批注回执不完整或身份不一致"},
      {"resolved without time", [](auto& r, auto&) {
         // The resolver is set and the time is still empty. Both are required once the status is
         // "resolved".
         r.comment.status = "resolved";
         r.comment.resolvedBy = r.comment.author;
       }, "服务器批注回执不完整或身份不一致"},
      {"status +2", [](auto& r, auto& op) {
         // A status change that expected revision 1 must come back as revision 2. The status
         // matches the target "open", so the jump to 3 is what is refused.
         op = CollaborationCommentOperation{.kind = "comment_status", .commentId = op.commentId, .remoteTaskId = kTask,
                                            .targetStatus = "open", .expectedCommentRevision = 1,
                                            .expectedAccessRevision = 4};
         r.comment.revision = 3;
       }, "服务器批注状态回执与冻结意图不一致"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    CollaborationCommentReceipt receipt = good;
    CollaborationCommentOperation op = create;
    r.change(receipt, op);
    const Status s = validateCollaborationCommentReceipt(kRemoteCase, op, receipt);
    EXPECT_EQ(s.ok() ? "ok" : s.error().Text(), r.error ? r.error : "ok");
  }

  CollaborationComment stored{.id = create.commentId, .remoteTaskId = kTask, .body = "正文", .status = "open",
                              .revision = 1, .sequence = 1, .author = good.comment.author,
                              .createdAt = good.comment.createdAt, .updatedAt = good.comment.updatedAt};
  EXPECT_TRUE(collaborationCommentMatchesRemote(stored, good.comment));
  // Only the author's name changes; id, text, status, revision and times still agree. The
  // comparison covers the author's details and not just the comment's revision.
  stored.author->name = "李律师";
  EXPECT_FALSE(collaborationCommentMatchesRemote(stored, good.comment));

  // A retry needs a code that allows one and a due time: spaces around the time are tolerated, a
  // missing time or one with a space in place of the T is not. The other rows pair a known code
  // with a state it does not belong to, or use a code that is not known at all, which has its own
  // message.
  for (const auto& [state, code, next, error] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"retry_wait", "network_error", " 2026-12-28T10:00:30Z ", nullptr},
           {"retry_wait", "network_error", "", "批注同步结果与错误码不匹配"},
           {"retry_wait", "network_error", "2026-12-28 10:00:30", "批注同步结果与错误码不匹配"},
           {"conflict", "not_found", "", "批注同步结果与错误码不匹配"},
           {"redaction_blocked", "privacy_revalidation_required", "", "批注同步结果与错误码不匹配"},
           {"conflict", "made_up", "", "批注同步错误码不在安全合同中"}}) {
    auto r = validateCollaborationCommentResolveFailure(state, code, next);
    EXPECT_EQ(r.ok() ? "ok" : r.error().Text(), error ? error : "ok") << state << " " << code;
  }
}

TEST_F(CollaborationCommentsTest, ABusyServiceIsAskedAgainNotBeforeItsRetryAfter) {
  // Retry-After as sent, the wait before the same key goes again.
  const std::vector<std::pair<const char*, int>> rows = {
      {"120", 120}, {"5", 30}, {"", 30}, {"Wed, 30 Dec 2026 10:00:00 GMT", 30}, {"99999999", 3600}};
  // The wait is kept between 30 and 3600 seconds: 120 is taken as sent, 5 is raised to 30, and
  // 99999999 is cut to 3600. Both statuses that may carry the header go through the same rows.
  for (const auto& [retry_after, wait] : rows) {
    for (int status : {429, 503}) {
      std::string header = retry_after;
      Answer([header, status](const CapturedRequest&) -> Reply {
        HttpResponse busy = HttpResponse::Json(R"({"error":"稍后再试"})", status);
        // The empty row sends no header at all, not an empty one, so it covers the default wait.
        if (!header.empty()) busy.headers.emplace_back("Retry-After", header);
        return busy;
      });
      auto queued = Queue("服务繁忙时写下的批注");
      ASSERT_TRUE(queued.ok()) << ErrorOf(queued);
      ASSERT_TRUE(Process().ok());
      const json::Value op = OperationOf(*queued);
      EXPECT_EQ(op["state"], "retry_wait") << status << " " << retry_after;
      EXPECT_EQ(op["nextAttemptAt"], FormatRFC3339Nano(now_ + std::chrono::seconds(wait))) << status << " " << retry_after;
      // One second more than the longest possible wait, so the operation is due whichever row is
      // running. The Process below then delivers it; left waiting, it would hold back the comment
      // of the next round.
      now_ += std::chrono::seconds(3601);
      Answer([](const CapturedRequest& r) -> Reply {
        return HttpResponse::Json(ReceiptFor(*json::Parse(r.body), kRemoteCase));
      });
      ASSERT_TRUE(Process().ok());
    }
  }
}

TEST(CollaborationCommentRules, TheTokenTravelsOnlyToAnHTTPSOriginOrThisMachine) {
  const std::string path = "/api/collaboration/comments/comment-00000000000000000000000000000001";
  struct row {
    const char* origin;
    const char* path;
    bool valid;
  };
  // Plain http passes only for the loopback addresses; any other host needs https. The origin must
  // be bare, with no trailing slash, user or query, and the path must stay below
  // /api/collaboration/ without ".." or a query of its own.
  const std::vector<row> rows = {
      {"https://collab.example.cn", path.c_str(), true},  {"http://127.0.0.1:8080", path.c_str(), true},
      {"http://[::1]:8080", path.c_str(), true},          {"http://collab.example.cn", path.c_str(), false},
      {"https://collab.example.cn/", path.c_str(), false}, {"https://u@collab.example.cn", path.c_str(), false},
      {"https://collab.example.cn?x=1", path.c_str(), false}, {"ftp://collab.example.cn", path.c_str(), false},
      {"https://collab.example.cn", "/api/other/x", false}, {"https://collab.example.cn", "/api/collaboration/../x", false},
      {"https://collab.example.cn", "/api/collaboration/x?y", false},
  };
  for (const row& r : rows) {
    auto url = nativeCollaborationCommentEndpoint(r.origin, r.path);
    EXPECT_EQ(url.ok(), r.valid) << r.origin << r.path;
    if (!r.valid) {
      EXPECT_EQ(url.error().Text(), "Halvane协作服务地址无效");
    }
  }
  // The README's table of error answers, the one the page keeps too.
  setCollaborationClockForTests([] { return *ParseRFC3339("2026-03-01T08:00:00Z"); });
  // The clock is fixed at 08:00:00, so the due times are literal: "120" gives 08:02:00 and a date
  // at 08:10 is used as it stands. A date in the past and the unreadable "soon" both fall back to
  // 30 seconds, and a date a year away is cut to one hour, 09:00:00. The body's code can change
  // the outcome: a 403 is access_ended or permission_denied, and a 409 with an unfamiliar code is
  // still a conflict.
  const struct {
    int status;
    const char* body;
    const char* retryAfter;
    const char* state;
    const char* code;
    const char* next;
  } answers[] = {
      {401, "", "", "auth_required", "auth_required", ""},
      {403, R"({"code":"access_ended"})", "", "access_ended", "access_ended", ""},
      {404, R"({"code":"access_ended","accessRevision":3})", "", "access_ended", "access_ended", ""},
      {403, R"({"code":"forbidden"})", "", "permanent_error", "permission_denied", ""},
      {426, "", "", "permanent_error", "access_revalidation_required", ""},
      {428, "<html>", "", "permanent_error", "access_revalidation_required", ""},
      {409, R"({"code":"case_revision_conflict"})", "", "permanent_error", "access_revalidation_required", ""},
      {409, R"({"code":"comment_revision_conflict"})", "", "conflict", "comment_revision_conflict", ""},
      {409, R"({"code":"duplicate_body","extra":1})", "", "conflict", "conflict", ""},
      {408, "", "", "retry_wait", "request_timeout", "2026-03-01T08:00:30Z"},
      {429, "", "120", "retry_wait", "rate_limited", "2026-03-01T08:02:00Z"},
      {503, "", "Sun, 01 Mar 2026 08:10:00 GMT", "retry_wait", "server_unavailable", "2026-03-01T08:10:00Z"},
      {503, "", "Sun, 01 Mar 2026 07:00:00 GMT", "retry_wait", "server_unavailable", "2026-03-01T08:00:30Z"},
      {500, "", "Sun, 01 Mar 2027 08:00:00 GMT", "retry_wait", "server_unavailable", "2026-03-01T09:00:00Z"},
      {502, "", "soon", "retry_wait", "server_unavailable", "2026-03-01T08:00:30Z"},
      {422, R"({"code":"invalid"})", "", "permanent_error", "invalid_request", ""},
      {302, "", "", "permanent_error", "server_contract_invalid", ""},
  };
  for (const auto& a : answers) {
    const collaborationCommentExchange out = collaborationCommentHTTPFailure(a.status, a.body, a.retryAfter);
    EXPECT_EQ(out.state, a.state) << a.status << " " << a.body;
    EXPECT_EQ(out.code, a.code) << a.status << " " << a.body;
    EXPECT_EQ(out.nextAttemptAt, a.next) << a.status << " " << a.retryAfter;
    // Only a 401 ends the sign-in. A 403 leaves the session alone even when it reports that access
    // to the case has ended.
    EXPECT_EQ(out.signOut, a.status == 401);
    // Every outcome is one the comment store accepts.
    EXPECT_TRUE(validateCollaborationCommentResolveFailure(out.state, out.code, out.nextAttemptAt).ok()) << a.code;
  }
  // The clock is shared by the whole process, so the fixed time has to be taken out again before
  // other tests run.
  setCollaborationClockForTests(nullptr);
  EXPECT_FALSE(decodeStrictCollaborationCommentReceipt(R"({"comment":null,"caseRevision":1,"accessRevision":1} {})").ok());
}

}  // namespace
}  // namespace vusk::desktop
