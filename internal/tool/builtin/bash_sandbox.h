// The sandbox one shell command runs in (the model's, and her own "!" line): the conversation's
// settings, and while a case of this computer has its redaction on and is not this
// conversation's, that case's folders hidden. Read again at every command, so a case switched
// on mid-turn is hidden from the next command, in every conversation of the process (a tab's, a
// bot's). Whatever a command must not see (another account's places, the program's own, such a
// case) it cannot see where she switched the sandbox off either: it runs in one all the same,
// since unsandboxed it could read them and send them out. A command of a redacted case's own
// conversation runs without the network unless she let it out (outbound::CommandsOffline), also
// when that was switched on after the conversation began.
//
//   sandbox::Spec spec = VUSK_TRY(CommandSandbox(o_.sb, o_.workDir, sandbox::Available));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::builtin {

// What a command is told when it must not see the places hidden from its conversation (another
// account's, the program's own) and no sandbox can start to hide them.
inline constexpr std::string_view kShellNeedsSandboxForPlacesText =
    "命令须在看不到其他账号和本程序自身资料的沙箱中运行，而本机无法启动命令沙箱，命令未运行";

// `configured` with the folders of the process's redacted cases (outbound::ProcessRedactedCases)
// hidden, but for the case that holds `work_dir`; enforced whenever anything is hidden (those or
// the places `configured` hides already; where she switched it off, her home writable too), and
// outbound::kShellNeedsSandboxText (or kShellNeedsSandboxForPlacesText) when the runner cannot
// start for a command she let run unsandboxed (`runner_available` is asked only then). Offline
// (the network cut, enforced) where `work_dir` lies in a folder outbound::CommandsOffline names;
// kShellOfflineNeedsSandboxText then without a runner.
Result<sandbox::Spec> CommandSandbox(const sandbox::Spec& configured, const std::string& work_dir,
                                     const std::function<bool()>& runner_available);

}  // namespace vusk::builtin
