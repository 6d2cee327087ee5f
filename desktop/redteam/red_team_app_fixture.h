// The red team through a real App, for the tests of desktop/redteam: a case created at a
// granted folder in a temporary home and open in the active tab (RedTeamAppTest), its bundles
// confirmed and a policy signed as the administrator does it for a model on a fake server on
// 127.0.0.1 (RedTeamDisclosureTest), and scripted models that play a run (RedTeamRunTest).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "desktop/redteam/red_team_control.h"
#include "desktop/redteam/red_team_disclosure.h"
#include "desktop/redteam/red_team_job.h"
#include "desktop/redteam/red_team_legal_sources.h"
#include "desktop/redteam/red_team_materials.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "desktop/research/law_database_test_fake.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/listen_socket.h"
#include "internal/config/paths.h"
#include "internal/redteam/domain.h"
#include "internal/redteam/test_fixtures.h"
#include "tests/support/child_job.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"
#include "tests/support/wait.h"

namespace vusk::desktop {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;

// Builds a real App in three layers, up to a case whose red-team run can be prepared, started and
// watched. The first layer creates the case and writes its materials, the second freezes them into
// bundles in the case's store and signs policies, and the third adds a legal authority and model
// handlers that answer by round. Each derived SetUp runs its base's first, because it builds on
// root_, access_ and route_. Tests then read runs, leases and audit records back from the store,
// and ask the job registry whether a job is still there.
inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class RedTeamAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    // An administrator's key made here; the build's own settings stay empty.
    config_dir_ = fs::path(config::UserConfigPath()).parent_path().string();
    // admin_key_ and the manifests are addressed through config_dir_ with "/..", so this folder
    // must exist before openssl or WriteFile uses such a path.
    fs::create_directories(config_dir_);
    admin_key_ = config_dir_ + "/../admin.pem";
    // The command is silent on success; with stderr joined in, any output at all fails the test.
    EXPECT_EQ(testing::ShellOutput("openssl genpkey -algorithm ed25519 -out '" + admin_key_ + "' 2>&1"), "");
    // An Ed25519 public key in DER ends with its 32 raw bytes. tail keeps those, od prints them as
    // hex and tr joins them into 64 digits.
    public_hex_ = testing::ShellOutput("openssl pkey -in '" + admin_key_ +
                                       "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    options.redTeamControl = RedTeamControlSettings{
        .ConfigDir = config_dir_, .VerificationKey = public_hex_, .ExpectedSourceCommit = std::string(40, '0')};
    // Stands in for the folder dialog: the grant is given for parent_ without a user.
    options.cases.caseFolderGrantPicker = [this](std::string_view) -> Result<std::string> { return parent_; };
    options.cases.trustHome = home_->root() + "/trust";
    // The runs' clock: the system's, moved on by the test.
    options.redTeamRuns.Clock = [this] { return std::chrono::system_clock::now() + skew_.load(); };
    // Copied here once, so a subclass that wants another interval sets heartbeat_ before this
    // SetUp runs or changes the option in Configure.
    options.redTeamRuns.HeartbeatInterval = heartbeat_;
    // The wrapper looks at before_finish_ on each call, so a test can set it after the app has
    // started. The check is needed because calling an empty std::function throws.
    options.redTeamRuns.BeforeFinishWrite = [this](const std::string& root) {
      if (before_finish_) before_finish_(root);
    };
    // Runs after the defaults and before StartApp takes the options, so an override can replace
    // any of them.
    Configure(options);
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    // The grant comes first because creating the case takes its grantId.
    auto grant = AppCall("PickCaseParentFolderGrant");
    ASSERT_TRUE(grant.ok()) << grant.error().Text();
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({"张三诉李四", (*grant)["grantId"]}));
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    app_->tabs().waitForBuilds();
    // The case folder is the granted parent plus the case's name, which must stay the same text as
    // in the call above.
    root_ = parent_ + "/张三诉李四";
    parsed_ = fs::path(root_) / "案件材料/解析结果";
    copies_ = fs::path(root_) / "案件材料/脱敏副本";
  }

  // Called before the app is started, so an override may change the options but must not use app_.
  virtual void Configure(AppOptions&) {}

  // A parsed material and its published pair (copy and audit) of number `n`.
  void Pair(const std::string& name, const std::string& parsed, const std::string& copy, int detected, int applied,
            int unselected = 0, int n = 1) {
    WriteFile(parsed_ / name, parsed);
    // Cuts the last three bytes, so `name` has to end in ".md"; a name shorter than three bytes
    // would throw.
    const std::string base = name.substr(0, name.size() - 3);
    // For 起诉状.md, n = 1 gives 起诉状.redacted.md and n = 2 gives 起诉状.redacted-2.md, so several copies
    // of one material can lie side by side.
    const std::string out = base + ".redacted" + (n > 1 ? "-" + std::to_string(n) : "") + ".md";
    WriteFile(copies_ / out, copy);
    // Both hashes are taken from the texts just written, so the audit agrees with its files until
    // a test rewrites one of them. The counts are the caller's and are not checked against the
    // texts.
    json::Value audit = {{"version", 1},
                         {"policy", "external_client"},
                         {"sourceDocument", name},
                         {"sourceSha256", redteam::SHA256Text(parsed)},
                         {"outputFile", out},
                         {"outputSha256", redteam::SHA256Text(copy)},
                         {"createdAt", "2026-12-28T10:00:00+08:00"},
                         {"detectedCount", detected},
                         {"appliedCount", applied},
                         {"appliedTypeCounts", {{"person_name", applied}}},
                         {"parties", json::Value::array()}};
    // With none unselected the field is left out altogether, not written as an empty array.
    if (unselected) {
      audit["unselectedFindings"] = json::Value::array();
      for (int i = 0; i < unselected; ++i) {
        // Eleven zeros and the index: i = 3 gives person_name-000000000003. The number has twelve
        // digits only while i is below 10.
        audit["unselectedFindings"].push_back({{"id", "person_name-" + std::string(11, '0') + std::to_string(i)},
                                               {"type", "person_name"}});
      }
    }
    // The audit is named after the copy, not the material: 起诉状.redacted.md gets
    // 起诉状.redacted.redaction.json.
    WriteFile(copies_ / (out.substr(0, out.size() - 3) + ".redaction.json"), audit.dump(2) + "\n");
  }
  // The program's import of `name`: its original in 原始材料 and its report and semantic record
  // beside the parsed text.
  void Imported(const std::string& name) {
    WriteFile(fs::path(root_) / "案件材料/原始材料" / name, "原件");
    // These names keep the whole file name, as in 起诉状.md.processing.json. The parsed text itself
    // is not written here; Pair does that.
    WriteFile(parsed_ / (name + ".processing.json"), "{}");
    WriteFile(parsed_ / (name + ".semantic.json"), "{}");
  }
  void RedactionSetting(bool enabled) {
    // Replaces the whole file, with revision 1 each time, so a second call changes `enabled` but
    // not the revision.
    WriteFile(fs::path(root_) / "案件材料/.redaction-settings.json",
              json::Value{{"enabled", enabled}, {"policy", "external_client"}, {"revision", 1}}.dump());
  }
  Result<redteam::FrozenMaterialBundle> Build() {
    // Captured anew on each call, so the build works with the access of this moment. A refused
    // capture comes back as the build's error.
    auto lease = app_->redTeam().Capture(root_);
    if (!lease.ok()) return lease.error();
    return BuildRedTeamMaterialBundle(app_->account().session, lease->Access);
  }
  // Another tab, then the case's tab again.
  void AwayAndBack(const std::function<void()>& away = nullptr) {
    // Taken before leaving, because its ActiveTabID is the way back to the case's tab.
    auto lease = app_->redTeam().Capture(root_);
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    ASSERT_TRUE(app_->tabs().OpenGlobalTab("").ok());
    // Runs while the other tab is the active one, before its builds are waited for.
    if (away) away();
    app_->tabs().waitForBuilds();
    ASSERT_TRUE(app_->tabs().SetActiveTab(lease->ActiveTabID).ok());
    app_->tabs().waitForBuilds();
  }
  std::string BuildText() {
    auto b = Build();
    return b.ok() ? "ok" : b.error().Text();
  }

  std::string parent_, root_, config_dir_, admin_key_, public_hex_;
  fs::path parsed_, copies_;
  // Atomic because the app can read the clock from its own threads while the test moves it.
  // Storing ten minutes puts each later reading ten minutes ahead without any waiting; code that
  // asks system_clock directly does not see it.
  std::atomic<std::chrono::system_clock::duration> skew_{std::chrono::system_clock::duration::zero()};
  std::chrono::milliseconds heartbeat_{30000};
  std::function<void(const std::string&)> before_finish_;  // set before the run starts
};

