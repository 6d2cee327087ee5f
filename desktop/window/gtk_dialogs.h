// The dialog layer on GTK: message dialogs with the caller's buttons, the folder chooser and the
// save chooser, modal over the window. A call from another thread runs the dialog on the
// window's thread and waits for the answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>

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

 private:
  GtkWindow* parent_;
};

}  // namespace vusk::desktop
