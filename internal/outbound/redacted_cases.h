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

#include <functional>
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
  // Its register could not be read (why, for the lawyer): nothing of its folders reaches the
  // model, only kUnreadableCaseText; its words known before are still replaced.
  std::string unreadable;
};

// What the model reads in place of a result from a redacted case whose register cannot be read.
// It names no case: the case's name names its parties.
inline constexpr std::string_view kUnreadableCaseText =
    "[内容未发送给模型：所读内容属于一个已开启程序化脱敏的案件，其脱敏登记当前无法读取]";

class RedactedCases {
 public:
  explicit RedactedCases(std::vector<RedactedCase> cases);

  // The cases whose folders hold `path` (absolute) or lie below it (a listing or a search that
  // starts above a case folder reaches into it). Links are resolved as far as the path exists.
  std::vector<const RedactedCase*> Reached(std::string_view path) const;
  // `text` through the guard of each case in `reached`, then with every case's words replaced;
  // kUnreadableCaseText when one of them has no register that reads.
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

// What a stdio tool server of a conversation says, where a failed start is shown, when, while
// some case is redacted, no sandbox can keep that case's folders from it: it is not started.
inline constexpr std::string_view kToolServerNeedsSandboxText =
    "已有案件开启了程序化脱敏：工具服务器须在看不到这些案件文件的沙箱中启动，而本机无法启动沙箱，工具服务器未启动";

// The folders whose conversations' shell commands run in the sandbox without the network: those
// of a redacted case the process's own conversation works in, while she has not let them out.
// None until installed. A command working in one of them that cannot be sandboxed is refused
// with kShellOfflineNeedsSandboxText.
inline constexpr std::string_view kShellOfflineNeedsSandboxText =
    "本案已开启程序化脱敏：命令须在断开网络的沙箱中运行，而本机无法启动命令沙箱，命令未运行";
void InstallOfflineCommandFolders(std::vector<std::string> folders);
// Whether a command working in `work_dir` (absolute) runs offline so.
bool CommandsOffline(std::string_view work_dir);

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
// Runs `watcher` after every later InstallRedactedCases, on the installing thread: for what was
// started under the cases as they were (a running tool server) and must not outlive a case
// switched on since. For the life of the process.
void WatchRedactedCases(std::function<void()> watcher);

}  // namespace vusk::outbound