// A case with confirmed bundles, a model on a fake OpenAI-compatible server on 127.0.0.1 and a
// policy signed with scripts/issue-red-team-policy.
class RedTeamDisclosureTest : public RedTeamAppTest {
 protected:
  void SetUp() override {
    RedTeamAppTest::SetUp();
    // Has to be written before the route is resolved below, since the endpoint contains this
    // server's address.
    WriteFile(config_dir_ + "/config.toml", fake::UserConfigToml(server_.Url() + "/v1"));
    // One finding, detected and applied, with none left unselected.
    Pair("起诉状.md", "原告张三诉称。", "原告[姓名]诉称。", 1, 1);
    auto lease = app_->redTeam().Capture(root_);
    ASSERT_TRUE(lease.ok());
    access_ = lease->Access;
    auto material = BuildRedTeamMaterialBundle(app_->account().session, access_);
    ASSERT_TRUE(material.ok()) << material.error().Text();
    // A bundle without authorities; RedTeamRunTest later points `current` at one that has an
    // authority.
    auto legal = redteam::BuildLegalBundle(
        {.BundleID = "legal-empty", .CaseID = access_.CaseID, .CreatedAt = std::chrono::system_clock::now()});
    ASSERT_TRUE(legal.ok()) << legal.error().Text();
    auto store = OpenRedTeamStore(root_);
    ASSERT_TRUE(store.ok());
    RedTeamCurrent current{.MaterialBundleID = material->BundleID, .LegalBundleID = legal->BundleID};
    // Expects revision 0, a store nobody has written to yet. The pointer goes in with the two
    // bundles it names, so a reader does not find `current` naming a bundle that is not stored.
    auto rev = store->ApplyIfRevision(
        0, {domainstore::Mutation::Put("material_bundles", material->BundleID, redteam::MaterialBundleToJSON(*material)),
            domainstore::Mutation::Put("legal_bundles", legal->BundleID, redteam::LegalBundleToJSON(*legal)),
            domainstore::Mutation::Put("current", "current", RedTeamCurrentJSON(current))});
    ASSERT_TRUE(rev.ok()) << rev.error().Text();
    auto route = ResolveRedTeamRouteForRoot(root_, "");
    ASSERT_TRUE(route.ok()) << route.error().Text();
    // Kept so that PolicyManifest can compare the tool's fingerprints with the program's.
    route_ = *route;
  }

