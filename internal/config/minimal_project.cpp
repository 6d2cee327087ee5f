#include "internal/config/minimal_project.h"

#include "internal/config/accessors.h"
#include "internal/config/config.h"
#include "internal/config/edit.h"
#include "internal/config/save_internal.h"

namespace vusk::config {

Result<std::string> SaveMinimalProjectReasoningLanguage(std::string_view path, std::string_view value) {
  Config cfg = Default();
  VUSK_TRY(SetReasoningLanguage(&cfg, value));
  std::string normalised = NormalizeReasoningLanguage(cfg.Agent.ReasoningLanguage);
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

}  // namespace vusk::config
