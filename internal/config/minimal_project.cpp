/*
 * Sets reasoning_language for a project, either by writing a tiny new file or by editing the one
 * present. SetProjectReasoningLanguage takes the lock, picks the path and calls
 * SaveMinimalProjectReasoningLanguage only when no file exists.
 */
#include "internal/config/minimal_project.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/config/accessors.h"
#include "internal/config/config.h"
#include "internal/config/edit.h"
#include "internal/config/filelock.h"
#include "internal/config/save.h"
#include "internal/fileutil/oserror.h"
#include "internal/config/save_internal.h"

namespace vusk::config {

Result<std::string> SaveMinimalProjectReasoningLanguage(std::string_view path, std::string_view value) {
  Config cfg = Default();
  VUSK_TRY(SetReasoningLanguage(&cfg, value));
  std::string normalised = NormalizeReasoningLanguage(cfg.Agent.ReasoningLanguage);
  // The file spells out an empty normalised value as auto.
  if (normalised.empty()) normalised = "auto";
  const std::string text =
      "# VUSK project configuration.\n"
      "# Project-local overrides are merged over the user config.\n"
      "\n"
      "[agent]\n"
      "reasoning_language = \"" + normalised + "\"\n";
  VUSK_TRY(writeConfigFile(path, text));
  return normalised;
}

Result<std::string> SetProjectReasoningLanguage(std::string_view path, std::string_view value) {
  // The scratch config tests the value, so a rejected one fails before the lock is taken.
  Config scratch = Default();
  VUSK_TRY(SetReasoningLanguage(&scratch, value));
  FileLock lock = VUSK_TRY(FileLock::Acquire(path, kDefaultFileLockTimeout, 0755));
  struct stat st {};
  const std::string file(path);
  // lstat counts a dangling link as present, so such a path is edited and not treated as missing.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fileutil::OsError("stat", file, errno);
    return SaveMinimalProjectReasoningLanguage(path, value);
  }
  VUSK_TRY(EditFile(path, [&](Config* cfg) { return SetReasoningLanguage(cfg, value); }));
  Config saved = VUSK_TRY(LoadForEditWithoutCredentials(path));
  return NormalizeReasoningLanguage(saved.Agent.ReasoningLanguage);
}

}  // namespace vusk::config