  // What `vusk-red-team-policy route` prints for the signed-in lawyer (user 42 of the fake
  // identity service) and the case's model: field name -> value.
  std::map<std::string, std::string> RouteFromTool() {
    const std::string out = testing::ShellOutput("'" VUSK_RED_TEAM_POLICY_CHECK "' route 42 '" + root_ + "' 2>&1");
    // Takes the field name, skips to the first fullwidth colon that a value follows on the same
    // line, and captures lowercase letters, digits and hyphens. A line with policies[].model and
    // then ：m-fake gives got["policies[].model"] = "m-fake".
    std::map<std::string, std::string> got;
    const std::regex line(R"((participantHashes|policies\[\]\.\w+).*?：([0-9a-z-]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      got[(*it)[1].str()] = (*it)[2].str();
    }
    // The five are participantHashes and the policy's providerKind, model, endpointSha256 and
    // routeSha256, the ones PolicyManifest copies. The tool's full output is shown when one is
    // absent.
    EXPECT_EQ(got.size(), 5u) << out;
    return got;
  }
  // A manifest for the fake endpoint, with what the administrator's tool printed for the lawyer
  // and her model, changed by `edit`, as the README tells the administrator.
  json::Value PolicyManifest(uint64_t revision, const std::function<void(json::Value&)>& edit = nullptr) {
    json::Value m = redteam::testing::ControlManifestFixtureJSON();
    const auto now = std::chrono::system_clock::now();
    auto tool = RouteFromTool();
    // The tool computes what the program computes.
    EXPECT_EQ(tool["participantHashes"], redteam::SHA256Text(access_.AccountKey));
    // route_ must match the present config.toml; after a change of the model it has to be resolved
    // again first, as UseAnthropic does.
    EXPECT_EQ(tool["policies[].endpointSha256"], route_.Endpoint.Fingerprint);
    EXPECT_EQ(tool["policies[].routeSha256"], route_.Route.Fingerprint);
    m["revision"] = revision;
    // Valid from one hour ago to 24 hours ahead by the system's clock. skew_ is not counted in, so
    // a test that moves the runs' clock by more than a day passes the end of the policy.
    m["notBefore"] = FormatRFC3339Nano(now - std::chrono::hours(1));
    m["expiresAt"] = FormatRFC3339Nano(now + std::chrono::hours(24));
    m["participantHashes"] = json::Value::array({tool["participantHashes"]});
    m["policies"][0]["providerKind"] = tool["policies[].providerKind"];
    m["policies"][0]["model"] = tool["policies[].model"];
    m["policies"][0]["endpointSha256"] = tool["policies[].endpointSha256"];
    m["policies"][0]["routeSha256"] = tool["policies[].routeSha256"];
    // Comes last, so `edit` can override every field set above, including those from the tool.
    if (edit) edit(m);
    return m;
  }
  // Signs that manifest with scripts/issue-red-team-policy, which checks it first.
  void IssuePolicy(uint64_t revision, const std::function<void(json::Value&)>& edit = nullptr) {
    const std::string manifest = config_dir_ + "/../manifest.json";
    WriteFile(manifest, *json::Write(PolicyManifest(revision, edit)));
    // The script's own output is dropped and only its exit status is echoed, so "0" and a newline
    // means that it succeeded. The third argument is the control file in the app's config folder.
    EXPECT_EQ(testing::ShellOutput("VUSK_RED_TEAM_POLICY_CHECK='" VUSK_RED_TEAM_POLICY_CHECK "' '" VUSK_SOURCE_DIR
                                   "/scripts/issue-red-team-policy' '" + manifest +
                                   "' '" + admin_key_ + "' '" + config_dir_ + "/red-team-control.json' >/dev/null 2>&1; echo $?"),
              "0\n");
  }
  // Signs the manifest with openssl alone, as an administrator who skips the checks would: what
  // the program itself refuses.
  void SignUnchecked(const json::Value& manifest) {
    const std::string path = config_dir_ + "/../unchecked.json";
    WriteFile(path, *json::Write(manifest));
    // Ed25519 signs the message itself and not a digest of it, hence -rawin. Without -w 0, base64
    // would break its output into lines.
    const std::string signature = testing::ShellOutput("openssl pkeyutl -sign -rawin -inkey '" + admin_key_ + "' -in '" +
                                                       path + "' | base64 -w 0");
    // Encodes the very file that was signed. Writing the JSON out a second time could change its
    // bytes, and the signature would no longer fit.
    const std::string payload = testing::ShellOutput("base64 -w 0 < '" + path + "'");
    WriteFile(config_dir_ + "/red-team-control.json",
              json::Value{{"payload", payload}, {"signature", signature}}.dump() + "\n");
  }
  Result<json::Value> Prepare(const std::string& current = "原告", const std::string& opponent = "被告",
                              const std::string& summary = "交付数量") {
    // The bound method takes one argument, the request object, so the object is wrapped in an
    // array.
    return AppCall("PrepareRedTeamDisclosure",
                   json::Value::array({{{"workspaceRoot", root_},
                                        {"modelRef", ""},
                                        {"currentPartyRole", current},
                                        {"opponentRole", opponent},
                                        {"issueIds", {"issue-1"}},
                                        {"issueSummary", summary}}}));
  }
  std::string PrepareText() {
    auto r = Prepare();
    return r.ok() ? "ok" : r.error().Text();
  }

