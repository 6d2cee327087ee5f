// The case's main conversation: the topic the lawyer lands on when opening a case. Once chosen it
// is recorded as the registry entry's `mainTopicId` and always reused; a topic created but not
// yet recorded (a crash between the two) is found again by its title instead of making a second.
#include "desktop/cases/cases.h"

#include <mutex>

#include "desktop/account/project_access.h"
#include "desktop/account/project_order.h"
#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_profile.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kCaseUnavailable = "本机案件当前不可用";

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

std::string chooseCaseMainTopic(const CaseTopicFiles& files, const std::string& root, std::string_view recorded,
                                const std::vector<std::string>& topics) {
  if (std::string main = trimmed(recorded); !main.empty()) return main;
  for (const std::string& id : topics) {
    if (trimmed(files.title(root, id)) == kCaseMainTopicTitle) return id;
  }
  if (!topics.empty()) return topics.back();
  if (!files.folderTopics) return "";
  for (const std::string& id : files.folderTopics(root)) {
    if (trimmed(files.title(root, id)) == kCaseMainTopicTitle) return id;
  }
  return "";
}

Result<json::Value> CaseOperations::OpenCaseMainConversation(const std::string& root) {
  std::lock_guard open(caseOpenMu_);
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session_, root));
  // A folder without a profile gets its identity here; a moved or copied one stops here.
  VUSK_TRY(ensureCaseProjectIdentity(access.Root, ""));
  return openCaseMainConversationLocked(access.Root);
}

Result<json::Value> CaseOperations::openCaseMainConversationLocked(const std::string& root) {
  auto access = requireOwnedProject(session_, root);
  if (!access.ok() || trimmed(access->CaseID).empty()) return Error::New(std::string(kCaseUnavailable));
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return Error::New(std::string(kCaseUnavailable));
  const desktopProject* entry = nullptr;
  for (const desktopProject& p : registry->projects) {
    if (!p.hidden && p.ownerAccountKey == access->AccountKey && sameCaseProfileRoot(p.root, access->Root)) {
      entry = &p;
      break;
    }
  }
  if (entry == nullptr) return Error::New("案件尚未登记");

  const CaseTopicFiles& files = options_.topics;
  if (!files.title || !files.setManualTitle || !files.createTopic) return Error::New(std::string(kCaseUnavailable));
  std::string topic = chooseCaseMainTopic(files, access->Root, entry->mainTopicId, entry->topics);
  if (!topic.empty()) {
    // Only an untitled topic is renamed: a title the lawyer chose stays.
    const std::string title = trimmed(files.title(access->Root, topic));
    if (title.empty() || title == "新的会话") {
      const std::string main(kCaseMainTopicTitle);
      VUSK_TRY(files.setManualTitle(access->Root, topic, main));
      if (files.announceTitle) files.announceTitle(access->Root, topic, main);
    }
  } else {
    auto created = files.createTopic(access->Root, std::string(kCaseMainTopicTitle));
    if (!created.ok()) return Error::Wrap("案件身份已建立，但创建案件主会话失败，可重试", std::move(created).error());
    topic = *created;
  }
  VUSK_TRY(mutateOwnedProject(session_, access->Root, [&](desktopProject& e, desktopProjectFile&) -> Status {
    e.mainTopicId = topic;
    e.topics.push_back(topic);
    e.topics = uniqueStrings(e.topics);
    return Ok();
  }));
  if (!options_.openMainConversation) return Error::New("打开案件主会话不可用");
  return options_.openMainConversation(access->Root, topic);
}

Status CaseOperations::RenameCase(const std::string& root, const std::string& name) {
  if (trimmed(root).empty() || trimmed(name).empty()) return Error::New("案件路径与名称必填");
  // The profile's displayLabel stays: it names the case as it was created. The name rule is
  // RenameProject's, the same as at creation.
  return RenameProject(session_, root, name);
}

}  // namespace vusk::desktop
