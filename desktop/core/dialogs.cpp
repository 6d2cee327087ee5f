#include "desktop/core/dialogs.h"

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/config/paths.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

std::string WorkingFolder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::string nearestExistingDirectory(const std::string& path_in) {
  const std::string trimmed(TrimSpace(path_in));
  if (trimmed.empty()) return "";
  std::error_code ec;
  fs::path p = fs::absolute(trimmed, ec);
  if (ec) p = trimmed;
  for (;;) {
    if (fs::is_directory(p, ec)) return p.string();
    const fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) return "";
    p = parent;
  }
}

std::string dialogDefaultDirectory(const std::string& path) {
  for (const std::string& candidate : {path, WorkingFolder(), config::userHomeDir()}) {
    if (std::string dir = nearestExistingDirectory(candidate); !dir.empty()) return dir;
  }
  return "";
}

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

Result<std::vector<std::string>> ScriptedDialogs::ChooseOpenFiles(const FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  asked_.push_back({"open", options.title, "", {}, options.filters.empty() ? "" : options.filters.front().first});
  const std::string answer = Next("");
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < answer.size()) {
    const size_t end = answer.find('\n', start);
    std::string path = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!path.empty()) paths.push_back(std::move(path));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return paths;
}

}  // namespace vusk::desktop