  vusk::testing::HttpTestServer server_;
  // Members are constructed before SetUp, so the variable is set by the time the app starts.
  vusk::testing::EnvOverride key_{"FAKE_KEY", "sk-test"};
  ownedProjectAccess access_;
  RedTeamRoute route_;
};


// The whole road of a run against a fake OpenAI-compatible model on 127.0.0.1 that lists the
// sources, reads the segment and the authority, and then submits five valid cards of the run it
// finds named in the request.
class RedTeamRunTest : public RedTeamDisclosureTest {
 protected:
  // Another program's run of this case whose heartbeat renewed its lease until now.
  // `control`: the policy binding its start recorded (none: the run names no policy).
  redteam::Run PutAbandonedRun(const std::string& status = "running", const std::string& id = std::string(32, 'a'),
                               const redteam::ControlBinding* control = nullptr) {
    auto store = OpenRedTeamStore(root_);
    const auto now = std::chrono::system_clock::now();
    // The run has this account, sign-in generation, case and bundles but belongs to the tab
    // "tab-other". Its times come from the system's clock, without skew_.
    redteam::Run run{.SchemaVersion = "halvane-red-team-v1",
                     .RunID = "run-" + id,
                     .Binding = {.AccountKeyHash = redteam::SHA256Text(access_.AccountKey),
                                 .AuthGeneration = access_.AuthGeneration,
                                 .CaseID = access_.CaseID,
                                 .WorkspaceIdentity = material_.WorkspaceIdentity,
                                 .ActiveTabID = "tab-other",
                                 .ActiveGeneration = 1},
                     .MaterialBundleSHA256 = material_.SHA256,
                     .LegalBundleSHA256 = legal_.SHA256,
                     .CurrentPartyRole = "原告甲公司",
                     .OpponentRole = "被告乙公司",
                     .IssueIDs = {"issue-1"},
                     .ProviderName = "fake",
                     .ModelName = "m-fake",
                     .PromptVersion = "red-team-agent-v1",
                     .DisclosureSHA256 = std::string(64, 'd'),
                     .DisclosureExpiresAt = now + std::chrono::minutes(10),
                     .Status = status,
                     .Budget = {3, 20, 10, 3, 10, 1048576},
                     .CreatedAt = now,
                     .UpdatedAt = now};
    if (control) {
      // Both hashes come from the same binding, so a run names either a whole policy or none.
      run.ControlManifestSHA256 = control->ManifestSHA256;
      run.RuntimeProfileSHA256 = control->RuntimeProfileSHA256;
    }
    // A run paused on its question listed and read the sources and asked once.
    if (status == "awaiting_clarification") run.Usage = {.Rounds = 2, .SourceLists = 1, .MaterialReads = 1, .Clarifications = 1};
    // Still live when written: it runs out kRedTeamLeaseLife after `now`, so a test that needs it
    // expired moves skew_ beyond that.
    RedTeamLease lease{.OwnerNonceHash = std::string(64, 'f'), .RunID = run.RunID, .ActiveTabID = "tab-other",
                       .ActiveGeneration = 1, .HeartbeatAt = now, .ExpiresAt = now + kRedTeamLeaseLife};
    // The revision is read just before the write, because SetUp has already changed the store. The
    // lease is keyed by the case's hash and not by the run, so a second call replaces the lease
    // while a run with another id stays beside the first.
    EXPECT_TRUE(store->ApplyIfRevision(store->Snapshot()->Revision,
                                       {domainstore::Mutation::Put("runs", run.RunID, redteam::RunToJSON(run)),
                                        domainstore::Mutation::Put("leases", redteam::SHA256Text(access_.CaseID),
                                                                   RedTeamLeaseJSON(lease))})
                    .ok());
    return run;
  }
  void SetUp() override {
    RedTeamDisclosureTest::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp. Without this check the code would
    // go on with access_ and route_ unset.
    if (HasFatalFailure()) return;
    auto store = OpenRedTeamStore(root_);
    ASSERT_TRUE(store.ok());
    // Only the material bundle is kept; the legal one is the empty bundle that is replaced below.
    auto [material, empty] = *LoadCurrentRedTeamBundles(*store, access_.CaseID);
    material_ = material;
    auto legal = redteam::BuildLegalBundle({.BundleID = "legal-l001", .CaseID = access_.CaseID,
                                            .CreatedAt = std::chrono::system_clock::now(),
                                            .Authorities = {redteam::testing::AuthorityFixture()}});
    ASSERT_TRUE(legal.ok()) << legal.error().Text();
    legal_ = *legal;
    RedTeamCurrent current{.MaterialBundleID = material_.BundleID, .LegalBundleID = legal_.BundleID};
    // The new legal bundle and the pointer to it go in together. The revision is read from the
    // store because the base's SetUp has already written to it. The record legal-empty stays but
    // is no longer current.
    ASSERT_TRUE(store->ApplyIfRevision(store->Snapshot()->Revision,
                                       {domainstore::Mutation::Put("legal_bundles", legal_.BundleID,
                                                                   redteam::LegalBundleToJSON(legal_)),
                                        domainstore::Mutation::Put("current", "current", RedTeamCurrentJSON(current))})
                    .ok());
    // Signed for the route the base resolved; switching the model needs another policy, which
    // UseAnthropic issues.
    IssuePolicy(1);
  }

