// Every case of this computer whose redaction is on, as a process that is not that case's own
// conversation meets it: the global conversation, another case's, a bot, the desktop itself.
// Each case comes with its folders (the case folder, the folder of its conversations) and its
// register as a guard. A tool call that reaches one of those folders has its result rewritten
// with that case's guard; every model request of the process has every case's words replaced
// by their pseudonyms, and every outside tool refuses them, whatever path brought them in.
//
//   outbound::InstallRedactedCases(std::make_shared<outbound::RedactedCases>(cases));
//   if (auto all = outbound::ProcessRedactedCases()) text = all->Redact(text, all->Reached(path));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/outbound/outbound.h"

namespace vusk::outbound {

struct RedactedCase {
  std::string name;                 // as the lawyer's list names the case, for her cards
  std::vector<std::string> roots;   // absolute folders whose files belong to the case
  std::shared_ptr<const Guard> guard;  // its register, numbers masked
};

class RedactedCases {
 public:
  explicit RedactedCases(std::vector<RedactedCase> cases);

  // The cases whose folders hold `path` (absolute) or lie below it (a listing or a search that
  // starts above a case folder reaches into it). Links are resolved as far as the path exists.
  std::vector<const RedactedCase*> Reached(std::string_view path) const;
  // `text` through the guard of each case in `reached`, then with every case's words replaced.
  std::string Redact(std::string_view text, const std::vector<const RedactedCase*>& reached) const;
  // Every case's words replaced by their pseudonyms; numbers untouched (they may be anyone's).
  const Guard& Words() const { return words_; }
  // The folders (links resolved) a shell command working in `work_dir` must not see: each case's
  // but those of a case whose folder holds `work_dir`, the conversation's own.
  std::vector<std::string> FoldersHiddenFrom(std::string_view work_dir) const;

  const std::vector<RedactedCase>& cases() const { return cases_; }

 private:
  struct Folder {
    std::string path;  // cleaned, and once more with its links resolved
    size_t index;      // into cases_
  };
  std::vector<RedactedCase> cases_;
  std::vector<Folder> folders_;
  Guard words_;
};

// What a shell command of a conversation is told when, while some case is redacted, no sandbox
// can keep that case's folders from it: unsandboxed it could read them and send them out.
inline constexpr std::string_view kShellNeedsSandboxText =
    "已有案件开启了程序化脱敏：命令须在看不到这些案件文件的沙箱中运行，而本机无法启动命令沙箱，命令未运行";

// {"cases":[{"name","roots":[…],"terms":[{"text","replacement"}]}]}, what the desktop hands
// each of its conversations: a `vusk serve` child takes it at kRedactedCasesRoute, at its start
// and whenever a case changes, mid-turn too.
inline constexpr std::string_view kRedactedCasesRoute = "/redacted-cases";
json::Value RedactedCasesJSON(const std::vector<RedactedCase>& cases);
// Strictly: a case without a root, a relative root or a term that is no pair of strings fails.
Result<std::vector<RedactedCase>> RedactedCasesFromJSON(const json::Value& v);

// The redacted cases this process obeys; none until installed. Safe from any thread.
void InstallRedactedCases(std::shared_ptr<const RedactedCases> cases);
std::shared_ptr<const RedactedCases> ProcessRedactedCases();

}  // namespace vusk::outbound
