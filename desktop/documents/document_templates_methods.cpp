/*
 * Serves the page's three template calls for one case at a time. A call first turns its project
 * argument into an owned access, then does its file work under one shared mutex, and checks that
 * access against the session again before it hands out a listing, a new template or a prepared
 * text. So an access that ended while the call waited or read files yields an error instead of
 * data. The registered lambdas share one state object, which lives as long as they do.
 */
#include "desktop/documents/document_templates_methods.h"

#include <memory>
#include <mutex>

#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/core/bridge.h"
#include "desktop/core/dialogs.h"
#include "desktop/documents/document_templates.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr char kUnavailable[] = "本机案件当前不可用";

// A missing or non-string argument reads as an empty string, so the refusal is left to the check
// that receives it.
std::string StringArg(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : "";
}

// The account is held by reference and must outlive the registered methods.
struct templateMethods {
  explicit templateMethods(DocumentTemplateServices s) : services(std::move(s)) {}
  DocumentTemplateServices services;
  std::mutex mu;  // every listing, import and preparation, of all cases

  const AuthSession& Session() { return services.account.session; }
  Result<ownedProjectAccess> Require(const json::Value& args) {
    auto access = requireOwnedProject(Session(), StringArg(args, 0));
    if (!access.ok()) return Error::New(kUnavailable);
    return access;
  }
  Status Revalidate(const ownedProjectAccess& access) {
    if (!revalidateOwnedProject(Session(), access).ok()) return Error::New(kUnavailable);
    return Ok();
  }

  Result<json::Value> List(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    std::lock_guard lock(mu);
    const userDocumentTemplateList list = VUSK_TRY(listUserDocumentTemplates(access.Root));
    VUSK_TRY(Revalidate(access));
    return userDocumentTemplateListJSON(list);
  }

  Result<json::Value> PickAndImport(const json::Value& args) {
    const json::Value canceled = {{"canceled", true}};
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    if (!services.account.WindowContext()) return canceled;
    Dialogs* dialogs = services.dialogs ? services.dialogs() : nullptr;
    if (dialogs == nullptr) return canceled;
    auto chosen = dialogs->ChooseOpenFiles({.title = "导入文书模板",
                                            .defaultDirectory = dialogDefaultDirectory(access.Root),
                                            .filters = {{"文书模板", "*.docx;*.md;*.markdown;*.txt"}},
                                            .single = true});
    if (!chosen.ok()) return Error::New("选择文书模板失败");
    if (chosen->empty() || TrimSpace(chosen->front()).empty()) return canceled;
    if (chosen->size() > 1) return Error::New("每次只能导入一个文书模板");
    const std::string path = chosen->front();
    // The dialog may have stayed open for long, so ownership is checked again before waiting for
    // the lock.
    VUSK_TRY(Revalidate(access));
    // Counting the stored templates and writing the new pair must happen under one lock, or two
    // imports could both count 99 and both write.
    std::lock_guard lock(mu);
    // The import runs this check twice: before it creates the folder and just before it writes the
    // pair.
    json::Value view = VUSK_TRY(importUserDocumentTemplateWithRevalidation(
        access.Root, path, [this, &access] { return Revalidate(access); }));
    VUSK_TRY(Revalidate(access));
    return json::Value{{"canceled", false}, {"template", std::move(view)}};
  }

  Result<json::Value> Prepare(const json::Value& args) {
    const ownedProjectAccess access = VUSK_TRY(Require(args));
    // Settings that fail to read or validate end the call, so no text goes out under a guessed
    // redaction state.
    const validatedCaseRedactionSettings settings = VUSK_TRY(readValidatedCaseRedactionSettings(access.Root));
    const std::string id = StringArg(args, 1);
    if (!validDocumentTemplateID(id)) return Error::New("模板标识无效");
    std::lock_guard lock(mu);
    json::Value prepared = VUSK_TRY(prepareUserDocumentTemplate(access.Root, id, settings.settings.enabled));
    VUSK_TRY(Revalidate(access));
    return prepared;
  }
};

}  // namespace

void RegisterDocumentTemplateMethods(BoundMethods& methods, DocumentTemplateServices services) {
  auto state = std::make_shared<templateMethods>(std::move(services));
  methods.Register("ListUserDocumentTemplates", [state](const json::Value& args) { return state->List(args); });
  methods.Register("PickAndImportDocumentTemplate",
                   [state](const json::Value& args) { return state->PickAndImport(args); });
  methods.Register("PrepareUserDocumentTemplateForWriting",
                   [state](const json::Value& args) { return state->Prepare(args); });
}

}  // namespace vusk::desktop
