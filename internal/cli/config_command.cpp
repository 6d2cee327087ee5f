/*
 * Reads or changes two settings, picking the function by the first argument. Each function parses
 * its flags, then either prints the value from the loaded configuration or writes a new one and
 * prints what was stored. Bad input is turned away with 2 before any file is touched, while
 * failures of paths and files give 1. Writes to the user file go through SetInFile; the project
 * file has its own writer.
 */
#include "internal/cli/config_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/chat/autoplan.h"
#include "internal/chat/reasoning_language.h"
#include "internal/cli/flags.h"
#include "internal/cli/terminal_io.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/minimal_project.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"

namespace vusk::cli {
namespace {

constexpr const char* kUsage =
    "Usage:\n  vusk config auto-plan [off|on]\n  vusk config reasoning-language [--local] [auto|zh|en]\n";

// Hands back the code it was given, so a caller can print and leave in one return statement.
int ErrorLine(const CommandOutput& io, const std::string& text, int code) {
  std::fprintf(io.err, "%s %s\n", i18n::M().ErrorPrefix.c_str(), text.c_str());
  return code;
}

// Checks the value against defaults first, so a rejected value exits 2 before any file is read;
// then edits the file, which refuses a file that exists but does not load.
int SetInFile(const CommandOutput& io, const std::string& path,
              Status (*setter)(config::Config*, std::string_view), const std::string& value) {
  config::Config scratch = config::Default();
  if (Status ok = setter(&scratch, value); !ok.ok()) return ErrorLine(io, ok.error().Text(), 2);
  // The same setter has already accepted this value, so a failure here is put down to the file and
  // gives 1 instead of 2.
  if (Status ok = config::EditFile(path, [&](config::Config* cfg) { return setter(cfg, value); }); !ok.ok())
    return ErrorLine(io, ok.error().Text(), 1);
  return 0;
}

}  // namespace

int configCommand(const std::vector<std::string>& args, const CommandOutput& io) {
  if (!args.empty()) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "auto-plan") return configAutoPlanCommand(rest, io);
    if (args[0] == "reasoning-language") return configReasoningLanguageCommand(rest, io);
  }
  std::fputs(kUsage, io.out);
  return 2;
}

int configAutoPlanCommand(const std::vector<std::string>& args, const CommandOutput& io) {
  FlagSet fs("config auto-plan");
  fs.SetOutput(io.err);
  // Declared just to be refused with a clear message; undeclared, it would be reported as an
  // unknown flag. The reference gets its value in Parse, so read it after that.
  bool& local = fs.Bool("local", false, "unsupported; auto-plan is user-level only");
  if (!fs.Parse(args).ok()) return 2;
  if (local) return ErrorLine(io, "auto-plan is user-level only; --local is not supported", 2);
  const std::vector<std::string>& rest = fs.Args();
  // Parsing stops at the first plain argument: "on --local" leaves two arguments and ends here,
  // while "--local on" meets the refusal above.
  if (rest.size() > 1) {
    std::fputs("Usage:\n  vusk config auto-plan [off|on]\n", io.out);
    return 2;
  }
  if (rest.size() == 1) {
    const std::string path = config::userConfigPath();
    if (path.empty()) return ErrorLine(io, "cannot resolve config path", 1);
    if (int code = SetInFile(io, path, config::SetAutoPlan, rest[0]); code != 0) return code;
    // The file is read back so that the line shows the stored value, which can differ from the
    // typed one: "ask" is reported as "on".
    auto saved = config::LoadForEditWithoutCredentials(path);
    if (!saved.ok()) return ErrorLine(io, saved.error().Text(), 1);
    std::fputs(i18n::Sprintf("auto_plan = %q (%s)\n", saved->Agent.AutoPlan, displayPath(path)).c_str(), io.out);
    return 0;
  }
  auto cfg = config::Load(false);
  if (!cfg.ok()) return ErrorLine(io, cfg.error().Text(), 1);
  std::fputs(i18n::Sprintf("auto_plan = %q\n", chat::cliAutoPlanMode(cfg->Agent.AutoPlan)).c_str(), io.out);
  return 0;
}

int configReasoningLanguageCommand(const std::vector<std::string>& args, const CommandOutput& io) {
  FlagSet fs("config reasoning-language");
  fs.SetOutput(io.err);
  bool& local = fs.Bool("local", false, "write ./vusk.toml instead of the user config");
  if (!fs.Parse(args).ok()) return 2;
  const std::vector<std::string>& rest = fs.Args();
  if (rest.size() > 1) {
    std::fputs("Usage:\n  vusk config reasoning-language [--local] [auto|zh|en]\n", io.out);
    return 2;
  }
  // Without a value --local changes nothing; the loaded configuration is shown either way.
  if (rest.empty()) {
    auto cfg = config::Load(false);
    if (!cfg.ok()) return ErrorLine(io, cfg.error().Text(), 1);
    std::string shown =
        chat::cliReasoningLanguageMode(config::NormalizeReasoningLanguage(cfg->Agent.ReasoningLanguage));
    std::fputs(i18n::Sprintf("reasoning_language = %q\n", shown).c_str(), io.out);
    return 0;
  }
  // Parsing comes before the path is chosen, so a rejected value exits with 2 whatever the state
  // of the files. From here on the parsed form is used, so "ZH" is written as "zh".
  auto mode = chat::parseCLIReasoningLanguage(rest[0]);
  if (!mode.ok()) return ErrorLine(io, mode.error().Text(), 2);
  // The project file is relative to the working folder. Only the user path can come back empty.
  const std::string path = local ? "vusk.toml" : config::userConfigPath();
  if (path.empty()) return ErrorLine(io, "cannot resolve config path", 1);
  auto report = [&](const std::string& value) {
    std::fputs(i18n::Sprintf("reasoning_language = %q (%s)\n", value, displayPath(path)).c_str(), io.out);
    return 0;
  };
  // The project writer returns the value it wrote, so this branch needs no second load, unlike the
  // user branch below.
  if (local) {
    auto written = config::SetProjectReasoningLanguage(path, *mode);
    if (!written.ok()) return ErrorLine(io, written.error().Text(), 1);
    return report(*written);
  }
  if (int code = SetInFile(io, path, config::SetReasoningLanguage, *mode); code != 0) return code;
  auto saved = config::LoadForEditWithoutCredentials(path);
  if (!saved.ok()) return ErrorLine(io, saved.error().Text(), 1);
  return report(config::NormalizeReasoningLanguage(saved->Agent.ReasoningLanguage));
}

}  // namespace vusk::cli
