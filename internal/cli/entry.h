// The program's one entry: language and theme set-up, the sub-command table and exit codes
// (0 success, 1 failure of the work, 2 usage errors), and the start-up routines the front ends
// share (building a controller, the session folder, the working directory, resumed sessions).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/control/controller.h"
#include "internal/event/event.h"
#include "internal/notify/notify.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::cli {

int Run(const std::vector<std::string>& args, std::string_view version);

// Replaceable entry points (tests put their own in).
extern std::function<int(const std::vector<std::string>&)> runInteractiveSession;
extern std::function<bool()> cliIsInteractive;
extern notify::SenderFactory newNotificationSender;

// The first argument opens the chat rather than naming a command.
bool isDefaultInteractiveFlag(std::string_view arg);

// "error: <text>" and a line feed on standard error.
void printErrorLine(std::string_view text);

// `err` with how to store a key added, when it says a provider's key is missing.
Error withMissingKeyHint(const Error& err);

// A controller built for the working directory's workspace. `tool_approval_mode` ("yolo" for a
// run told to go ahead) lets through what the configured mode would ask, never what it denies.
Result<std::shared_ptr<control::Controller>> setup(const Context& ctx, const std::string& model,
                                                   int max_steps, bool require_key,
                                                   event::SinkPtr sink,
                                                   const std::string& system_prompt_override,
                                                   const std::string& tool_approval_mode = {});
// `setup` for a controller the chat screen builds while it runs: start-up warnings are dropped
// (they would write into the screen) and no migration runs.
Result<std::shared_ptr<control::Controller>> setupQuiet(const Context& ctx, const std::string& model,
                                                        int max_steps, bool require_key, event::SinkPtr sink,
                                                        const std::string& system_prompt_override);
// The interactive chat: flags, the session to resume, the chat screen; the exit code.
int chatREPL(const std::vector<std::string>& args);
std::string resolveCLISessionDir();
// 0, or 2 after the error line.
int chdirTo(const std::string& dir);
std::string modelForResumePath(const std::string& model, const std::string& resume_path,
                               const config::Config* cfg);
inline Result<std::shared_ptr<sessionfile::Session>> loadResumableSession(const std::string& path) {
  return sessionfile::LoadResumableSession(path);
}

// Theme set-up from the configuration of ".", with the terminal probe only on a terminal; from
// `cfg` when the caller has just loaded it (nullptr: that load failed, the default theme).
void configureCLIThemeFromConfig();
void configureCLIThemeFromConfigForTTYOutput();
void configureCLIThemeForTTYOutput(const config::Config* cfg);

// The configuration of "." as an untrusted workspace. The one the program loaded at its start
// (kept with keepStartConfig, in the working folder of that moment) is handed over once, to the
// command it runs, when the working folder is still that one; any other call loads again.
void keepStartConfig(Result<config::Config> loaded);
Result<config::Config> loadStartConfigOnce();

}  // namespace vusk::cli
