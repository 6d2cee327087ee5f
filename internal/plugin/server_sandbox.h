// The sandbox a stdio tool server starts in while some case of this computer is redacted.
//
// A server that another conversation starts could read a redacted case's files on its own (a
// filesystem server given a folder above the case, a server that lists what it finds) and send
// them out over its own connection: what it answers the model is redacted, but the process is
// not. So each start asks the process's redacted cases, as they are then, which folders the
// server's conversation may not see, and starts it in bubblewrap with those folders covered;
// otherwise it works as before: it writes where it wrote, keeps the network, reads the home's
// caches. Where no sandbox can start, the server does not start.
//
//   std::vector<std::string> argv = VUSK_TRY(ContainedServerArgv({program, args...}, dir, sandbox::Available));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::plugin {

// `argv` unchanged when no redacted case's folder is hidden from the conversation the process's
// servers work for (SetConversationFolder; else `server_dir`, else the process's working
// folder); otherwise `argv` inside bubblewrap with those folders hidden, or, when
// `runner_available` says no sandbox can start, outbound::kToolServerNeedsSandboxText.
// `hidden`, when given, receives the folders hidden from it.
Result<std::vector<std::string>> ContainedServerArgv(const std::vector<std::string>& argv, const std::string& server_dir,
                                                     const std::function<bool()>& runner_available,
                                                     std::vector<std::string>* hidden = nullptr);

// While the holder is kept, `end` runs (once, from the thread that installs the cases) when the
// process's redacted cases come to hide a folder from the server that it was started seeing:
// it must not go on with what it may have read there. Started again, it is contained anew.
std::shared_ptr<void> EndWhenMoreIsHidden(const std::string& server_dir, std::vector<std::string> hidden_at_start,
                                          std::function<void()> end);

// The sandbox's part of ContainedServerArgv with the hidden folders given: the places the
// server keeps writing, the network it keeps, the folders it may not see.
std::vector<std::string> HiddenFromServerArgv(const std::vector<std::string>& argv, const std::string& server_dir,
                                              const std::vector<std::string>& hidden);

// The folder of a conversation this process's stdio servers work for (a redacted case's
// servers start in a neutral folder, yet are that case's own). Empty: the server's own folder
// stands for it. Once a process has had two, no server is taken for one case's own. Safe from
// any thread.
void SetConversationFolder(std::string dir);
// Forgets every folder set (a test's next situation).
void ForgetConversationFolders();

}  // namespace vusk::plugin