  // Round 1 lists and reads, round 2 submits; `hold` paces the events of round 1. The wire is
  // OpenAI's chat completions, or Anthropic's messages once UseAnthropic() switched the model.
  void ServeModel(std::chrono::milliseconds hold = {}) {
    // The path is chosen now, so UseAnthropic has to be called before this.
    server_.On("POST", anthropic_ ? "/v1/messages" : "/v1/chat/completions", ModelRounds(hold));
  }
  // The model of ServeModel, as a handler another can wrap.
  vusk::testing::Handler ModelRounds(std::chrono::milliseconds hold = {}) {
    // Shared, so copies of the handler count the same rounds, and atomic, since requests may
    // arrive on different threads.
    auto round = std::make_shared<std::atomic<int>>(0);
    // Copied into the handler: changing anthropic_ later does not alter the wire of one already
    // made.
    const bool anthropic = anthropic_;
    return [this, round, hold, anthropic](const vusk::testing::CapturedRequest& req) mutable -> vusk::testing::Reply {
      std::smatch m;
      // The first run id in the request is the run being played. Without a match m.str() is empty,
      // and the cards would carry an empty RunID.
      std::regex_search(req.body, m, std::regex("run-[0-9a-f]{32}"));
      std::vector<std::pair<std::string, std::string>> calls;
      // Only the first request gets the reading calls; every later one gets the cards. The count
      // does not start again for a new run, so a second run needs a new handler.
      if ((*round)++ == 0) {
        calls = {{"list_frozen_sources", "{}"},
                 {"read_frozen_segment", R"({"segmentId":"M001-S0001"})"},
                 {"read_frozen_legal_authority", R"({"authorityId":"L001"})"}};
      } else {
        auto cards = redteam::testing::CardsFixture(material_, legal_);
        for (auto& c : cards) {
          // The fixture's cards are made for no particular run; these three fields tie them to
          // this run and its model.
          c.RunID = m.str();
          c.ModelVersion = "m-fake";
          c.ProviderVersion = "fake";
          // As a model does: the roles written back as the request named them.
          if (echoRoles_) {
            // echoRoles_ is read through `this` at each request, so it can be switched on after
            // ServeModel.
            c.CurrentPartyRole = ShownField(req.body, "CurrentPartyRole");
            c.OpponentRole = ShownField(req.body, "OpponentRole");
          }
        }
        calls = {{"submit_attack_cards", redteam::testing::CardsArguments(cards)}};
        // Sends the cards without pauses. This changes the handler's own copy of `hold`, which is
        // why the lambda is mutable.
        hold = {};
      }
      return anthropic ? AnthropicRound(calls, hold) : OpenAIRound(calls, hold);
    };
  }
  // A field of the run's data as the request carries it (a JSON text inside a message's text).
  static std::string ShownField(const std::string& body, const std::string& name) {
    std::smatch m;
    // The data is JSON inside a JSON string, so its quotes arrive with a backslash before them:
    // \"OpponentRole\":\"被告乙公司\" yields 被告乙公司. The captured part may hold neither a quote nor a
    // backslash, so a value with an escape in it does not match.
    if (!std::regex_search(body, m, std::regex(R"(\\")" + name + R"(\\":\\"([^\\"]*)\\")"))) return "";
    // Parsing without exceptions gives a discarded value on bad text, which is no string and so
    // ends as empty.
    auto text = nlohmann::json::parse("\"" + m.str(1) + "\"", nullptr, false);
    return text.is_string() ? text.get<std::string>() : "";
  }
  bool echoRoles_ = false;
  // Round 1 lists and reads, round 2 asks the lawyer two questions, round 3 (after the answer,
  // held for `submit_hold`) submits the five cards.
  void ServeClarifyingModel(std::chrono::milliseconds submit_hold) {
    // Speaks the chat completions wire only, whatever anthropic_ says.
    server_.On("POST", "/v1/chat/completions", ClarifyingRounds(submit_hold));
  }
  vusk::testing::Handler ClarifyingRounds(std::chrono::milliseconds submit_hold = {}) {
    auto round = std::make_shared<std::atomic<int>>(0);
    return [this, round, submit_hold](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
      std::smatch m;
      std::regex_search(req.body, m, std::regex("run-[0-9a-f]{32}"));
      // Read and raised once per request, since two comparisons below depend on the same number.
      const int n = (*round)++;
      if (n == 0) {
        return OpenAIRound({{"list_frozen_sources", "{}"},
                            {"read_frozen_segment", R"({"segmentId":"M001-S0001"})"},
                            {"read_frozen_legal_authority", R"({"authorityId":"L001"})"}},
                           {});
      }
      if (n == 1) {
        // The source ids are those read in round 1: q1 allows the segment and the authority, q2
        // the authority alone.
        return OpenAIRound({{"request_lawyer_clarification",
                             R"({"questions":[{"questionId":"q1","question":"交付数量以哪份材料为准？","allowedSourceIds":["M001-S0001","L001"]},)"
                             R"({"questionId":"q2","question":"是否有补充协议？","allowedSourceIds":["L001"]}]})"}},
                           {});
      }
      // Reached by the third request and every one after it.
      auto cards = redteam::testing::CardsFixture(material_, legal_);
      for (auto& c : cards) {
        c.RunID = m.str();
        c.ModelVersion = "m-fake";
        c.ProviderVersion = "fake";
      }
      return OpenAIRound({{"submit_attack_cards", redteam::testing::CardsArguments(cards)}}, submit_hold);
    };
  }
  static vusk::testing::Reply OpenAIRound(const std::vector<std::pair<std::string, std::string>>& calls,
                                          std::chrono::milliseconds hold) {
    std::vector<std::string> events;
    for (size_t i = 0; i < calls.size(); ++i) {
      // Each call goes out whole in one delta, its arguments unsplit. The index keeps the calls
      // apart, so two calls with the same index would be merged by a client that follows the
      // protocol.
      events.push_back(fake::ChatDelta(nlohmann::json{{"tool_calls",
                                                       {{{"index", i}, {"id", "call_" + std::to_string(i)},
                                                         {"type", "function"},
                                                         {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}}}}
                                           .dump()));
    }
    // An empty delta with the finish reason "tool_calls" ends the turn and tells the client to run
    // the tools. Three calls therefore make four events here.
    events.push_back(fake::ChatDelta("{}", "tool_calls"));
    return fake::Round(std::move(events), hold);
  }
  static vusk::testing::Reply AnthropicRound(const std::vector<std::pair<std::string, std::string>>& calls,
                                             std::chrono::milliseconds hold) {
    auto ev = [](const std::string& type, const nlohmann::json& body) {
      // The type stands in the event line and again in the body, as this protocol has it, so
      // callers pass the same word twice.
      return "event: " + type + "\n" + fake::Data(body.dump());
    };
    std::vector<std::string> events = {
        ev("message_start", {{"type", "message_start"},
                             {"message", {{"id", "msg"}, {"type", "message"}, {"role", "assistant"},
                                          {"content", nlohmann::json::array()}, {"model", "m-fake"},
                                          {"stop_reason", nullptr}, {"usage", {{"input_tokens", 100}, {"output_tokens", 1}}}}}})};
    // Each call is one content block: start, delta and stop with the same index. `input` starts as
    // an empty object, and the real arguments follow as JSON text in the delta. Three calls make
    // nine events here, twelve with the message's own three.
    for (size_t i = 0; i < calls.size(); ++i) {
      events.push_back(ev("content_block_start", {{"type", "content_block_start"}, {"index", i},
                                                  {"content_block", {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)},
                                                                     {"name", calls[i].first}, {"input", nlohmann::json::object()}}}}));
      events.push_back(ev("content_block_delta", {{"type", "content_block_delta"}, {"index", i},
                                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", calls[i].second}}}}));
      events.push_back(ev("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
    }
    // The stop reason "tool_use" must come before message_stop; it is what asks the client for
    // tool results.
    events.push_back(ev("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                          {"usage", {{"output_tokens", 10}}}}));
    events.push_back(ev("message_stop", {{"type", "message_stop"}}));
    return vusk::testing::StreamedResponse::Sse(std::move(events), hold);
  }
  // The case's model becomes an Anthropic Messages endpoint on the same fake server, with a
  // policy signed for it.
  void UseAnthropic(uint64_t revision) {
    std::string toml = fake::UserConfigToml(server_.Url() + "/v1");
    // 15 is the length of the text being replaced, kind = "openai" with its quotes. Only the first
    // occurrence changes, and if there is none, replace throws, so the test cannot go on with the
    // old kind.
    toml.replace(toml.find("kind = \"openai\""), 15, "kind = \"anthropic\"");
    WriteFile(config_dir_ + "/config.toml", toml);
    // Resolved again after the file is written and before the policy is issued, because
    // PolicyManifest compares the tool's fingerprints with route_.
    auto route = ResolveRedTeamRouteForRoot(root_, "");
    ASSERT_TRUE(route.ok()) << route.error().Text();
    route_ = *route;
    IssuePolicy(revision, [](json::Value& m) { m["policies"][0]["providerKind"] = "anthropic"; });
    anthropic_ = true;
  }

  json::Value StartRequest(const json::Value& manifest) {
    // `manifest` is the result of a successful Prepare or PrepareRoles: id and hash must come from
    // the same one. Both confirmations are given, and a test can change them in the returned
    // object.
    return {{"workspaceRoot", root_},
            {"disclosureId", manifest["disclosureId"]},
            {"disclosureSha256", manifest["sha256"]},
            {"confirmedCivilCommercial", true},
            {"confirmedExternalSend", true}};
  }
  Result<json::Value> PrepareRoles() {
    // The roles are the ones PutAbandonedRun records.
    return AppCall("PrepareRedTeamDisclosure",
                   json::Value::array({{{"workspaceRoot", root_},
                                        {"modelRef", ""},
                                        {"currentPartyRole", "原告甲公司"},
                                        {"opponentRole", "被告乙公司"},
                                        {"issueIds", {"issue-1"}},
                                        {"issueSummary", "设备交付数量与迟延责任"}}}));
  }
  std::string StartText(const json::Value& request) {
    auto r = AppCall("StartRedTeamRun", json::Value::array({request}));
    return r.ok() ? "ok" : r.error().Text();
  }
  domainstore::StoreSnapshot Snapshot() {
    // Opens the store anew on each call, so the result is what has been saved and not a state held
    // by the fixture.
    auto store = OpenRedTeamStore(root_);
    auto snap = store.ok() ? RedTeamSnapshot(*store) : Result<domainstore::StoreSnapshot>(store.error());
    if (!snap.ok()) ADD_FAILURE() << snap.error().Text();
    // After a failure the test is already marked as failed, and callers get an empty snapshot in
    // which they find no records.
    return snap.ok() ? *snap : domainstore::StoreSnapshot{};
  }
  std::optional<redteam::Run> OnlyRun(const std::string& id = "") {
    auto snap = Snapshot();
    for (const auto& rec : snap.Tables["runs"]) {
      // Without an id the first record is taken, so the result is only definite while the store
      // holds a single run.
      if (!id.empty() && rec.Key != id) continue;
      return *redteam::RunFromJSON(json::Value::parse(rec.Value));
    }
    return std::nullopt;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    // Held in a variable because the loop runs over a part of it; a temporary snapshot could be
    // gone before the first step.
    auto snap = Snapshot();
    for (const auto& rec : snap.Tables["audit"]) {
      auto v = json::Value::parse(rec.Value);
      // Gives event, then :toolName and =count where the record has them: event "e" with tool
      // "list_frozen_sources" and count 2 becomes "e:list_frozen_sources=2".
      events.push_back(v["event"].get<std::string>() + (v.contains("toolName") ? ":" + v["toolName"].get<std::string>() : "") +
                       (v.contains("count") ? "=" + std::to_string(v["count"].get<int64_t>()) : ""));
    }
    // Sorted by text, so comparisons do not depend on the order of the records, and the list says
    // nothing about which event came first.
    std::sort(events.begin(), events.end());
    return events;
  }
  // Waits until run `id` ended and its job is gone.
  bool Ended(const std::string& id) {
    return vusk::testing::WaitUntil(
        [&] {
          // A final status in the store is not enough, as the job can outlive that write. Jobs are
          // looked up by the case's hash, so another run's job on this case also keeps this
          // waiting.
          auto run = OnlyRun(id);
          return run && redteam::TerminalRunStatus(run->Status) &&
                 !app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID));
        });
  }
  bool Finished() {
    // One look without waiting, and at the first run only; Ended is the one to use with several
    // runs.
    auto run = OnlyRun();
    return run && redteam::TerminalRunStatus(run->Status) && !app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID));
  }

  std::optional<RedTeamLease> StoredLease() {
    auto snap = Snapshot();
    // Returns the first lease, which is the case's own because leases are keyed by the case. No
    // record gives nullopt.
    for (const auto& rec : snap.Tables["leases"]) return *RedTeamLeaseFromJSON(json::Value::parse(rec.Value));
    return std::nullopt;
  }
  // Waits until the heartbeat renewed the lease at the clock's present time or later.
  bool RenewedAfter(SystemTime t) {
    return vusk::testing::WaitUntil(
        [&] {
          auto lease = StoredLease();
          // No lease counts as not renewed, so a run that has already given up its lease makes
          // this wait in vain.
          return lease && lease->HeartbeatAt >= t;
        });
  }

  // The bundles SetUp made current. They are not read again, so a test that stores other bundles
  // must set these too, or the models' cards will cite the old ones.
  redteam::FrozenMaterialBundle material_;
  redteam::FrozenLegalBundle legal_;
  bool anthropic_ = false;
};

inline std::string TextOf(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error().Text(); }

}  // namespace vusk::desktop
