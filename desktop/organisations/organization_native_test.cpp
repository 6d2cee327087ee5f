/*
 * Checks the organisation reads at two levels: through the app's bound methods against a scripted
 * service, and by calling the client, endpoint builder, cache and decoders directly. In the app
 * tests a reply set with On stays in force for its path until the next On replaces it, while the
 * app's cache and the service's request log carry over from call to call, so the order of steps
 * inside a test matters. ClearRequests is called where a later count must leave out earlier
 * traffic. The decoder tests compare only whether a record is accepted.
 */
#include "desktop/organisations/organization_native.h"

#include <gtest/gtest.h>

#include "desktop/organisations/organization_test_support.h"

namespace vusk::desktop {
namespace {

using vusk::testing::CapturedRequest;
using vusk::testing::HttpResponse;
using vusk::testing::Reply;

// The message for an answer that breaks the contract. It differs from the texts for time-outs,
// lost connections and refused statuses, so comparing with it also shows which class of failure
// was reported.
const std::string kContract = "组织服务回执不符合安全合同";

TEST_F(OrganizationAppTest, ASecondReadAsksWithTheEntityTagAndUsesTheCacheOn304) {
  // The service answers 304 only when the request repeats its tag, and that answer has an empty
  // body. The second call can therefore succeed only if the client sent the tag and kept the first
  // body.
  identity_.On("GET", "/api/organizations", [](const CapturedRequest& req) -> Reply {
    if (req.Header("If-None-Match") == "\"v1\"") return OrgJson("", "\"v1\"", 304);
    return OrgJson(OrgListBody(), "\"v1\"");
  });
  auto first = AppCall("ListOrganizations");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)["items"][0]["id"], kOrg);
  auto second = AppCall("ListOrganizations");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(*second, *first);

