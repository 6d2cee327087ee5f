// The readers of the timeline's sources, one per source. Each returns its records or the error
// that makes its source unavailable; none of them creates or changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/cases/case_activity_timeline.h"
#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

// `rel` below the case folder handle, component by component, never through a link. Nothing
// when a component is missing; "activity source directory is unsafe" for a link or a non-folder.
Result<std::optional<fileutil::UniqueFd>> rejectCaseActivitySymlinkComponents(int root, std::string_view rel);

// Whether `name` exists in `案件材料/领域数据` as a regular file (a link or anything else is an
// error: the domain store would follow it).
Result<bool> existingCaseActivityStoreFile(int root, std::string_view name);
// The store file `name` in `案件材料/领域数据` of the pinned case folder opened with `spec`;
// nothing when the folder or the file does not exist.
Result<std::optional<domainstore::Store>> openExistingCaseActivityStore(int root, const std::string& root_path,
                                                                                 std::string_view name,
                                                                                 const domainstore::Spec& spec);

Result<std::vector<CaseActivityRecord>> readCaseRedactionActivity(int root);
Result<std::vector<CaseActivityRecord>> readCurrentMaterialFailureActivity(int root);
Result<std::vector<CaseActivityRecord>> readCaseScheduleActivity(int root, const std::string& root_path);

// The status line of a task or deadline change.
std::string caseActivityStatusLine(std::string_view before, std::string_view after);

}  // namespace vusk::desktop
