// The case folders of this computer as the desktop's list of cases holds them, for the
// conversations the desktop does not start (the terminal program's, its HTTP server, its
// protocol server, its bots): which folders may hold a redacted case below a conversation's
// workspace. The desktop writes it whenever its list changes; every reader reads it strictly,
// and a file that exists but does not read is an error, never an empty list.
//
//   VUSK_TRY(caseregister::SaveCaseList({{"/home/l/案件/林晓燕诉…", "林晓燕诉…"}}));
//   std::vector<caseregister::ListedCase> cases = VUSK_TRY(caseregister::LoadCaseList());
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::caseregister {

inline constexpr size_t kMaxListedCases = 10000;

struct ListedCase {
  std::string root;  // absolute, cleaned
  std::string name;  // as the lawyer's list names the case
  bool operator==(const ListedCase&) const = default;
};

// "case-folders.json" in the support folder; empty when it cannot be placed.
std::string CaseListPath();

// Replaces the list (private, whole or old) when it says anything else now; relative roots are
// left out.
Status SaveCaseList(const std::vector<ListedCase>& cases);
// The list; none when no file is there.
Result<std::vector<ListedCase>> LoadCaseList();

}  // namespace vusk::caseregister