  auto sent = RequestsTo("/api/organizations");
  ASSERT_EQ(sent.size(), 2u);
  // Nothing is cached before the first call, so there is no tag to offer.
  EXPECT_FALSE(sent[0].HasHeader("If-None-Match"));
  EXPECT_EQ(sent[1].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer good");
  EXPECT_EQ(sent[1].Header("Accept"), "application/json");

  // A 304 naming another tag than the cached one is refused.
  identity_.On("GET", "/api/organizations", OrgJson("", "\"v2\"", 304));
  // The cache holds the body for v1, so a 304 for v2 vouches for a body the client does not have.
  // Falling back to the cached one would present old data as current.
  EXPECT_EQ(Outcome(AppCall("ListOrganizations")), kContract);
}

TEST_F(OrganizationAppTest, A401SignsOutAndEmptiesTheCache) {
  identity_.On("GET", "/api/organizations", OrgJson(OrgListBody(), "\"v1\""));
  ASSERT_TRUE(AppCall("ListOrganizations").ok());
  // Taken while still signed in, because the check after the sign-out must look up the entries
  // under the old account's key and generation.
  const AccountStorageSnapshot scope = Scope();
  EXPECT_EQ(app_->organizations().http.cache().ScopeSize(scope.key, scope.generation), 1u);

  identity_.On("GET", "/api/organizations", OrgJson(R"({"error":"expired"})", "", 401));
  EXPECT_EQ(Outcome(AppCall("ListOrganizations")), "组织数据访问需要重新登录");
  EXPECT_FALSE(SignedIn());
  // The count is asked for the scope that held one entry a moment ago, so 0 means the 401 removed
  // it, not merely that a new scope is empty.
  EXPECT_EQ(app_->organizations().http.cache().ScopeSize(scope.key, scope.generation), 0u);
  EXPECT_EQ(Outcome(AppCall("ListOrganizations")), "组织数据访问需要重新登录");  // nobody signed in

  // After signing in again nothing cached is offered.
  identity_.ClearRequests();
  identity_.On("GET", "/api/organizations", OrgJson(OrgListBody(), "\"v1\""));
  ASSERT_TRUE(AppSignIn("good").ok());
  ASSERT_TRUE(AppCall("ListOrganizations").ok());
  // The log was cleared before the sign-in, so the one request counted here is the first read of
  // the new session. Had the old entry survived, it would carry If-None-Match.
  ASSERT_EQ(RequestsTo("/api/organizations").size(), 1u);
  EXPECT_FALSE(RequestsTo("/api/organizations")[0].HasHeader("If-None-Match"));
}

TEST_F(OrganizationAppTest, AnswersOutsideTheContractAreRefusedAndNotCached) {
  const std::string list = OrgListBody();
  // Pads the valid list with trailing spaces to exactly 262144 bytes. JSON allows white space
  // after the value, so this case and the one with a single extra space differ from a plain good
  // answer in size alone.
  std::string exact = list + std::string(262144 - list.size(), ' ');
  // One answer of the service and the outcome wanted for it, where "ok" means accepted. Contract
  // breaches share one message, while 403, 404, 429 and 503 have their own texts.
  struct Case {
    const char* what;
    HttpResponse reply;
    std::string want;
  } cases[] = {
      {"no entity tag", OrgJson(list, ""), kContract},
      {"weak tag", OrgJson(list, "W/\"v1\""), kContract},
      {"tag with a backslash", OrgJson(list, "\"a\\b\""), kContract},
      {"charset parameter", [&] { auto r = OrgJson(list, "\"c\""); r.content_type = "application/json; charset=utf-8"; return r; }(), "ok"},
      {"other media type", [&] { auto r = OrgJson(list, "\"c\""); r.content_type = "text/plain"; return r; }(), kContract},
      {"exactly the cap", OrgJson(exact, "\"c\""), "ok"},
      {"one byte over", OrgJson(exact + " ", "\"c\""), kContract},
      {"redirect", [&] { auto r = OrgJson("", "\"c\"", 302); r.headers.emplace_back("Location", "/elsewhere"); return r; }(), kContract},
      {"repeated nested key", OrgJson(R"({"items":[{"id":"a","id":"b"}],"asOf":"2026-12-01T08:00:00Z"})", "\"c\""), kContract},
      {"two objects", OrgJson(list + list, "\"c\""), kContract},
      {"array", OrgJson("[" + list + "]", "\"c\""), kContract},
      {"undeclared field", OrgJson(R"({"items":[],"asOf":"2026-12-01T08:00:00Z","extra":1})", "\"c\""), kContract},
      {"forbidden", OrgJson("{}", "", 403), "当前账号无权访问该组织数据"},
      {"missing", OrgJson("{}", "", 404), "组织不存在或无访问权限"},
      {"rate limited", OrgJson("{}", "", 429), "组织数据请求过于频繁"},
      {"unavailable", OrgJson("{}", "", 503), "组织服务暂不可用"},
      {"other 2xx", OrgJson(list, "\"c\"", 202), kContract},
  };
  const AccountStorageSnapshot scope = Scope();
  for (const Case& c : cases) {
    // Without this an entry from an earlier accepted case would remain, giving a refused case a
    // size of 1 and making the next request conditional.
    app_->organizations().http.clearOrganizationNativeCache();
    identity_.On("GET", "/api/organizations", c.reply);
    EXPECT_EQ(Outcome(AppCall("ListOrganizations")), c.want) << c.what;
    // Acceptance and caching go together: an accepted answer leaves one entry in the emptied
    // scope, a refused one leaves none.
    EXPECT_EQ(app_->organizations().http.cache().ScopeSize(scope.key, scope.generation), c.want == "ok" ? 1u : 0u)
        << c.what;
  }
  // A refused answer leaves the entry cached before it as it was.
  identity_.On("GET", "/api/organizations", OrgJson(list, "\"v1\""));
  ASSERT_TRUE(AppCall("ListOrganizations").ok());
  identity_.On("GET", "/api/organizations", OrgJson(list, ""));
  EXPECT_EQ(Outcome(AppCall("ListOrganizations")), kContract);
  // A 304 for v1 is usable only while the v1 body is still cached. Success here shows that the
  // answer without a tag neither removed nor overwrote it.
  identity_.On("GET", "/api/organizations", OrgJson("", "\"v1\"", 304));
  EXPECT_TRUE(AppCall("ListOrganizations").ok());
}

TEST_F(OrganizationAppTest, MalformedRequestsFailBeforeAnyRequest) {
  // Drops what was logged before this point, so that the count of 0 after the loop speaks for
  // these calls alone.
  identity_.ClearRequests();
  // Each request breaks one rule. The first id has capital hex digits and the second is too short.
  // The limits 0 and 101 lie just outside the range, since 100 is accepted below. The cursors are
  // one of 21 digits, one of 2^63, which is one more than the largest signed 64-bit number, and a
  // negative one.
  struct Case {
    const char* method;
    json::Value request;
  } cases[] = {
      {"GetOrganizationDashboard", {{"organizationId", "org-0123456789ABCDEF0123456789abcdef"}}},
      {"ListOrganizationMembers", {{"organizationId", "org-1"}}},
      {"ListOrganizationNotifications", {{"cursor", ""}, {"limit", 0}}},
      {"ListOrganizationNotifications", {{"cursor", ""}, {"limit", 101}}},
      {"ListOrganizationNotifications", {{"cursor", std::string(21, '1')}, {"limit", 20}}},
      {"ListOrganizationNotifications", {{"cursor", "9223372036854775808"}, {"limit", 20}}},
      {"ListOrganizationNotifications", {{"cursor", "-1"}, {"limit", 20}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(AppCall(c.method, json::Value::array({c.request}))), "组织数据请求无效") << c.request.dump();
  }
  // Being refused is not enough: the check must happen on this side, before anything goes over the
  // wire.
  EXPECT_EQ(identity_.RequestCount(), 0u);

  identity_.On("GET", "/api/organization-notifications", OrgJson(R"({"items":[],"nextCursor":null})", "\"n\""));
  // An empty cursor asks for the first page. It is still sent, as "cursor=", rather than left out
  // of the query.
  const json::Value first_page = {{"cursor", ""}, {"limit", 20}};
  ASSERT_EQ(Outcome(AppCall("ListOrganizationNotifications", json::Value::array({first_page}))), "ok");
  EXPECT_EQ(RequestsTo("/api/organization-notifications").at(0).query, "cursor=&limit=20");
  // The largest values that pass: the cursor is 2^63 - 1 and the limit 100. The empty page is a
  // valid answer to any cursor because its nextCursor is null.
  EXPECT_EQ(Outcome(AppCall("ListOrganizationNotifications",
                            json::Value::array({{{"cursor", "9223372036854775807"}, {"limit", 100}}}))),
            "ok");
}

// A service that stalls or drops the connection, before its headers or in the middle of the
// body, ends in a time-out or a network failure (tried again later), never a wait and never a
// refusal of the answer's contract: the service may have done what was asked.
TEST_F(AccountFixture, AStalledOrCutOrganizationAnswerIsTheNetworksFailure) {
  ASSERT_TRUE(SignIn("good").ok());
  // Builds an answer whose body arrives in two halves. With drop_after set to 1 the first half is
  // delivered and then the connection goes; with nullopt both halves are sent, the second after
  // the stall.
  const auto body_then = [](std::optional<size_t> drop_after, std::chrono::milliseconds stall,
                            std::optional<vusk::testing::DropKind> drop) {
    vusk::testing::StreamedResponse r;
    r.content_type = "application/json";
    r.headers = {{"ETag", "\"v1\""}};
    r.chunked = false;
    // The body's second half comes after `stall`, or the connection drops before it.
    r.chunks = {{.data = R"({"items":[)"}, {.delay = stall, .data = R"(],"asOf":"2026-12-27T09:00:00Z"})"}};
    r.drop_after_chunks = drop_after;
    if (drop) r.drop_kind = *drop;
    return r;
  };
  vusk::testing::StreamedResponse before_headers;
  // The stall is 30 seconds and the clients below wait 300 milliseconds, so the time-out is
  // reached long before the service would speak, and the test stays quick.
  before_headers.stall_before = std::chrono::seconds(30);
  // Both the code and the text are compared, as the code is what a caller can branch on and the
  // text is what gets shown.
  struct Case {
    const char* name;
    vusk::testing::StreamedResponse reply;
    const char* code;
    const char* text;
  } cases[] = {
      {"nothing after the connection", before_headers, "request_timeout", "组织数据请求超时"},
      {"the body stalls after the headers", body_then(std::nullopt, std::chrono::seconds(30), std::nullopt),
       "request_timeout", "组织数据请求超时"},
      {"the body is reset half-way", body_then(1, {}, vusk::testing::DropKind::kReset), "network_error",
       "无法连接组织服务"},
      {"the body ends half-way", body_then(1, {}, vusk::testing::DropKind::kClose), "network_error",
       "无法连接组织服务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_.On("GET", "/api/organizations", c.reply);
    // A new client for each case brings its own short time-out and carries nothing over from the
    // case before.
    OrganizationNativeHTTP http({.session = &account_->session, .timeout = std::chrono::milliseconds(300)});
    json::Value out;
    // The half body is the unfinished JSON {"items":[ and would fail in the decoder as a contract
    // breach. Expecting network_error shows that the broken transfer is reported instead of the
    // state of the text.
    auto read = http.nativeOrganizationRead("list_organizations", "", "", 0,
                                            [&](std::string_view body) { return decodeOrganizationListSnapshot(body, out); });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(organizationNativeErrorCode(read.error()), c.code);
    EXPECT_EQ(read.error().Text(), c.text);
  }

  identity_.Stop();  // nobody listens any more
  OrganizationNativeHTTP http({.session = &account_->session, .timeout = std::chrono::milliseconds(300)});
  json::Value out;
  auto read = http.nativeOrganizationRead("list_organizations", "", "", 0,
                                          [&](std::string_view body) { return decodeOrganizationListSnapshot(body, out); });
  ASSERT_FALSE(read.ok());
  // A refused connection reads the same as one lost in the middle of the body.
  EXPECT_EQ(read.error().Text(), "无法连接组织服务");
}

TEST(OrganizationEndpoint, OnlyHTTPSOrALoopbackServiceWithAPlainOrigin) {
  // The path must go on after "/api/", so "/api" alone fails as "/v1/x" does. Escapes and
  // backslashes are refused, since a%2Fb and a\b could be read as a further path segment by
  // whoever handles the URL next.
  struct Case {
    const char* origin;
    const char* path;
    const char* want;  // empty: refused
  } cases[] = {
      {"https://id.example", "/api/organizations", "https://id.example/api/organizations"},
      {"https://id.example/", "/api/organizations", "https://id.example/api/organizations"},
      {"http://127.0.0.1:9000", "/api/x", "http://127.0.0.1:9000/api/x"},
      {"http://LocalHost:1", "/api/x", "http://LocalHost:1/api/x"},
      {"http://192.0.2.1", "/api/x", ""},
      {"https://id.example/base", "/api/x", ""},
      {"https://u@id.example", "/api/x", ""},
      {"https://id.example?q", "/api/x", ""},
      {"https://id.example", "/api", ""},
      {"https://id.example", "/v1/x", ""},
      {"https://id.example", "/api/a%2Fb", ""},
      {"https://id.example", "/api/a\\b", ""},
  };
  for (const Case& c : cases) {
    auto url = organizationNativeEndpoint(c.origin, c.path);
    // An empty string stands for a refusal on both sides, so a single comparison covers accepted
    // and refused cases. The host keeps its spelling: LocalHost is recognised but not rewritten.
    EXPECT_EQ(url.ok() ? *url : "", c.want) << c.origin << c.path;
    if (!url.ok()) {
      EXPECT_EQ(organizationNativeErrorCode(url.error()), "invalid_request");
    }
  }
}

TEST(OrganizationCache, EachScopeKeepsItsSixtyFourMostRecentlyUsed) {
  OrganizationNativeCache cache;
  // The scope is the account together with the generation, fixed at 1 here. Method and path tell
  // apart the entries within it.
  auto key = [](const std::string& account, int i) {
    return organizationNativeCacheKey{account, 1, "GET", "/api/r" + std::to_string(i)};
  };
  // Fills the scope to its limit, with r0 the oldest and r63 the newest. Storing r64 later must
  // push one entry out: by age alone that would be r0, but the read in between moves r0 to the
  // front and leaves r1 as the victim.
  for (int i = 0; i < 64; ++i) cache.storeOrganizationNativeCache(key("acct_a", i), "\"e\"", "{}", "d");
  // A second account shows that the limit is counted per scope. A shared limit of 64 would already
  // overflow with this entry.
  cache.storeOrganizationNativeCache(key("acct_b", 0), "\"e\"", "{}", "d");
  ASSERT_TRUE(cache.organizationNativeCacheSnapshot(key("acct_a", 0)));  // touched: now the newest
  cache.storeOrganizationNativeCache(key("acct_a", 64), "\"e\"", "{}", "d");
  EXPECT_EQ(cache.ScopeSize("acct_a", 1), 64u);
  EXPECT_TRUE(cache.organizationNativeCacheSnapshot(key("acct_a", 0)));
  EXPECT_FALSE(cache.organizationNativeCacheSnapshot(key("acct_a", 1)));  // the least recently used
  EXPECT_EQ(cache.ScopeSize("acct_b", 1), 1u);                           // other scopes untouched

  // The byte limit holds too: a body of 2 MiB alone is too large for its scope.
  cache.storeOrganizationNativeCache(key("acct_c", 0), "\"e\"", std::string(kOrgCacheMaxBytes, 'x'), "d");
  EXPECT_EQ(cache.ScopeSize("acct_c", 1), 0u);
}

// Builders of records that pass, changed by each case into one that must not.
json::Value Dashboard(std::string role, std::string scope) {
  // The figures agree with the summary and workload below: this one case has 3 tasks, 1 needing
  // attention and 2 in review, and so has the summary. The workload row splits the same 3 tasks as
  // pending 3. Change one of them alone and the record no longer passes.
  json::Value kase = {{"caseRef", "omc-" + std::string(64, 'a')},
                      {"safeAlias", "某合同纠纷"},
                      {"lead", OrgUser(7)},
                      {"taskCount", 3},
                      {"completedTaskCount", 1},
                      {"attentionCount", 1},
                      {"reviewCount", 2},
                      {"nextPlannedAt", nullptr},
                      {"lastActivityAt", "2026-11-30 09:00:00"}};
  return {{"organization", OrgView(std::move(role))},
          {"summary", {{"authorizedCaseCount", 1}, {"taskCount", 3}, {"attentionCount", 1}, {"reviewCount", 2}}},
          {"workload", json::Value::array({json::Value{{"member", OrgUser(7)}, {"taskCount", 3}, {"byStatus", {{"pending", 3}}}}})},
          {"visibilityScope", std::move(scope)},
          {"cases", json::Value::array({kase})},
          {"plannedAtPolicy", "lawyer_entered_not_statutory_deadline"},
          {"asOf", kAsOf}};
}

// The cases alter one thing at a time where they can. Where one edit would break a second rule as
// well, they repair it: the null byStatus also gets a taskCount of 0, and the added case gets its
// own caseRef so that it is not refused as a duplicate.
TEST(OrganizationViews, DashboardsKeepTheirSumsAndTheRoleTheirScope) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    bool ok;
  } cases[] = {
      {"owner's dashboard", [](json::Value&) {}, true},
      {"lawyer with management scope", [](json::Value& d) { d["organization"]["role"] = "lawyer"; }, false},
      {"lawyer with explicit authorisation",
       [](json::Value& d) {
         // Role and scope have to change together. The case above changes the role alone and is
         // refused.
         d["organization"]["role"] = "lawyer";
         d["visibilityScope"] = "explicit_case_authorization";
       },
       true},
      {"administrator listing a case",
       [](json::Value& d) {
         d["organization"]["role"] = "org_admin";
         // This scope fits the role, so the refusal comes from the case and workload rows that are
         // still there: a governance view must have neither.
         d["visibilityScope"] = "organization_governance_only";
       },
       false},
      {"byStatus null", [](json::Value& d) { d["workload"][0]["byStatus"] = nullptr; d["workload"][0]["taskCount"] = 0; }, false},
      {"byStatus empty with no tasks", [](json::Value& d) { d["workload"][0]["byStatus"] = json::Value::object(); d["workload"][0]["taskCount"] = 0; }, true},
      {"unknown task status", [](json::Value& d) { d["workload"][0]["byStatus"] = {{"archived", 3}}; }, false},
      {"more cases than authorised", [](json::Value& d) { d["cases"].push_back(d["cases"][0]); d["cases"][1]["caseRef"] = "omc-" + std::string(64, 'b'); }, false},
      {"case tasks one short of the summary", [](json::Value& d) { d["summary"]["taskCount"] = 4; }, false},
      {"another organisation", [](json::Value& d) { d["organization"]["id"] = "org-" + std::string(32, 'f'); }, false},
      {"offset time", [](json::Value& d) { d["asOf"] = "2026-12-01T08:00:00+08:00"; }, false},
      {"fraction of a second", [](json::Value& d) { d["asOf"] = "2026-12-01T08:00:00.5Z"; }, false},
      {"impossible date", [](json::Value& d) { d["asOf"] = "2026-02-30T08:00:00Z"; }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the change is made in place and would otherwise pile up.
    json::Value d = Dashboard("org_owner", "organization_management");
    c.change(d);
    json::Value out;
    EXPECT_EQ(decodeOrganizationDashboardSnapshot(d.dump(), kOrg, out).ok(), c.ok) << c.what;
  }
}

TEST(OrganizationViews, NotificationsFollowTheCursorAndNamesAreSafeText) {
  // The id ends in the last digit of the sequence, so notes 6 and 7 get different ids while two
  // notes 6 share one as well as their sequence.
  auto note = [](uint64_t seq, std::string kind = "membership_role_changed") {
    json::Value n = {{"id", "on-" + std::string(31, 'a') + std::to_string(seq % 10)},
                     {"deliverySeq", seq},
                     {"kind", kind},
                     {"organizationId", kOrg},
                     {"member", nullptr},
                     {"createdAt", kAsOf},
                     {"readAt", nullptr}};
    // An expiry has nobody who acted, only a user who detected it; the default kind has an actor.
    // The decoder refuses a record that carries the wrong one of the two.
    if (kind == "invitation_expired") n["detectedBy"] = OrgUser(1); else n["actor"] = OrgUser(1);
    return n;
  };
  // With cursor "5" the items 6 and 7 are in order and "7", the last sequence, is the right next
  // cursor. An item 5 is refused since the page must start after the cursor, and a next cursor of
  // "7" after a last item 6 would skip a notification.
  struct Case {
    const char* what;
    json::Value items;
    json::Value next;
    std::string cursor;
    bool ok;
  } cases[] = {
      {"in order", json::Value::array({note(6), note(7)}), "7", "5", true},
      {"sequence at the cursor", json::Value::array({note(5)}), nullptr, "5", false},
      {"same sequence twice", json::Value::array({note(6), note(6)}), nullptr, "", false},
      {"next cursor one past the last", json::Value::array({note(6)}), "7", "", false},
      {"next cursor on an empty page", json::Value::array(), "7", "", false},
      {"expiry with its detector", json::Value::array({note(6, "invitation_expired")}), nullptr, "", true},
      {"expiry with an actor", json::Value::array({[&] { auto n = note(6, "invitation_expired"); n["actor"] = OrgUser(2); return n; }()}), nullptr, "", false},
  };
  for (const Case& c : cases) {
    json::Value page = {{"items", c.items}, {"nextCursor", c.next}};
    json::Value out;
    EXPECT_EQ(decodeOrganizationNotificationPage(page.dump(), c.cursor, 20, out).ok(), c.ok) << c.what;
  }

  // The limit of 120 is inclusive. A space is fine inside a name but not at its end, and the
  // zero-width space, the soft hyphen and the control character are refused wherever they stand
  // because a reader cannot see them.
  struct Name {
    std::string name;
    bool ok;
  } names[] = {
      {std::string(120, 'a'), true},  {std::string(121, 'a'), false}, {"张律师 ", false},
      {"张\u200b律师", false},         {"张\u00ad律师", false},          {"张\x01", false},
      {"", false},                     {"张 律师", true},
  };
  for (const Name& n : names) EXPECT_EQ(validOrganizationSafeText(n.name, 120), n.ok) << n.name;

  // Public ids grow past eight digits with the user ids.
  const json::Value nine_digits = OrgUser(123456789);
  EXPECT_TRUE(validOrganizationMinimalUser(&nine_digits));
  // Eight digits is a minimum width, not a cut: an id of nine digits is written in full.
  EXPECT_EQ(organizationPublicID(123456789), "KQ123456789");
  // The public id must be the exact form derived from the id. For 42 that is KQ00000042, so the
  // unpadded KQ42 is refused although it names the same number.
  json::Value wrong = OrgUser(42);
  wrong["publicId"] = "KQ42";
  EXPECT_FALSE(validOrganizationMinimalUser(&wrong));
}

TEST(OrganizationViews, InvitationsRespondedExactlyWhenNoLongerPending) {
  // Status and answer time are set independently, so that the pairs that contradict each other can
  // be built too.
  auto invitation = [](std::string status, json::Value responded, std::string role = "lawyer") {
    return json::Value{{"id", "oi-" + std::string(32, 'c')}, {"organizationId", kOrg}, {"invitee", OrgUser(42)},
                       {"invitedBy", OrgUser(7)}, {"role", role}, {"status", status}, {"revision", 1},
                       {"expiresAt", "2027-01-01T00:00:00Z"}, {"createdAt", kAsOf}, {"respondedAt", responded},
                       {"organizationSafeAlias", "金杜所"}};
  };
  // The first four cases pair pending or accepted with a null or a set answer time, and only the
  // two matching pairs pass. The last is sound but for its role, as an invitation cannot offer
  // ownership.
  struct Case {
    json::Value item;
    bool ok;
  } cases[] = {
      {invitation("pending", nullptr), true},
      {invitation("pending", kAsOf), false},
      {invitation("accepted", nullptr), false},
      {invitation("accepted", "2026-12-02 10:00:00"), true},
      {invitation("pending", nullptr, "org_owner"), false},
  };
  for (const Case& c : cases) {
    json::Value out;
    // The item is wrapped in a list of one, since the invitation check is reached through the list
    // decoder.
    EXPECT_EQ(decodeOrganizationInvitationListSnapshot(json::Value{{"items", json::Value::array({c.item})}}.dump(), out).ok(), c.ok)
        << c.item.dump();
  }
}

// The three read views through the App's bound methods against the fake service: each sent to
// its own route with the signed-in token, decoded for the organisation asked for, answered from
// the cache on 304, and an answer for another organisation refused.
TEST_F(OrganizationAppTest, DashboardMembersAndInvitationsReadThroughTheApp) {
  const json::Value invitation = {{"id", "oi-" + std::string(32, 'c')}, {"organizationId", kOrg},
                                  {"invitee", OrgUser(42)}, {"invitedBy", OrgUser(7)}, {"role", "lawyer"},
                                  {"status", "pending"}, {"revision", 1}, {"expiresAt", "2027-01-01T00:00:00Z"},
                                  {"createdAt", kAsOf}, {"respondedAt", nullptr}, {"organizationSafeAlias", "金杜所"}};
  // The foreign bodies differ from the good ones in the organisation id alone, which is well
  // formed. What refuses them can only be the comparison with the organisation asked for.
  json::Value foreign_dashboard = Dashboard("org_owner", "organization_management");
  foreign_dashboard["organization"]["id"] = "org-" + std::string(32, 'f');
  json::Value foreign_members = json::Parse(OrgMembersBody(json::Value::array({OrgMember(123456789, 5)}))).value();
  foreign_members["organization"]["id"] = "org-" + std::string(32, 'f');
  const json::Value by_org = json::Value::array({json::Value{{"organizationId", kOrg}}});
  // A bound method with its route and arguments, a body that must be accepted and one that must
  // not, and a look at a few decoded values.
  struct Case {
    std::string method, path;
    json::Value args;
    std::string body, foreign;
    std::function<void(const json::Value&)> check;
  } cases[] = {
      {"GetOrganizationDashboard", "/api/organizations/" + kOrg + "/dashboard", by_org,
       Dashboard("org_owner", "organization_management").dump(), foreign_dashboard.dump(),
       [](const json::Value& v) {
         EXPECT_EQ(v["organization"]["id"], kOrg) << v.dump();
         EXPECT_EQ(v["summary"]["taskCount"], 3);
         EXPECT_EQ(v["cases"][0]["safeAlias"], "某合同纠纷");
       }},
      {"ListOrganizationMembers", "/api/organizations/" + kOrg + "/members", by_org,
       OrgMembersBody(json::Value::array({OrgMember(123456789, 5)})), foreign_members.dump(),
       [](const json::Value& v) {
         EXPECT_EQ(v["items"][0]["user"]["publicId"], "KQ123456789") << v.dump();
         EXPECT_EQ(v["items"][0]["revision"], 5);
       }},
      {"ListMyOrganizationInvitations", "/api/organization-invitations/mine", json::Value::array(),
       json::Value{{"items", json::Value::array({invitation})}}.dump(),
       [&] {
         // This view takes no organisation id, so there is no foreign organisation to answer for.
         // Its refused body breaks a rule of the invitation instead.
         json::Value bad = invitation;
         bad["role"] = "org_owner";  // an invitation may never make an owner
         return json::Value{{"items", json::Value::array({bad})}}.dump();
       }(),
       [](const json::Value& v) {
         EXPECT_EQ(v["items"][0]["status"], "pending") << v.dump();
         EXPECT_EQ(v["items"][0]["invitee"]["publicId"], "KQ00000042");
       }},
  };
  for (const Case& c : cases) {
    identity_.ClearRequests();
    // The handler keeps a reference to c, which is an element of cases and lives until the end of
    // the test.
    identity_.On("GET", c.path, [&](const CapturedRequest& req) -> Reply {
      if (req.Header("If-None-Match") == "\"r1\"") return OrgJson("", "\"r1\"", 304);
      return OrgJson(c.body, "\"r1\"");
    });
    auto first = AppCall(c.method, c.args);
    ASSERT_TRUE(first.ok()) << c.method << ": " << first.error().Text();
    c.check(*first);
    auto again = AppCall(c.method, c.args);
    ASSERT_TRUE(again.ok()) << c.method;
    // The 304 carried no body, so an equal value has to come from the cache of this very route.
    EXPECT_EQ(*again, *first) << c.method;
    auto sent = RequestsTo(c.path);
    ASSERT_EQ(sent.size(), 2u) << c.method;
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer good") << c.method;
    EXPECT_EQ(sent[1].Header("If-None-Match"), "\"r1\"") << c.method;

    // The cached entry is offered with r1, but the service now sends a full answer under a new
    // tag. That body must pass the checks itself; an earlier good answer does not excuse it.
    identity_.On("GET", c.path, OrgJson(c.foreign, "\"r2\""));
    EXPECT_EQ(Outcome(AppCall(c.method, c.args)), kContract) << c.method;
  }
  // An organisation id of the wrong form never reaches the service.
  identity_.ClearRequests();
  // The id becomes part of the path, where "../x" would lead to a different route. The invitations
  // method is left out as it takes no id.
  for (const char* method : {"GetOrganizationDashboard", "ListOrganizationMembers"}) {
    EXPECT_NE(Outcome(AppCall(method, json::Value::array({json::Value{{"organizationId", "../x"}}}))), "ok");
  }
  EXPECT_TRUE(identity_.Requests().empty());
}

}  // namespace
}  // namespace vusk::desktop
