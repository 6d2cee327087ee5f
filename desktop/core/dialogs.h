// The dialog layer: message dialogs and the folder and save choosers, behind one interface so
// the window's GTK dialogs and a test's scripted answers are interchangeable. Every call may come
// from any thread; the GTK layer runs the dialog on the window's thread and waits for it.
//
//   auto button = VUSK_TRY(dialogs.Message({.kind = DialogKind::kQuestion, .title = "…",
//                                           .buttons = {"好", "稍后"}, .cancelButton = "稍后"}));
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

enum class DialogKind { kInfo, kWarning, kError, kQuestion };

struct MessageDialogOptions {
  DialogKind kind = DialogKind::kInfo;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // empty: one "确定"
  std::string defaultButton;
  std::string cancelButton;  // the answer when the dialog is dismissed
};

struct FileDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;  // save chooser only
  // Save chooser only: one filter ("Markdown (*.md)", "*.md"); empty: none.
  std::string filterName;
  std::string filterPattern;
  // Open chooser only: (name, patterns joined by ";") in the order shown.
  std::vector<std::pair<std::string, std::string>> filters;
  // Open chooser only: one file at most.
  bool single = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The label of the chosen button.
  virtual Result<std::string> Message(const MessageDialogOptions& options) = 0;
  // The chosen path; empty when the user cancelled.
  virtual Result<std::string> ChooseFolder(const FileDialogOptions& options) = 0;
  virtual Result<std::string> ChooseSaveFile(const FileDialogOptions& options) = 0;
  // The chosen files (several may be picked); empty when the user cancelled.
  virtual Result<std::vector<std::string>> ChooseOpenFiles(const FileDialogOptions& options) = 0;
};

// The nearest existing folder at or above the path; empty when none.
std::string nearestExistingDirectory(const std::string& path);
// Where a folder or file chooser starts: the path's nearest folder, else the working folder's,
// else the home folder's.
std::string dialogDefaultDirectory(const std::string& path);

// Answers given in advance, in order; every question is recorded. With no answer left a message
// dialog is answered with its cancel button and a chooser with "cancelled".
class ScriptedDialogs : public Dialogs {
 public:
  struct Asked {
    std::string what;  // "message", "folder", "save", "open"
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    std::string filter;  // a save chooser's filter name
  };

  void Answer(std::string answer);
  std::vector<Asked> asked() const;

  Result<std::string> Message(const MessageDialogOptions& options) override;
  Result<std::string> ChooseFolder(const FileDialogOptions& options) override;
  Result<std::string> ChooseSaveFile(const FileDialogOptions& options) override;
  // One answer holds the chosen paths separated by line feeds.
  Result<std::vector<std::string>> ChooseOpenFiles(const FileDialogOptions& options) override;

 private:
  std::string Next(const std::string& fallback);

  mutable std::mutex mu_;  // guards both
  std::deque<std::string> answers_;
  std::vector<Asked> asked_;
};

}  // namespace vusk::desktop
