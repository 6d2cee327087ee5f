// The template folder of one case reached through the pinned case root and never through a
// symbolic link, so a folder swapped for a link is refused instead of followed.
#pragma once

#include <string>

#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

struct openedDocumentTemplateFolder {
  pinnedCaseMaterialRoot pinned;
  fileutil::UniqueFd folder;
};
// "文书模板目录不能是符号链接：<relative path>" for a link or a non-folder on the way.
Result<openedDocumentTemplateFolder> openDocumentTemplateFolder(const std::string& case_root);

}  // namespace vusk::desktop
