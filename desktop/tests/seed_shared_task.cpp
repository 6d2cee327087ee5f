// Gives a case folder made through the window what the collaboration service would have sent it:
// an active binding to a remote case (protocol 2, access revision 4) for the signed-in account, and
// the mirror of one remote task (revision 3). Written with the program's own writers, which check
// every record, while the program runs; the window test then comments on that task.
//
// usage: seed_shared_task CASE_FOLDER ACCOUNT_SCOPE REMOTE_CASE_ID REMOTE_TASK_ID TITLE
#include <cstdio>
#include <string>

#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "internal/base/format.h"

using namespace vusk;
using namespace vusk::desktop;

namespace {

int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "seed_shared_task: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: seed_shared_task CASE_FOLDER ACCOUNT_SCOPE REMOTE_CASE_ID REMOTE_TASK_ID TITLE\n");
    return 2;
  }
  const std::string folder = canonicalCollaborationBindingRoot(argv[1]), scope = argv[2], remote_case = argv[3],
                    remote_task = argv[4], title = argv[5];
  auto profile = readExistingCaseProfileNoWritePinned(folder, nullptr);
  if (!profile.ok()) return Fail("case profile", profile.error());
  if (!*profile) return Fail("case profile", Error::New("missing"));
  const std::string now = FormatRFC3339Nano(std::chrono::system_clock::now());

  auto file = readCollaborationBindings();
  if (!file.ok()) return Fail("bindings", file.error());
  file->bindings.push_back(CollaborationCaseBinding{
      .accountScope = scope, .remoteCaseId = remote_case, .remoteAlias = "协作案件", .workspaceRoot = folder,
      .localCaseId = (*profile)->caseId, .projectLabel = caseProfileProjectLabel(folder), .boundAt = now,
      .updatedAt = now, .paused = false, .protocolVersion = 2, .caseRevision = 1, .accessRevision = 4,
      .role = "member", .membershipStatus = "active", .pauseReason = "none"});
  if (Status st = writeCollaborationBindings(*file); !st.ok()) return Fail("write bindings", st.error());

  auto opened = openCaseTasks(folder);
  if (!opened.ok()) return Fail("case tasks", opened.error());
  auto at = caseTaskMutationTimestamp(opened->snapshot, std::chrono::system_clock::now());
  if (!at.ok()) return Fail("task time", at.error());
  CaseTask task{.id = remote_task, .title = title, .status = "pending", .priority = "normal", .createdAt = *at,
                .updatedAt = *at, .source = "remote", .remoteCaseId = remote_case, .remoteTaskId = remote_task,
                .remoteRevision = 3, .remoteUpdatedAt = "2026-12-27T08:00:00Z", .syncState = "synced",
                .accountScope = scope};
  auto event = newCaseTaskEvent(opened->snapshot, "create", task.id, nullptr, task);
  if (!event.ok()) return Fail("task event", event.error());
  auto applied = applyCaseTaskChange(opened->store, opened->snapshot.Revision, task, *event);
  if (!applied.ok()) return Fail("write task", applied.error());
  std::printf("seeded %s\n", folder.c_str());
  return 0;
}
