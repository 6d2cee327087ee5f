// The bound methods of the case folder grants and case creation.
#include <sys/stat.h>

#include "desktop/account/project_access.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/cases.h"
#include "desktop/cases/project_claim.h"
#include "desktop/core/bridge.h"

namespace vusk::desktop {

void RegisterCaseMethods(BoundMethods& m, CaseFolderGrants& grants, CaseOperations& cases, const AuthSession& session,
                         const CaseAppHooks& hooks) {
  m.Register("PickCaseParentFolderGrant", [&grants](const json::Value&) { return grants.PickCaseParentFolderGrant(); });
  m.Register("PickExistingCaseFolderGrant",
             [&grants](const json::Value&) { return grants.PickExistingCaseFolderGrant(); });
  m.Register("CancelCaseFolderGrant", [&grants](const json::Value& args) -> Result<json::Value> {
    const std::string id = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    VUSK_TRY(grants.CancelCaseFolderGrant(id));
    return json::Value();
  });
  // Both take the case name the lawyer typed, then the grant's id, as the page sends them.
  m.Register("CreateCaseAtWithGrant", [&cases](const json::Value& args) -> Result<json::Value> {
    const std::string name = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    const std::string id = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    return cases.CreateCaseAtWithGrant(id, name);
  });
  m.Register("RegisterExistingCaseFolderWithGrant", [&cases](const json::Value& args) -> Result<json::Value> {
    const std::string name = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    const std::string id = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    return cases.RegisterExistingCaseFolderWithGrant(name, id);
  });
  // The domain record is rebuilt from the materials on every read.
  for (const char* name : {"GetCaseDomainSnapshot", "RebuildCaseDomain"}) {
    m.Register(name, [&session, &hooks](const json::Value& args) -> Result<json::Value> {
      const std::string root = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
      const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
      CaseDomainSnapshot snapshot = VUSK_TRY(rebuildCaseDomainAuthorized(
          access.Root, hooks.listCompletedCaseMaterials, [&] { return revalidateOwnedProject(session, access); }));
      return caseDomainSnapshotJSON(snapshot);
    });
  }
  // Whether a case of hers is where the registry says: a folder moved or renamed in the file
  // manager is named, so the page can say which folder is gone and how to find it again.
  m.Register("GetCaseFolderState", [&session](const json::Value& args) -> Result<json::Value> {
    const std::string root = normalizeProjectRoot(args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "");
    const OwnedRegistryView view = VUSK_TRY(ownedProjectRegistrySnapshot(session));
    for (const desktopProject& p : view.registry.projects) {
      if (normalizeProjectRoot(p.root) != root || root.empty()) continue;
      struct stat st {};
      const bool present = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return json::Value{{"registered", true}, {"present", present}, {"path", root}};
    }
    return json::Value{{"registered", false}, {"present", false}, {"path", root}};
  });
  auto field = [](const json::Value& args, const char* key) -> std::string {
    if (args.empty() || !args[0].is_object()) return "";
    auto it = args[0].find(key);
    return it != args[0].end() && it->is_string() ? it->get<std::string>() : "";
  };
  m.Register("InspectCaseIdentityConflict", [&cases, field](const json::Value& args) {
    return cases.InspectCaseIdentityConflict(field(args, "name"), field(args, "grantId"));
  });
  m.Register("ResolveCaseIdentityConflict", [&cases, field](const json::Value& args) {
    return cases.ResolveCaseIdentityConflict(field(args, "name"), field(args, "grantId"), field(args, "action"),
                                             field(args, "expectedCaseId"), field(args, "fingerprint"));
  });
  auto text = [](const json::Value& args, size_t i) {
    return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
  };
  m.Register("OpenCaseMainConversation", [&cases, text](const json::Value& args) {
    return cases.OpenCaseMainConversation(text(args, 0));
  });
  m.Register("RenameCase", [&cases, text](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(cases.RenameCase(text(args, 0), text(args, 1)));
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
