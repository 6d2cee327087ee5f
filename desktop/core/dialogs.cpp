#include "desktop/core/dialogs.h"

namespace vusk::desktop {

void ScriptedDialogs::Answer(std::string answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<ScriptedDialogs::Asked> ScriptedDialogs::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::string ScriptedDialogs::Next(const std::string& fallback) {
  if (answers_.empty()) return fallback;
  std::string a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

Result<std::string> ScriptedDialogs::Message(const MessageDialogOptions& options) {
  std::lock_guard lock(mu_);
  asked_.push_back({"message", options.title, options.message, options.buttons});
  return Next(options.cancelButton);
}

Result<std::string> ScriptedDialogs::ChooseFolder(const FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  asked_.push_back({"folder", options.title, "", {}});
  return Next("");
}

Result<std::string> ScriptedDialogs::ChooseSaveFile(const FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  asked_.push_back({"save", options.title, options.defaultFilename, {}, options.filterName});
  return Next("");
}

}  // namespace vusk::desktop
