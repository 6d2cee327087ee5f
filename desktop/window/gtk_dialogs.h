// The dialog layer on GTK: message dialogs with the caller's buttons, the folder chooser and the
// save chooser, modal over the window. A call from another thread runs the dialog on the
// window's thread and waits for the answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <set>

#include "desktop/core/dialogs.h"

namespace vusk::desktop {

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

  Result<std::string> Message(const MessageDialogOptions& options) override;
  Result<std::string> ChooseFolder(const FileDialogOptions& options) override;
  Result<std::string> ChooseSaveFile(const FileDialogOptions& options) override;
  Result<std::vector<std::string>> ChooseOpenFiles(const FileDialogOptions& options) override;

  // Called with each dialog once it is shown, before the user answers: tests answer through
  // it (gtk_dialog_response) as a person would click.
  static void SetShownHook(std::function<void(GtkDialog*)> hook);

  // The program quits: every dialog still open ends as dismissed, and none opens any more.
  // On the window's thread.
  void EndAll();

  // The dialogs whose loops run now (nested, innermost last); touched on the window's thread only.
  struct Open {
    std::set<GtkDialog*> dialogs;
    bool ended = false;
  };

 private:
  GtkWindow* parent_;
  Open open_;
};

}  // namespace vusk::desktop
