// The App's case folder grants and case creation, and their bound methods.
#include "desktop/account/project_access.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/cases.h"
#include "desktop/cases/project_claim.h"
#include "desktop/cases/project_claim_journal.h"
#include "desktop/shell/app.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/workspace_tab.h"
#include "desktop/topics/topics.h"

namespace vusk::desktop {

void App::makeCaseOperations() {
  const CaseAppHooks& hooks = options_.cases;
  CaseFolderGrants::Options grants;
  grants.accountSnapshot = [this] { return account_->session.authenticatedAccountStorageSnapshot(); };
  if (hooks.caseFolderGrantNow) grants.now = hooks.caseFolderGrantNow;
  grants.picker = hooks.caseFolderGrantPicker;
  grants.dialog = [this](const std::string& title, const std::string& start) -> Result<std::string> {
    Dialogs* dialogs = this->dialogs();
    if (dialogs == nullptr) return std::string();  // no window: nothing is picked
    return dialogs->ChooseFolder({.title = title, .defaultDirectory = start});
  };
  grants.creationJournalCheck = authorizeCaseFolderGrantCreationJournal;
  grants.opsMu = &account_->session.caseFolderGrantOpsMu();
  grants.expireByTimer = true;
  case_grants_ = std::make_unique<CaseFolderGrants>(std::move(grants));

  CaseOperations::Options cases;
  cases.topics = {
      .newTopicId = newTopicID,
      .title = [](const std::string& root, const std::string& topic) {
        const TopicStringMap titles = loadTopicTitles(root);
        auto it = titles.find(topic);
        return it == titles.end() ? std::string() : it->second;
      },
      .createdAt = [](const std::string& root, const std::string& topic) -> int64_t {
        const TopicInt64Map times = loadTopicCreatedAts(root);
        auto it = times.find(topic);
        return it == times.end() ? 0 : it->second;
      },
      .setManualTitle = [](const std::string& root, const std::string& topic, const std::string& title) {
        return setTopicTitleWithSource(root, topic, title, std::string(kTopicSourceManual));
      },
      .setCreatedAt = setTopicCreatedAt,
      .announceTitle = [this](const std::string& root, const std::string& topic, const std::string& title) {
        topics_->updateOpenTopicTitle("project", root, topic, title);
        topics_->updateTopicSessionTitles("project", root, topic, title);
      },
      .createTopic = [this](const std::string& root, const std::string& title) -> Result<std::string> {
        const json::Value meta = VUSK_TRY(topics_->CreateTopic("project", root, title));
        return meta.value("id", "");
      },
  };
  cases.openMainConversation = [this](const std::string& root, const std::string& topic) {
    return methods_.Call("OpenProjectTab", json::Value::array({root, topic}));
  };
  cases.stageHook = hooks.stageHook;
  cases.irreversibleHook = hooks.irreversibleHook;
  cases.trustHome = hooks.trustHome;
  cases_ = std::make_unique<CaseOperations>(*case_grants_, account_->session, std::move(cases));
}

void registerCaseMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("PickCaseParentFolderGrant",
             [&app](const json::Value&) { return app.caseGrants().PickCaseParentFolderGrant(); });
  m.Register("PickExistingCaseFolderGrant",
             [&app](const json::Value&) { return app.caseGrants().PickExistingCaseFolderGrant(); });
  m.Register("CancelCaseFolderGrant", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string id = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    VUSK_TRY(app.caseGrants().CancelCaseFolderGrant(id));
    return json::Value();
  });
  // Both take the case name the lawyer typed, then the grant's id, as the page sends them.
  m.Register("CreateCaseAtWithGrant", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string name = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    const std::string id = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    return app.cases().CreateCaseAtWithGrant(id, name);
  });
  m.Register("RegisterExistingCaseFolderWithGrant", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string name = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    const std::string id = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    return app.cases().RegisterExistingCaseFolderWithGrant(name, id);
  });
  // The domain record is rebuilt from the materials on every read.
  for (const char* name : {"GetCaseDomainSnapshot", "RebuildCaseDomain"}) {
    m.Register(name, [&app](const json::Value& args) -> Result<json::Value> {
      const std::string root = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
      const AuthSession& session = app.account().session;
      const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
      CaseDomainSnapshot snapshot = VUSK_TRY(rebuildCaseDomainAuthorized(
          access.Root, app.options().cases.listCompletedCaseMaterials,
          [&] { return revalidateOwnedProject(session, access); }));
      return caseDomainSnapshotJSON(snapshot);
    });
  }
  auto field = [](const json::Value& args, const char* key) -> std::string {
    if (args.empty() || !args[0].is_object()) return "";
    auto it = args[0].find(key);
    return it != args[0].end() && it->is_string() ? it->get<std::string>() : "";
  };
  m.Register("InspectCaseIdentityConflict", [&app, field](const json::Value& args) {
    return app.cases().InspectCaseIdentityConflict(field(args, "name"), field(args, "grantId"));
  });
  m.Register("ResolveCaseIdentityConflict", [&app, field](const json::Value& args) {
    return app.cases().ResolveCaseIdentityConflict(field(args, "name"), field(args, "grantId"), field(args, "action"),
                                                   field(args, "expectedCaseId"), field(args, "fingerprint"));
  });
  auto text = [](const json::Value& args, size_t i) {
    return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
  };
  m.Register("OpenCaseMainConversation", [&app, text](const json::Value& args) {
    return app.cases().OpenCaseMainConversation(text(args, 0));
  });
  m.Register("RenameCase", [&app, text](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(app.cases().RenameCase(text(args, 0), text(args, 1)));
    return json::Value();
  });
  // The older path-taking entry points: a case folder is only ever reached through a grant the
  // lawyer gave in the folder dialog, so these refuse without looking at their arguments.
  for (const char* name : {"CreateCase", "CreateCaseAt", "RegisterExistingCaseFolder", "PickCaseParentFolder",
                           "PickExistingCaseFolder"}) {
    m.Register(name, [](const json::Value&) -> Result<json::Value> { return Error::New("native_case_claim_required"); });
  }
}

}  // namespace vusk::desktop
